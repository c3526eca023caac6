// The image routes' file answers, shared by the bridge and the window's URL scheme.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/kelvra-gui/image_answer.h"
#include "internal/platform/files.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {
BridgeAnswer textAnswer(int status, std::string text) { return {status, "text/plain; charset=utf-8", std::move(text)}; }
}  // namespace

BridgeAnswer ImageFileAnswer(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the fstat below then
  // turns such a file away. Size, type and first bytes are all read through this one descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return textAnswer(errno == ENOENT ? 404 : 403, PathError("open", path, errno).message());
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return textAnswer(403, "not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxImageFile) return textAnswer(413, "image file larger than 64 MiB");
  unsigned char magic[12] = {};
  // Twelve bytes reach the end of the longest signature, "WEBP" at offset 8. A shorter file, or a
  // failed read with n = -1, matches no signature and ends as 415.
  const ssize_t n = ::pread(fd, magic, sizeof magic, 0);
  const auto has = [&](size_t at, std::string_view bytes) {
    return n >= static_cast<ssize_t>(at + bytes.size()) && std::memcmp(magic + at, bytes.data(), bytes.size()) == 0;
  };
  std::string type;
  if (has(0, "\x89PNG\r\n\x1a\n")) {
    type = "image/png";
  } else if (has(0, "\xff\xd8\xff")) {
    type = "image/jpeg";
  } else if (has(0, "RIFF") && has(8, "WEBP")) {
    type = "image/webp";
  } else {
    return textAnswer(415, "not a PNG, JPEG or WebP image");
  }
  // Only the path is handed on, so the file is opened again when its bytes are sent.
  return {200, type, "", path};
}

BridgeAnswer WithFileRead(BridgeAnswer a) {
  if (a.file.empty()) return a;
  auto data = pf::ReadRegularFile(a.file);
  // The size is checked again on the bytes read, as the file may have grown since the first check.
  if (!data || data->size() > kMaxImageFile) return textAnswer(403, data ? "image file larger than 64 MiB" : data.error().message());
  a.body = std::move(*data);
  a.file.clear();
  return a;
}

}  // namespace kelvra::gui
