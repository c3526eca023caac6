#pragma once
// What an HTTP server needs to know about the connection behind a request and its framing:
// the socket (found by its addresses, since the HTTP library hands handlers only those),
// whether the client is still there, the peer's host, and the announced body length.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::httpconn {

// The open socket whose peer is remoteAddr:remotePort and whose own port is localPort;
// -1 when there is none. A connection is served on one thread, so the answer is kept per
// thread and only checked again on the next call.
int ConnectionSocket(const std::string& remoteAddr, int remotePort, int localPort);

// The client closed or reset its side of the connection. Looks without waiting.
bool PeerGone(int fd);

// Nothing more is read from the connection: the answer still goes out, then the connection
// ends because the next read sees the end of the stream.
void StopReading(int fd);

// A Content-Length value: decimal digits only, surrounding blanks allowed; nullopt otherwise.
std::optional<uint64_t> ParseContentLength(std::string_view value);

// Host part of "host:port" ("[::1]:80" -> "::1"); the whole text when it has no port.
std::string HostOf(std::string_view remote);
// True only for an IP address in 127.0.0.0/8, ::1, or an IPv4-mapped form of these.
bool IsLoopbackIP(std::string_view host);

}  // namespace kelvra::httpconn
