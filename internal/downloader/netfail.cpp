#include "internal/downloader/netfail.h"

#include <string>
#include <utility>
#include <vector>

namespace kelvra::downloader {

namespace {

Code transportCode(FailureKind kind) {
  switch (kind) {
    // No connection came about: from here a host that is down, a closed port and a network
    // that is not there look alike to the reader.
    case FailureKind::Resolve:
    case FailureKind::Connect:
    case FailureKind::Timeout: return Code::NetOffline;
    // The host took the connection and broke it off.
    case FailureKind::Transfer: return Code::NetRefused;
    default: return Code::Generic;
  }
}

Result<Response> classified(const Request& req, const Failure& failure, Result<Response> r) {
  if (!r) return Fail(ClassifyNetFailure(failure, req.url, r.error()));
  return r;
}

}  // namespace

Error ClassifyNetFailure(Failure failure, std::string_view url, Error err) {
  if (failure.kind == FailureKind::None) {
    if (failure.status < 400) return err;
    Code code = failure.status == 401 || failure.status == 403 ? Code::NetToken
                : failure.status == 404                        ? Code::NetNotFound
                                                               : Code::NetStatus;
    return Error(code, {std::to_string(failure.status), std::string(url)}, err.message(), err.kind());
  }
  Code code = transportCode(failure.kind);
  if (code == Code::Generic) return err;
  return Error(code, {}, err.message(), err.kind());
}

Result<Response> FetchClassified(Request req, Handler* handler) {
  Failure failure;
  req.failure = &failure;
  return classified(req, failure, Fetch(req, handler));
}

Result<Response> FetchClassified(Request req, Handler* handler, Session& session) {
  Failure failure;
  req.failure = &failure;
  return classified(req, failure, Fetch(req, handler, session));
}

}  // namespace kelvra::downloader
