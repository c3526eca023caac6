#pragma once
// Which kind of network failure a failed transfer was, as a coded error for the reader: no
// network (the name does not resolve, no connection comes about, the time ran out), a refused
// connection (the host took it and dropped it), a full disk, a refusal by status (401/403: a token is needed, 404: the file is gone, any other
// status). The message the caller words stays as it is.
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace kelvra::downloader {

// What failed below HTTP: libcurl's result code (0: the transfer went through) and, for a
// connect that failed, the system's errno.
struct TransportFailure {
  int curl = 0;
  int osErrno = 0;
};

// The transport failure of a finished transfer on `curlHandle` (a CURL*).
TransportFailure TransportFailureOf(void* curlHandle, int curlCode);

// The coded error for a failed transfer: the transport failure first; else the HTTP status
// (0: none). Status codes carry the status and the URL as arguments; a failure that is none
// of the known kinds keeps the generic code.
Error ClassifyNetFailure(TransportFailure transport, int httpStatus, std::string_view url, std::string message);

}  // namespace kelvra::downloader
