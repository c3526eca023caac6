#pragma once
// The two ways the panel runs: in its desktop window, or headless with the bridge's address
// printed (--serve). Both run until the application ends and leave the shutdown to the caller.
#include "cmd/kelvra-gui/app.h"

namespace kelvra::gui {

// Opens the main window and runs the desktop application until the window is closed or
// SIGINT/SIGTERM arrives. Calls app.ServiceStartup once the window exists and
// app.ServiceShutdown before it returns. Returns the process exit status.
int RunWindow(App& app);

// Serves the panel without a window until SIGINT/SIGTERM, then shuts the service down.
int RunHeadless(App& app);

}  // namespace kelvra::gui
