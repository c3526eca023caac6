// Builds without a desktop window toolkit: the panel runs in the browser only.
#include <cstdio>

#include "cmd/kelvra-gui/shell.h"

namespace kelvra::gui {

int RunWindow(App&) {
  std::fprintf(stderr, "error: this build has no window; start it with --serve and open the address it prints\n");
  return 1;
}

}  // namespace kelvra::gui
