/*
 * Creates two locale objects on first use and keeps them for the life of the process;
 * function-local statics make that first call thread-safe.
 */
#include "internal/platform/text/locale.h"

#include <cstdlib>

namespace kelvra::platform {

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

locale_t UTF8Locale() {
  static const locale_t loc = [] {
    // The first name the system accepts wins, so the language-neutral ones come before en_US.
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
      if (l != static_cast<locale_t>(nullptr)) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

double StrtodC(const std::string& s, char** end) { return strtod_l(s.c_str(), end, CLocale()); }

}  // namespace kelvra::platform
