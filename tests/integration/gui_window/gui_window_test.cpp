// kelvra-gui's desktop window end to end: the real program in a temporary installation, shown
// on a virtual X server, looked at through Xlib and photographed for the build's artefacts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <httplib.h>
#include <fmt/format.h>

#include "tests/support/testing.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
namespace ts = kelvra::testsupport;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Kelvra Control Panel";

std::optional<fs::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path p = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
    start = end + 1;
  }
  return std::nullopt;
}

struct Rgb {
  uint8_t r, g, b;
  bool operator<(const Rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
  bool operator==(const Rgb&) const = default;
  bool near(const Rgb& o, int tol) const {
    return std::abs(r - o.r) <= tol && std::abs(g - o.g) <= tol && std::abs(b - o.b) <= tol;
  }
};

struct Shot {
  int width = 0, height = 0;
  std::vector<Rgb> px;
  const Rgb& at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

void putBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

void writePng(const fs::path& path, const Shot& shot) {
  std::string raw;
  raw.reserve(static_cast<size_t>(shot.height) * (shot.width * 3 + 1));
  for (int y = 0; y < shot.height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < shot.width; ++x) {
      const Rgb& p = shot.at(x, y);
      raw += static_cast<char>(p.r);
      raw += static_cast<char>(p.g);
      raw += static_cast<char>(p.b);
    }
  }
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), 6),
            Z_OK);
  z.resize(zlen);
  std::string png = "\x89PNG\r\n\x1a\n";
  auto chunk = [&](const char* type, const std::string& data) {
    putBE32(png, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    putBE32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string ihdr;
  putBE32(ihdr, static_cast<uint32_t>(shot.width));
  putBE32(ihdr, static_cast<uint32_t>(shot.height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", "");
  fs::create_directories(path.parent_path());
  ts::writeFile(path, png);
}

// A connection to the virtual screen for one look; closed before the server goes away, so
// Xlib never sees its connection die.
class XConn {
 public:
  explicit XConn(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows may vanish meanwhile
  }
  ~XConn() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;
  Display* get() const { return d_; }

  // The top-level window with this title, or 0.
  Window findByTitle(const std::string& title) const {
    Window root = DefaultRootWindow(d_), parent = 0, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d_, root, &root, &parent, &kids, &n) == 0) return 0;
    for (unsigned i = 0; i < n && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(d_, kids[i], &name) != 0 && name != nullptr) {
        if (title == name) found = kids[i];
        XFree(name);
      }
    }
    if (kids != nullptr) XFree(kids);
    return found;
  }

  // The titles of every top-level window.
  std::vector<std::string> titles() const {
    Window root = DefaultRootWindow(d_), parent = 0, *kids = nullptr;
    unsigned n = 0;
    std::vector<std::string> out;
    if (XQueryTree(d_, root, &root, &parent, &kids, &n) == 0) return out;
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(d_, kids[i], &name) != 0 && name != nullptr) {
        out.emplace_back(name);
        XFree(name);
      }
    }
    if (kids != nullptr) XFree(kids);
    return out;
  }

  Shot screenshot() const {
    Shot s;
    Window root = DefaultRootWindow(d_);
    XWindowAttributes ra{};
    XGetWindowAttributes(d_, root, &ra);
    XImage* img = XGetImage(d_, root, 0, 0, ra.width, ra.height, AllPlanes, ZPixmap);
    if (img == nullptr) return s;
    s.width = ra.width;
    s.height = ra.height;
    s.px.resize(static_cast<size_t>(s.width) * s.height);
    auto channel = [](unsigned long pixel, unsigned long mask) {
      if (mask == 0) return uint8_t{0};
      int shift = 0;
      while (((mask >> shift) & 1) == 0) ++shift;
      unsigned long v = (pixel & mask) >> shift, max = mask >> shift;
      return static_cast<uint8_t>(v * 255 / max);
    };
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        s.px[static_cast<size_t>(y) * s.width + x] = {channel(p, img->red_mask), channel(p, img->green_mask),
                                                       channel(p, img->blue_mask)};
      }
    }
    XDestroyImage(img);
    return s;
  }

 private:
  Display* d_;
};

// What makes a shot of the window look like the panel rather than a blank or unstyled page.
struct Look {
  size_t colours = 0;       // distinct colours inside the window
  Rgb dominant{0, 0, 0};    // the most frequent colour inside the window
  bool sideBarDrawn = false;  // the side bar is drawn in a colour of its own
  bool mainDrawn = false;     // the app itself drew: the page's frame alone leaves the main area empty
};

Look lookAt(const Shot& s, int w, int h) {
  Look look;
  std::map<Rgb, size_t> counts;
  for (int y = 0; y < std::min(h, s.height); ++y)
    for (int x = 0; x < std::min(w, s.width); ++x) ++counts[s.at(x, y)];
  look.colours = counts.size();
  size_t best = 0;
  for (const auto& [c, n] : counts) {
    if (n > best) best = n, look.dominant = c;
  }
  // An unstyled page (its style sheet refused) shows one flat background left and right.
  if (s.width > 700 && s.height > 500) look.sideBarDrawn = !s.at(100, 500).near(s.at(700, 500), 2);
  // The view's heading sits at the top of the main area.
  for (int y = 20; y < std::min(80, s.height) && !look.mainDrawn; ++y)
    for (int x = 250; x < std::min(1150, s.width) && !look.mainDrawn; ++x)
      look.mainDrawn = !s.at(x, y).near({17, 17, 21}, 8);
  return look;
}

class GuiWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = findProgram("Xvfb");
    if (!xvfb) return;
    xdir_ = std::make_unique<ts::TempDir>("kelvra-xvfb");
    // -displayfd: the server picks a free display and tells its number on standard output.
    xserver_ = std::make_unique<ts::Process>(
        *xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
        xdir_->path(), xdir_->path(), ts::environWithout([](const std::string&) { return false; }));
    std::string number;
    ts::waitFor(
        [&] {
          number = xserver_->out();
          return number.find('\n') != std::string::npos;
        },
        15s);
    if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
  }

  static void TearDownTestSuite() {
    if (xserver_) xserver_->stop();
    xserver_.reset();
    xdir_.reset();
  }

  void SetUp() override {
    if (!findProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the window test needs it";
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start: " << (xserver_ ? xserver_->err() : "");
    const char* src = std::getenv("KELVRA_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KELVRA_SOURCE_DIR is not set";
    ASSERT_TRUE(fs::exists(ts::buildBin() / "kelvra-gui")) << "kelvra-gui is not built";
    fs::create_directories(fs::path(tmp_.path()) / "bin");
    fs::copy_file(ts::buildBin() / "kelvra-gui", fs::path(tmp_.path()) / "bin" / "kelvra-gui");
    // The shipped window program, or the test build with its command hook.
    fs::path window = withHook_ ? fs::path(KELVRA_WINDOW_TESTHOOK) : ts::buildBin() / "kelvra-gui-window";
    ASSERT_TRUE(fs::exists(window)) << window << " is not built";
    fs::copy_file(window, fs::path(tmp_.path()) / "bin" / "kelvra-gui-window");
    fs::create_directories(fs::path(tmp_.path()) / "config");
    for (const auto& e : fs::directory_iterator(fs::path(src) / "config")) {
      if (e.path().extension() == ".json") fs::copy_file(e.path(), fs::path(tmp_.path()) / "config" / e.path().filename());
    }
    for (const char* d : {"home", "cache", "config-home", "data", "run", "logs"}) tmp_.mkdir(d);
    fs::permissions(tmp_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  std::vector<std::string> env() const {
    auto e = ts::environWithout([](const std::string& k) {
      return k == "HOME" || k.starts_with("XDG_") || k.starts_with("KELVRA_") || k == "DISPLAY" ||
             k == "WAYLAND_DISPLAY" || k == "DBUS_SESSION_BUS_ADDRESS" || k == "GDK_BACKEND" || ts::isProxyVar(k) ||
             k == "ASAN_OPTIONS";
    });
#ifdef KELVRA_GUI_CHILD_NO_LEAK_CHECK
    // GTK's font caches (fontconfig, pango) are never freed before exit; the leak report would
    // list only those. Memory errors are still reported.
    e.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
    e.push_back("DISPLAY=" + display_);
    e.push_back("GDK_BACKEND=x11");
    e.push_back("NO_AT_BRIDGE=1");  // no accessibility bus on the virtual screen
    e.push_back("HOME=" + (tmp_ / "home"));
    e.push_back("XDG_CACHE_HOME=" + (tmp_ / "cache"));
    e.push_back("XDG_CONFIG_HOME=" + (tmp_ / "config-home"));
    e.push_back("XDG_DATA_HOME=" + (tmp_ / "data"));
    e.push_back("XDG_RUNTIME_DIR=" + (tmp_ / "run"));
    e.push_back("KELVRA_WINDOW_TEST_COMMANDS=" + (tmp_ / "commands"));
    e.push_back("KELVRA_DEMO_LOAD_MS=300");
    e.push_back("KELVRA_API_KEY=");
    e.insert(e.end(), extraEnv_.begin(), extraEnv_.end());
    return e;
  }

  // Further variables for the panel and its children ("NAME=value").
  std::vector<std::string> extraEnv_;

  // The panel's own server with the demo engine and the demo model, so the panel starts it by
  // itself and the close guard asks. Returns the server's port.
  int installServer() {
    fs::path root = tmp_.path();
    fs::create_directories(root / "engine");
    fs::create_directories(root / "models");
    fs::copy_file(ts::buildBin() / "kelvra-server", root / "bin/kelvra-server");
    fs::copy_file(ts::buildBin() / "sd-server", root / "engine/sd-server");
    fs::copy_file(ts::buildBin() / "sd-cli", root / "engine/sd-cli");
    ts::writeFile(root / "models/sd_xl_turbo_1.0_fp16.safetensors",
                  "KELVRA-TEST-CHECKPOINT placeholder for the demo engine, not real weights\n");
    int port = ts::freeLoopbackPort();
    ts::writeFile(root / "settings.json", fmt::format("{{\"server_port\": {}}}", port));
    return port;
  }

  // The panel started its own server, so closing the window asks first.
  static bool serverStarted(const ts::Process& p) {
    return ts::waitFor([&] { return log(p).find("server started pid=") != std::string::npos; }, 60s, 100ms);
  }

  // Hands the window's test hook one command and waits until it took it.
  bool command(const std::string& line) {
    fs::path next = tmp_ / "commands.next";
    ts::writeFile(next, line + "\n");
    fs::rename(next, tmp_ / "commands");
    return ts::waitFor([&] { return !fs::exists(tmp_ / "commands"); }, 10s, 50ms);
  }

  // Sends what a window manager sends when the user clicks the close button.
  void clickClose() {
    XConn x(display_);
    ASSERT_NE(x.get(), nullptr);
    Window win = x.findByTitle(kTitle);
    ASSERT_NE(win, 0u);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = XInternAtom(x.get(), "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x.get(), "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.get(), win, False, NoEventMask, &ev);
    XFlush(x.get());
  }

  // The panel with its own server started and its page listening; nullptr (and a failure)
  // otherwise.
  std::unique_ptr<ts::Process> startWithServer() {
    installServer();
    auto gui = start();
    if (!pageReady(*gui) || !serverStarted(*gui)) {
      ADD_FAILURE() << "the panel or its server did not start\n" << log(*gui);
      return nullptr;
    }
    return gui;
  }

  // Whether the app shows (it paints a moment after it loaded); the last look is kept.
  bool panelShown(const std::string& name) {
    return ts::waitFor([&] { return photograph(name).mainDrawn; }, 20s, 250ms);
  }

  // The screen as it is now, kept among the build's artefacts.
  Look photograph(const std::string& name) {
    XConn x(display_);
    Shot shot = x.screenshot();
    writePng(fs::path(KELVRA_ARTIFACT_DIR) / name, shot);
    return lookAt(shot, 1200, 820);
  }

  std::unique_ptr<ts::Process> start() {
    auto p = std::make_unique<ts::Process>(fs::path(tmp_ / "bin/kelvra-gui"), std::vector<std::string>{},
                                           tmp_.path(), tmp_ / "logs", env());
    EXPECT_EQ(p->spawnError(), "");
    return p;
  }

  static std::string log(const ts::Process& p) { return p.out() + p.err(); }

  // Waits for the page to be loaded and listening for events (its attach call went through).
  static bool pageReady(const ts::Process& p) {
    return ts::waitFor(
        [&] {
          std::string l = log(p);
          return l.find("window: page loaded") != std::string::npos &&
                 l.find("window: page listening") != std::string::npos;
        },
        60s, 100ms);
  }

  static inline std::unique_ptr<ts::TempDir> xdir_;
  static inline std::unique_ptr<ts::Process> xserver_;
  static inline std::string display_;
  ts::TempDir tmp_{"kelvra-gui-window"};
  bool withHook_ = false;
};

// The window with its test hook, driven from the test.
class GuiWindowHookTest : public GuiWindowTest {
 protected:
  GuiWindowHookTest() { withHook_ = true; }
};

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Every process below pid (a web process may sit under a sandbox helper).
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid -> (parent, name)
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string stat = ts::readFile(fmt::format("/proc/{}/stat", pid));
      size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      pid_t parent = std::atoi(stat.c_str() + close + 4);
      all[pid] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    closedir(d);
  }
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& [pid, info] : all) {
    for (pid_t p = info.first; p > 1; p = all.contains(p) ? all[p].first : 0) {
      if (p == root) {
        out.emplace_back(pid, info.second);
        break;
      }
    }
  }
  return out;
}

TEST_F(GuiWindowTest, ShowsThePanelAndEndsOnSigterm) {
  auto gui = start();
  ASSERT_TRUE(pageReady(*gui)) << log(*gui);

  XConn x(display_);
  ASSERT_NE(x.get(), nullptr);
  Window win = x.findByTitle(kTitle);
  ASSERT_NE(win, 0u) << "no window titled \"" << kTitle << "\"";
  XWindowAttributes wa{};
  ASSERT_NE(XGetWindowAttributes(x.get(), win, &wa), 0);
  EXPECT_EQ(wa.width, 1200);
  EXPECT_EQ(wa.height, 820);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(x.get(), win, &hints, &supplied), 0);
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 900);
  EXPECT_EQ(hints.min_height, 620);
  EXPECT_FALSE(hints.flags & PMaxSize);

  // The page paints a moment after it loaded; look until it shows or the deadline passes.
  Shot shot;
  Look look;
  ts::waitFor(
      [&] {
        shot = x.screenshot();
        look = lookAt(shot, wa.width, wa.height);
        return look.colours > 16 && look.sideBarDrawn && look.mainDrawn;
      },
      20s, 250ms);
  fs::path png = fs::path(KELVRA_ARTIFACT_DIR) / "gui-window.png";
  writePng(png, shot);
  EXPECT_GT(look.colours, 16u) << "the window looks blank; see " << png;
  EXPECT_TRUE(look.sideBarDrawn) << "the page's style sheet did not apply; see " << png;
  EXPECT_TRUE(look.mainDrawn) << "the app did not draw; see " << png;
  EXPECT_TRUE(look.dominant.near({17, 17, 21}, 2))
      << "background " << int(look.dominant.r) << "," << int(look.dominant.g) << "," << int(look.dominant.b);

  gui->signal(SIGTERM);
  EXPECT_EQ(gui->waitExit(30s), 0) << log(*gui);
  std::string l = log(*gui);
  EXPECT_NE(l.find("shutting down signal="), std::string::npos) << l;
  EXPECT_NE(l.find("window: shut down"), std::string::npos) << l;
  // The page's storage lies in the per-user data area, where it outlives this run.
  EXPECT_TRUE(fs::is_directory(tmp_ / "data/Kelvra/webview")) << l;
}

TEST_F(GuiWindowTest, ClosingTheWindowEndsThePanel) {
  auto gui = start();
  ASSERT_TRUE(pageReady(*gui)) << log(*gui);
  clickClose();
  EXPECT_EQ(gui->waitExit(30s), 0) << log(*gui);
  std::string l = log(*gui);
  EXPECT_NE(l.find("window: shut down"), std::string::npos) << l;
  EXPECT_EQ(l.find("shutting down signal="), std::string::npos) << l;
}

TEST_F(GuiWindowHookTest, OutsidePagesAreRefusedAndTheGuardStillCloses) {
  // A page elsewhere on this machine; the window must never ask it for anything.
  httplib::Server outside;
  std::atomic<int> hits{0};
  outside.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("<html><body>outside</body></html>", "text/html");
  });
  int outsidePort = outside.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { outside.listen_after_bind(); });
  std::unique_ptr<httplib::Server, void (*)(httplib::Server*)> stopOutside(&outside, [](httplib::Server* s) { s->stop(); });
  std::string outsideURL = fmt::format("http://127.0.0.1:{}/", outsidePort);

  auto gui = startWithServer();
  ASSERT_TRUE(gui);

  // The page itself navigates away, the program loads a page, and a file is dropped (WebKit
  // loads a dropped file's address): the window stays on the panel.
  // One at a time: a load would cancel a navigation still waiting for its turn.
  const std::vector<std::string> attempts = {"script location.href = '" + outsideURL + "page'",
                                             "load " + outsideURL + "loaded", "load file:///etc/hostname"};
  for (size_t i = 0; i < attempts.size(); ++i) {
    ASSERT_TRUE(command(attempts[i]));
    ASSERT_TRUE(ts::waitFor([&] { return count(log(*gui), "window: navigation refused") > i; }, 10s))
        << attempts[i] << "\n"
        << log(*gui);
  }
  ASSERT_TRUE(command("uri"));
  ASSERT_TRUE(ts::waitFor([&] { return log(*gui).find("test: showing uri=kelvra://app/") != std::string::npos; }, 10s))
      << log(*gui);
  EXPECT_EQ(hits.load(), 0);
  EXPECT_TRUE(panelShown("gui-window-after-refused-navigation.png")) << "the panel is not shown any more";

  // The guard asks the page, which shows its dialog; "Beenden" there closes the window.
  clickClose();
  EXPECT_EQ(gui->waitExit(1s), -1) << "the window closed without asking";
  bool ended = ts::waitFor(
      [&] {
        (void)command("script [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === "
                      "'Beenden')?.click()");
        return gui->waitExit(500ms) != -1;
      },
      30s, 10ms);
  ASSERT_TRUE(ended) << log(*gui);
  std::string l = log(*gui);
  EXPECT_NE(l.find("window: shut down"), std::string::npos) << l;
  EXPECT_EQ(l.find("close question asked in a native dialog"), std::string::npos) << l;
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(GuiWindowHookTest, ACloseQuestionThePageCannotTakeIsAskedNatively) {
  auto gui = startWithServer();
  ASSERT_TRUE(gui);
  // In English, with a client from the network in the request log: the dialog says both.
  ASSERT_TRUE(command("script localStorage.setItem('kelvra.lang', 'en'); location.reload()"));
  ASSERT_TRUE(ts::waitFor([&] { return count(log(*gui), "window: page listening") >= 2; }, 30s)) << log(*gui);
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  ts::writeFile(tmp_ / "cache/Kelvra/logs/requests.log", std::string(stamp) + " | 192.168.1.20 | POST /v1/images/generations\n");
  EXPECT_TRUE(panelShown("gui-window-en.png"));
  // The page stops taking events: the question must not go unanswered.
  ASSERT_TRUE(command("script window.__kelvraEvent = undefined"));

  clickClose();
  ASSERT_TRUE(ts::waitFor([&] { return count(log(*gui), "close question asked in a native dialog") == 1; }, 10s))
      << log(*gui);
  // Give the dialog a moment to be drawn, then keep it for people to look at.
  ts::waitFor([&] { return false; }, 1s);
  photograph("gui-window-close-native-en.png");

  // "Offen lassen" keeps the window and its server; the next close asks again.
  ASSERT_TRUE(command("answer-close keep"));
  EXPECT_EQ(gui->waitExit(1s), -1);
  clickClose();
  ASSERT_TRUE(ts::waitFor([&] { return count(log(*gui), "close question asked in a native dialog") == 2; }, 10s))
      << log(*gui);
  ASSERT_TRUE(command("answer-close quit dont-ask"));
  EXPECT_EQ(gui->waitExit(30s), 0) << log(*gui);
  // "Nicht mehr fragen" was saved like the page's box.
  std::string settings = ts::readFile(tmp_ / "settings.json");
  EXPECT_NE(settings.find("\"skip_close_confirm\": true"), std::string::npos) << settings;
}

TEST_F(GuiWindowHookTest, APageThatDoesNotAnswerIsAskedNativelyAfterThreeSeconds) {
  auto gui = startWithServer();
  ASSERT_TRUE(gui);
  // The page's script is busy for a long while and takes nothing.
  ASSERT_TRUE(command("script { const t = Date.now(); while (Date.now() - t < 20000) {} }"));
  ts::waitFor([] { return false; }, 500ms);  // the page is inside the loop now

  auto asked = std::chrono::steady_clock::now();
  clickClose();
  ASSERT_TRUE(ts::waitFor([&] { return count(log(*gui), "close question asked in a native dialog") == 1; }, 10s))
      << log(*gui);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2900ms) << "asked natively before the page had its time";
  ts::waitFor([&] { return false; }, 1s);
  photograph("gui-window-close-native-de.png");
  ASSERT_TRUE(command("answer-close quit"));
  EXPECT_EQ(gui->waitExit(30s), 0) << log(*gui);
}

// Where the side bar marks the shown view: the middle of the green edge of its item (-1: none).
int markedItem(const Shot& s) {
  int first = -1, last = -1;
  for (int y = 40; y < std::min(400, s.height); ++y) {
    const Rgb& p = s.at(9, y);
    if (p.g > 150 && p.g > p.r + 60 && p.g > p.b + 20) {
      if (first < 0) first = y;
      last = y;
    }
  }
  return first < 0 ? -1 : (first + last) / 2;
}

TEST_F(GuiWindowHookTest, EveryViewIsDrawnInBothLanguagesAndThePagesQuestionsAreTheWindows) {
  auto gui = startWithServer();
  ASSERT_TRUE(gui);
  size_t loads = count(log(*gui), "window: page listening");
  for (const std::string lang : {"de", "en"}) {
    ASSERT_TRUE(command("script localStorage.setItem('kelvra.lang', '" + lang + "'); location.reload()"));
    ASSERT_TRUE(ts::waitFor([&] { return count(log(*gui), "window: page listening") > loads; }, 30s)) << log(*gui);
    loads = count(log(*gui), "window: page listening");
    ASSERT_TRUE(command("script document.querySelector('[data-testid=\"advanced-toggle\"]').click()"));
    // The views in the side bar's order: each one's item is marked lower than the one before.
    int above = -1;
    for (const std::string view : {"generate", "history", "server", "models", "profiles", "settings"}) {
      ASSERT_TRUE(command("script document.querySelector('[data-view=\"" + view + "\"]').click()"));
      const std::string name = fmt::format("gui-window-view-{}-{}.png", view, lang);
      bool marked = ts::waitFor(
          [&] {
            XConn x(display_);
            Shot shot = x.screenshot();
            int at = markedItem(shot);
            if (at <= above || !lookAt(shot, 1200, 820).mainDrawn) return false;
            above = at;
            return true;
          },
          20s, 250ms);
      EXPECT_TRUE(marked) << view << " " << lang << " not shown";
      // A moment for the view's own data (lists, status) to arrive before it is kept.
      ts::waitFor([] { return false; }, 700ms);
      photograph(name);
    }
  }

  // A question of the page (the delete questions are such) is a dialog of this window, titled
  // like it and not with the page's address; its answer reaches the page.
  ASSERT_TRUE(command("script setTimeout(() => { window.__answer = confirm('Wirklich?'); }, 0)"));
  auto kelvraTitled = [&] {
    XConn x(display_);
    auto t = x.titles();
    return std::count(t.begin(), t.end(), std::string("Kelvra Control Panel"));
  };
  ASSERT_TRUE(ts::waitFor([&] { return kelvraTitled() >= 2; }, 10s)) << "no dialog titled like the window";
  {
    XConn x(display_);
    for (const auto& t : x.titles()) EXPECT_EQ(t.find("JavaScript"), std::string::npos) << t;
  }
  ts::waitFor([] { return false; }, 500ms);  // drawn, then kept for people to look at
  photograph("gui-window-page-question.png");
  ASSERT_TRUE(command("answer-page ok"));
  EXPECT_TRUE(ts::waitFor([&] { return kelvraTitled() == 1; }, 10s)) << "the dialog stayed";
  EXPECT_TRUE(panelShown("gui-window-after-question.png"));
}

TEST_F(GuiWindowTest, AWebProcessCrashReloadsThePanel) {
  auto gui = start();
  ASSERT_TRUE(pageReady(*gui)) << log(*gui);
  std::vector<pid_t> web;
  for (const auto& [pid, name] : descendants(gui->pid())) {
    if (name.starts_with("WebKitWebProces")) web.push_back(pid);
  }
  ASSERT_FALSE(web.empty()) << "no web process below the window";
  for (pid_t pid : web) ::kill(pid, SIGKILL);

  ASSERT_TRUE(ts::waitFor([&] { return log(*gui).find("window: page process ended") != std::string::npos; }, 20s))
      << log(*gui);
  ASSERT_TRUE(ts::waitFor([&] { return count(log(*gui), "window: page listening") >= 2; }, 60s)) << log(*gui);
  EXPECT_TRUE(panelShown("gui-window-after-crash.png")) << "the panel did not come back";
  clickClose();
  EXPECT_EQ(gui->waitExit(30s), 0) << log(*gui);
}

}  // namespace

namespace {

// A flat picture of one colour, as a source that is easy to find on the screen.
void writeFlatPng(const fs::path& path, int w, int h, Rgb colour) {
  Shot s;
  s.width = w;
  s.height = h;
  s.px.assign(static_cast<size_t>(w) * h, colour);
  writePng(path, s);
}

// Pixels of that colour in the form's column (left of the result at 1280 px, the whole
// column at 800 px where the result lies further down).
size_t pixelsNear(const Shot& s, Rgb colour, int tol) {
  size_t n = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 210; x < std::min(660, s.width); ++x) n += s.at(x, y).near(colour, tol) ? 1 : 0;
  return n;
}

// A script for the page: runs its steps once each element it names is there.
std::string pageScript(const std::string& body) {
  return "script (async () => { const until = async (sel) => { for (let i = 0; i < 200; i++) { const el = "
         "document.querySelector(sel); if (el) return el; await new Promise((r) => setTimeout(r, 50)); } "
         "throw new Error(sel); }; const click = async (sel) => (await until(sel)).click(); " +
         body + " })()";
}

}  // namespace

// Image to image, the mask and LoRAs in the real window, in both languages and at both sizes:
// empty, source chosen, mask painted, running and error, kept among the build's artefacts.
TEST_F(GuiWindowHookTest, CreativeToolsInTheWindow) {
  constexpr Rgb kSource{20, 200, 60};
  // The source under the mask's tint (236, 72, 153 at 140/255).
  constexpr Rgb kTinted{139, 129, 111};
  constexpr Rgb kErrorText{253, 164, 175};
  fs::create_directories(tmp_ / "models/loras");
  ts::writeFile(tmp_ / "models/loras/film_grain.safetensors", "KELVRA-TEST-LORA placeholder\n");
  // Each image takes the engine a while, so the running state stays until it is cancelled.
  extraEnv_.push_back("KELVRA_DEMO_JOB_MS=15000");
  auto gui = startWithServer();
  ASSERT_TRUE(gui);
  // A picture of the history to take as the source.
  fs::create_directories(tmp_ / "output");
  writeFlatPng(tmp_ / "output/flat-source.png", 320, 240, kSource);

  // One image of the demo engine, so the result beside the form is not the source's colour.
  ASSERT_TRUE(command(pageScript("await click('[data-testid=generate]:not([disabled])');")));
  auto pngs = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_ / "output")) n += e.path().extension() == ".png" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(ts::waitFor([&] { return pngs() >= 2; }, 60s, 100ms)) << log(*gui);

  XConn x(display_);
  const Window win = x.findByTitle(kTitle);
  ASSERT_NE(win, 0u);
  int listening = 1;
  for (const std::string lang : {"de", "en"}) {
    ASSERT_TRUE(command(fmt::format("script localStorage.setItem('kelvra.lang', '{}'); location.reload()", lang)));
    ++listening;
    ASSERT_TRUE(ts::waitFor([&] { return count(log(*gui), "window: page listening") >= static_cast<size_t>(listening); }, 30s))
        << log(*gui);
    for (auto [w, h] : {std::pair{1280, 800}, std::pair{800, 600}}) {
      XResizeWindow(x.get(), win, static_cast<unsigned>(w), static_cast<unsigned>(h));
      XFlush(x.get());
      const std::string tag = fmt::format("{}-{}", lang, w);
      auto waitShot = [&](const std::string& state, const std::function<bool(const Shot&)>& ok) {
        const std::string name = fmt::format("gui-window-creative-{}-{}.png", state, tag);
        EXPECT_TRUE(ts::waitFor([&] { return ok(x.screenshot()); }, 20s, 200ms)) << state << " " << tag;
        photograph(name);
      };

      ASSERT_TRUE(command(pageScript(
          "await click('[data-view=generate]'); const r = document.querySelector('[data-testid=source-remove]'); "
          "if (r) r.click(); (await until('[data-testid=source-empty]')).scrollIntoView({ block: 'center' });")));
      waitShot("empty", [&](const Shot& s) { return lookAt(s, w, h).mainDrawn && pixelsNear(s, kSource, 6) == 0; });

      ASSERT_TRUE(command(pageScript(
          "await click('[data-view=history]'); await click('[data-testid=history-item][data-path$=\"flat-source.png\"]'); "
          "await click('[data-testid=history-use-source]'); "
          "const open = document.querySelector('[data-testid=lora-open]'); if (open) open.click(); "
          "const add = await until('[data-testid=lora-add]'); add.value = 'film_grain.safetensors'; "
          "add.dispatchEvent(new Event('change', { bubbles: true })); "
          "(await until('[data-testid=source-picture]')).scrollIntoView({ block: 'center' });")));
      waitShot("source", [&](const Shot& s) { return pixelsNear(s, kSource, 6) > 2000; });

      // Keyboard only: into the painting area, then paint a row of dabs.
      ASSERT_TRUE(command(pageScript(
          "await click('[data-testid=mask-open]'); const a = await until('[data-testid=mask-area]'); a.focus(); "
          "a.scrollIntoView({ block: 'center' }); const key = (k) => a.dispatchEvent(new KeyboardEvent('keydown', "
          "{ key: k, bubbles: true })); key(']'); key(']'); for (let i = 0; i < 6; i++) { key(' '); key('ArrowRight'); "
          "key('ArrowRight'); }")));
      waitShot("mask", [&](const Shot& s) { return pixelsNear(s, kTinted, 14) > 500; });

      // The run is shot while the engine works on it, then cancelled.
      ASSERT_TRUE(command(pageScript(
          "await click('[data-testid=mask-done]'); await click('[data-testid=generate]'); "
          "(await until('[data-testid=busy-box]')).scrollIntoView({ block: 'center' });")));
      // Running: the engine takes its time with each image; shot once the page has drawn the
      // busy state (two equal looks in a row), then cancelled.
      {
        Shot before = x.screenshot();
        ts::waitFor([&] {
          Shot now = x.screenshot();
          const bool still = now.px == before.px;
          before = std::move(now);
          return still;
        }, 10s, 300ms);
        photograph(fmt::format("gui-window-creative-running-{}.png", tag));
      }
      ASSERT_TRUE(command(pageScript(
          "const c = document.querySelector('[data-testid=cancel]'); if (c) c.click(); await until('[data-testid=picture], "
          "[data-testid=cancel-note]');")));

      // The shipped catalogue gives the demo model no upscaler: upscaling says so.
      ASSERT_TRUE(command(pageScript(
          "await until('[data-testid=generate]:not([disabled])'); await click('[data-testid=upscale-2]'); "
          "(await until('[data-testid=upscale-error]')).scrollIntoView({ block: 'center' });")));
      waitShot("error", [&](const Shot& s) { return pixelsNear(s, kErrorText, 10) > 40; });
      ASSERT_TRUE(command(pageScript("await click('[data-testid=lora-remove]');")));
    }
  }
  gui->signal(SIGTERM);
  EXPECT_EQ(gui->waitExit(30s), 0) << log(*gui);
}
