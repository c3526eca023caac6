// kelvra-models: lists the model catalogue, downloads model files and switches models on and
// off in config/models.json. Run from the installation directory (the paths are relative).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/models/commands.h"
#include "internal/config/config.h"
#include "internal/platform/text/text.h"
#include "internal/version/version.h"

namespace kelvra::models {

namespace {

constexpr const char* kUsage =
    "Usage: models <command> [arguments]\n"
    "\n"
    "Commands:\n"
    "  list                  List all models with enabled status and size\n"
    "  download <id>         Download all files for a model (by ID)\n"
    "  download --all        Download all enabled models\n"
    "  enable  <id>          Enable a model (persists to models.json)\n"
    "  disable <id>          Disable a model (persists to models.json)\n"
    "  --version             Print the version and exit\n";

// Picks the command and returns the exit status; a failure to load the environment or the
// configuration leaves through Fatal instead.
int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string& cmd = args[0];
  // Answered before .env and the configuration are read, so the version can be printed outside the
  // installation directory or with a broken configuration.
  if (cmd == "--version" || cmd == "-version" || cmd == "version") {
    std::printf("kelvra-models v%s\n", version::Version);
    return 0;
  }
  if (auto st = config::LoadDotEnv(".env"); !st) Fatal("loading .env: " + st.error().message());
  auto mgr = modelmanager::Manager::New("config/models.json", "config/settings.json", "config/profiles.json");
  if (!mgr) Fatal("config: " + mgr.error().message());

  // Drops the command word, so the commands' flag sets see their own arguments alone.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "list") return cmdList(*mgr, rest);
  // The command word goes along as the name shown in the usage text, while the flag carries the
  // direction.
  if (cmd == "enable") return cmdToggle(*mgr, cmd, true, rest);
  if (cmd == "disable") return cmdToggle(*mgr, cmd, false, rest);
  if (cmd == "download") return cmdDownload(*mgr, rest);
  // Reached after the configuration has loaded, so with a broken configuration a mistyped command
  // reports that error first.
  std::fprintf(stderr, "unknown command: %s\n\n", platform::Quote(cmd).c_str());
  std::fputs(kUsage, stderr);
  return 1;
}

}  // namespace

// Standard output is flushed first, so that buffered lines come out ahead of the error when both
// streams go to one terminal.
void Fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\n", message.c_str());
  std::exit(1);
}

}  // namespace kelvra::models

int main(int argc, char** argv) {
  return kelvra::models::run(std::vector<std::string>(argv + 1, argv + argc));
}
