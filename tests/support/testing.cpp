/*
 * Runs programs for tests and builds the surroundings they need. Children come in two forms: run()
 * blocks and gathers both streams through pipes, while Process leaves the child running with its
 * output in files and collects it later through waitExit or stop. The guards and temporary folders
 * change something in the constructor and undo it in the destructor, so nested ones must end in
 * reverse order. The environment and the working folder belong to the whole process: what an
 * EnvGuard sets also shows up in the lists environWithout and TempInstall::env build from environ.
 */
#include "tests/support/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"

extern char** environ;

namespace kelvra::testsupport {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> environWithout(const std::function<bool(const std::string& key)>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The key is what stands before the first '='; the value, which may hold more of them, is not
    // looked at.
    if (!drop(kv.substr(0, kv.find('=')))) env.push_back(std::move(kv));
  }
  return env;
}

bool isProxyVar(const std::string& key) { return platform::HasSuffix(platform::ToLower(key), "_proxy"); }

std::vector<std::vector<std::string>> requestLogEntries(const std::string& logText) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : platform::Split(logText, "\n")) {
    if (line.empty() || line[0] == '#') continue;
    auto cols = platform::Split(line, " | ");
    // A prompt holding the separator was split too far. The surplus pieces are joined back onto
    // the eighth column one at a time: ten pieces take two rounds and end as eight columns.
    while (cols.size() > 8) {
      cols[7] += " | " + cols[8];
      cols.erase(cols.begin() + 8);
    }
    out.push_back(std::move(cols));
  }
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, just as an empty file does.
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

fs::path buildBin() {
  const char* b = std::getenv("KELVRA_BUILD_BIN");
  return b ? fs::path(b) : fs::path("build/bin");
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took. The socket is closed
  // before returning so that the program under test can bind the port itself.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

static std::string makeTemp(const std::string& prefix) {
  // mkdtemp writes the chosen name over the X's in place, so it needs a modifiable string, which
  // is then the result.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TempDir::TempDir(const std::string& prefix) : path_(makeTemp(prefix)) {}

// The error_code form keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The mode is applied by chmod after the file is written, so the umask does not narrow it: 0755
// really gives an executable script.
std::string TempDir::write(const std::string& rel, const std::string& content, mode_t mode) const {
  fs::path p = fs::path(path_) / rel;
  writeFile(p, content);
  ::chmod(p.c_str(), mode);
  return p.string();
}

std::string TempDir::mkdir(const std::string& rel) const {
  fs::create_directories(fs::path(path_) / rel);
  return path_ + "/" + rel;
}

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // When the folder cannot be opened, the iterator starts at its end and the list stays empty.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> TempDir::entries() const { return listDir(path_); }

EnvGuard::EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (const auto& [k, v] : vars) set(k, v);
}

static void setOrUnset(const std::string& key, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(key.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
}

EnvGuard::~EnvGuard() {
  for (const auto& [k, v] : saved_) setOrUnset(k, v);
}

void EnvGuard::set(const std::string& key, const std::optional<std::string>& value) {
  // Only the first change of a key saves its value. If TZ was unset and is set twice, the
  // destructor still unsets it instead of going back to the first of the two.
  if (!saved_.contains(key)) {
    const char* old = std::getenv(key.c_str());
    saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setOrUnset(key, value);
}

// old_ is initialised before the body changes folder, so it holds the folder to return to.
ChdirGuard::ChdirGuard(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }

ChdirGuard::~ChdirGuard() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

// Reads both pipes in one poll loop, because a child that fills one while the parent waits on the
// other would hang. The child is waited for only after the pipes are done.
RunResult run(const std::vector<std::string>& argv, const fs::path& dir, const std::vector<std::string>& env,
              std::chrono::milliseconds limit) {
  platform::SpawnOptions so;
  so.argv = argv;
  so.dir = dir.string();
  so.env = env;
  so.stdoutMode = platform::OutputMode::Pipe;
  so.stderrMode = platform::OutputMode::Pipe;
  auto p = platform::Spawn(so);
  RunResult r;
  if (!p) {
    // The shell's code for a command that was not found; the reason goes to err.
    r.status = 127;
    r.err = p.error().message();
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{p->TakeStdout(), POLLIN, 0}, {p->TakeStderr(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    // Checked between polls, so the kill can come about 200 ms late. The loop then goes on,
    // keeping what the child wrote before it died.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      (void)p->Signal(SIGKILL);
      killed = true;
    }
    int n = ::poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor, so a finished stream drops out. A hang-up is read too,
      // since data may still be waiting; only a read of 0 marks the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  auto st = p->Wait();
  // A child killed by SIGKILL (9) gives 137; -1 means the wait itself failed.
  r.status = !st ? -1 : st->Exited() ? st->ExitCode() : 128 + st->Signal();
  return r;
}

std::vector<int> processesOf(const std::string& exe) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    const auto target = fs::read_symlink(e.path() / "exe", ec2);
    // Processes that have just ended, or whose link may not be read, are skipped. The comparison
    // is by exact text, so exe must be the absolute path with links resolved.
    if (!ec2 && target.string() == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

bool waitForOK(const std::string& host, int port, const std::string& path, std::chrono::milliseconds limit) {
  return waitFor(
      [&] {
        // Each try has its own client. The timeouts bound a server that accepts but stays silent;
        // the last try can still run past limit.
        httplib::Client c(host, port);
        c.set_connection_timeout(std::chrono::seconds(1));
        c.set_read_timeout(std::chrono::seconds(2));
        auto res = c.Get(path.c_str());
        return res && res->status == 200;
      },
      limit, 50ms);
}

Process::Process(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                 const fs::path& outDir, const std::vector<std::string>& env) {
  // Counts across all objects made by this constructor, so several children can share outDir: the
  // first writes out-1.txt and err-1.txt, the second out-2.txt and err-2.txt.
  static int n = 0;
  const int id = ++n;
  out_ = outDir / fmt::format("out-{}.txt", id);
  err_ = outDir / fmt::format("err-{}.txt", id);
  int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  start(program, args, cwd, o, e, env);
  ::close(o);
  ::close(e);
}

Process::Process(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                 const OneLog& log, const std::vector<std::string>& env) {
  out_ = err_ = log.path;
  // Both streams get this one descriptor and so share a file position; opened twice, they would
  // overwrite each other's text.
  int fd = ::open(log.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + log.path.string());
  start(program, args, cwd, fd, fd, env);
  ::close(fd);
}

// On failure pid_ stays -1 and spawnError_ says why; waitExit and stop then return -1 at once.
void Process::start(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd, int outFd,
                    int errFd, const std::vector<std::string>& env) {
  platform::SpawnOptions so;
  so.argv.push_back(program.string());
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.dir = cwd.string();
  so.env = env;
  so.stdoutMode = platform::OutputMode::Fd;
  so.stderrMode = platform::OutputMode::Fd;
  so.stdoutFd = outFd;
  so.stderrFd = errFd;
  auto p = platform::Spawn(so);
  if (p) {
    pid_ = p->Pid();
  } else {
    spawnError_ = p.error().message();
  }
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it is left alone. Otherwise the waitpid
  // after the kill keeps a zombie from staying behind.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Process::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::waitExit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored code.
  if (pid_ <= 0 || reaped_) return code_;
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    int st = 0;
    // WNOHANG returns at once while the child runs; the loop asks again every 20 ms until the
    // deadline.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return code_;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

int Process::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return code_;
  ::kill(pid_, SIGTERM);
  // Negative means still running, as exit codes and 128 + signal are never below 0. After the
  // SIGKILL, the second wait usually stores 137.
  if (waitExit(limit) < 0) {
    ::kill(pid_, SIGKILL);
    waitExit(5s);
  }
  return code_;
}

TempInstall::TempInstall(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root = tmpl;
  inst = root / "inst";
  kelvra = root / "cache" / "Kelvra";
  fs::create_directories(inst / "engine");
  fs::create_directories(root / "home");
  fs::create_directories(root / "run");
  if (fs::exists(buildBin() / "sd-server")) {
    // The target is made absolute because a relative one would be looked up from the link's own
    // folder, not from the working folder.
    fs::create_symlink(fs::absolute(buildBin() / "sd-server"), inst / "engine" / "sd-server");
    fs::create_symlink(fs::absolute(buildBin() / "sd-cli"), inst / "engine" / "sd-cli");
  }
}

TempInstall::~TempInstall() {
  if (keep) return;
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The id must match active_profile in writeSettings. Each call replaces the whole file.
void TempInstall::writeProfiles(const json& runtimeArgs) const {
  json profiles = {{"profiles",
                    {{{"id", "test-cpu"},
                      {"name", "Test CPU"},
                      {"backend", "cpu"},
                      {"build_flags", json::array()},
                      {"runtime_args", runtimeArgs},
                      {"memory", {{"vram_gb", 0}, {"ram_gb", 8}, {"offload_to_cpu", false}, {"vae_on_cpu", false}}},
                      {"vae_tiling", false},
                      {"max_model_size_gb", 8},
                      {"preferred_quantization", ""},
                      {"threads", 2}}}}};
  writeFile(inst / "config" / "profiles.json", profiles.dump(2));
}

void TempInstall::writeSettings(const std::string& serverURL) const {
  json settings = {{"output_dir", "output"},         {"log_level", "info"},        {"models_dir", "models"},
                   {"sd_binary_path", "engine/sd-cli"}, {"hf_token", ""},         {"active_profile", "test-cpu"},
                   {"default_mode", "server"},        {"server_url", serverURL},    {"show_all_models", false}};
  writeFile(inst / "config" / "settings.json", settings.dump(2));
}

void TempInstall::writeModels(const json& models) const {
  writeFile(inst / "config" / "models.json", models.dump(2));
}

std::vector<std::string> TempInstall::env(int demoJobMs, const std::vector<std::string>& extra) const {
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string kv = *p;
    bool drop = false;
    // Names ending in '=' match that one variable; "KELVRA_" has none and takes out the whole
    // family.
    for (const char* d : {"HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME=", "KELVRA_", "HF_TOKEN="})
      drop |= kv.starts_with(d);
    if (!drop) e.push_back(kv);
  }
  e.push_back("HOME=" + (root / "home").string());
  e.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
  e.push_back("XDG_CONFIG_HOME=" + (root / "config-home").string());
  e.push_back("KELVRA_DEMO_RECORD=" + record().string());
  e.push_back("KELVRA_DEMO_LOAD_MS=100");
  e.push_back("KELVRA_DEMO_JOB_MS=" + std::to_string(demoJobMs));
  // With a name twice, which one the child sees depends on how it reads its environment.
  for (const auto& x : extra) {
    const std::string key = x.substr(0, x.find('=') + 1);
    // The key keeps its '=', so replacing HOME= cannot touch a longer name that starts with HOME.
    // Inherited values, the ones set above and earlier extras all give way.
    std::erase_if(e, [&](const std::string& kv) { return kv.starts_with(key); });
    e.push_back(x);
  }
  return e;
}

TimeZoneGuard::TimeZoneGuard(const std::string& zone) {
  env_.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{{"TZ", zone}});
  ::tzset();
}

TimeZoneGuard::~TimeZoneGuard() {
  // Ending the guard here, not as a member after this body, puts TZ back before tzset reads it.
  env_.reset();
  ::tzset();
}

namespace {

uint64_t statusBytes(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The field name includes its colon. strtoull skips the blanks and stops at the unit, and the
    // kernel counts in units of 1024 bytes: "VmRSS: 2048 kB" gives 2097152.
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

uint64_t ResidentBytes(pid_t pid) { return statusBytes(pid, "VmRSS:"); }

uint64_t PeakResidentBytes(pid_t pid) { return statusBytes(pid, "VmHWM:"); }

std::string FloodExchange(int port, const std::string& head, const std::string& piece, size_t count,
                          std::chrono::milliseconds limit) {
  return FloodExchange("127.0.0.1", port, head, piece, count, limit);
}

// Sends without ever blocking in send, so an early answer is noticed while data is still going
// out. An empty result means no connection or no answer; sent is reset first, so it is 0 when the
// connection fails.
std::string FloodExchange(const std::string& ipv4, int port, const std::string& head, const std::string& piece,
                          size_t count, std::chrono::milliseconds limit, uint64_t* sent) {
  if (sent) *sent = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1 || fd < 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  auto readable = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  };
  auto sendAll = [&](std::string_view data) {
    while (!data.empty()) {
      // A connection the server has closed also counts as readable, so sending ends there too.
      if (readable(0) || std::chrono::steady_clock::now() >= deadline) return false;  // answered: stop sending
      pollfd p{fd, POLLOUT, 0};
      // Waits at most 50 ms for room, then checks again for an answer and the deadline.
      // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that would end
      // the test.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      // send may take only part of the data; the rest goes in the next round.
      data.remove_prefix(static_cast<size_t>(n));
      if (sent) *sent += static_cast<uint64_t>(n);
    }
    return true;
  };
  if (sendAll(head)) {
    for (size_t i = 0; i < count && sendAll(piece); ++i) {
    }
  }
  char buf[4096];
  // Allows five seconds for the first bytes, then takes 100 ms of silence as the end, so a
  // connection kept open does not use up the whole limit.
  while (std::chrono::steady_clock::now() < deadline && readable(answer.empty() ? 5000 : 100)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

SmallDisk::SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
  // The mount point has to exist before mount runs.
  fs::create_directories(at);
  if (::geteuid() != 0) {
    why = "not root: no file system of its own can be mounted";
    return;
  }
  mounted = platform::RunOutput({"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0755", "kelvra-test", at.string()})
                .has_value();
  if (!mounted) why = "mount -t tmpfs failed";
}

SmallDisk::~SmallDisk() {
  // A lazy unmount detaches the folder even while a file in it is still open.
  if (mounted) (void)platform::RunOutput({"umount", "-l", at_.string()});
}

bool SmallDisk::fill(size_t leave) {
  const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  off_t size = 0;
  while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) size += 4096;
  const bool full = errno == ENOSPC;
  // Cutting the file back frees the space: with 262144 bytes written and leave 10000, it keeps
  // 252144. If leave is not below what was written, the file is cut to 0, as a negative length
  // would be refused.
  const off_t keep = size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0;
  const bool ok = full && ::ftruncate(fd, keep) == 0;
  ::close(fd);
  return ok;
}

bool SmallDisk::resize(const std::string& size) {
  // Without a mount no command is run and the answer is false.
  return mounted && platform::RunOutput({"mount", "-o", "remount,size=" + size, at_.string()}).has_value();
}

}  // namespace kelvra::testsupport
