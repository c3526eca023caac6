/*
 * Supplies the program's options with each switch left at its default.
 */
#include "cmd/kelvra-gui/app.h"

namespace kelvra::gui {

AppOptions programOptions() { return {}; }

}  // namespace kelvra::gui
