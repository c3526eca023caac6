// kelvra-gui --serve over real HTTP: the token, Host and Origin rules, calls and events.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <csignal>

#include "tests/support/panel_bridge.h"
#include "tests/support/testing.h"

namespace kelvra {
namespace {

namespace ts = kelvra::testsupport;
using namespace std::chrono_literals;

// Without KELVRA_SOURCE_DIR the shipped config/ is looked up relative to the working directory, so
// the test then has to run from the source root.
std::string sourceDir() {
  const char* d = std::getenv("KELVRA_SOURCE_DIR");
  return d ? d : ".";
}

// A temporary installation with the panel and the shipped configuration.
struct Panel {
  // Declared before proc, so it is destroyed after it: the process object goes first, then the
  // directory holding its program, working directory and output.
  ts::TempDir dir{"kelvra-gui-bridge"};
  std::unique_ptr<ts::Process> proc;
  // Stays 0 when the panel printed no address in time. A constructor cannot use the ASSERT macros,
  // so each test that talks to the panel checks the port itself before going on.
  int port = 0;
  std::string token;

  Panel() {
    std::filesystem::create_directories(dir / "inst/bin");
    // The test host: the panel with DebugEmit, switched on below.
    std::filesystem::copy_file(ts::buildBin() / "kelvra-gui-testhost", dir / "inst/bin/kelvra-gui");
    // Replaces the copied mode bits: the owner may read, write and execute, nobody else may do
    // anything.
    std::filesystem::permissions(dir / "inst/bin/kelvra-gui", std::filesystem::perms::owner_all);
    for (auto name : {"models.json", "profiles.json", "settings.json"}) {
      ts::writeFile(dir / (std::string("inst/config/") + name), ts::readFile(sourceDir() + "/config/" + name));
    }
    // The predicate names the variables to drop; rfind(prefix, 0) == 0 is a "starts with" test.
    // KELVRA_ variables of the caller go too, which is why KELVRA_GUI_TEST_EVENTS is added only
    // afterwards.
    auto env = ts::environWithout([](const std::string& k) {
      return k == "HOME" || k.rfind("XDG_", 0) == 0 || k.rfind("KELVRA_", 0) == 0 || k == "DISPLAY";
    });
    // The slash binds tighter than the plus, so the path is joined first and then prefixed with
    // the variable name.
    env.push_back("HOME=" + dir / "home");
    env.push_back("XDG_CACHE_HOME=" + dir / "cache");
    env.push_back("XDG_CONFIG_HOME=" + dir / "config");
    env.push_back("KELVRA_GUI_TEST_EVENTS=1");
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directories(dir / "home");
    proc = std::make_unique<ts::Process>(dir / "inst/bin/kelvra-gui", std::vector<std::string>{"--serve"},
                                         dir.path(), dir / "out", env);
    // Waits up to 20 seconds for the child to announce its port and token. On failure only an
    // EXPECT is recorded and both members keep their initial values.
    auto bridge = ts::PanelBridge::Await(*proc, 20s);
    EXPECT_TRUE(bridge) << "no address printed; stderr: " << proc->err();
    if (bridge) {
      port = bridge->port;
      token = bridge->token;
    }
  }

  // Every call gets a fresh client, hence its own connection. The 10 second read timeout turns a
  // hanging panel into an empty Result, so callers test the Result before dereferencing it.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
  // An empty tok leaves the header out altogether instead of sending it with an empty value.
  httplib::Result call(const std::string& body, const std::string& tok) const {
    auto c = client();
    httplib::Headers h;
    if (!tok.empty()) h.emplace("X-Kelvra-Token", tok);
    return c.Post("/api/call", h, body, "application/json");
  }
};

TEST(GuiBridge, RefusesWithoutTokenForeignHostOrOrigin) {
  Panel p;
  ASSERT_GT(p.port, 0);
  const std::string version = R"({"method":"Version","args":[]})";
  std::string self = "127.0.0.1:" + std::to_string(p.port);
  // Each refused row departs from an accepted call in one point. The 403 rows carry the right
  // token, so only Host or Origin can be the reason; the wrong token has the right length, so it
  // must fail on content, and the eight-character prefix catches a comparison that stops at the
  // shorter string.
  struct Case {
    const char* what;
    std::string token;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"right token", p.token, {}, 200},
      {"same origin", p.token, {{"Origin", "http://" + self}}, 200},
      {"localhost name", p.token, {{"Host", "localhost:" + std::to_string(p.port)}}, 200},
      {"no token", "", {}, 401},
      {"wrong token", std::string(p.token.size(), '0'), {}, 401},
      {"token prefix", p.token.substr(0, 8), {}, 401},
      {"rebinding host", p.token, {{"Host", "evil.example:" + std::to_string(p.port)}}, 403},
      {"host without port", p.token, {{"Host", "127.0.0.1"}}, 403},
      {"foreign origin", p.token, {{"Origin", "http://evil.example"}}, 403},
      {"null origin", p.token, {{"Origin", "null"}}, 403},
  };
  for (auto& c : cases) {
    auto cl = p.client();
    httplib::Headers h = c.headers;
    if (!c.token.empty()) h.emplace("X-Kelvra-Token", c.token);
    auto r = cl.Post("/api/call", h, version, "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    if (c.status == 200) {
      EXPECT_EQ(r->body, R"({"result":"0.4.0"})") << c.what;
    }
    // Checked for accepted calls as well: without this header a browser does not let a page of
    // another origin read the answer.
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << c.what;
  }
  // The event stream is refused the same way.
  auto r = p.client().Get("/api/events?token=wrong");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // The Host rule covers the page itself, not just the API. No token is sent here, yet the answer
  // is 403 and not 401.
  r = p.client().Get("/", {{"Host", "evil.example:" + std::to_string(p.port)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

// The probes: a 512 MiB body to the panel without a token was read whole first (14 -> 513 MiB),
// and 30,000 header lines of 4 KB grew it before the token was looked at.
TEST(GuiBridge, WithoutTheTokenNeitherABigBodyNorAHeaderFloodCostsMemory) {
  Panel p;
  ASSERT_GT(p.port, 0);
  const pid_t pid = p.proc->pid();
  // Baseline for the growth check below, taken once the panel is up; a reading of 0 would make
  // that comparison meaningless.
  const uint64_t before = ts::ResidentBytes(pid);
  ASSERT_GT(before, 0u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n";
  // The announced length equals what is offered: 512 pieces of 1 MiB, 536,870,912 bytes. The
  // header block is complete, so the missing token can be noticed before any of the body is read.
  std::string answer = ts::FloodExchange(
      p.port, "POST /api/call HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(512u << 20) + "\r\n\r\n",
      std::string(1 << 20, ' '), 512);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 401 Unauthorized") << answer;
  // No blank line ends the head, so every piece is one more header line. Each is 4096 bytes: 7 for
  // the name and separator, 4087 of padding, 2 for the line end. 30,000 of them make about 117
  // MiB.
  answer = ts::FloodExchange(p.port, "POST /api/call HTTP/1.1\r\n" + host,
                             "X-Pad: " + std::string(4096 - 9, 'a') + "\r\n", 30000);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large") << answer;
  const uint64_t after = ts::ResidentBytes(pid);
  std::printf("panel resident memory: %.1f MiB before, %.1f MiB after\n", before / 1048576.0, after / 1048576.0);
  // 16 MiB leaves room for ordinary allocations but is far below either flood, so keeping one of
  // them in memory would fail here.
  EXPECT_LT(after, before + (16u << 20));
  // Still serving.
  auto r = p.call(R"({"method":"Version","args":[]})", p.token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// With the token a call still has a size: one over the limit is refused as it arrives, by its
// announced length or where a chunked body crosses it, and costs no more than the limit.
TEST(GuiBridge, ACallOverTheLimitIsRefusedAlsoWithTheToken) {
  Panel p;
  ASSERT_GT(p.port, 0);
  const uint64_t before = ts::ResidentBytes(p.proc->pid());
  // Ends after a header line without the blank line, so that each case can add its own framing
  // header before the loop closes the block.
  const std::string head = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                           "\r\nX-Kelvra-Token: " + p.token + "\r\nContent-Type: application/json\r\n";
  // Chunk sizes are hexadecimal: 100000 is 1,048,576, exactly the 1 MiB of spaces that follows. No
  // zero-length chunk is in the piece, so the body gives no total in advance.
  const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  struct Case {
    const char* what;
    std::string framing, piece;
  } cases[] = {
      {"announced", "Content-Length: " + std::to_string(512u << 20) + "\r\n", std::string(1 << 20, ' ')},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunk},
  };
  for (const auto& c : cases) {
    uint64_t sent = 0;
    const std::string answer = ts::FloodExchange("127.0.0.1", p.port, head + c.framing + "\r\n", c.piece, 512, 30s, &sent);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 413 Payload Too Large") << c.what << ": " << answer;
    // The sent count shows that the refusal came during the transfer: an answer given only after
    // reading everything would put it at 512 MiB, well past the bound of 96.
    EXPECT_LT(sent, uint64_t{96} << 20) << c.what << ": " << sent / 1048576 << " MiB sent of 512";
  }
  // Read after both cases, so one peak value covers the announced and the chunked request
  // together.
  const uint64_t after = ts::ResidentBytes(p.proc->pid()), peak = ts::PeakResidentBytes(p.proc->pid());
  std::printf("panel resident memory: %.1f MiB before, peak %.1f MiB, %.1f MiB after\n", before / 1048576.0,
              peak / 1048576.0, after / 1048576.0);
#ifndef __SANITIZE_ADDRESS__
  // At most the limit while a chunked body grows, none of it kept.
  EXPECT_LT(peak, before + (96u << 20));
  EXPECT_LT(after, before + (16u << 20));
#else
  std::printf("(not compared: the address sanitizer holds freed memory back)\n");
#endif
  auto r = p.call(R"({"method":"Version","args":[]})", p.token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"result":"0.4.0"})");
}

TEST(GuiBridge, CallsAnswerResultsAndErrorsAndTheFrontEndIsServed) {
  Panel p;
  ASSERT_GT(p.port, 0);
  // Fetched without a token: the page is open to a plain GET with a proper Host, unlike the calls.
  auto page = p.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<div id=\"app\">"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("Kelvra Control Panel"), std::string::npos);

  // Answers are compared byte for byte, so key order and escaping count. A call that was
  // understood but refused or failed is still HTTP 200 with an error object; 400 is kept for
  // bodies that are not a JSON object.
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"method":"GetClientURLs","args":[0,false]})", 200,
       R"({"result":[{"url":"http://localhost:18081/v1","label":"localhost"}]})"},
      // A refusal: its code and the values of its text beside the message.
      {R"({"method":"OpenURL","args":["http://x"]})", 200,
       R"({"error":{"code":"url.notHTTPS","args":["\"http://x\""],"message":"nur https erlaubt: \"http://x\""}})"},
      {R"({"method":"Nope"})", 200, R"({"error":{"code":"generic","args":[],"message":"unknown operation \"Nope\""}})"},
      {R"({"method":"GetClientURLs","args":["x",false]})", 200,
       R"({"error":{"code":"json.type","args":["string","","int"],"message":"GetClientURLs: argument 1: json: cannot unmarshal string into value of type int"}})"},
      {R"({"method":)", 400, R"({"error":{"code":"generic","args":[],"message":"invalid request: unexpected end of JSON input"}})"},
      {R"([1,2])", 400, R"({"error":{"code":"generic","args":[],"message":"invalid request: not an object"}})"},
  };
  for (const auto& c : cases) {
    auto r = p.call(c.body, p.token);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.answer) << c.body;
  }
  // The panel is still there after all that.
  auto r = p.call(R"({"method":"Version"})", p.token);
  ASSERT_TRUE(r);
  // This request left args out, and the answer is the same as with an empty list.
  EXPECT_EQ(r->body, R"({"result":"0.4.0"})");
}

// Reads the event stream until events with all these names arrived or the limit passed.
std::vector<std::string> readEventsUntil(const Panel& p, std::vector<std::string> names, std::chrono::seconds limit) {
  std::vector<std::string> events;
  ts::PanelBridge{p.port, p.token}.ReadEvents(
      [&](const std::string& e) {
        // Stored before the names are checked, so the event that completes the wait is part of the
        // result, as are events nobody asked for.
        events.push_back(e);
        // Quotes on both sides make it a whole-name match: test:first would not match test:first2.
        // Names are struck off in any order, and reading goes on while the callback returns true.
        std::erase_if(names, [&](const std::string& n) { return e.find("\"name\":\"" + n + "\"") != std::string::npos; });
        return !names.empty();
      },
      limit);
  return events;
}

TEST(GuiBridge, EventsSentBeforeThePageListensStillArrive) {
  Panel p;
  ASSERT_GT(p.port, 0);
  auto r = p.call(R"({"method":"DebugEmit","args":["test:first",null]})", p.token);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body, R"({"result":null})");
  r = p.call(R"({"method":"DebugEmit","args":["test:second",{"reason":"deleted","id":"x"}]})", p.token);
  ASSERT_TRUE(r);
  // The automatic start finds no downloaded model here and says so right after launch, before
  // anyone listens; the page must still get that too.
  auto events = readEventsUntil(p, {"test:second", "server:needsModel"}, 10s);
  const std::string needsModel = R"({"name":"server:needsModel","data":null})";
  // The automatic event may fall before, between or after the two test events. It is therefore
  // counted and taken out first, so that the comparison below can be strict about the order of the
  // rest.
  EXPECT_EQ(std::count(events.begin(), events.end(), needsModel), 1) << ::testing::PrintToString(events);
  std::erase(events, needsModel);
  std::vector<std::string> want = {R"({"name":"test:first","data":null})",
                                   R"({"name":"test:second","data":{"reason":"deleted","id":"x"}})"};
  EXPECT_EQ(events, want);

  // Live events reach a listening page too.
  std::thread later([&] {
    // Gives the reader on the main thread time to open its stream before the event is sent.
    std::this_thread::sleep_for(300ms);
    (void)p.call(R"({"method":"DebugEmit","args":["test:live",null]})", p.token);
  });
  events = readEventsUntil(p, {"test:live"}, 10s);
  // The thread uses p by reference and a joinable std::thread must not be destroyed, so it is
  // joined before anything can leave the test.
  later.join();
  // Exactly one event also shows that those delivered to the first stream are not repeated to the
  // second.
  EXPECT_EQ(events, std::vector<std::string>{R"({"name":"test:live","data":null})"});
}

TEST(GuiBridge, StopsCleanlyOnSignals) {
  // Each signal ends its panel, so every round starts a new one. Status 0 means the program
  // handled the signal and exited by itself; the default action would have killed it.
  for (int sig : {SIGTERM, SIGINT}) {
    Panel p;
    ASSERT_GT(p.port, 0);
    p.proc->signal(sig);
    EXPECT_EQ(p.proc->waitExit(15s), 0) << p.proc->err();
  }
}

TEST(GuiCommandLine, VersionAndPathsReport) {
  // Supplies the installed copy of the program; the runs below are separate processes started
  // beside this running panel.
  Panel p;
  ts::TempDir out;
  auto env = ts::environWithout([](const std::string& k) { return k == "HOME" || k.rfind("XDG_", 0) == 0; });
  env.push_back("HOME=" + p.dir / "home");
  env.push_back("XDG_CACHE_HOME=" + p.dir / "cache");
  env.push_back("XDG_CONFIG_HOME=" + p.dir / "config");
  // One output directory per run, named after its argument, so that no run reads the output of
  // another.
  for (auto arg : {"version", "-version", "--version", "paths"}) std::filesystem::create_directories(out / arg);
  for (auto arg : {"version", "-version", "--version"}) {
    ts::Process v(p.dir / "inst/bin/kelvra-gui", {arg}, p.dir.path(), out / arg, env);
    EXPECT_EQ(v.waitExit(), 0);
    EXPECT_EQ(v.out(), "kelvra-gui v0.4.0\n") << arg;
  }
  // Started in the home folder, outside inst, so the reported inst paths cannot come from the
  // working directory.
  ts::Process paths(p.dir / "inst/bin/kelvra-gui", {"--paths"}, p.dir / "home", out / "paths", env);
  ASSERT_TRUE(paths.spawnError().empty()) << paths.spawnError();
  ASSERT_EQ(paths.waitExit(), 0);
  std::string inst = p.dir / "inst";
  EXPECT_EQ(paths.out(), "executable:  " + inst + "/bin/kelvra-gui\n"
                         "install:     " + inst + "   (Konfiguration und Programme, schreibgeschuetzt)\n"
                         "models:      " + inst + "/models\n"
                         "output:      " + inst + "/output\n"
                         "settings:    " + inst + "/settings.json   (Nutzerfassung; die ausgelieferte liegt unter install/config)\n");
}

}  // namespace
}  // namespace kelvra
