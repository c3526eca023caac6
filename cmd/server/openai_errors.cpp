/*
 * Builds the error answers of the /v1/ routes and decides how much of a message the client sees.
 * An apiError goes to writeAPIError, which looks at the connection's peer and has apiErrorDocument
 * build the JSON. For a peer that isn't loopback, the message passes through hideServerPaths on
 * the way.
 */
#include "cmd/server/openai_errors.h"

#include <algorithm>

#include "cmd/server/auth.h"
#include "internal/platform/text/text.h"

namespace kelvra::server {

apiError invalidParam(std::string param, std::string code, std::string message) {
  return apiError{400, "invalid_request_error", std::move(code), std::move(param), std::move(message)};
}

namespace {

bool pathBoundary(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '(' || c == '"' || c == '\'' || c == '='; }
bool pathEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ')' || c == '"' || c == '\'' || c == ',' || c == ';';
}

bool gatewayRoute(std::string_view p) {
  for (std::string_view r : {"/v1/", "/sdapi/", "/sdcpp/", "/kelvra/"})
    if (p.starts_with(r)) return true;
  return false;
}

}  // namespace

std::string hideServerPaths(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  size_t i = 0;
  while (i < m.size()) {
    // A path can start only at the beginning or after a boundary character, so once the first
    // slash of a kept route is copied, its later slashes don't match.
    const bool atStart = i == 0 || pathBoundary(m[i - 1]);
    const bool home = m.substr(i, 2) == "~/";
    if (atStart && (m[i] == '/' || home)) {
      size_t end = i;
      while (end < m.size() && !pathEnd(m[end])) ++end;
      std::string_view token = m.substr(i, end - i);
      // A trailing colon belongs to the message ("open /x/y: no such file").
      while (!token.empty() && (token.back() == ':' || token.back() == '.')) token.remove_suffix(1);
      const size_t slashes = static_cast<size_t>(std::count(token.begin(), token.end(), '/'));
      // "/tmp" has one slash and stays, "/srv/a.bin" has two and goes; "~/" needs no second slash.
      if ((home || slashes >= 2) && !gatewayRoute(token)) {
        out += "[path hidden]";
        // Skips the trimmed token only, so "open /srv/a.bin: denied" keeps its colon: "open [path
        // hidden]: denied".
        i += token.size();
        continue;
      }
    }
    out += m[i++];
  }
  return out;
}

nlohmann::json apiErrorDocument(const apiError& e, bool local) {
  auto orNull = [](const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); };
  return nlohmann::json{{"error",
                         {{"code", orNull(e.code)},
                          {"message", local ? e.message : hideServerPaths(e.message)},
                          {"param", orNull(e.param)},
                          {"type", e.type}}}};
}

bool localPeer(const exchange& x) { return isLoopback(x.remote); }

void writeAPIError(exchange& x, const apiError& e) {
  // Drops a type set earlier for another kind of answer, before the JSON is written.
  x.res.headers.erase("Content-Type");
  writeJSON(x.res, e.status, apiErrorDocument(e, localPeer(x)));
}

handlerFunc handleUnknownV1() {
  return [](exchange& x) {
    // When applyCORS returns true the request ends here, without a 404.
    if (applyCORS(x.res, x.req)) return;
    writeAPIError(x, apiError{404, "invalid_request_error", "unknown_url",
                              "", "Unknown request URL: " + x.req.method + " " + x.req.path + "."});
  };
}

}  // namespace kelvra::server
