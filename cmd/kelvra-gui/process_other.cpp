// Process names and kill-by-name on the systems without a Windows-style process API.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <csignal>

#include "cmd/kelvra-gui/server_ctl.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {

// Resolves links and relative parts to one absolute path, so that two spellings of the same place
// compare equal as strings. A path that does not exist gives "", which callers must test for.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

#ifndef __APPLE__
// The executable of a process, with every link resolved; "" when it cannot be seen.
std::string exeOf(pid_t pid) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}
#endif

}  // namespace

// On Linux the kernel cuts this name to 15 characters, so a longer name has to be cut the same way
// before comparing.
std::string processName(pid_t pid) {
  if (pid <= 0) return "";
#ifdef __APPLE__
  auto out = pf::RunOutput({"ps", "-p", std::to_string(pid), "-o", "comm="});
  return out ? pf::BaseName(pf::TrimSpace(*out)) : "";
#else
  auto comm = pf::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  return comm ? pf::TrimSpace(*comm) : "";
#endif
}

std::vector<std::string> killByNameCommand(const std::string& name) {
#ifdef __APPLE__
  // killall matches the exact process name unless told otherwise.
  const passwd* pw = ::getpwuid(::getuid());
  return {"killall", "-KILL", "-u", pw != nullptr ? pw->pw_name : std::to_string(::getuid()), name};
#else
  // -x demands a match of the whole name, and -u keeps the kill to processes of the current user.
  return {"pkill", "-KILL", "-x", "-u", std::to_string(::getuid()), name};
#endif
}

// Returns how many processes accepted the SIGKILL; it does not wait for them to end. A process
// qualifies by its resolved executable, which must lie directly in the folder or be the file that
// the folder's entry links to.
int killNamedIn(const std::string& name, const std::string& folder) {
  std::string dir = realPath(folder);
  if (dir.empty()) return 0;
  std::string file = realPath(pf::JoinPath(folder, name));  // the folder may hold a link to it
  int count = 0;
#ifdef __APPLE__
  auto out = pf::RunOutput({"ps", "-x", "-o", "pid=,comm="});
  if (!out) return 0;
  for (const auto& row : pf::Split(*out, "\n")) {
    std::string line = pf::TrimSpace(row);
    // Only the first space separates the two columns, because the path may hold spaces itself:
    // "512 /opt/my app/tool" gives 512 and "/opt/my app/tool".
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    pid_t pid = std::atoi(line.substr(0, sp).c_str());
    std::string exe = realPath(pf::TrimSpace(line.substr(sp + 1)));
    if (pid <= 0 || pf::BaseName(exe) != name) continue;
    if (pf::DirName(exe) == dir || exe == file) count += pf::SignalPid(pid, SIGKILL) ? 1 : 0;
  }
#else
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const uid_t me = ::getuid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries that are not plain numbers are no processes: "self" parses to 0 and is skipped. The
    // panel's own process is left out too.
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    struct stat st{};
    // A process can end between the listing and this call; the failed stat then just skips it.
    if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != me) continue;
    // A 20-character name is compared by its first 15 characters, so this only narrows the
    // candidates; the executable's path decides.
    if (processName(static_cast<pid_t>(pid)) != name.substr(0, 15)) continue;
    std::string exe = exeOf(static_cast<pid_t>(pid));
    if (exe.empty() || !(pf::DirName(exe) == dir || exe == file)) continue;
    if (pf::SignalPid(static_cast<pid_t>(pid), SIGKILL)) ++count;
  }
  ::closedir(proc);
#endif
  return count;
}

}  // namespace kelvra::gui
