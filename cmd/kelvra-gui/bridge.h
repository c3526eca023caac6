#pragma once
// The panel's only door: an HTTP server on 127.0.0.1 that serves the embedded front end, the
// operation calls (POST /api/call) and the event stream (GET /api/events, server-sent events).
//
// Every call and the event stream carry the per-run token (header X-Kelvra-Token, or the query
// parameter "token" for the event stream, which a browser cannot give headers). Every request
// must name the bridge itself in Host, and one with a foreign Origin is refused, so neither a
// web page (also one that rebinds a DNS name to 127.0.0.1) nor another local user can drive it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/image_answer.h"

namespace kelvra::gui {

// The request router shared by the HTTP server and the window's own URL scheme.
class Router {
 public:
  Router(App& app, std::string token) : app_(app), token_(std::move(token)) {}
  const std::string& token() const { return token_; }
  bool tokenMatches(std::string_view given) const;
  // GET of a front-end file.
  BridgeAnswer serveAsset(std::string_view path) const;
  // POST /api/call with its body; the token has been checked.
  BridgeAnswer call(std::string_view body) const;
  // GET of an output image ("/api/image") or its thumbnail ("/api/thumb"): the query's path
  // and token, which an image element can only give in its address.
  BridgeAnswer image(std::string_view route, std::string_view path, std::string_view token) const;
  static bool isImageRoute(std::string_view route) { return route == "/api/image" || route == "/api/thumb"; }

 private:
  App& app_;
  std::string token_;
};

class Bridge {
 public:
  explicit Bridge(App& app);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Listens on 127.0.0.1 on preferredPort when it is free, else on a free port, and serves in
  // the background.
  Status Start(int preferredPort = 0);
  // Ends the event streams and the listener; waits a bounded time for open calls.
  void Stop();
  int Port() const;
  // The address to open, token included: http://127.0.0.1:PORT/#token=HEX
  std::string URL() const;
  const Router& router() const { return router_; }

 private:
  // The phases of Start, in order.
  void refuseSharedPorts();
  void guardRequests();
  void routeCalls();
  void routeEvents();
  void routeImages();
  void routeAssets();
  Status listen(int preferredPort);

  struct Impl;
  App& app_;
  Router router_;
  std::unique_ptr<Impl> impl_;
};

// A fresh per-run token (256 bits as hex).
std::string NewToken();

}  // namespace kelvra::gui
