/*
 * Makes, checks and serves time-limited links to image files in one output folder. pathFor writes
 * the expiry in Unix seconds, a signature and the file name into a path; verify takes such a path
 * apart, signs the same two values again and hands back the bare name. The handler calls verify
 * before it touches the disk, then reads the whole file into memory and answers with it. The key
 * exists only inside an imageLinks object, so links must be made and checked by the same one.
 */
#include "cmd/server/openai_links.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "cmd/server/auth.h"
#include "cmd/server/openai_errors.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

namespace kelvra::server {

namespace {

// Only names of the form the handler writes: openai_<digits>.<png|jpeg|webp>.
bool writtenName(std::string_view n) {
  constexpr std::string_view pre = "openai_";
  if (!n.starts_with(pre)) return false;
  n.remove_prefix(pre.size());
  // Splits at the first dot: "openai_1.2.png" leaves "2.png" as the extension and is refused, as
  // is "openai_.png", which has no digits.
  const size_t dot = n.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  for (char c : n.substr(0, dot))
    if (c < '0' || c > '9') return false;
  const std::string_view ext = n.substr(dot + 1);
  return ext == "png" || ext == "jpeg" || ext == "webp";
}

// Relies on writtenName having accepted the name: whatever is neither .jpeg nor .webp is then
// .png.
std::string typeOf(std::string_view name) {
  if (name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".webp")) return "image/webp";
  return "image/png";
}

}  // namespace

imageLinks::imageLinks(std::string outputDir, std::chrono::seconds ttl) : dir_(std::move(outputDir)), ttl_(ttl) {
  key_.resize(32);
  // RAND_bytes returns 1 only on success; otherwise the whole key is replaced.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(key_.size())) != 1)
    key_ = platform::RandomHex(32);
}

// Signs the expiry as text, exactly as it stands in the path. The result is 64 lower-case hex
// digits, two for each of the 32 bytes of SHA-256.
std::string imageLinks::sign(std::string_view expiry, std::string_view name) const {
  const std::string msg = fmt::format("{}/{}", expiry, name);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

// At second 1000 with a ttl of 3600 the expiry is 4600. The name is not checked here, but verify
// refuses links to names that writtenName rejects.
std::string imageLinks::pathFor(const std::string& name, clock::time_point now) const {
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>((now + ttl_).time_since_epoch()).count();
  const std::string e = std::to_string(expiry);
  return fmt::format("{}{}/{}/{}", imageLinkPrefix, e, sign(e, name), name);
}

std::optional<std::string> imageLinks::verify(std::string_view path, clock::time_point now) const {
  if (!path.starts_with(imageLinkPrefix)) return std::nullopt;
  path.remove_prefix(imageLinkPrefix.size());
  const auto parts = platform::Split(path, "/");
  if (parts.size() != 3 || parts[0].empty() || parts[0].size() > 19 || !writtenName(parts[2])) return std::nullopt;
  int64_t expiry = 0;
  for (char c : parts[0]) {
    if (c < '0' || c > '9') return std::nullopt;
    expiry = expiry * 10 + (c - '0');
  }
  if (!constantTimeEqual(sign(parts[0], parts[2]), parts[1])) return std::nullopt;
  // The expiry second itself still counts: a link for 4600 works at 4600 and fails at 4601.
  if (std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() > expiry) return std::nullopt;
  return parts[2];
}

std::string imageLinkLogged(std::string_view path) {
  if (!path.starts_with(imageLinkPrefix)) return std::string(path);
  const auto parts = platform::Split(path.substr(imageLinkPrefix.size()), "/");
  // Without exactly three parts the signature cannot be located, so the whole rest is hidden.
  if (parts.size() != 3) return std::string(imageLinkPrefix) + "…";
  return fmt::format("{}{}/…/{}", imageLinkPrefix, parts[0], parts[2]);
}

std::string gatewayBase(const httplib::Request& req) {
  return "http://" + joinHostPort(peerHost(req.local_addr), req.local_port);
}

handlerFunc handleImageLink(std::shared_ptr<const imageLinks> links) {
  return [links](exchange& x) {
    // A bad signature, an expired link and a missing file all get this same answer.
    auto notFound = [&] {
      writeAPIError(x, apiError{404, "invalid_request_error", "image_not_found", "",
                                "This image link is unknown or has expired."});
    };
    if (x.req.method != "GET" && x.req.method != "HEAD") {
      writeAPIError(x, apiError{405, "invalid_request_error", "method_not_allowed", "", "Method not allowed"});
      return;
    }
    const auto name = links->verify(x.req.path);
    if (!name) return notFound();
    const std::string path = platform::JoinPath(links->dir(), *name);
    // The name came signed from this server; the file itself must still be a plain file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return notFound();
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file examined is the one read below.
    // O_NOFOLLOW already made open fail on a symbolic link.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return notFound();
    }
    std::string body;
    body.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < body.size()) {
      const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Cuts off the unread tail if the file became shorter after fstat.
    body.resize(got);
    x.res.status = 200;
    x.res.set_header("Cache-Control", "private, max-age=3600");
    x.res.set_header("X-Content-Type-Options", "nosniff");
    x.res.set_content(std::move(body), typeOf(*name));
  };
}

}  // namespace kelvra::server
