/*
 * Parses the download flags, sets up the manager and then fetches either the enabled models or the
 * one named first on the command line. The connection count and both progress hooks are handed
 * over before a download starts. Wrong usage returns a nonzero status with the usage text; a
 * failed download leaves through Fatal.
 */
#include <cstdio>
#include <memory>

#include "cmd/models/commands.h"
#include "internal/platform/flags/flags.h"

namespace kelvra::models {

int cmdDownload(modelmanager::Manager& m, const std::vector<std::string>& args) {
  platform::FlagSet fs("download");
  bool* all = fs.Bool("all", false, "Download all enabled models");
  int* connections = fs.Int("connections", 0,
                            "Connections per download, shared by a model's files (1: one stream per file; "
                            "default: the setting download_connections, else 8)");
  fs.SetUsage([&fs] { return "Usage: models download [--all | <model-id>]\n" + fs.DefaultsText(); });
  fs.ParseOrExit(args);

  // Zero passes, as it is the default and leaves the choice to the setting; -1 ends here with
  // status 2, before the manager is touched.
  if (*connections < 0) {
    std::string usage = fs.UsageText();
    std::fprintf(stderr, "invalid value \"%d\" for flag -connections: not a count\n%s", *connections, usage.c_str());
    return 2;
  }
  m.SetConnections(*connections);
  // The terminal line whatever standard error is: this tool is run by hand.
  m.SetReporter(std::make_shared<progress::CLIReporter>(stderr));
  m.SetModelProgress([](const std::string& model) { return progress::ModelProgressFor(model, stderr, true); });

  // The flag wins: an id given beside --all is ignored.
  if (*all) {
    std::fputs("Downloading all enabled models\u2026\n", stdout);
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
