#pragma once
// What a request may cost before anyone has looked at it: the limits on its head (line and
// total size, the time it may take), on idle kept-alive connections and on connections from
// other machines, and the framing checks every server here applies before a handler runs.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::httpconn {

struct RequestLimits {
  size_t maxLine = 8u << 10;                         // one line of the head, line end included
  size_t maxHead = 64u << 10;                        // request line and header lines together
  std::chrono::milliseconds headTime{10000};         // from the first byte to the end of the head
  std::chrono::milliseconds idle{60000};             // a kept-alive connection waiting for a request
  std::chrono::milliseconds bodyRead{60000};         // one wait for body bytes
  size_t maxRemote = 64;                             // connections from other machines at once
};

// The head of the request being served on this thread, byte for byte as it came (request
// line and header lines, before the library decoded anything); empty outside a request.
std::string_view CurrentRawHead();
// The first header of that name (any case) in the raw head, blanks around the value trimmed,
// without any decoding; nullopt when the head has none.
std::optional<std::string> RawHeader(std::string_view name);

// The connection of the request being served on this thread ends once the answer is out:
// for a refusal that leaves a body unread. What the client still sends is read and dropped
// for a moment first, so that closing does not reset the connection under the answer.
void EndAfterAnswer();

// Reads the body as the bytes that came, whatever its type: httplib would take a
// multipart/form-data body apart and offer it only part by part (and, to a plain receiver,
// not at all). The type is hidden from httplib while it reads.
bool ReadRawBody(const httplib::Request& req, const httplib::ContentReader& reader, httplib::ContentReceiver receiver);

// A request the server refuses before any handler sees it.
struct Refusal {
  int status;
  std::string message;
};
// Framing that could split or smuggle a request: CR, LF or NUL in a header name or value
// (after the library's decoding, or as sent), a Content-Length that is not one plain decimal
// number, a Transfer-Encoding other than chunked alone (501), both framings at once, and a
// body on a method that takes none.
std::optional<Refusal> FramingProblem(const httplib::Request& req);

namespace detail {
// The connection loop that enforces the limits (used by ThreadedServer).
// Serves the requests of one connection through one(stream, closeConnection, closed) until it
// ends; remoteOpen counts the connections from other machines.
bool serveConnection(int sock, const RequestLimits& limits, std::atomic<size_t>& remoteOpen,
                     const std::function<bool(httplib::Stream&, bool closeConnection, bool& closed)>& one,
                     const std::function<bool()>& running, size_t maxRequests, std::chrono::milliseconds writeTime);
}  // namespace detail

}  // namespace kelvra::httpconn
