// The window lives in a program of its own beside this one, so that the headless panel and the
// small commands never load the desktop toolkit and the web engine.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/kelvra-gui/shell.h"
#include "internal/platform/files/files.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

std::string WindowProgramPath() {
  auto exe = pf::ExecutablePath();
  if (!exe) return "";
  return pf::JoinPath(pf::DirName(*exe), kWindowProgram);
}

int LaunchWindow(int argc, char** argv) {
  std::string prog = WindowProgramPath();
  if (prog.empty() || ::access(prog.c_str(), X_OK) != 0) {
    std::fprintf(stderr,
                 "error: the window is not installed (%s); start with --serve and open the address it prints\n",
                 prog.empty() ? kWindowProgram : prog.c_str());
    return 1;
  }
  // The window program takes over this process: same PID, same signals, same exit status.
  std::vector<char*> args;
  args.push_back(prog.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(prog.c_str(), args.data());
  std::fprintf(stderr, "error: starting the window %s: %s\n", prog.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace kelvra::gui
