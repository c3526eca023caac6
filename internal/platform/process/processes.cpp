// Process names, kill by name and revealing a file in the file manager.
#include "internal/platform/process/processes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <csignal>

#include <fmt/format.h>

#include "internal/platform/files/files.h"
#include "internal/platform/process/pidfile.h"
#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"

namespace kelvra::platform {

namespace {

// "file://" + the path with every byte outside the unreserved set and "/" percent-encoded.
std::string fileURI(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string ProcessName(pid_t pid) {
  if (pid <= 0) return "";
#ifdef __APPLE__
  // The trailing "=" in "comm=" drops the column heading. The column can hold a full path here, so
  // BaseName cuts it down to the name.
  auto out = RunOutput({"ps", "-p", std::to_string(pid), "-o", "comm="}, std::chrono::seconds(5));
  return out ? BaseName(TrimSpace(*out)) : "";
#else
  // The kernel keeps at most 15 bytes of a name in comm and ends the text with a newline, which
  // TrimSpace removes.
  auto comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  return comm ? TrimSpace(*comm) : "";
#endif
}

int KillNamedIn(const std::string& name, const std::string& folder) {
  // Links in the folder are resolved first, because the executable paths compared with it further
  // down are real paths too.
  std::string dir = ResolvedPath(folder);
  if (dir.empty()) return 0;
  std::string file = ResolvedPath(JoinPath(folder, name));  // the folder may hold a link to it
  int count = 0;
#ifdef __APPLE__
  auto out = RunOutput({"ps", "-x", "-o", "pid=,comm="}, std::chrono::seconds(5));
  if (!out) return 0;
  for (const auto& row : Split(*out, "\n")) {
    std::string line = TrimSpace(row);
    // The row is split at its first space, so a path with spaces in it stays in one piece.
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    pid_t pid = std::atoi(line.substr(0, sp).c_str());
    std::string exe = ResolvedPath(TrimSpace(line.substr(sp + 1)));
    // atoi gives 0 for text that is no number, and such a row is dropped here.
    if (pid <= 0 || BaseName(exe) != name) continue;
    if (DirName(exe) == dir || exe == file) count += SignalPid(pid, SIGKILL) ? 1 : 0;
  }
#else
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const uid_t me = ::getuid();
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries such as "self" or "meminfo" parse to 0, and the check on *end drops names with text
    // after the digits. The calling process leaves itself out, or it could end itself before the
    // loop is done.
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    struct stat st{};
    // A process may end between readdir and stat; the failed stat then skips it. The owner of the
    // /proc entry tells whose process it is.
    if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != me) continue;
    // The name is cut to 15 bytes because comm is: "stable-diffusion-server" shows up as
    // "stable-diffusio". Names that share those 15 bytes pass too, so the executable's path
    // decides below.
    if (ProcessName(static_cast<pid_t>(pid)) != name.substr(0, 15)) continue;
    std::string exe = ExecutableOf(static_cast<pid_t>(pid));
    if (exe.empty() || !(DirName(exe) == dir || exe == file)) continue;
    // A process that could not be signalled is left out of the count.
    if (SignalPid(static_cast<pid_t>(pid), SIGKILL)) ++count;
  }
  ::closedir(proc);
#endif
  return count;
}

Status RevealFile(const std::string& path) {
  if (path.empty()) return Fail(Coded(Code::PathMissing, "kein Pfad angegeben"));
#ifdef __APPLE__
  return StartDetached({"open", "-R", path});
#else
  // The file manager shows the file selected when it offers the common D-Bus call; otherwise
  // the containing folder opens.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus != nullptr && *bus != '\0') {
    // The URI is percent-encoded, so it cannot end the quoted GVariant text.
    auto shown = RunOutput({"gdbus", "call", "--session", "--timeout", "5", "--dest",
                                "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                                "--method", "org.freedesktop.FileManager1.ShowItems",
                                "['" + fileURI(path) + "']", ""});
    // Without output from gdbus, control falls through to opening the folder.
    if (shown) return {};
  }
  return StartDetached({OpenCommand(), DirName(path)});
#endif
}

}  // namespace kelvra::platform
