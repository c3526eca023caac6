// kelvra-gui: the desktop control panel.
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/assets.h"
#include "cmd/kelvra-gui/shell.h"
#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/version/version.h"

namespace pf = kelvra::platform;
using namespace kelvra::gui;

namespace {

// The running program's absolute path; a relative start path is joined to the working folder.
std::string executablePath(const char* argv0) {
  if (auto exe = pf::ExecutablePath()) return *exe;
  std::string p = argv0 ? argv0 : "";
  if (p.rfind("./", 0) == 0) p = p.substr(2);
  if (auto abs = pf::Abs(p)) return *abs;
  return p;
}

void printPaths(const char* argv0) {
  App app;
  std::string install = resolveInstallDir();
  app.setDirs(install, kelvra::config::DataDir(install));
  std::string out;
  out += fmt::format("executable:  {}\n", executablePath(argv0));
  out += fmt::format("install:     {}   (Konfiguration und Programme, schreibgeschuetzt)\n", app.installDir());
  out += fmt::format("models:      {}\n", app.modelsDir());
  out += fmt::format("output:      {}\n", app.outputDir());
  out += fmt::format("settings:    {}   (Nutzerfassung; die ausgelieferte liegt unter install/config)\n",
                     app.userSettingsPath());
  std::fputs(out.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Every connection and background task has a thread of its own; one malloc arena per thread
  // would keep memory of long-gone connections. The panel is not allocation-bound.
  mallopt(M_ARENA_MAX, 2);
#endif
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "paths" || first == "-paths" || first == "--paths") {
    printPaths(argv[0]);
    return 0;
  }
  if (first == "version" || first == "-version" || first == "--version") {
    std::printf("kelvra-gui v%s\n", kelvra::version::Version);
    return 0;
  }
  if (first != "--serve" && first != "-serve" && first != "serve") return LaunchWindow(argc, argv);
  if (!HaveAssets()) {
    std::fprintf(stderr, "assets: %s\n", "front-end files missing from this build (frontend/dist)");
    return 1;
  }
  App app(programOptions());
  return RunHeadless(app);
}
