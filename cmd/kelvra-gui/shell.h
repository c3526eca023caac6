#pragma once
// The two ways the panel runs: in its desktop window, or headless with the bridge's address
// printed (--serve). Both run until the application ends and leave the shutdown to the caller.
//
// The window is a program of its own (kWindowProgram, installed beside kelvra-gui): only it
// links the desktop toolkit and the web engine, so `kelvra-gui --serve`, `paths` and `version`
// never map them.
#include <string>
#include <vector>

#include "cmd/kelvra-gui/app.h"

namespace kelvra::gui {

inline constexpr const char* kWindowProgram = "kelvra-gui-window";

// In the window program: opens the main window and runs the desktop application until the
// window is closed or SIGINT/SIGTERM arrives. Calls app.ServiceStartup once the window exists
// and app.ServiceShutdown before it returns. Returns the process exit status.
int RunWindow(App& app);

// In kelvra-gui: replaces this process with the window program beside it, passing the
// arguments on. Returns (with a message on standard error) only when that fails.
int LaunchWindow(int argc, char** argv);
// Where LaunchWindow looks for the window program; "" when this program's path is unknown.
std::string WindowProgramPath();

// Serves the panel without a window until SIGINT/SIGTERM, then shuts the service down.
int RunHeadless(App& app);

// The remote clients the close question names: those in the request log of the last 30 minutes.
std::vector<std::string> RecentRemoteClients(const App& app);

}  // namespace kelvra::gui
