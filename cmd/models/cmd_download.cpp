/*
 * Fetches either the enabled models or the one named by the first argument, reporting progress on
 * standard error; a failed download ends the process through Fatal.
 */
#include <cstdio>
#include <memory>

#include "cmd/models/commands.h"
#include "internal/platform/flags.h"

namespace kelvra::models {

int cmdDownload(modelmanager::Manager& m, const std::vector<std::string>& args) {
  platform::FlagSet fs("download");
  bool* all = fs.Bool("all", false, "Download all enabled models");
  fs.SetUsage([&fs] { return "Usage: models download [--all | <model-id>]\n" + fs.DefaultsText(); });
  fs.ParseOrExit(args);

  // The terminal line whatever standard error is: this tool is run by hand.
  m.SetReporter(std::make_shared<progress::CLIReporter>(stderr));

  // The flag wins: with --all, a model ID given as well is ignored.
  if (*all) {
    std::fputs("Downloading all enabled models\u2026\n", stdout);
    // Flushed so the line shows before the download starts, even when standard output is buffered.
    std::fflush(stdout);
    if (auto st = m.DownloadEnabled(); !st) Fatal(st.error().message());
    return 0;
  }
  if (fs.Args().empty()) {
    std::string usage = fs.UsageText();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 1;
  }
  if (auto st = m.Download(fs.Args()[0]); !st) Fatal(st.error().message());
  return 0;
}

}  // namespace kelvra::models
