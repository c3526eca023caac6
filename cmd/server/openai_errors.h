#pragma once
// Errors of the /v1/ routes in the form OpenAI's clients read: the status, Content-Type
// application/json and {"error":{"code","message","param","type"}}. A client on another
// machine never sees a path of the server's disk in a message; the server's log and clients
// on this machine get the whole text.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/server/routes.h"

namespace kelvra::server {

struct apiError {
  int status = 500;
  std::string type = "server_error";  // invalid_request_error, server_error, ...
  std::string code;                   // stable, for programs: invalid_size, engine_unavailable, ...; "" is null
  std::string param;                  // the request field at fault; "" is null
  std::string message;
};

// 400 invalid_request_error naming the field.
apiError invalidParam(std::string param, std::string code, std::string message);

// Absolute paths of the disk (two segments or more, "~/..." too) replaced by "[path hidden]";
// the gateway's own routes (/v1/..., /sdapi/..., /sdcpp/..., /kelvra/...) stay as they are.
std::string hideServerPaths(std::string_view message);

// The document {"error":{...}}; local: the message as it is, else with its paths hidden.
nlohmann::json apiErrorDocument(const apiError& e, bool local);
// Writes the error as the answer to x; "local" is decided by the connection's peer.
void writeAPIError(exchange& x, const apiError& e);
// Whether the peer of x is on this machine (loopback).
bool localPeer(const exchange& x);

// Any /v1/ path no route takes: 404 unknown_url.
handlerFunc handleUnknownV1();

}  // namespace kelvra::server
