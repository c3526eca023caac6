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
#include "tools/fake-hub/fake_hub.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
namespace ts = kelvra::testsupport;
namespace fh = kelvra::fakehub;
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
    XWindowAttributes ra{};
    XGetWindowAttributes(d_, DefaultRootWindow(d_), &ra);
    return grab(0, 0, ra.width, ra.height);
  }

  // The part of the screen the window covers, as large as the server says the window is.
  Shot windowShot(Window win) const {
    XWindowAttributes wa{};
    int x = 0, y = 0;
    Window child = 0;
    if (XGetWindowAttributes(d_, win, &wa) == 0 ||
        XTranslateCoordinates(d_, win, DefaultRootWindow(d_), 0, 0, &x, &y, &child) == 0) {
      return {};
    }
    return grab(x, y, wa.width, wa.height);
  }

 private:
  Shot grab(int x0, int y0, int w, int h) const {
    Shot s;
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x0, y0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (img == nullptr) return s;
    s.width = w;
    s.height = h;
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

  // Resizes the panel's window and waits until the X server says it has that size. A larger
  // minimum makes the window grow back a moment later: the checks of the page's and the shot's
  // size after it see that.
  static bool resizeWindow(const XConn& x, Window win, int w, int h) {
    XResizeWindow(x.get(), win, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFlush(x.get());
    return ts::waitFor(
        [&] {
          XWindowAttributes wa{};
          return XGetWindowAttributes(x.get(), win, &wa) != 0 && wa.width == w && wa.height == h;
        },
        10s, 50ms);
  }

  // Whether the shot shows the page laid out for the shot's size: the side bar's title at the
  // top left and the version at the bottom right are drawn where they belong, also under a
  // dialog's shade (a frame from before a resize has neither there).
  static bool framed(const Shot& s) {
    // Text there: a dozen pixels clearly lighter than the darkest of the area.
    auto drawn = [&](int x0, int x1, int y0, int y1) {
      std::vector<int> sums;
      for (int y = std::max(0, y0); y < std::min(y1, s.height); ++y)
        for (int x = std::max(0, x0); x < std::min(x1, s.width); ++x) sums.push_back(s.at(x, y).r + s.at(x, y).g + s.at(x, y).b);
      if (sums.empty()) return false;
      const int darkest = *std::min_element(sums.begin(), sums.end());
      return std::count_if(sums.begin(), sums.end(), [&](int v) { return v > darkest + 45; }) > 12;
    };
    return s.height > 100 && drawn(30, 190, 15, 40) && drawn(s.width - 70, s.width - 10, s.height - 28, s.height - 6);
  }

  // The window once it is drawn at its size and holds still (two looks in a row differing in
  // at most a few pixels: a running job's bar and its time left keep changing), kept among the
  // artefacts.
  static Shot keepStill(const XConn& x, Window win, const std::string& name) {
    Shot before = x.windowShot(win);
    bool still = ts::waitFor(
        [&] {
          Shot now = x.windowShot(win);
          size_t changed = now.px.size() == before.px.size() ? 0 : now.px.size();
          for (size_t i = 0; changed < now.px.size() && i < now.px.size(); ++i) changed += now.px[i] == before.px[i] ? 0 : 1;
          before = std::move(now);
          return framed(before) && changed <= before.px.size() / 400;
        },
        10s, 250ms);
    EXPECT_TRUE(still) << name << ": the window was not drawn at its size, or kept changing";
    writePng(fs::path(KELVRA_ARTIFACT_DIR) / name, before);
    return before;
  }

  static inline std::unique_ptr<ts::TempDir> xdir_;
  static inline std::unique_ptr<ts::Process> xserver_;
  static inline std::string display_;
  ts::TempDir tmp_{"kelvra-gui-window"};
  bool withHook_ = false;
};

// What the page checks share: q, whether an element lies wholly in the window (shown) and,
// for one in the main area, also inside the part of it that shows (inMain), and whether an
// element's text holds a piece (has).
constexpr std::string_view kPageHelpers =
    "const q = (s) => document.querySelector(s); "
    "const within = (el, b) => { if (!el) return false; const r = el.getBoundingClientRect(); return r.width > 0 && "
    "r.height > 0 && r.top >= b.top - 0.5 && r.left >= b.left - 0.5 && r.bottom <= b.bottom + 0.5 && r.right <= "
    "b.right + 0.5; }; "
    "const shown = (el) => within(el, { top: 0, left: 0, bottom: innerHeight, right: innerWidth }); "
    "const inMain = (el) => shown(el) && within(el, q('main').getBoundingClientRect()); "
    "const has = (sel, text) => (q(sel)?.textContent ?? '').includes(text); ";

// The sizes the panel is looked at in: a laptop's window and the smallest it is made for.
constexpr std::pair<int, int> kSizes[] = {{1280, 800}, {800, 600}};

// The window with its test hook, driven from the test.
class GuiWindowHookTest : public GuiWindowTest {
 protected:
  GuiWindowHookTest() { withHook_ = true; }

  // Runs body (the body of an async function, on one line, after kPageHelpers) in the page
  // once: its answer ("ok" for true, else what it returned), or "" when none came.
  std::string askPage(const ts::Process& gui, const std::string& body) {
    const unsigned id = ++checks_;
    const std::string mark = fmt::format("test: check id={} result=", id);
    if (!command(fmt::format("check {} {}{}", id, kPageHelpers, body))) return "";
    std::string answer;
    ts::waitFor(
        [&] {
          const std::string l = log(gui);
          const size_t at = l.find(mark);
          if (at == std::string::npos) return false;
          const size_t end = l.find('\n', at);
          answer = l.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
          return true;
        },
        10s, 20ms);
    return answer;
  }

  // Asks the page until body answers true or the deadline passes; last is the last answer.
  bool pageHolds(const ts::Process& gui, const std::string& body, std::string& last,
                 std::chrono::milliseconds limit = 20s) {
    return ts::waitFor([&] { return (last = askPage(gui, body)) == "ok"; }, limit, 100ms);
  }

  // Switches the page's language with the side bar's button (once: its click toggles).
  void useLang(const ts::Process& gui, const std::string& lang) {
    const std::string upper = lang == "en" ? "EN" : "DE";
    std::string last;
    EXPECT_TRUE(pageHolds(gui,
                          fmt::format("const b = q('[data-testid=lang-button]'); if (b.textContent.trim() === '{0}') "
                                      "return true; if (window.__askedLang !== '{0}') {{ window.__askedLang = '{0}'; "
                                      "b.click(); }} return b.textContent.trim();",
                                      upper),
                          last))
        << lang << ": " << last;
  }

  // In each language and at each size: the page holds the state (holds(lang) is a check body
  // that may scroll what it looks at into view first) at exactly that size, and the window,
  // as large as it is, is kept as gui-window-state-<name>-<lang>-<width>.png.
  void shootEveryWay(const ts::Process& gui, const XConn& x, Window win, const std::string& name,
                     const std::function<std::string(const std::string& lang)>& holds) {
    for (const std::string lang : {"de", "en"}) {
      useLang(gui, lang);
      for (auto [w, h] : kSizes) {
        EXPECT_TRUE(resizeWindow(x, win, w, h)) << w << "x" << h;
        std::string last;
        const std::string sized = fmt::format(
            "if (innerWidth !== {0} || innerHeight !== {1}) return `page ${{innerWidth}}x${{innerHeight}}`; ", w, h);
        EXPECT_TRUE(pageHolds(gui, sized + holds(lang), last)) << name << " " << lang << " " << w << ": " << last;
        // Two frames later the page has painted what it holds.
        (void)askPage(gui, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
        Shot shot = keepStill(x, win, fmt::format("gui-window-state-{}-{}-{}.png", name, lang, w));
        EXPECT_EQ(shot.width, w) << name;
        EXPECT_EQ(shot.height, h) << name;
      }
    }
  }

  unsigned checks_ = 0;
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
  EXPECT_EQ(hints.min_width, 800);
  EXPECT_EQ(hints.min_height, 600);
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
    for (auto [w, h] : kSizes) {
      XConn x(display_);
      const Window win = x.findByTitle(kTitle);
      ASSERT_NE(win, 0u);
      ASSERT_TRUE(resizeWindow(x, win, w, h)) << "the window does not take " << w << "x" << h;
      // The views in the side bar's order: each one's item is marked lower than the one before.
      int above = -1;
      for (const std::string view : {"generate", "history", "server", "models", "profiles", "settings"}) {
        ASSERT_TRUE(command("script document.querySelector('[data-view=\"" + view + "\"]').click()"));
        // The view fills the window, and neither it nor a box inside it scrolls sideways: nothing
        // is cut off at the right (a shortened name ending in "…" is meant to be).
        std::string last;
        EXPECT_TRUE(pageHolds(*gui,
                              fmt::format("const b = q('[data-scroll={}]'); if (innerWidth !== {} || innerHeight !== {} "
                                          "|| b.hidden) return `${{innerWidth}}x${{innerHeight}}`; const wide = [b, "
                                          "...b.querySelectorAll('*')].filter((el) => {{ const st = getComputedStyle(el); "
                                          "return st.overflowX !== 'visible' && st.textOverflow !== 'ellipsis' && "
                                          "el.scrollWidth > el.clientWidth + 1; }}); if (wide.length) return 'sideways: ' + "
                                          "wide.map((el) => `${{el.tagName}}.${{el.className}} ${{el.scrollWidth}}/"
                                          "${{el.clientWidth}}`).join(', '); await new Promise((r) => "
                                          "requestAnimationFrame(() => requestAnimationFrame(r))); return true;",
                                          view, w, h),
                              last, 10s))
            << view << " " << lang << " " << w << ": " << last;
        bool marked = ts::waitFor(
            [&] {
              Shot shot = x.windowShot(win);
              int at = markedItem(shot);
              if (at <= above || !framed(shot) || !lookAt(shot, w, h).mainDrawn) return false;
              above = at;
              return true;
            },
            20s, 250ms);
        EXPECT_TRUE(marked) << view << " " << lang << " " << w << " not shown";
        Shot shot = keepStill(x, win, fmt::format("gui-window-view-{}-{}-{}.png", view, lang, w));
        EXPECT_EQ(shot.width, w);
        EXPECT_EQ(shot.height, h);
      }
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
    for (auto [w, h] : kSizes) {
      ASSERT_TRUE(resizeWindow(x, win, w, h)) << "the window does not take " << w << "x" << h;
      const std::string tag = fmt::format("{}-{}", lang, w);
      auto waitShot = [&](const std::string& state, const std::function<bool(const Shot&)>& ok) {
        const std::string name = fmt::format("gui-window-creative-{}-{}.png", state, tag);
        EXPECT_TRUE(ts::waitFor([&] { return ok(x.windowShot(win)); }, 20s, 200ms)) << state << " " << tag;
        Shot shot = keepStill(x, win, name);
        EXPECT_EQ(shot.width, w) << name;
        EXPECT_EQ(shot.height, h) << name;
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
      // Running: the engine takes its time with each image; shot once the page shows the busy
      // state and has drawn it, then cancelled.
      {
        std::string last;
        EXPECT_TRUE(pageHolds(*gui,
                              "const b = q('[data-testid=busy-box]'); if (!inMain(b)) return 'not running'; await new "
                              "Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;",
                              last))
            << tag << ": " << last;
        Shot shot = keepStill(x, win, fmt::format("gui-window-creative-running-{}.png", tag));
        EXPECT_EQ(shot.width, w);
        EXPECT_EQ(shot.height, h);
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

namespace {

// The texts the states below are known by, as the page words them.
struct StateTexts {
  const char *busy, *reuse, *engineGone, *lost, *noConnection, *refused, *retry, *failed;
};
const std::map<std::string, StateTexts> kStateTexts = {
    {"de",
     {"generiere", "Einstellungen übernehmen", "server status 500", "Verbindung zum Kelvra-Dienst verloren",
      "Die Verbindung zum Kelvra-Dienst fehlt.",       "Nicht gestartet: Der Port muss eine Zahl von 1 bis 65535 sein", "Erneut versuchen",
      "Download fehlgeschlagen"}},
    {"en",
     {"generating", "Use settings", "The image server refused the request (status 500)", "Lost the connection to the Kelvra service",
      "The connection to the Kelvra service is missing.",       "Not started: the port must be a number from 1 to 65535", "Try again", "Download failed"}},
};

// A page script that shows a view of the side bar (opening "Erweitert" for it when needed).
std::string showView(const std::string& view) {
  return fmt::format(
      "script {{ const v = () => document.querySelector('[data-view={0}]'); if (!v()) "
      "document.querySelector('[data-testid=advanced-toggle]').click(); setTimeout(() => v().click(), 50); }}",
      view);
}

// A page script that types into fields (selector and a script expression for the value, sent
// as an input event, as typing does) and then clicks the element clickSel names.
std::string fillThenClick(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& clickSel) {
  std::string body = "script { const set = (sel, v) => { const el = document.querySelector(sel); el.value = v; "
                     "el.dispatchEvent(new Event('input', { bubbles: true })); }; ";
  for (const auto& [sel, value] : fields) body += fmt::format("set('{}', {}); ", sel, value);
  return body + fmt::format("setTimeout(() => document.querySelector('{}').click(), 100); }}", clickSel);
}

}  // namespace

// The states a user meets besides the views' first look, in the real window in both languages
// at 1280×800 and 800×600: a generation running, the history's dialog with a very long prompt,
// a generation that failed, the back end gone and back, a refused server start.
TEST_F(GuiWindowHookTest, TheNonDefaultStatesInTheWindow) {
  extraEnv_.push_back("KELVRA_DEMO_JOB_MS=4000");
  auto gui = startWithServer();
  ASSERT_TRUE(gui);
  XConn x(display_);
  const Window win = x.findByTitle(kTitle);
  ASSERT_NE(win, 0u);
  std::string last;
  ASSERT_TRUE(pageHolds(*gui, "return q('[data-testid=generate]')?.disabled === false || 'Generate off';", last, 60s))
      << last;
  auto pngs = [&] {
    size_t n = 0;
    if (fs::is_directory(tmp_ / "output")) {
      for (const auto& e : fs::directory_iterator(tmp_ / "output")) n += e.path().extension() == ".png" ? 1 : 0;
    }
    return n;
  };

  // Three images of a very long prompt, one after the other, each a few seconds long.
  ASSERT_TRUE(command(fillThenClick({{"[data-testid=prompt]", "'a very long prompt ' + 'with many words '.repeat(1250)"},
                                      {"[data-testid=batch]", "'3'"}},
                                     "[data-testid=generate]")));
  shootEveryWay(*gui, x, win, "running", [](const std::string& lang) {
    return fmt::format(
        "const p = q('[data-testid=progress]'); p?.scrollIntoView({{ block: 'center' }}); return (inMain(p) && "
        "/\\d+\\/\\d+/.test(q('[data-testid=progress-steps]').textContent) && has('[data-testid=busy-box]', '{}')) || "
        "`progress ${{!!p}} ${{q('[data-testid=busy-box]')?.textContent}}`;",
        kStateTexts.at(lang).busy);
  });
  ASSERT_TRUE(ts::waitFor([&] { return pngs() >= 3; }, 60s, 100ms)) << log(*gui);

  // The newest of them in the history's dialog: the prompt scrolls inside, the buttons show.
  ASSERT_TRUE(pageHolds(*gui, "return q('[data-testid=generate]')?.disabled === false || 'still busy';", last, 30s));
  ASSERT_TRUE(command(showView("history")));
  ASSERT_TRUE(pageHolds(*gui,
                        "const i = q('[data-testid=history-item]'); if (!i) return 'no image'; i.click(); "
                        "return !!q('[data-testid=history-detail]') || 'no dialog';",
                        last))
      << last;
  shootEveryWay(*gui, x, win, "long-dialog", [](const std::string& lang) {
    return fmt::format(
        "const d = q('[data-testid=detail-prompt]'); return (shown(q('[data-testid=history-reuse]')) && "
        "shown(q('[data-testid=history-delete]')) && has('[data-testid=history-reuse]', '{}') && "
        "d?.textContent.length > 20000 && d.scrollHeight > d.clientHeight) || `dialog ${{!!d}}`;",
        kStateTexts.at(lang).reuse);
  });
  ASSERT_TRUE(command("script window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))"));
  ASSERT_TRUE(pageHolds(*gui, "return !q('[data-testid=history-detail]') || 'dialog open';", last)) << last;

  // A generation whose engine dies under it.
  ASSERT_TRUE(command(showView("generate")));
  ASSERT_TRUE(command(fillThenClick({{"[data-testid=batch]", "'1'"}}, "[data-testid=generate]")));
  ASSERT_TRUE(pageHolds(*gui, "return !!q('[data-testid=progress]') || 'not running';", last, 30s)) << last;
  {
    size_t killed = 0;
    for (const auto& [pid, name] : descendants(gui->pid())) {
      if (name == "sd-server") killed += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
    }
    ASSERT_EQ(killed, 1u) << "no engine below the panel";
  }
  shootEveryWay(*gui, x, win, "generation-error", [](const std::string& lang) {
    return fmt::format(
        "const e = q('[data-testid=error-box]'); e?.scrollIntoView({{ block: 'center' }}); return (inMain(e) && "
        "has('[data-testid=error-lead]', '{}') && !q('[data-testid=busy-box]')) || `error ${{e?.textContent}}`;",
        kStateTexts.at(lang).engineGone);
  });

  // The back end stops answering: the page says so and turns Generate off; then it is back.
  ASSERT_TRUE(command("bridge down"));
  shootEveryWay(*gui, x, win, "connection-lost", [](const std::string& lang) {
    return fmt::format(
        "const b = q('[data-testid=connection-lost]'); const why = q('[data-testid=generate-why]'); "
        "why?.scrollIntoView({{ block: 'center' }}); return (shown(b) && has('[data-testid=connection-lost]', '{}') && "
        "q('[data-testid=generate]').disabled && inMain(why) && has('[data-testid=generate-why]', '{}')) || "
        "`banner ${{!!b}} ${{why?.textContent}}`;",
        kStateTexts.at(lang).lost, kStateTexts.at(lang).noConnection);
  });
  ASSERT_TRUE(command("bridge up"));
  shootEveryWay(*gui, x, win, "connection-back", [](const std::string& lang) {
    return fmt::format(
        "const h = q('[data-testid=generate-view] h1'); h.scrollIntoView({{ block: 'nearest' }}); return "
        "(!q('[data-testid=connection-lost]') && inMain(h) && !has('[data-testid=generate-why]', '{}')) || 'banner "
        "still there';",
        kStateTexts.at(lang).noConnection);
  });

  // A start with port 0: the reason stands beside the start button.
  ASSERT_TRUE(command(showView("server")));
  ASSERT_TRUE(pageHolds(*gui,
                        "const s = q('[data-testid=srv-stop]'); if (s && !s.disabled) s.click(); "
                        "return !!q('[data-testid=srv-start]') || 'not stopped';",
                        last, 30s))
      << last;
  ASSERT_TRUE(command(fillThenClick({{"[data-testid=srv-port]", "'0'"}}, "[data-testid=srv-start]")));
  shootEveryWay(*gui, x, win, "start-refused", [](const std::string& lang) {
    return fmt::format(
        "const w = q('[data-testid=server-view] [data-testid=start-why]'); const b = q('[data-testid=srv-start]'); "
        "w?.scrollIntoView({{ block: 'center' }}); if (!w || !b) return 'no reason'; const [rb, rw] = "
        "[b.getBoundingClientRect(), w.getBoundingClientRect()]; return (inMain(w) && inMain(b) && "
        "has('[data-testid=server-view] [data-testid=start-why]', '{}') && rw.top >= rb.top && rw.top - rb.bottom < 30) "
        "|| `${{rb.top}}/${{rb.bottom}} ${{rw.top}} ${{w.textContent}}`;",
        kStateTexts.at(lang).refused);
  });
  gui->signal(SIGTERM);
  EXPECT_EQ(gui->waitExit(30s), 0) << log(*gui);
}

// Before the first model: the first-run card whose download failed at once, and the Models view
// with a download running, in both languages at both sizes.
TEST_F(GuiWindowHookTest, TheFirstRunCardAndADownloadInTheWindow) {
  fh::FakeHub hub;
  ASSERT_TRUE(hub.Start());
  auto added = hub.AddFile({.repo = "org/repo", .file = "slow.gguf", .generatedSize = 64 << 20, .seed = 4,
                            .fault = fh::Fault::Slow, .bytesPerSecond = 1 << 20});
  ASSERT_TRUE(added) << added.error();
  // The recommended model's host refuses at once (a closed loopback port); the other one's
  // file comes slowly from the stand-in host.
  ts::writeFile(tmp_ / "config/models.json",
                fmt::format(R"json({{"models": [
  {{"id": "z-image-turbo", "name": "Z-Image Turbo (Q3_K)", "file_name": "zit.gguf",
    "hf_url": "http://127.0.0.1:9/org/repo/resolve/main/zit.gguf", "size_gb": 0.01, "enabled": true,
    "default_args": ["--steps", "4"]}},
  {{"id": "slow-model", "name": "Slow Model", "file_name": "slow.gguf", "hf_url": "{}", "size_gb": 0.07,
    "enabled": true, "default_args": ["--steps", "4"]}}
]}})json",
                            hub.URLFor("org/repo", "slow.gguf")));
  auto gui = start();
  ASSERT_TRUE(pageReady(*gui)) << log(*gui);
  XConn x(display_);
  const Window win = x.findByTitle(kTitle);
  ASSERT_NE(win, 0u);
  std::string last;
  ASSERT_TRUE(pageHolds(*gui,
                        "const b = q('[data-testid=first-start]'); if (!b) return 'no card'; b.click(); "
                        "return true;",
                        last, 30s))
      << last;
  shootEveryWay(*gui, x, win, "first-run-failed", [](const std::string& lang) {
    return fmt::format(
        "const f = q('[data-testid=first-failed]'); f?.scrollIntoView({{ block: 'center' }}); return (inMain(f) && "
        "inMain(q('[data-testid=first-start]')) && has('[data-testid=first-start]', '{}') && "
        "has('[data-testid=first-failed]', '{}') && q('[data-testid=first-run]').dataset.state === 'error') || "
        "`card ${{q('[data-testid=first-run]')?.textContent}}`;",
        kStateTexts.at(lang).retry, kStateTexts.at(lang).failed);
  });

  ASSERT_TRUE(command(showView("models")));
  ASSERT_TRUE(pageHolds(*gui,
                        "const b = q('[data-id=\"slow-model\"] [data-testid=model-download]'); if (!b) return 'no "
                        "download button'; b.click(); return true;",
                        last))
      << last;
  shootEveryWay(*gui, x, win, "download-running", [](const std::string&) {
    return std::string(
        "const r = q('[data-id=\"slow-model\"]'); const bar = r?.querySelector('[role=progressbar]'); "
        "bar?.scrollIntoView({ block: 'center' }); return (inMain(bar) && Number(bar.getAttribute('aria-valuenow')) > "
        "0 && /MB \\/ \\d+ MB/.test(r.querySelector('[data-testid=model-status]').textContent)) || "
        "`row ${r?.textContent}`;");
  });
  gui->signal(SIGTERM);
  EXPECT_EQ(gui->waitExit(30s), 0) << log(*gui);
}
