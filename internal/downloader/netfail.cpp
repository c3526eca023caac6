#include "internal/downloader/netfail.h"

#include <cerrno>
#include <curl/curl.h>

namespace kelvra::downloader {

TransportFailure TransportFailureOf(void* curlHandle, int curlCode) {
  long osErrno = 0;
  if (curlHandle != nullptr) curl_easy_getinfo(static_cast<CURL*>(curlHandle), CURLINFO_OS_ERRNO, &osErrno);
  return {curlCode, static_cast<int>(osErrno)};
}

namespace {

Code transportCode(TransportFailure t) {
  switch (t.curl) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    // No connection came about: from here a host that is down, a closed port and a network
    // that is not there look alike to the reader.
    case CURLE_COULDNT_CONNECT: return Code::NetOffline;
    // The host took the connection and dropped it without an answer.
    case CURLE_GOT_NOTHING: return Code::NetRefused;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return t.osErrno == ECONNRESET ? Code::NetRefused : Code::Generic;
    case CURLE_WRITE_ERROR: return t.osErrno == ENOSPC ? Code::DiskFull : Code::Generic;
    default: return Code::Generic;
  }
}

}  // namespace

Error ClassifyNetFailure(TransportFailure transport, int httpStatus, std::string_view url, std::string message) {
  if (transport.curl != CURLE_OK) return Error(transportCode(transport), {}, std::move(message));
  if (httpStatus == 0) return Error(std::move(message));
  Code code = httpStatus == 401 || httpStatus == 403 ? Code::NetToken
              : httpStatus == 404                    ? Code::NetNotFound
                                                     : Code::NetStatus;
  return Error(code, {std::to_string(httpStatus), std::string(url)}, std::move(message));
}

}  // namespace kelvra::downloader
