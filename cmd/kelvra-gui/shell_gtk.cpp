// The desktop window on Linux: a GTK window with a WebKitGTK view.
//
// The page comes from the custom scheme kelvra://app/, so its origin (and with it the
// language kept in local storage) stays the same from run to run; the scheme handler answers
// with the same router as the HTTP bridge. Calls run on their own threads and are answered
// back on the GTK main thread; events are pumped by one thread and handed to the main thread
// through a queue, never from inside a lock.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "cmd/kelvra-gui/bridge.h"
#include "cmd/kelvra-gui/shell.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/slog.h"
#include "internal/platform/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {

constexpr const char* kScheme = "kelvra";
constexpr std::string_view kOrigin = "kelvra://app/";
constexpr const char* kTitle = "Kelvra Control Panel";
constexpr GdkRGBA kBackground = {17 / 255.0, 17 / 255.0, 21 / 255.0, 1.0};

// Work handed to the GTK main thread. One idle source drains the queue, so events keep their
// order; once closed, post refuses and the caller takes its no-window path.
class MainQueue {
 public:
  bool post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
    if (idle_ == 0) idle_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::run, this, nullptr);
    return true;
  }

  // On the main thread after the loop: runs what is left and refuses later work.
  void close() {
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      rest.swap(queue_);
      if (idle_ != 0) g_source_remove(idle_);
      idle_ = 0;
    }
    for (auto& fn : rest) fn();
  }

 private:
  static gboolean run(gpointer self) {
    auto* q = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(q->mu_);
      batch.swap(q->queue_);
      q->idle_ = 0;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  guint idle_ = 0;
  bool closed_ = false;
};

// Where the web view keeps its local storage: the per-user data area, so it survives restarts.
std::string webDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && pf::IsAbsPath(xdg)) return pf::JoinPath(xdg, "Kelvra/webview");
  if (auto home = pf::UserHomeDir()) return pf::JoinPath(*home, ".local/share/Kelvra/webview");
  return "";
}

std::string webCacheDir() {
  if (auto cache = pf::UserCacheDir()) return pf::JoinPath(*cache, "Kelvra/webview");
  return "";
}

// One decoded parameter of the request's query ("" when absent).
std::string queryParam(const char* uri, const char* key) {
  std::string out;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY, nullptr);
  const char* query = parsed != nullptr ? g_uri_get_query(parsed) : nullptr;
  if (query != nullptr) {
    if (GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
      if (auto* v = static_cast<const char*>(g_hash_table_lookup(params, key))) out = v;
      g_hash_table_unref(params);
    }
  }
  if (parsed != nullptr) g_uri_unref(parsed);
  return out;
}

std::string readStream(GInputStream* in) {
  std::string out;
  if (in == nullptr) return out;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One open dialog's answer; "destroy" answers with nothing when no response came first.
struct FolderAnswer {
  std::promise<std::string> promise;
  bool answered = false;
  void give(std::string path) {
    if (answered) return;
    answered = true;
    promise.set_value(std::move(path));
  }
};

class DesktopWindow : public Shell {
 public:
  explicit DesktopWindow(App& app) : app_(app), router_(app, NewToken()) {}

  int run();

  // ---- Shell ----
  void CloseMainWindow() override {
    ui_.post([this] {
      if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
    });
  }

  Result<std::string> PickFolder(const std::string& title) override {
    if (g_main_context_is_owner(g_main_context_default())) {
      return Fail(Error("folder dialog: must not be asked for on the window's own thread"));
    }
    auto answer = std::make_shared<FolderAnswer>();
    auto result = answer->promise.get_future();
    if (!ui_.post([this, title, answer] { showFolderDialog(title, answer); })) return std::string();
    return result.get();
  }

  Status OpenURL(const std::string& url) override { return pf::StartDetached({pf::OpenCommand(), url}); }

 private:
  void build();
  void showFolderDialog(const std::string& title, const std::shared_ptr<FolderAnswer>& answer);

  // ---- the kelvra: scheme ----
  static void onSchemeRequest(WebKitURISchemeRequest* req, gpointer self);
  void handleRequest(WebKitURISchemeRequest* req);
  void startCall(WebKitURISchemeRequest* req);
  // Runs work on a thread of its own and answers req with its result on the main thread.
  void answerOffThread(WebKitURISchemeRequest* req, std::function<BridgeAnswer()> work);
  void finish(WebKitURISchemeRequest* req, const BridgeAnswer& a);
  void callDone();

  // ---- events ----
  void attach();
  void pump(std::stop_token stop);
  void deliver();

  // ---- window signals ----
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer self);
  static void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer);
  static gboolean onSignal(gpointer data);

  App& app_;
  Router router_;
  MainQueue ui_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;  // nullptr once destroyed
  WebKitWebView* view_ = nullptr;
  bool loadFailed_ = false;

  // Calls in flight: each runs on its own thread; the count lets the end wait for them.
  std::mutex callsMu_;
  int calls_ = 0;

  // The page's event subscription (replaced on each attach) and the pump's hand-over queue.
  std::mutex eventsMu_;
  std::condition_variable eventsCv_;
  std::shared_ptr<Subscription> sub_;
  std::deque<Event> pending_;
  bool deliveryQueued_ = false;
  std::jthread pump_;
};

void DesktopWindow::build() {
  std::string dataDir = webDataDir();
  WebKitWebsiteDataManager* data = nullptr;
  if (!dataDir.empty()) {
    (void)pf::MkdirAll(dataDir, 0700);
    std::string cacheDir = webCacheDir();
    if (cacheDir.empty()) cacheDir = pf::JoinPath(dataDir, "cache");
    data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(), "base-cache-directory",
                                           cacheDir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    pf::SlogWarn("window: no per-user data folder; the page's settings are not kept");
    context_ = webkit_web_context_new();
  }
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, kScheme, &DesktopWindow::onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 820);
  GdkGeometry min{};
  min.min_width = 900;
  min.min_height = 620;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(17,17,21); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
  webkit_web_view_set_background_color(view_, &kBackground);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The page's own menus replace the browser's; a right click shows nothing.
  g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&DesktopWindow::onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&DesktopWindow::onLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&DesktopWindow::onWebProcessGone), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopWindow::onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&DesktopWindow::onDestroy), this);
  gtk_widget_show_all(window_);
}

int DesktopWindow::run() {
  guint sources[] = {g_unix_signal_add(SIGINT, &DesktopWindow::onSignal, GINT_TO_POINTER(SIGINT)),
                     g_unix_signal_add(SIGTERM, &DesktopWindow::onSignal, GINT_TO_POINTER(SIGTERM))};
  build();
  app_.SetShell(this);
  std::stop_source ctx;
  (void)app_.ServiceStartup(ctx.get_token());
  pump_ = std::jthread([this](std::stop_token stop) { pump(stop); });

  std::string start = std::string(kOrigin) + "#token=" + router_.token();
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_main();

  for (guint id : sources) g_source_remove(id);
  // The window goes first, so the user sees the panel end at once; open dialogs go with it.
  if (window_ != nullptr) gtk_widget_destroy(window_);
  ctx.request_stop();
  (void)app_.ServiceShutdown();
  pf::SlogInfo("window: shut down");

  std::shared_ptr<Subscription> last;
  {
    std::lock_guard lock(eventsMu_);
    last = std::move(sub_);
    pump_.request_stop();
  }
  if (last) last->Close();
  eventsCv_.notify_all();
  pump_.join();

  // Calls still running are answered through the main thread, so keep it turning meanwhile.
  auto waitingSince = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    {
      std::lock_guard lock(callsMu_);
      if (calls_ == 0) break;
    }
    if (!told && std::chrono::steady_clock::now() - waitingSince > std::chrono::seconds(5)) {
      pf::SlogWarn("window: waiting for calls still running");
      told = true;
    }
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ui_.close();
  app_.SetShell(nullptr);
  g_object_unref(context_);
  context_ = nullptr;
  return 0;
}

// ---- the kelvra: scheme ----

void DesktopWindow::onSchemeRequest(WebKitURISchemeRequest* req, gpointer self) {
  static_cast<DesktopWindow*>(self)->handleRequest(req);
}

void DesktopWindow::handleRequest(WebKitURISchemeRequest* req) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  if (!uri.starts_with(kOrigin)) {
    finish(req, {404, "text/plain; charset=utf-8", "not found"});
    return;
  }
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  std::string_view method = m != nullptr ? m : "GET";
  std::string_view path = webkit_uri_scheme_request_get_path(req);
  if (method == "GET") {
    if (Router::isImageRoute(path)) {
      // Decoding and scaling an image takes a while: never on the main thread.
      const char* full = webkit_uri_scheme_request_get_uri(req);
      answerOffThread(req, [this, route = std::string(path), file = queryParam(full, "path"),
                            tok = queryParam(full, "token")] { return router_.image(route, file, tok); });
      return;
    }
    finish(req, router_.serveAsset(path));
    return;
  }
  if (method != "POST") {
    finish(req, {405, "text/plain; charset=utf-8", "method not allowed"});
    return;
  }
  if (path != "/api/call" && path != "/api/attach") {
    finish(req, {404, "text/plain; charset=utf-8", "not found"});
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* token = headers != nullptr ? soup_message_headers_get_one(headers, "X-Kelvra-Token") : nullptr;
  if (token == nullptr || !router_.tokenMatches(token)) {
    finish(req, {401, "text/plain; charset=utf-8", "unauthorized: missing or wrong token"});
    return;
  }
  if (path == "/api/attach") {
    attach();
    finish(req, {200, "application/json", "null"});
    return;
  }
  startCall(req);
}

void DesktopWindow::startCall(WebKitURISchemeRequest* req) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
  // A call may take minutes (image generation): it never runs on the main thread, and calls
  // do not wait for each other.
  answerOffThread(req, [this, body] {
    std::string text = readStream(body);
    if (body != nullptr) g_object_unref(body);
    return router_.call(text);
  });
}

void DesktopWindow::answerOffThread(WebKitURISchemeRequest* req, std::function<BridgeAnswer()> work) {
  {
    std::lock_guard lock(callsMu_);
    ++calls_;
  }
  g_object_ref(req);
  std::thread([this, req, work = std::move(work)] {
    BridgeAnswer answer = work();
    bool posted = ui_.post([this, req, answer = std::move(answer)] {
      finish(req, answer);
      g_object_unref(req);
      callDone();
    });
    // The end waits for every call before it closes the queue, so this cannot be refused.
    if (!posted) callDone();
  }).detach();
}

void DesktopWindow::callDone() {
  std::lock_guard lock(callsMu_);
  --calls_;
}

void DesktopWindow::finish(WebKitURISchemeRequest* req, const BridgeAnswer& a) {
  if (view_ == nullptr) return;  // the page is gone; nobody waits for the answer
  GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
  webkit_uri_scheme_response_set_status(res, static_cast<guint>(a.status), nullptr);
  // WebKit takes this as the bare MIME type ("text/css; charset=utf-8" would make it refuse a
  // style sheet); the parameters travel in the header.
  std::string mime = a.contentType.substr(0, a.contentType.find(';'));
  webkit_uri_scheme_response_set_content_type(res, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", a.contentType.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(res, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
}

// ---- events ----

// The page listens now (first load or a reload): the previous listener's untaken events go
// back to the backlog, and the new subscription starts with it.
void DesktopWindow::attach() {
  std::shared_ptr<Subscription> old;
  {
    std::lock_guard lock(eventsMu_);
    old = std::move(sub_);
  }
  if (old) old->Close();
  auto fresh = app_.Events().Subscribe();
  {
    std::lock_guard lock(eventsMu_);
    sub_ = std::move(fresh);
  }
  eventsCv_.notify_all();
  pf::SlogInfo("window: page listening");
}

void DesktopWindow::pump(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<Subscription> sub;
    {
      std::unique_lock lock(eventsMu_);
      eventsCv_.wait(lock, [&] { return stop.stop_requested() || sub_ != nullptr; });
      sub = sub_;
    }
    if (!sub) continue;
    auto ev = sub->Next(std::chrono::milliseconds(250));
    if (!ev) continue;
    bool schedule = false;
    {
      std::lock_guard lock(eventsMu_);
      pending_.push_back(std::move(*ev));
      schedule = !deliveryQueued_;
      deliveryQueued_ = true;
    }
    if (schedule && !ui_.post([this] { deliver(); })) return;
  }
}

void DesktopWindow::deliver() {
  std::deque<Event> batch;
  {
    std::lock_guard lock(eventsMu_);
    batch.swap(pending_);
    deliveryQueued_ = false;
  }
  if (view_ == nullptr) return;
  for (const auto& ev : batch) {
    std::string js = "window.__kelvraEvent&&window.__kelvraEvent(";
    json::WriteString(js, ev.name, false);
    js += ',';
    js += ev.data.empty() ? std::string("null") : ev.data;
    js += ')';
    webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// ---- the folder dialog ----

void DesktopWindow::showFolderDialog(const std::string& title, const std::shared_ptr<FolderAnswer>& answer) {
  if (window_ == nullptr) {
    answer->give("");
    return;
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(window_),
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Abbrechen",
                                                  GTK_RESPONSE_CANCEL, "_Auswählen", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  auto* hold = new std::shared_ptr<FolderAnswer>(answer);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto& a = *static_cast<std::shared_ptr<FolderAnswer>*>(data);
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = f;
                         g_free(f);
                       }
                     }
                     a->give(std::move(path));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   hold);
  // A dialog that goes without an answer (the window closed under it) counts as cancelled.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        (*static_cast<std::shared_ptr<FolderAnswer>*>(data))->give("");
      }),
      hold, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FolderAnswer>*>(data); },
      G_CONNECT_DEFAULT);
  gtk_widget_show(dialog);
}

// ---- window signals ----

gboolean DesktopWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // TRUE keeps the window open: the close guard asks the page first.
  return static_cast<DesktopWindow*>(self)->app_.onWindowClosing() ? FALSE : TRUE;
}

void DesktopWindow::onDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  // Closing the main window ends the application.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void DesktopWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  if (ev == WEBKIT_LOAD_STARTED) w->loadFailed_ = false;
  if (ev == WEBKIT_LOAD_FINISHED && !w->loadFailed_) pf::SlogInfo("window: page loaded");
}

gboolean DesktopWindow::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer self) {
  static_cast<DesktopWindow*>(self)->loadFailed_ = true;
  pf::SlogWarn("window: page not loaded", {{"uri", uri != nullptr ? uri : ""}, {"err", err != nullptr ? err->message : ""}});
  return FALSE;
}

void DesktopWindow::onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  pf::SlogWarn("window: page process ended",
               {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory or request"}});
}

gboolean DesktopWindow::onSignal(gpointer data) {
  pf::SlogInfo("shutting down", {{"signal", pf::SignalName(GPOINTER_TO_INT(data))}});
  // A signal ends the panel without asking.
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int RunWindow(App& app) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error: cannot open the display; start with --serve and open the address it prints\n");
    return 1;
  }
  DesktopWindow window(app);
  return window.run();
}

}  // namespace kelvra::gui
