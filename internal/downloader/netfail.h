#pragma once
// Which kind of network failure a failed transfer was, as a coded error for the reader: no
// network (the name does not resolve, no connection comes about, the time ran out), a refused
// connection (the host took it and broke it off), a refusal by status (401/403: a token is
// needed, 404: the file is gone, any other status). The message stays as the caller has it.
#include <string_view>

#include "internal/downloader/http.h"
#include "internal/platform/error/error.h"

namespace kelvra::downloader {

// The coded error for a failed exchange: by the kind of its failure, or, for an answer that
// came (FailureKind::None), by its status. Status codes carry the status and the URL as
// arguments. Cancellation, a bad URL, TLS and the handler's own error (a full disk…) keep
// `err` as it is.
Error ClassifyNetFailure(Failure failure, std::string_view url, Error err);

// Fetch, with a failure of the exchange classified.
Result<Response> FetchClassified(Request req, Handler* handler);
Result<Response> FetchClassified(Request req, Handler* handler, Session& session);

}  // namespace kelvra::downloader
