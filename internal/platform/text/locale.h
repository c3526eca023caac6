#pragma once
// The two locales the program reads numbers and classifies characters in, each made once, for
// the whole process, whatever locale the user's settings (or a toolkit) made current.
#include <clocale>
#include <string>

#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace kelvra::platform {

// The C locale: a '.' decimal point and ASCII classes.
locale_t CLocale();
// A UTF-8 character locale (C.UTF-8 or the first of a few known names); (locale_t)0 when the
// system has none.
locale_t UTF8Locale();

// strtod in the C locale: the text is read the same under every user locale.
double StrtodC(const std::string& s, char** end);

}  // namespace kelvra::platform
