#pragma once
// Links to the images the server wrote for "url" answers: http on the gateway itself,
// /kelvra/images/<expiry>/<signature>/<file name>. The signature (HMAC-SHA256 with a key drawn
// when the server starts) binds the expiry and the file name, so a link cannot be made for
// any other file or time, and every link dies with the server or after its time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/server/routes.h"

namespace kelvra::server {

inline constexpr std::string_view imageLinkPrefix = "/kelvra/images/";

class imageLinks {
 public:
  using clock = std::chrono::system_clock;
  explicit imageLinks(std::string outputDir, std::chrono::seconds ttl = std::chrono::minutes(60));

  // The path of the link to the file `name` in the output folder, valid for ttl from now.
  std::string pathFor(const std::string& name, clock::time_point now = clock::now()) const;
  // The file name a link path names, when its signature holds and it has not expired.
  std::optional<std::string> verify(std::string_view path, clock::time_point now = clock::now()) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string sign(std::string_view expiry, std::string_view name) const;
  std::string dir_;
  std::chrono::seconds ttl_;
  std::string key_;
};

// The path as the server's log shows it: an image link without its signature, which is as good
// as the file to whoever reads it; any other path as it is.
std::string imageLinkLogged(std::string_view path);

// "http://<address the request reached>" (the connection's local address and port, not the
// Host header a client may set at will).
std::string gatewayBase(const httplib::Request& req);

// GET/HEAD of a link: the file's bytes with its type; 404 for anything that is not a valid,
// unexpired link to a file the server wrote.
handlerFunc handleImageLink(std::shared_ptr<const imageLinks> links);

}  // namespace kelvra::server
