// The test host: the panel with the switches the integration and browser tests turn on
// through its environment. Never installed.
#include <cstdlib>
#include <string_view>

#include "cmd/kelvra-gui/app.h"

namespace kelvra::gui {

namespace {

bool on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

AppOptions programOptions() {
  AppOptions o;
  o.debugEvents = on("KELVRA_GUI_TEST_EVENTS");
  return o;
}

}  // namespace kelvra::gui
