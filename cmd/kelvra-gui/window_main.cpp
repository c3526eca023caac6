// kelvra-gui-window: the control panel in its desktop window. `kelvra-gui` starts it.
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/assets.h"
#include "cmd/kelvra-gui/shell.h"

int main() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);  // one arena per connection thread would keep their memory
#endif
  if (!kelvra::gui::HaveAssets()) {
    std::fprintf(stderr, "assets: %s\n", "front-end files missing from this build (frontend/dist)");
    return 1;
  }
  kelvra::gui::App app(kelvra::gui::programOptions());
  return kelvra::gui::RunWindow(app);
}
