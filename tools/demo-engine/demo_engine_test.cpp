// Runs the built sd-server and sd-cli as child processes and checks what
// other tests rely on: readiness, images, refusals, exit codes, signals.
#include <atomic>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The folder comes from KELVRA_BUILD_BIN. Without that variable it is build/bin relative to the
// working directory, so the tests must then be started from the folder that holds it.
std::string binPath(const std::string& name) {
  const char* dir = std::getenv("KELVRA_BUILD_BIN");
  return (fs::path(dir != nullptr ? dir : "build/bin") / name).string();
}

// A file that cannot be opened reads as an empty string, so callers can poll a log without
// checking first that it exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary that closes at the end of the statement, so the content can be read by
// a child started right afterwards.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A child process with stdout and stderr in files of a scratch folder.
class Child {
 public:
  // Output goes to files and not pipes, so a chatty child never blocks on a full pipe and the test
  // can read the logs at any moment. The names depend only on folder and program: a second Child
  // of the same program in one folder empties and reuses the files of the first. Entries in `env`
  // are added to the inherited environment.
  Child(const fs::path& dir, const std::string& program, std::vector<std::string> args,
        std::vector<std::string> env = {})
      : out_(dir / (program + ".out")), err_(dir / (program + ".err")) {
    // Empty both files before the child starts, so no earlier run's text is read.
    std::ofstream(out_, std::ios::trunc).close();
    std::ofstream(err_, std::ios::trunc).close();
    // The full path doubles as argv[0], because execv does no search through PATH.
    std::vector<std::string> argvs{binPath(program)};
    argvs.insert(argvs.end(), args.begin(), args.end());
    pid_ = ::fork();
    // From here on this is the child's own copy of the process. If execv fails, it leaves through
    // _exit, so it neither returns into the test runner nor flushes output buffers inherited from
    // it; the parent then sees exit code 127.
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // putenv keeps the pointer it is given. The strings of `env` stay alive in the child until
      // execv replaces the process, so no copy is needed.
      for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
      // These pointers lead into `argvs`, which must not change any more; execv finds the end of
      // the list by the null entry.
      std::vector<char*> argv;
      for (auto& a : argvs) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // A set status means the child was already reaped and its process id may belong to someone else,
  // so no signal is sent then. The test for a positive id matters too: after a failed fork it is
  // -1, and kill(-1) would signal every process the user may signal. SIGKILL cannot be blocked, so
  // the waitpid that follows does end.
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // Each call reads the file anew. While the child runs, the text may stop in the middle of a
  // line.
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // The raw wait status, or nothing when the child still runs at the deadline.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    // A child can be reaped only once, so its status is stored and later calls return it at once.
    // A limit of 0ms still asks at least once, which makes wait(0ms) a check for "has it ended
    // yet".
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      // With WNOHANG the result is 0 while the child still runs; that case, like an error, goes on
      // to the deadline check.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
      } else if (std::chrono::steady_clock::now() > deadline) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

  // Packs three outcomes into one number without overlap: 0 to 255 for a normal exit, the negative
  // signal number for a death by signal (SIGTERM gives -15), and -1000 for a child that still runs
  // at the limit.
  int exitCode(std::chrono::milliseconds limit = 10s) {
    auto st = wait(limit);
    if (!st) return -1000;
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : -WTERMSIG(*st);
  }

  // Waits for "listening on: http://host:port" in stdout and returns the port.
  int waitListening(std::chrono::milliseconds limit = 10s) {
    // The loopback address is part of the marker, so this helper works only for servers started on
    // the default listen address.
    const std::string marker = "listening on: http://127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = out();
      const auto at = text.find(marker);
      // The line counts only once its newline is there. Otherwise a half-written "...:80" of port
      // 8080 would be taken for port 80. Searching from npos gives npos again, so a missing marker
      // needs no case of its own.
      const auto end = text.find('\n', at);
      if (at != std::string::npos && end != std::string::npos) {
        return std::stoi(text.substr(at + marker.size(), end - at - marker.size()));
      }
      // A child that has ended will print nothing more, so the wait stops early. Its status is
      // kept, and exitCode() still works afterwards.
      if (wait(0ms)) break;
      std::this_thread::sleep_for(20ms);
    }
    // This marks the test as failed but does not leave it. Callers get port 0 and have to stop by
    // themselves, mostly with ASSERT_GT(port, 0).
    ADD_FAILURE() << "no listening line; stdout:\n" << out() << "\nstderr:\n" << err();
    return 0;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A listening loopback socket on a port of the system's choice (no socket options).
struct Listener {
  int fd = -1;
  int port = 0;
  // Binding to port 0 lets the system pick, and getsockname then tells which port it was. If one
  // of the three calls fails, `port` stays 0, which callers can test.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
};

// The temporary Listener lives until the end of the full expression, so the port is read first and
// released right after. Nothing reserves it from then on. It serves the tests that must know the
// port before the server prints it.
int freePort() { return Listener().port; }

// Yields an empty string for text that is not valid base64, so a bad image then fails the size
// check in expectPng.
std::string b64decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QUJDRA==" gives n = 6, and taking off
  // the two padding characters leaves the 4 bytes "ABCD".
  size_t pad = (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0);
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Each byte passes through uint8_t because char may be signed; a byte such as 0x89 would otherwise
// spread its sign into the higher bits. The caller must make sure that four bytes exist from `at`
// on.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// Checks a PNG fully: signature, chunk CRCs, IHDR size and the inflated
// pixel data length of an 8-bit RGB image. Fails the test on any fault.
void expectPng(const std::string& png, uint32_t width, uint32_t height) {
  // The shortest acceptable start is the 8-byte signature plus the 25-byte IHDR chunk: length 4,
  // type 4, data 13, CRC 4. A failed ASSERT leaves only this function, so the calling test runs
  // on.
  ASSERT_GE(png.size(), 8u + 25u);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  size_t at = 8;
  std::string idat;
  std::vector<std::string> order;
  // Length, type and CRC take 12 bytes, so a chunk without data, such as IEND, is exactly 12 bytes
  // long.
  while (at + 12 <= png.size()) {
    const uint32_t len = be32(png, at);
    // The declared length comes from the file itself and must be checked before it is used to cut
    // out data or to compute the CRC.
    ASSERT_LE(at + 12 + len, png.size());
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, len);
    // The CRC covers type and data but not the length field, hence the start at at + 4 and the
    // count len + 4.
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(len + 4)));
    EXPECT_EQ(be32(png, at + 8 + len), crc) << "bad CRC in " << type;
    order.push_back(type);
    if (type == "IHDR") {
      EXPECT_EQ(be32(data, 0), width);
      EXPECT_EQ(be32(data, 4), height);
      EXPECT_EQ(data[8], 8);  // bit depth
      EXPECT_EQ(data[9], 2);  // RGB
    }
    // The pixel data is one zlib stream that may be split over several IDAT chunks, so the pieces
    // are joined before they are inflated.
    if (type == "IDAT") idat += data;
    at += 12 + len;
  }
  // Fewer than 12 stray bytes at the end would stop the loop silently; this comparison catches
  // them.
  EXPECT_EQ(at, png.size());
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "IHDR");
  EXPECT_EQ(order.back(), "IEND");
  // Each row is one filter byte plus three bytes per pixel: 96x64 gives (288 + 1) * 64 = 18496.
  uLongf rawSize = (width * 3 + 1) * height;
  // The 16 spare bytes let a slightly too long stream inflate, so that it shows up as a wrong
  // length below. A much longer one makes uncompress itself fail.
  std::string raw(rawSize + 16, '\0');
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize,
                       reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())),
            Z_OK);
  // uncompress has replaced rawSize with the length it really wrote, so the expected value is
  // computed again here.
  EXPECT_EQ(rawSize, (width * 3 + 1) * height);
}

// True when `log` holds `prefix` followed by a decimal speed with one of the
// units and the erase-line sequence, and then `tail`.
bool hasBar(const std::string& log, const std::string& prefix, std::vector<std::string> units,
            const std::string& tail = "\x1b[K\n") {
  // The prefix may occur several times, and one occurrence with the right number, unit and tail is
  // enough, so the search moves on after each miss.
  for (auto at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    auto p = at + prefix.size();
    const auto digits = p;
    while (p < log.size() && (std::isdigit(static_cast<unsigned char>(log[p])) || log[p] == '.')) ++p;
    // A prefix without a number behind it is no speed display.
    if (p == digits) continue;
    for (const auto& unit : units) {
      // Unit and tail are compared as one piece right after the digits. If the log ends too early,
      // compare just reports a difference, so a bar still being written does not match. A tail
      // ending in \r instead of \n asks for a bar that is yet to be redrawn.
      if (log.compare(p, unit.size() + tail.size(), unit + tail) == 0) return true;
    }
  }
  return false;
}

// True when some line starts with "[ERROR] " and carries " - " + text.
bool hasErrorLine(const std::string& log, const std::string& text) {
  // The text has to follow the " - " separator directly, and the level must open the line, so the
  // same words in a warning or in the middle of another message do not count.
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[ERROR] ") && line.find(" - " + text) != std::string::npos) return true;
  }
  return false;
}

// Gives each test a scratch folder of its own, named after process id and test name, so test
// processes running side by side do not share files.
class DemoEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("demo-engine-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, and a run that was killed never reached TearDown, so an old
    // folder of this name may still exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    model_ = (dir_ / "model.gguf").string();
    writeFile(model_, "GGUF demo weights");
  }
  // Child objects are locals of the test bodies and are gone by now, so no process still writes
  // into the folder.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string model_;
};

// Shortens the pretended load and sampling in tests that do not study their timing.
const std::vector<std::string> kFast = {"KELVRA_DEMO_LOAD_MS=50", "KELVRA_DEMO_JOB_MS=20"};

// The child sets its variables in order, so if `env` names one of these variables too, the value
// from kFast wins.
std::vector<std::string> withFast(std::vector<std::string> env) {
  env.insert(env.end(), kFast.begin(), kFast.end());
  return env;
}

// The port must be fixed beforehand: with --eager-load the server prints its address only after
// the load, while this test has to knock during it. The load is stretched to 1500 ms so that the
// first request falls inside it.
TEST_F(DemoEngine, EagerLoadAnswersSamplersOnlyAfterTheLoad) {
  const int port = freePort();
  Child c(dir_, "sd-server",
          {"--diffusion-model", model_, "--eager-load", "--listen-port", std::to_string(port)},
          {"KELVRA_DEMO_LOAD_MS=1500"});
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(1s);
  auto first = http.Get("/sdapi/v1/samplers");
  // No connection at all and an error status both pass; only a 200 would claim readiness too
  // early.
  EXPECT_FALSE(first && first->status == 200) << "answered 200 before the load ended";

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::optional<std::string> ready;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    auto res = http.Get("/sdapi/v1/samplers");
    if (res && res->status == 200) ready = res->body;
    else std::this_thread::sleep_for(50ms);
  }
  // The body is dereferenced below, so the test must stop here if the deadline passed without an
  // answer.
  ASSERT_TRUE(ready) << c.out();
  // Ready only once the load was complete, and the loading bar came first.
  const std::string out = c.out();
  EXPECT_NE(out.find("loading tensors completed"), std::string::npos);
  EXPECT_TRUE(hasBar(out, "\r  |" + std::string(50, '#') + "| 20/20 - ", {"MB/s", "GB/s"})) << out;
  json samplers = json::parse(*ready);
  ASSERT_TRUE(samplers.is_array());
  ASSERT_FALSE(samplers.empty());
  // Depends on the order of the server's sampler table, where "euler" comes first.
  EXPECT_EQ(samplers[0]["name"], "euler");
}

// The hang takes effect without --eager-load because the server loads before it binds whenever
// this switch is set.
TEST_F(DemoEngine, HangNeverBecomesReady) {
  const int port = freePort();
  Child c(dir_, "sd-server",
          {"--diffusion-model", model_, "--listen-port", std::to_string(port)},
          withFast({"KELVRA_DEMO_HANG=1"}));
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(500ms);
  // Five rounds with 100 ms pauses last at least half a second, ten times the 50 ms a normal load
  // is given here.
  for (int i = 0; i < 5; ++i) {
    auto res = http.Get("/sdapi/v1/samplers");
    EXPECT_FALSE(res && res->status == 200);
    std::this_thread::sleep_for(100ms);
  }
  // An empty status means the process is still alive; the destructor then ends it.
  EXPECT_FALSE(c.wait(0ms)) << "a hanging engine keeps running";
}

TEST_F(DemoEngine, Txt2ImgReturnsOnePngPerBatchImage) {
  const auto rec = dir_ / "record.jsonl";
  // Port 0 lets the server choose, so no other process can take the port in between. The 8 steps
  // show later that command line values apply to requests without "steps".
  Child c(dir_, "sd-server", {"--diffusion-model", model_, "--listen-port", "0", "--steps", "8"},
          withFast({"KELVRA_DEMO_RECORD=" + rec.string()}));
  const int port = c.waitListening();
  ASSERT_GT(port, 0);
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30s);

  const std::string body =
      R"({"prompt":"a red fox","width":96,"height":64,"batch_size":2,"seed":7,"sampler_name":"euler"})";
  auto res = http.Post("/sdapi/v1/txt2img", body, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json out = json::parse(res->body);
  ASSERT_EQ(out["images"].size(), 2u);
  std::vector<std::string> pngs;
  for (const auto& img : out["images"]) {
    pngs.push_back(b64decode(img.get<std::string>()));
    expectPng(pngs.back(), 96, 64);
  }
  // Seed 7 with two images means seeds 7 and 8.
  EXPECT_NE(pngs[0], pngs[1]) << "batch images use consecutive seeds";
  EXPECT_EQ(out["parameters"]["prompt"], "a red fox");

  // Same request, same pictures; another prompt, another picture.
  auto again = http.Post("/sdapi/v1/txt2img", body, "application/json");
  ASSERT_TRUE(again && again->status == 200);
  EXPECT_EQ(b64decode(json::parse(again->body)["images"][0].get<std::string>()), pngs[0]);
  // The server's picture depends on size, seed, prompt and input images but not on the sampler, so
  // leaving that out here still makes the prompt the only difference.
  auto other = http.Post("/sdapi/v1/txt2img",
                         R"({"prompt":"a blue fox","width":96,"height":64,"seed":7})", "application/json");
  ASSERT_TRUE(other && other->status == 200);
  EXPECT_NE(b64decode(json::parse(other->body)["images"][0].get<std::string>()), pngs[0]);

  // Defaults: 512x512 and the command line's --steps for an empty body.
  auto defaults = http.Post("/sdapi/v1/txt2img", "{}", "application/json");
  ASSERT_TRUE(defaults && defaults->status == 200);
  expectPng(b64decode(json::parse(defaults->body)["images"][0].get<std::string>()), 512, 512);

  // Sampling bars with the command line's 8 steps, the lazy load's bar first.
  const std::string log = c.out();
  EXPECT_TRUE(hasBar(log, "\r  |" + std::string(50, '=') + "| 8/8 - ", {"it/s", "s/it"})) << log;
  // Two of eight steps fill 12 of 50 places (12.5 rounded down), followed by the arrow and 37
  // blanks: 12 + 1 + 37 = 50. The closing \r means the next bar overwrites this one.
  EXPECT_TRUE(hasBar(log, "\r  |" + std::string(12, '=') + ">" + std::string(37, ' ') + "| 2/8 - ",
                     {"it/s", "s/it"}, "\x1b[K\r")) << log;
  // A missing load bar gives npos, the largest value, so the comparison fails then as well.
  EXPECT_LT(log.find("|" + std::string(50, '#') + "|"), log.find("|" + std::string(50, '=') + "|"));

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
  };
  // The refusals sit at the edges of the server's checks: 1e20 does not fit an int, 0 is below the
  // smallest side and 17 is one above the largest batch. A plain 404 must carry a body too.
  for (const Case& tc : {Case{"POST", "/sdapi/v1/txt2img", "{not json", 400},
                         Case{"POST", "/sdapi/v1/txt2img", R"({"width":"wide"})", 400},
                         Case{"POST", "/sdapi/v1/txt2img", R"({"width":1e20})", 400},
                         Case{"POST", "/sdapi/v1/txt2img", R"({"height":0})", 400},
                         Case{"POST", "/sdapi/v1/txt2img", R"({"batch_size":17})", 400},
                         Case{"POST", "/sdapi/v1/img2img", R"({"prompt":"x"})", 400},
                         Case{"GET", "/sdapi/v1/options", nullptr, 200},
                         Case{"GET", "/sdapi/v1/sd-models", nullptr, 404},
                         Case{"GET", "/sdcpp/v1/anything", nullptr, 404}}) {
    // Only the GET rows have a null body, and it never reaches Post.
    auto r = std::string(tc.method) == "GET" ? http.Get(tc.path)
                                              : http.Post(tc.path, tc.body, "application/json");
    ASSERT_TRUE(r) << tc.path;
    EXPECT_EQ(r->status, tc.status) << tc.method << " " << tc.path << " " << (tc.body ? tc.body : "");
    EXPECT_FALSE(r->body.empty()) << tc.path;
  }

  // img2img takes the first output back as its input.
  json img2img = {{"prompt", "fox"}, {"width", 32}, {"height", 48},
                  {"init_images", {out["images"][0]}}, {"denoising_strength", 0.5}};
  // The input is 96x64 but the request asks for 32x48: input images change the pattern, not its
  // size.
  auto edited = http.Post("/sdapi/v1/img2img", img2img.dump(), "application/json");
  ASSERT_TRUE(edited && edited->status == 200) << (edited ? edited->body : "");
  expectPng(b64decode(json::parse(edited->body)["images"][0].get<std::string>()), 32, 48);

  // The record names the arguments and each parsed request body.
  std::ifstream in(rec);
  std::vector<json> events;
  for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
  // The start event comes before any request, and the first request recorded is the first one sent
  // above. Index 0 of argv is the program, so options begin at 1.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "start");
  EXPECT_EQ(events[0]["argv"][1], "--diffusion-model");
  EXPECT_EQ(events[1]["event"], "request");
  EXPECT_EQ(events[1]["path"], "/sdapi/v1/txt2img");
  EXPECT_EQ(events[1]["body"]["batch_size"], 2);
}

TEST_F(DemoEngine, CheckpointMarkerIsRefusedAsBareDiffusionModel) {
  // Replaces the plain model of SetUp. The same file must be refused through --diffusion-model and
  // accepted through -m.
  writeFile(model_, "KELVRA-TEST-CHECKPOINT and some weights");
  {
    // The blocks end one child before the next starts, since both write to the same log files.
    Child c(dir_, "sd-server", {"--diffusion-model", model_, "--eager-load", "--listen-port", "0"}, kFast);
    EXPECT_EQ(c.exitCode(), 1);
    const std::string err = c.err();
    EXPECT_TRUE(hasErrorLine(err, "get sd version from file failed")) << err;
    EXPECT_TRUE(hasErrorLine(err, "new_sd_ctx_t failed")) << err;
  }
  {
    // With --eager-load the address is printed after the load, so the listening line itself proves
    // that the file was accepted.
    Child c(dir_, "sd-server", {"-m", model_, "--eager-load", "--listen-port", "0"}, kFast);
    EXPECT_GT(c.waitListening(), 0);
    EXPECT_EQ(c.err().find("failed"), std::string::npos) << c.err();
  }
}

TEST_F(DemoEngine, StartFailures) {
  const std::string missing = (dir_ / "missing.gguf").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string stderrText;
  };
  // Bad usage, absent files and absent options end with status 1; the last two rows use switches
  // that force a status of their own, during the load and after the server is up.
  const std::vector<Case> cases = {
      {{"--diffusion-model", model_, "--bogus"}, {}, 1, "error: unknown argument: --bogus\n"},
      {{"--diffusion-model", model_, "--steps"}, {}, 1, "error: missing value for argument: --steps\n"},
      {{"--diffusion-model", missing}, {}, 1, missing},
      {{"--diffusion-model", model_, "--vae", missing}, {}, 1, missing},
      {{"--listen-port", "0"}, {}, 1, "required"},
      {{"--diffusion-model", model_, "--eager-load", "--listen-port", "0"},
       withFast({"KELVRA_DEMO_EXIT_DURING_LOAD=7"}), 7, "KELVRA_DEMO_EXIT_DURING_LOAD"},
      {{"--diffusion-model", model_, "--listen-port", "0"}, withFast({"KELVRA_DEMO_EXIT_AFTER_MS=100"}), 3, ""},
  };
  for (const auto& tc : cases) {
    Child c(dir_, "sd-server", tc.args, tc.env);
    EXPECT_EQ(c.exitCode(), tc.code) << tc.args.back();
    EXPECT_NE(c.err().find(tc.stderrText), std::string::npos) << tc.args.back() << ": " << c.err();
    // Only complaints about the command line itself are expected to print the help, and it goes to
    // stdout while the error goes to stderr.
    if (tc.code == 1 && tc.stderrText.starts_with("error:")) {
      EXPECT_NE(c.out().find("TEST-PATTERN GENERATOR"), std::string::npos) << "help on stdout";
    }
  }
}

TEST_F(DemoEngine, TakenPortEndsWithStatusZero) {
  // Declared before the child and therefore destroyed after it, so the port stays taken for the
  // server's whole life.
  Listener blocker;
  const int port = blocker.port;
  ASSERT_GT(port, 0);
  Child c(dir_, "sd-server", {"--diffusion-model", model_, "--listen-port", std::to_string(port)}, kFast);
  // A taken port ends with status 0, and the listening line appears nevertheless because it is
  // printed before the bind. A caller can therefore take neither of them as proof that the server
  // is up.
  EXPECT_EQ(c.exitCode(), 0);
  EXPECT_NE(c.out().find("listening on: http://127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST_F(DemoEngine, GenerationFaultSwitches) {
  struct Case {
    std::string env;
    int status;
    bool json;
  };
  // The third value tells whether the body parses as JSON. The garbage case answers 200, so a
  // client notices it only by parsing.
  for (const Case& tc : {Case{"KELVRA_DEMO_STATUS=503", 503, true}, Case{"KELVRA_DEMO_GARBAGE=1", 200, false},
                         Case{"KELVRA_DEMO_NO_IMAGES=1", 200, true}}) {
    // The switches are environment variables, so each needs a freshly started server.
    Child c(dir_, "sd-server", {"--diffusion-model", model_, "--listen-port", "0"}, withFast({tc.env}));
    httplib::Client http("127.0.0.1", c.waitListening());
    auto res = http.Post("/sdapi/v1/txt2img", R"({"prompt":"x"})", "application/json");
    ASSERT_TRUE(res) << tc.env;
    EXPECT_EQ(res->status, tc.status) << tc.env;
    // With exceptions turned off, bad text gives a discarded value that the next line can test.
    json body = json::parse(res->body, nullptr, false);
    EXPECT_EQ(!body.is_discarded(), tc.json) << tc.env;
    if (tc.json && tc.status == 200) {
      EXPECT_TRUE(body["images"].empty());
    }
    if (tc.status != 200) {
      EXPECT_FALSE(res->body.empty());
    }
  }
}

// Like the real engine, a crowd of connections is more than it holds: some are dropped
// unanswered. The wide mode serves them all.
TEST_F(DemoEngine, CrowdOfClientsIsDroppedUnlessWide) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "real-like");
    // Jobs run one at a time, so the workers and the line fill up within the first job; the
    // clients come a millisecond apart so that the listen backlog (which also drops, without a
    // log line) does not take the overflow before the pool sees it.
    std::vector<std::string> env{"KELVRA_DEMO_LOAD_MS=0", "KELVRA_DEMO_JOB_MS=80"};
    if (wide) env.push_back("KELVRA_DEMO_WIDE=1");
    Child c(dir_, "sd-server", {"--diffusion-model", model_, "--listen-port", "0"}, env);
    const int port = c.waitListening();
    ASSERT_GT(port, 0);
    // Well above the 16 connections the bounded server holds, 8 being served and 8 waiting.
    constexpr int kClients = 40;
    // Raised by all client threads at once, hence atomic; the totals count only after the joins.
    std::atomic<int> ok{0}, dropped{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kClients; ++i) {
      ts.emplace_back([&] {
        httplib::Client http("127.0.0.1", port);
        http.set_connection_timeout(10s);
        // In wide mode the last client waits for all 40 jobs in turn, about 3.2 s at 80 ms each,
        // so this limit leaves plenty of room.
        http.set_read_timeout(60s);
        auto r = http.Post("/sdapi/v1/txt2img", R"({"prompt":"crowd","width":8,"height":8,"steps":1})",
                           "application/json");
        (r && r->status == 200 ? ok : dropped)++;
      });
      std::this_thread::sleep_for(1ms);
    }
    for (auto& t : ts) t.join();
    if (wide) {
      EXPECT_EQ(ok, kClients);
    } else {
      EXPECT_GT(dropped, 0) << "the real-like engine held every connection";
      EXPECT_GE(ok, 8) << "the connections it has room for are served";
      // The log line shows that the pool refused a connection; a drop by the listen backlog alone
      // would leave no trace.
      EXPECT_NE(c.out().find("no worker free"), std::string::npos);
    }
  }
}

TEST_F(DemoEngine, SigtermEndsServerAtOnce) {
  Child c(dir_, "sd-server", {"--diffusion-model", model_, "--listen-port", "0"}, kFast);
  // The signal is sent only after start-up, so it meets a server that is really listening.
  ASSERT_GT(c.waitListening(), 0);
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  // The process must die of the signal itself; a handler that exits with a code would give a
  // positive number here.
  EXPECT_EQ(c.exitCode(5s), -SIGTERM);
}

TEST_F(DemoEngine, CliWritesOnePng) {
  const auto outPng = dir_ / "out.png";
  const auto ref = dir_ / "ref.png";
  // Not an image at all: the program only hashes the bytes of its inputs and never decodes them.
  writeFile(ref, "reference photo bytes");
  const auto rec = dir_ / "cli.jsonl";
  {
    Child c(dir_, "sd-cli",
            {"-m", model_, "-r", ref.string(), "-p", "a fox", "-o", outPng.string(), "-W", "80", "-H", "48",
             "-s", "3"},
            withFast({"KELVRA_DEMO_RECORD=" + rec.string()}));
    EXPECT_EQ(c.exitCode(), 0) << c.err();
    EXPECT_NE(c.out().find("save result image to '" + outPng.string() + "'"), std::string::npos) << c.out();
    expectPng(slurp(outPng), 80, 48);
    // A run records one event, so the whole file parses as a single JSON value. argv[2] is the
    // value that follows -m.
    EXPECT_EQ(json::parse(slurp(rec))["argv"][2], model_);
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
  };
  const std::string missing = (dir_ / "nope.png").string();
  const auto failed = dir_ / "failed.png";
  // In order: no output path, no prompt, an unreadable reference image, and a forced exit after
  // the load.
  for (const Case& tc : {Case{{"-m", model_, "-p", "x"}, kFast, 1},
                         Case{{"-m", model_, "-o", failed.string()}, kFast, 1},
                         Case{{"-m", model_, "-p", "x", "-o", failed.string(), "-r", missing}, kFast, 1},
                         Case{{"-m", model_, "-p", "x", "-o", failed.string()}, withFast({"KELVRA_DEMO_EXIT=5"}), 5}}) {
    Child c(dir_, "sd-cli", tc.args, tc.env);
    EXPECT_EQ(c.exitCode(), tc.code) << tc.args.back();
    EXPECT_FALSE(c.err().empty());
    // The rows share one path, so a file left behind by any of them would also fail the rows after
    // it.
    EXPECT_FALSE(fs::exists(failed)) << tc.args.back();
  }
}

}  // namespace
