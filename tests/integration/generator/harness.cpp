/*
 * Runs real programs in throwaway directory trees and reports how they ended. A foreground run
 * forks, execs and drains both output pipes before it reaps the child, while a background run
 * sends both streams to a log file and leaves the child to be reaped later. The temporary tree
 * supplies the working directory and a closed environment for generator runs, so the caller's own
 * home and settings do not leak in. Polling a URL and scanning /proc let a test see when a server
 * is up and which processes still live.
 */
#include "tests/integration/generator/harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelvra::itest {

RunResult Run(const std::vector<std::string>& argv, const std::string& dir, const std::map<std::string, std::string>& env,
              std::chrono::seconds limit) {
  // O_CLOEXEC drops the original pipe ends at execve, while the dup2 copies on 1 and 2 stay open.
  // The program then holds no stray write end that would delay end of file.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // All strings are in place before any pointer is taken, since a growing vector could move them.
  // Building the arrays before fork also keeps allocation out of the child.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Input comes from /dev/null, so a program that reads stdin gets end of file instead of
    // waiting on the terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The signal mask survives execve, so signals blocked in the test process would stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 means the
    // directory could not be entered, 127 that execve failed.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    // The loop goes on after the kill, so output already in the pipes is still collected; the flag
    // keeps the signal from being sent twice.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // The 200 ms timeout brings the loop back to the deadline check even when the child prints
    // nothing.
    int n = ::poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream keeps its slot and the indexes
        // still match sinks.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool Exists(const std::string& path) { return fs::exists(path); }

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code, a directory that can't be opened yields an end iterator rather than an
  // exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string BuildBin() {
  if (const char* b = std::getenv("KELVRA_BUILD_BIN"); b && *b) return b;
  // A test binary at /b/tests/t gives /b/bin.
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

Background::Background(const std::vector<std::string>& argv, const std::string& dir,
                       const std::map<std::string, std::string>& env, const std::string& logPath) {
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("cannot open " + logPath);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(log);
}

int Background::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Clearing the ID stops the destructor from signalling a reaped process, whose number the system
  // may have reused.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<int> ProcessesOf(const std::string& exe) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit during the scan or deny access to its link; either way it is skipped.
    std::error_code ec2;
    const auto target = fs::read_symlink(e.path() / "exe", ec2);
    // The link holds a resolved absolute path, so exe must be spelled that way too.
    if (!ec2 && target.string() == exe) pids.push_back(std::stoi(name));
  }
  return pids;
}

Background::~Background() {
  // After Wait there is nothing left to kill, and kill with -1 would signal every process it may
  // reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool WaitForOK(const std::string& host, int port, const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client c(host, port);
    c.set_connection_timeout(std::chrono::seconds(1));
    c.set_read_timeout(std::chrono::seconds(2));
    // A refused connection leaves res empty and is retried, as is any status but 200, so a server
    // still loading just costs another round.
    if (auto res = c.Get(path.c_str()); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Install::Install() {
  // mkdtemp replaces the X's in place, so the path is only valid after the call.
  std::string tmpl = (fs::temp_directory_path() / "kelvra-gen-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  root_ = base_ + "/inst";
  cache_ = base_ + "/cache";
  fs::create_directories(root_ + "/config");
  fs::create_directories(root_ + "/engine/vulkan");
  fs::create_directories(root_ + "/models");
  fs::create_directories(base_ + "/home");
  fs::create_directories(base_ + "/xdg-config");
  fs::create_directories(cache_);
  const std::string bin = BuildBin();
  // Copies give each installation its own executable paths, which lets ProcessesOf tell its
  // engines from those of other trees.
  for (const char* name : {"sd-cli", "sd-server"}) {
    fs::copy_file(bin + "/" + name, root_ + "/engine/" + name, fs::copy_options::overwrite_existing);
    fs::copy_file(bin + "/" + name, root_ + "/engine/vulkan/" + name, fs::copy_options::overwrite_existing);
  }
}

Install::~Install() {
  std::error_code ec;
  fs::remove_all(base_, ec);
}

void Install::write(const std::string& rel, const std::string& content) const { writeFile(path(rel), content); }

std::map<std::string, std::string> Install::env(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> e{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", base_ + "/home"},
      {"XDG_CACHE_HOME", cache_},
      {"XDG_CONFIG_HOME", base_ + "/xdg-config"},
      {"TZ", "UTC"},
      {"LANG", "C.UTF-8"},
  };
  // Assignment lets a caller replace a default, such as TZ, as well as add a variable.
  for (const auto& [k, v] : extra) e[k] = v;
  return e;
}

RunResult Install::generate(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv) const {
  std::vector<std::string> argv{BuildBin() + "/kelvra-generate"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, root_, env(extraEnv));
}

}  // namespace kelvra::itest
