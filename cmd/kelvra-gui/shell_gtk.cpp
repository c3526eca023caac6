// The desktop window on Linux: a GTK window with a WebKitGTK view.
//
// The page comes from the custom scheme kelvra://app/, so its origin (and with it the
// language kept in local storage) stays the same from run to run; the scheme handler answers
// with the same router as the HTTP bridge. Calls run on their own threads and are answered
// back on the GTK main thread; events are pumped by one thread and handed to the main thread
// through a queue, never from inside a lock.
//
// The view shows the panel and nothing else: navigations are allowed to kelvra://app/ only,
// a link the user clicks to an https page opens in the desktop browser, new windows and drops
// never navigate, and events go to the page only while the panel's own page listens. A web
// process that dies is replaced by loading the panel again. The close question falls back to
// a native dialog whenever the page cannot take it.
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
#include "cmd/kelvra-gui/events.h"
#include "cmd/kelvra-gui/ops.h"
#include "cmd/kelvra-gui/shell.h"
#include "internal/platform/files/files.h"
#include "internal/platform/json/json.h"
#include "internal/platform/process/process.h"
#include "internal/platform/log/slog.h"
#include "internal/platform/tasks/tasks.h"
#include "internal/platform/text/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {

constexpr const char* kScheme = "kelvra";
constexpr std::string_view kOrigin = "kelvra://app/";
constexpr const char* kTitle = "Kelvra Control Panel";
constexpr GdkRGBA kBackground = {17 / 255.0, 17 / 255.0, 21 / 255.0, 1.0};
// How long the page has to take the close question before the window asks natively.
constexpr guint kCloseAnswerMs = 3000;
// A page process that keeps dying is not reloaded more often than this within a minute.
constexpr int kMaxReloadsPerMinute = 5;

bool isPanelURI(std::string_view uri) { return uri.starts_with(kOrigin); }

// The close question's texts, as the page words them.
struct CloseTexts {
  const char *title, *text, *recent, *dontAsk, *cancel, *quit;
};
constexpr CloseTexts kCloseDe = {
    "Bildserver wird beendet",
    "Mit dem Fenster endet auch der Bildserver. Andere Programme – etwa Vantoria auf einem anderen Rechner – "
    "können dann keine Bilder mehr anfordern.",
    "In der letzten halben Stunde haben Bilder angefordert: {0}",
    "Nicht mehr fragen",
    "Offen lassen",
    "Beenden"};
constexpr CloseTexts kCloseEn = {
    "The image server will stop",
    "Closing the window also stops the image server. Other programs – such as Vantoria on another computer – "
    "can then no longer request images.",
    "Requested images in the last half hour: {0}",
    "Don't ask again",
    "Keep open",
    "Quit"};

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
  // The phases of build, in order.
  void makeWebContext();
  void makeWindow();
  void makeView();
  void showFolderDialog(const std::string& title, const std::shared_ptr<FolderAnswer>& answer);

  // ---- the kelvra: scheme ----
  static void onSchemeRequest(WebKitURISchemeRequest* req, gpointer self);
  void handleRequest(WebKitURISchemeRequest* req);
  void startCall(WebKitURISchemeRequest* req);
  // Runs work on a thread of its own and answers req with its result on the main thread.
  void answerOffThread(WebKitURISchemeRequest* req, std::function<BridgeAnswer()> work);
  void finish(WebKitURISchemeRequest* req, const BridgeAnswer& a);

  // ---- events ----
  void attach();
  void pump(std::stop_token stop);
  void deliver();
  static void onDelivered(GObject* view, GAsyncResult* res, gpointer self);
  void readLanguage();

  // ---- the close question ----
  void askClose();
  void showNativeClose();
  static void onNativeCloseResponse(GtkDialog* d, gint response, gpointer self);

  // ---- what the view may show ----
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                 gpointer self);
  void reloadPanel();

  // ---- window signals ----
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer self);
  static void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean onSignal(gpointer data);

#ifdef KELVRA_WINDOW_TEST_HOOK
  void startTestHook();
  static gboolean onTestHook(gpointer self);
  void checkPage(const std::string& id, const std::string& body);
  std::string hookPath_;
  bool bridgeDown_ = false;  // the page's calls fail as with a back end that is gone
#endif

  App& app_;
  Router router_;
  MainQueue ui_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;  // nullptr once destroyed
  WebKitWebView* view_ = nullptr;
  bool loadFailed_ = false;
  std::string startURI_;
  bool ending_ = false;  // the main loop has ended: no more reloads

  // Main thread only. The panel's page listens (its attach came, no load or crash since).
  bool pageListening_ = false;
  std::string lang_ = "de";  // the page's language, for the native close question
  GtkWidget* pageQuestion_ = nullptr;  // the page's alert or confirm while it is open
  std::deque<std::chrono::steady_clock::time_point> reloads_;

  // The close question (main thread): each ask is a round; the page answers a round by
  // taking the event, else the native dialog asks.
  unsigned closeRound_ = 0;
  bool closeTaken_ = false;
  GtkWidget* nativeClose_ = nullptr;
  GtkWidget* nativeDontAsk_ = nullptr;

  // Calls in flight, each on a thread of its own; the end waits for them before the main
  // queue closes, so every answer is handed to the page or dropped on the main thread.
  pf::TaskGroup calls_;

  // The page's event subscription (replaced on each attach) and the pump's hand-over queue.
  std::mutex eventsMu_;
  std::condition_variable eventsCv_;
  std::shared_ptr<Subscription> sub_;
  std::deque<Event> pending_;
  bool deliveryQueued_ = false;
  std::jthread pump_;
};

void DesktopWindow::build() {
  makeWebContext();
  makeWindow();
  makeView();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopWindow::onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&DesktopWindow::onDestroy), this);
  gtk_widget_show_all(window_);
}

// The web context: the page's data kept per user, and the panel's own URL scheme.
void DesktopWindow::makeWebContext() {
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
}

void DesktopWindow::makeWindow() {
  // Scroll bars that take their room, as in a browser: an overlaid one covers the end of the
  // lines in a scrolling box (a long prompt, the log) and shows only under the pointer.
  g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 820);
  GdkGeometry min{};
  min.min_width = 800;
  min.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(17,17,21); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void DesktopWindow::makeView() {
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
  webkit_web_view_set_background_color(view_, &kBackground);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Scripts reach the clipboard only through the page's own copy on a user gesture.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // The page's own menus replace the browser's; a right click shows nothing.
  g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&DesktopWindow::onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&DesktopWindow::onLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&DesktopWindow::onWebProcessGone), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopWindow::onDecidePolicy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&DesktopWindow::onScriptDialog), this);
  // No second window, whatever asks for one.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
}

int DesktopWindow::run() {
  guint sources[] = {g_unix_signal_add(SIGINT, &DesktopWindow::onSignal, GINT_TO_POINTER(SIGINT)),
                     g_unix_signal_add(SIGTERM, &DesktopWindow::onSignal, GINT_TO_POINTER(SIGTERM))};
  build();
  app_.SetShell(this);
  std::stop_source ctx;
  (void)app_.ServiceStartup(ctx.get_token());
  pump_ = std::jthread([this](std::stop_token stop) { pump(stop); });

  startURI_ = std::string(kOrigin) + "#token=" + router_.token();
  webkit_web_view_load_uri(view_, startURI_.c_str());
#ifdef KELVRA_WINDOW_TEST_HOOK
  startTestHook();
#endif
  gtk_main();
  ending_ = true;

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
  while (!calls_.WaitIdle(std::chrono::milliseconds(10))) {
    if (!told && std::chrono::steady_clock::now() - waitingSince > std::chrono::seconds(5)) {
      pf::SlogWarn("window: waiting for calls still running");
      told = true;
    }
    g_main_context_iteration(nullptr, FALSE);
  }
  calls_.Close();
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
#ifdef KELVRA_WINDOW_TEST_HOOK
  if (bridgeDown_ && path.starts_with("/api/")) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "test: the back end does not answer");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
#endif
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
  g_object_ref(req);
  auto task = std::make_shared<std::function<BridgeAnswer()>>(std::move(work));
  bool started = calls_.Spawn([this, req, task] {
    BridgeAnswer answer = WithFileRead((*task)());
    // The end waits for every call before it closes the queue, so this is not refused.
    (void)ui_.post([this, req, answer = std::move(answer)] {
      finish(req, answer);
      g_object_unref(req);
    });
  });
  if (!started) {
    // No thread to be had: answer here rather than leave the page waiting.
    finish(req, WithFileRead((*task)()));
    g_object_unref(req);
  }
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
  // The panel is never shown inside another page's frame.
  soup_message_headers_append(headers, "Content-Security-Policy", "frame-ancestors 'none'");
  soup_message_headers_append(headers, "X-Frame-Options", "DENY");
  webkit_uri_scheme_response_set_http_headers(res, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
}

// ---- events ----

// The panel's page listens now (first load or a reload). One subscription serves every page
// of this window: what arrived while no page listened waits in pending_ and goes out now.
void DesktopWindow::attach() {
  bool fresh = false;
  {
    std::lock_guard lock(eventsMu_);
    if (!sub_) {
      sub_ = app_.Events().Subscribe();
      fresh = true;
    }
  }
  if (fresh) eventsCv_.notify_all();
  pageListening_ = true;
  pf::SlogInfo("window: page listening");
  readLanguage();
  deliver();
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
      // A page that stays away must not make the window hoard events.
      if (pending_.size() > EventHub::kMaxQueued) pending_.pop_front();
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
    deliveryQueued_ = false;
    // Only the panel's own page hears events; until it listens again they wait.
    if (view_ == nullptr || !pageListening_) return;
    batch.swap(pending_);
  }
  for (const auto& event : batch) {
    // While the native dialog asks, the page does not ask the same question again.
    bool question = event.name == ev::ConfirmClose;
    if (question && nativeClose_ != nullptr) continue;
    std::string js = "window.__kelvraEvent?(window.__kelvraEvent(";
    json::WriteString(js, event.name, false);
    js += ',';
    js += event.data.empty() ? std::string("null") : event.data;
    js += "),true):false";
    // The close question's delivery is watched: a page that cannot take it is asked natively.
    webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        question ? &DesktopWindow::onDelivered : nullptr,
                                        question ? new std::pair<DesktopWindow*, unsigned>(this, closeRound_) : nullptr);
  }
}

void DesktopWindow::onDelivered(GObject* view, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::pair<DesktopWindow*, unsigned>> round(static_cast<std::pair<DesktopWindow*, unsigned>*>(data));
  DesktopWindow* w = round->first;
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
  bool taken = v != nullptr && jsc_value_to_boolean(v);
  if (v != nullptr) g_object_unref(v);
  if (err != nullptr) g_error_free(err);
  if (round->second != w->closeRound_ || w->window_ == nullptr) return;
  if (taken) {
    w->closeTaken_ = true;
  } else {
    w->showNativeClose();
  }
}

// The language the page shows, so a native question speaks it too.
void DesktopWindow::readLanguage() {
  static constexpr std::string_view js = "(()=>{try{return localStorage.getItem('kelvra.lang')||''}catch(e){return ''}})()";
  webkit_web_view_evaluate_javascript(
      view_, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* res, gpointer self) {
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
        if (v == nullptr) return;
        if (jsc_value_is_string(v)) {
          gchar* lang = jsc_value_to_string(v);
          static_cast<DesktopWindow*>(self)->lang_ = std::string_view(lang) == "en" ? "en" : "de";
          g_free(lang);
        }
        g_object_unref(v);
      },
      this);
}

// ---- the page's questions ----

// The page's alert and confirm in a dialog titled like the window, with buttons in the page's
// language (the engine's own dialog is titled with the page's address).
gboolean DesktopWindow::onScriptDialog(WebKitWebView*, WebKitScriptDialog* sd, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(sd);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  const bool en = w->lang_ == "en";
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(w->window_), flags, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                        GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(sd));
  gtk_window_set_title(GTK_WINDOW(d), kTitle);
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(d), en ? "Cancel" : "Abbrechen", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), confirm ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  w->pageQuestion_ = d;
  const gint response = gtk_dialog_run(GTK_DIALOG(d));
  w->pageQuestion_ = nullptr;
  gtk_widget_destroy(d);
  if (confirm) webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
  return TRUE;
}

// ---- the close question ----

// The close guard sent its question. The page takes it when it listens; otherwise, or when it
// has not taken it in time, the window asks with the same texts and choices.
void DesktopWindow::askClose() {
  ++closeRound_;
  closeTaken_ = false;
  if (!pageListening_) {
    showNativeClose();
    return;
  }
  pf::SlogInfo("window: close question sent to the page");
  readLanguage();
  auto* round = new std::pair<DesktopWindow*, unsigned>(this, closeRound_);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCloseAnswerMs,
      +[](gpointer data) -> gboolean {
        auto* r = static_cast<std::pair<DesktopWindow*, unsigned>*>(data);
        DesktopWindow* w = r->first;
        if (r->second == w->closeRound_ && !w->closeTaken_ && w->window_ != nullptr) w->showNativeClose();
        return G_SOURCE_REMOVE;
      },
      round, +[](gpointer data) { delete static_cast<std::pair<DesktopWindow*, unsigned>*>(data); });
}

void DesktopWindow::showNativeClose() {
  if (nativeClose_ != nullptr || window_ == nullptr) return;
  const CloseTexts& t = lang_ == "en" ? kCloseEn : kCloseDe;
  pf::SlogInfo("window: close question asked in a native dialog");
  GtkWidget* d = gtk_dialog_new_with_buttons(t.title, GTK_WINDOW(window_),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             t.cancel, GTK_RESPONSE_CANCEL, t.quit, GTK_RESPONSE_ACCEPT, nullptr);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(d));
  gtk_container_set_border_width(GTK_CONTAINER(box), 16);
  gtk_box_set_spacing(GTK_BOX(box), 12);
  auto addLabel = [&](const std::string& text) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(l), 60);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_box_pack_start(GTK_BOX(box), l, FALSE, FALSE, 0);
  };
  // The title also inside: not every desktop draws a title bar on a dialog.
  GtkWidget* heading = gtk_label_new(nullptr);
  gchar* markup = g_markup_printf_escaped("<b>%s</b>", t.title);
  gtk_label_set_markup(GTK_LABEL(heading), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
  addLabel(t.text);
  auto clients = RecentRemoteClients(app_);
  if (!clients.empty()) {
    std::string recent = t.recent;
    recent.replace(recent.find("{0}"), 3, pf::Join(clients, ", "));
    addLabel(recent);
  }
  nativeDontAsk_ = gtk_check_button_new_with_label(t.dontAsk);
  gtk_box_pack_start(GTK_BOX(box), nativeDontAsk_, FALSE, FALSE, 0);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  g_signal_connect(d, "response", G_CALLBACK(&DesktopWindow::onNativeCloseResponse), this);
  nativeClose_ = d;
  gtk_widget_show_all(d);
}

void DesktopWindow::onNativeCloseResponse(GtkDialog* d, gint response, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  bool dontAsk = w->nativeDontAsk_ != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w->nativeDontAsk_));
  w->nativeClose_ = nullptr;
  w->nativeDontAsk_ = nullptr;
  gtk_widget_destroy(GTK_WIDGET(d));
  // "Keep open" (or the dialog closed otherwise) sends nothing, like the page's dialog.
  if (response == GTK_RESPONSE_ACCEPT) w->app_.ConfirmClose(dontAsk);
}

// ---- what the view may show ----

gboolean DesktopWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                       gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is ever saved as a download.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(d))) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = u != nullptr ? u : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isPanelURI(uri)) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  webkit_policy_decision_ignore(d);
  // A link the user clicked goes to the desktop browser, by the same way as OpenURL.
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                 webkit_navigation_action_is_user_gesture(action);
  if (clicked && uri.starts_with("https://")) {
    if (auto st = w->app_.OpenURL(uri); !st) {
      pf::SlogWarn("window: link not opened", {{"uri", uri}, {"err", st.error().message()}});
    }
    return TRUE;
  }
  pf::SlogWarn("window: navigation refused", {{"uri", uri}});
  return TRUE;
}

void DesktopWindow::reloadPanel() {
  if (ending_ || view_ == nullptr) return;
  auto now = std::chrono::steady_clock::now();
  while (!reloads_.empty() && now - reloads_.front() > std::chrono::minutes(1)) reloads_.pop_front();
  if (static_cast<int>(reloads_.size()) >= kMaxReloadsPerMinute) {
    pf::SlogWarn("window: page process keeps ending; not reloading again");
    return;
  }
  reloads_.push_back(now);
  pf::SlogInfo("window: reloading the panel");
  webkit_web_view_load_uri(view_, startURI_.c_str());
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

#ifdef KELVRA_WINDOW_TEST_HOOK
// Test builds only: commands from the file that KELVRA_WINDOW_TEST_COMMANDS names, one a line,
// taken (and the file removed) every 100 ms. The test writes the file under another name and
// renames it into place, so a half-written command is never read.
void DesktopWindow::startTestHook() {
  const char* path = std::getenv("KELVRA_WINDOW_TEST_COMMANDS");
  if (path == nullptr || *path == '\0') return;
  hookPath_ = path;
  g_timeout_add(100, &DesktopWindow::onTestHook, this);
}

gboolean DesktopWindow::onTestHook(gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  if (w->view_ == nullptr) return G_SOURCE_REMOVE;
  auto text = pf::ReadFile(w->hookPath_);
  if (!text) return G_SOURCE_CONTINUE;
  (void)pf::Remove(w->hookPath_);
  for (const auto& line : pf::Split(*text, "\n")) {
    std::string_view l = line;
    std::string_view cmd = l.substr(0, l.find(' '));
    std::string arg = l.size() > cmd.size() ? std::string(l.substr(cmd.size() + 1)) : "";
    pf::SlogInfo("test: command", {{"cmd", std::string(cmd)}});
    if (cmd == "load") {
      webkit_web_view_load_uri(w->view_, arg.c_str());
    } else if (cmd == "script") {
      webkit_web_view_evaluate_javascript(w->view_, arg.c_str(), static_cast<gssize>(arg.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    } else if (cmd == "check") {
      // "check <id> <body>": the body of an async function; its answer is logged with the id.
      std::string_view rest = arg;
      std::string_view id = rest.substr(0, rest.find(' '));
      w->checkPage(std::string(id), id.size() < rest.size() ? std::string(rest.substr(id.size() + 1)) : "");
    } else if (cmd == "bridge") {
      w->bridgeDown_ = arg == "down";
    } else if (cmd == "uri") {
      const char* u = webkit_web_view_get_uri(w->view_);
      pf::SlogInfo("test: showing", {{"uri", u != nullptr ? u : ""}});
    } else if (cmd == "answer-page" && w->pageQuestion_ != nullptr) {
      gtk_dialog_response(GTK_DIALOG(w->pageQuestion_), arg == "ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    } else if (cmd == "answer-close" && w->nativeClose_ != nullptr) {
      if (arg.find("dont-ask") != std::string::npos && w->nativeDontAsk_ != nullptr) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w->nativeDontAsk_), TRUE);
      }
      gtk_dialog_response(GTK_DIALOG(w->nativeClose_),
                          arg.starts_with("quit") ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    }
  }
  return G_SOURCE_CONTINUE;
}

// Logs "test: check id=<id> result=<answer>": ok for true, else the answer as text (or the
// script's error).
void DesktopWindow::checkPage(const std::string& id, const std::string& body) {
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::string> id(static_cast<std::string*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
        std::string answer;
        if (v == nullptr) {
          answer = std::string("error: ") + (err != nullptr ? err->message : "no value");
        } else if (jsc_value_is_boolean(v) && jsc_value_to_boolean(v)) {
          answer = "ok";
        } else {
          gchar* text = jsc_value_to_string(v);
          answer = text != nullptr ? text : "";
          g_free(text);
        }
        if (v != nullptr) g_object_unref(v);
        if (err != nullptr) g_error_free(err);
        pf::SlogInfo("test: check", {{"id", *id}, {"result", answer}});
      },
      new std::string(id));
}
#endif

// ---- window signals ----

gboolean DesktopWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  if (w->app_.onWindowClosing()) return FALSE;
  // TRUE keeps the window open: the close guard asks first.
  w->askClose();
  return TRUE;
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
  if (ev == WEBKIT_LOAD_STARTED) {
    w->loadFailed_ = false;
    w->pageListening_ = false;  // until the new page says it listens
  }
  if (ev == WEBKIT_LOAD_FINISHED && !w->loadFailed_) pf::SlogInfo("window: page loaded");
}

gboolean DesktopWindow::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer self) {
  static_cast<DesktopWindow*>(self)->loadFailed_ = true;
  pf::SlogWarn("window: page not loaded", {{"uri", uri != nullptr ? uri : ""}, {"err", err != nullptr ? err->message : ""}});
  return FALSE;
}

void DesktopWindow::onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<DesktopWindow*>(self);
  pf::SlogWarn("window: page process ended",
               {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory or request"}});
  w->pageListening_ = false;
  // The panel comes back; a moment's pause lets WebKit finish with the old process.
  g_timeout_add(300, +[](gpointer data) -> gboolean {
    static_cast<DesktopWindow*>(data)->reloadPanel();
    return G_SOURCE_REMOVE;
  }, w);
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
