/*
 * Carries out both enable and disable: the caller passes the command word for the usage text and
 * the wanted state as a flag. SetEnabled does the change, and the success line is printed after it
 * has worked.
 */
#include <cstdio>

#include "cmd/models/commands.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/text/text.h"

namespace kelvra::models {

int cmdToggle(modelmanager::Manager& m, const std::string& name, bool enable, const std::vector<std::string>& args) {
  platform::FlagSet fs(name);
  fs.SetUsage([name] { return "Usage: models " + name + " <model-id>\n"; });
  fs.ParseOrExit(args);
  // One id is expected; further arguments are ignored.
  if (fs.Args().empty()) {
    std::string usage = fs.UsageText();
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 1;
  }
  const std::string& id = fs.Args()[0];
  if (auto st = m.SetEnabled(id, enable); !st) Fatal(st.error().message());
  std::printf("Model %s is now %s (config/models.json updated).\n", platform::Quote(id).c_str(),
              enable ? "enabled" : "disabled");
  return 0;
}

}  // namespace kelvra::models
