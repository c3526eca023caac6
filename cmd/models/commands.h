#pragma once
// kelvra-models: the commands. Each returns the exit status; errors leave through Fatal.
#include <string>
#include <vector>

#include "internal/modelmanager/modelmanager.h"

namespace kelvra::models {

// "error: <message>" on standard error, exit status 1.
[[noreturn]] void Fatal(const std::string& message);

int cmdList(modelmanager::Manager& m, const std::vector<std::string>& args);
int cmdDownload(modelmanager::Manager& m, const std::vector<std::string>& args);
int cmdToggle(modelmanager::Manager& m, const std::string& name, bool enable, const std::vector<std::string>& args);

}  // namespace kelvra::models
