#pragma once
// A multipart/form-data body (RFC 7578) for a POST through Fetch or Do: text fields and files
// held in memory, in the order they were added.
#include <string>
#include <string_view>

namespace kelvra::httpclient {

class Multipart {
 public:
  Multipart();
  void Text(std::string_view name, std::string_view value);
  void File(std::string_view name, std::string_view fileName, std::string_view bytes,
            std::string_view contentType = "application/octet-stream");
  // The "Content-Type: multipart/form-data; boundary=..." header line for the request.
  std::string HeaderLine() const;
  // The whole body, closing boundary included.
  std::string Body() const;

 private:
  void part(std::string_view disposition, std::string_view contentType, std::string_view bytes);
  std::string boundary_;
  std::string parts_;
};

}  // namespace kelvra::httpclient
