#pragma once
// The gateway's model routes: the model list and one model (OpenAI's shape with Kelvra's own
// fields), the status document with every engine, and the answer for a model a request may
// not name.
#include <ctime>
#include <memory>
#include <string>

#include "cmd/server/openai_errors.h"
#include "cmd/server/registry.h"
#include "cmd/server/routes.h"

namespace kelvra::server {

// GET /v1/models (every listed model, the default first) and GET /v1/models/{id}.
handlerFunc handleModels(std::shared_ptr<modelRouter> router, std::time_t startedAt);
// /kelvra/status: the default model's document with "engines" added.
handlerFunc handleServerStatus(std::shared_ptr<modelRouter> router);
// The error of Resolve as OpenAI answers it: 404 model_not_found for a model that is not
// there, 503 otherwise.
apiError modelError(const Error& err);
// For the forwarded engine paths: the model named by the query's `model` (the default when
// none), its answer written when it cannot be served.
engineChoice chooseByQuery(std::shared_ptr<modelRouter> router);

}  // namespace kelvra::server
