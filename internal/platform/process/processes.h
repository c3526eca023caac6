#pragma once
// Other processes by name, and the desktop's file manager.
#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/platform/error/error.h"

namespace kelvra::platform {

// The process's name as the system's tools show it ("" when unknown).
std::string ProcessName(pid_t pid);
// Ends (SIGKILL) the user's processes named `name` whose executable lies in `folder`;
// returns how many were signalled.
int KillNamedIn(const std::string& name, const std::string& folder);
// Shows the file in the file manager, selected where the file manager offers that; otherwise
// opens its folder.
Status RevealFile(const std::string& path);

}  // namespace kelvra::platform
