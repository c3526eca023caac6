#include "cmd/kelvra-gui/bridge.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <condition_variable>
#include <thread>

#include "cmd/kelvra-gui/assets.h"
#include "internal/httpconn/connections.h"
#include "internal/httpconn/guard.h"
#include "internal/httpconn/httpconn.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"
#include "internal/platform/log/slog.h"
#include "internal/platform/text/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

std::string NewToken() { return pf::RandomHex(32); }

namespace {

BridgeAnswer plain(int status, std::string text) { return {status, "text/plain; charset=utf-8", std::move(text)}; }

// {"error":{"code":…,"args":[…],"message":…}}: the page picks its text by code; the message is
// the back end's own, for reports.
std::string errorDoc(const Error& err) {
  json::Value args = json::Value::array();
  for (const auto& a : err.args()) args.push_back(a);
  return json::WriteValue(
      json::Value{{"error", json::Value{{"code", std::string(CodeName(err.code()))}, {"args", args}, {"message", err.message()}}}},
      {.escapeHTML = false});
}

// Sends the body as it is. httplib would compress a compressible answer on every request (brotli
// at its strongest: a quarter of a second for one image in a call's answer); a sized provider
// it leaves alone. The front-end files come compressed from the build; on loopback an answer
// is faster uncompressed. `owner` keeps the body alive while it is written.
void sendAsIs(httplib::Response& res, int status, std::shared_ptr<const void> owner, std::string_view body,
              const std::string& type) {
  res.status = status;
  // Refusals are short, and the error handler fills in an answer whose body it sees empty.
  if (body.empty() || status >= 400) {
    res.set_content(std::string(body), type);
    return;
  }
  res.set_content_provider(body.size(), type,
                           [owner = std::move(owner), body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body.data() + offset, std::min(length, body.size() - offset));
                           });
}

// The largest call body the panel takes: settings, prompts and at most a picture as Base64.
constexpr size_t maxCallBody = 64u << 20;

// The body of a call, read as it arrives and held once: 413 for one over the limit (by its
// Content-Length before anything is read, else where it crosses the limit), 400 for one that
// breaks off. On a refusal the rest stays unread, so the connection ends after the answer.
std::expected<std::string, int> readCallBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  std::string body;
  if (req.has_header("Content-Length")) {
    const auto announced = httpconn::ParseContentLength(req.get_header_value("Content-Length"));
    if (!announced || *announced > maxCallBody) return std::unexpected(413);
    body.reserve(static_cast<size_t>(*announced));
  }
  bool over = false;
  const bool ok = httpconn::ReadRawBody(req, reader, [&](const char* data, size_t n) {
    if (body.size() + n > maxCallBody) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (over) return std::unexpected(413);
  if (!ok) return std::unexpected(400);
  return body;
}

}  // namespace

bool Router::tokenMatches(std::string_view given) const { return pf::ConstantTimeEqual(given, token_); }

BridgeAnswer Router::serveAsset(std::string_view path) const {
  const Asset* a = FindAsset(path);
  if (a == nullptr) return plain(404, "not found");
  return {200, std::string(a->mime), std::string(a->data)};
}

BridgeAnswer Router::call(std::string_view body) const {
  auto doc = json::ParseValue(body);
  if (!doc || !doc->is_object()) {
    return {400, "application/json", errorDoc(Error("invalid request: " + (doc ? std::string("not an object") : doc.error().message())))};
  }
  auto method = doc->find("method");
  if (method == doc->end() || !method->is_string()) {
    return {400, "application/json", errorDoc(Error("invalid request: no method"))};
  }
  json::Value args = json::Value::array();
  if (auto a = doc->find("args"); a != doc->end() && !a->is_null()) args = *a;
  auto r = app_.Operations().Call(method->get<std::string>(), args);
  if (!r) return {200, "application/json", errorDoc(r.error())};
  return {200, "application/json", "{\"result\":" + *r + "}"};
}

BridgeAnswer Router::image(std::string_view route, std::string_view path, std::string_view token) const {
  if (!tokenMatches(token)) return plain(401, "unauthorized: missing or wrong token");
  return app_.outputImage(route == "/api/thumb", path);
}

struct Bridge::Impl {
  // One thread per connection: a call that waits for minutes and the event stream must never
  // keep a status call waiting for a free worker. Declared first: joined after the server is
  // gone; every call ends by itself once the App has shut down.
  httpconn::ThreadedServer server{{.grace = std::chrono::seconds(3)}};
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
};

Bridge::Bridge(App& app) : app_(app), router_(app, NewToken()), impl_(std::make_unique<Impl>()) {}

Bridge::~Bridge() { Stop(); }

int Bridge::Port() const { return impl_->port; }

std::string Bridge::URL() const { return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, router_.token()); }

namespace {

// Sends a router's answer; a file goes out in pieces as it is read, never whole in memory.
void sendAnswer(httplib::Response& res, const BridgeAnswer& a) {
  res.status = a.status;
  if (a.file.empty()) {
    res.set_content(a.body, a.contentType);
    return;
  }
  const int fd = ::open(a.file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
    return;
  }
  auto held = std::make_shared<int>(fd);
  res.set_content_provider(
      static_cast<size_t>(st.st_size), a.contentType,
      [held](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[65536];
        const ssize_t n = ::pread(*held, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
        return n > 0 && sink.write(buf, static_cast<size_t>(n));
      },
      [held](bool) { ::close(*held); });
}

// The refusal that also ends the connection: nothing more is read from it.
void refuseAndClose(httplib::Response& res, const BridgeAnswer& a) {
  sendAnswer(res, a);
  res.set_header("Connection", "close");
  httpconn::EndAfterAnswer();
}

}  // namespace

Status Bridge::Start(int preferredPort) {
  refuseSharedPorts();
  guardRequests();
  routeCalls();
  routeEvents();
  routeImages();
  routeAssets();
  return listen(preferredPort);
}

void Bridge::refuseSharedPorts() {
  // Address reuse only: a port another listener holds must refuse us, not be shared with it.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

void Bridge::guardRequests() {
  // Host and Origin first: nothing else is looked at for a request from a foreign name.
  impl_->server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string self[] = {fmt::format("127.0.0.1:{}", impl_->port), fmt::format("localhost:{}", impl_->port)};
    std::string host = req.get_header_value("Host");
    if (host != self[0] && host != self[1]) {
      sendAnswer(res, plain(403, "forbidden: foreign host"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + self[0] && origin != "http://" + self[1]) {
        sendAnswer(res, plain(403, "forbidden: foreign origin"));
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Framing that could split a request, and a call without the token, end here: before
    // its body is read.
    if (auto bad = httpconn::FramingProblem(req)) {
      refuseAndClose(res, plain(bad->status, bad->message));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/api/call" && !router_.tokenMatches(req.get_header_value("X-Kelvra-Token"))) {
      refuseAndClose(res, plain(401, "unauthorized: missing or wrong token"));
      return httplib::Server::HandlerResponse::Handled;
    }
    // Calls and events are never cached; the front-end files say for themselves.
    if (req.path.starts_with("/api/")) res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void Bridge::routeCalls() {
  impl_->server.Post("/api/call", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    if (!router_.tokenMatches(req.get_header_value("X-Kelvra-Token"))) {
      sendAnswer(res, plain(401, "unauthorized: missing or wrong token"));
      return;
    }
    auto body = readCallBody(req, reader);
    if (!body) {
      refuseAndClose(res, body.error() == 413 ? plain(413, "call too large") : plain(400, "call body broken off"));
      return;
    }
    auto a = std::make_shared<const BridgeAnswer>(router_.call(*body));
    sendAsIs(res, a->status, a, a->body, a->contentType);
  });
}

void Bridge::routeEvents() {
  impl_->server.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!router_.tokenMatches(req.get_param_value("token"))) {
      sendAnswer(res, plain(401, "unauthorized: missing or wrong token"));
      return;
    }
    auto sub = app_.Events().Subscribe();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](size_t, httplib::DataSink& sink) {
          if (impl_->stopping.load()) return false;
          auto ev = sub->Next(std::chrono::seconds(10));
          if (!ev) {
            if (sub->Closed() || impl_->stopping.load()) return false;
            // A comment keeps the connection alive and finds a page that went away.
            static constexpr std::string_view ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          std::string msg = "data: {\"name\":";
          json::WriteString(msg, ev->name, false);
          msg += ",\"data\":" + ev->data + "}\n\n";
          return sink.write(msg.data(), msg.size());
        },
        [sub](bool) { sub->Close(); });
  });
}

void Bridge::routeImages() {
  for (const char* route : {"/api/image", "/api/thumb"}) {
    impl_->server.Get(route, [this, route](const httplib::Request& req, httplib::Response& res) {
      sendAnswer(res, router_.image(route, req.get_param_value("path"), req.get_param_value("token")));
    });
  }
}

void Bridge::routeAssets() {
  auto& s = impl_->server;
  s.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    const Asset* a = FindAsset(req.path);
    if (a == nullptr) {
      sendAnswer(res, plain(404, "not found"));
      res.set_header("Cache-Control", "no-store");
      return;
    }
    AssetForm form = ChooseForm(*a, req.get_header_value("Accept-Encoding"));
    res.set_header("Cache-Control", std::string(form.cacheControl));
    res.set_header("Vary", "Accept-Encoding");
    if (!form.encoding.empty()) res.set_header("Content-Encoding", std::string(form.encoding));
    // The panel is never shown inside another page's frame.
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
    // Straight from the program's memory, as the build stored it.
    sendAsIs(res, 200, nullptr, form.body, std::string(a->mime));
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(res.status == 404 ? "not found" : "error", "text/plain; charset=utf-8");
  });
}

Status Bridge::listen(int preferredPort) {
  auto& s = impl_->server;
  int port = preferredPort > 0 && preferredPort <= 65535 && s.bind_to_port("127.0.0.1", preferredPort)
                 ? preferredPort
                 : s.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail(Error("bridge: cannot listen on 127.0.0.1"));
  impl_->port = port;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return {};
}

void Bridge::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  app_.Events().Close();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kelvra::gui
