/*
 * Answers the model list, single-model lookups and the status document, and picks the engine for
 * forwarded requests. The handlers ask the shared router afresh on each request, so they keep no
 * model state of their own. Failed lookups go through one mapping from error to HTTP answer, which
 * keeps the replies alike across routes.
 */
#include "cmd/server/models_http.h"

#include <nlohmann/json.hpp>

#include "internal/platform/json/json.h"

namespace kelvra::server {

namespace {

// startedAt is the same for every model, so created says nothing about the model itself.
nlohmann::json modelDoc(const listedModel& m, std::time_t startedAt) {
  return nlohmann::json{{"created", static_cast<int64_t>(startedAt)},
                        {"id", m.info.model.ID},
                        {"object", "model"},
                        {"owned_by", "kelvra"},
                        {"kelvra_default", m.info.isDefault},
                        {"kelvra_loaded", m.loaded},
                        {"kelvra_name", m.info.model.Name}};
}

}  // namespace

apiError modelError(const Error& err) {
  if (err.notFound()) return apiError{404, "invalid_request_error", "model_not_found", "model", err.message()};
  return apiError{503, "server_error", "engine_unavailable", "", err.message()};
}

handlerFunc handleModels(std::shared_ptr<modelRouter> router, std::time_t startedAt) {
  return [router, startedAt](exchange& x) {
    // A true result ends the request here, before the method check, so nothing further is written
    // to the response.
    if (applyCORS(x.res, x.req)) return;
    if (x.req.method != "GET") {
      writeAPIError(x, apiError{405, "invalid_request_error", "method_not_allowed", "", "Method not allowed"});
      return;
    }
    const std::string prefix = "/v1/models/";
    auto listed = router->Listed();
    // The prefix ends in a slash, so /v1/models itself falls through to the list.
    if (x.req.path.starts_with(prefix)) {
      const std::string id = x.req.path.substr(prefix.size());
      for (const auto& m : listed) {
        if (m.info.model.ID == id) {
          writeJSON(x.res, 200, modelDoc(m, startedAt));
          return;
        }
      }
      // The same words as a request naming it would get.
      auto r = router->Resolve(id);
      // If Resolve succeeds for an id the list lacks, there is no error to pass on, so a NotFound
      // is built and the answer is still 404.
      writeAPIError(x, modelError(r ? Error("Modell " + id + " wird nicht angeboten", ErrorKind::NotFound) : r.error()));
      return;
    }
    auto data = nlohmann::json::array();
    for (const auto& m : listed) data.push_back(modelDoc(m, startedAt));
    writeJSON(x.res, 200, nlohmann::json{{"data", std::move(data)}, {"object", "list"}});
  };
}

handlerFunc handleServerStatus(std::shared_ptr<modelRouter> router) {
  return [router](exchange& x) { writeJSONText(x.res, 200, encodeStatus(router->Status())); };
}

// On false the error answer is already written and eng and q are untouched; the caller may use
// them only after true.
engineChoice chooseByQuery(std::shared_ptr<modelRouter> router) {
  return [router](exchange& x, engineLike*& eng, std::shared_ptr<jobQueue>& q) {
    auto t = router->Resolve(x.req.get_param_value("model"));
    if (!t) {
      writeAPIError(x, modelError(t.error()));
      return false;
    }
    eng = t->eng;
    q = t->q;
    return true;
  };
}

}  // namespace kelvra::server
