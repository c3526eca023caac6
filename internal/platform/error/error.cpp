/*
 * Turns codes and errno numbers into the parts of an Error: wire name, message, code and kind.
 * ErrnoError and PathError both take their text from ErrnoText and their marking from errnoCoded,
 * so a full disk looks the same from either.
 */
#include "internal/platform/error/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvra {

std::string_view CodeName(Code code) {
  switch (code) {
#define KELVRA_ERROR_CODE_NAME(name, wire, args) \
  case Code::name:                                \
    return wire;
    KELVRA_ERROR_CODES(KELVRA_ERROR_CODE_NAME)
#undef KELVRA_ERROR_CODE_NAME
  }
  // Reached only by a value that is no enumerator, such as one cast from a number.
  return "generic";
}

Error Cancelled() { return Error(Code::Cancelled, {}, "context canceled", ErrorKind::Cancelled); }

namespace {

Error errnoCoded(std::string msg, int errnum) {
  // ENOSPC changes only the code and ENOENT only the kind; the two are independent.
  return Error(errnum == ENOSPC ? Code::DiskFull : Code::Generic, {}, std::move(msg),
               errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  buf[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU strerror_r returns the text and may leave buf unused; the POSIX one returns a status
  // and fills buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
#else
  if (strerror_r(errnum, buf, sizeof buf) != 0) buf[0] = '\0';
  std::string text = buf;
#endif
  // Unknown numbers read "Unknown error N" (glibc) or "Unknown error: N" (BSD); keep them terse.
  if (text.empty() || text.rfind("Unknown error", 0) == 0) return "errno " + std::to_string(errnum);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(int errnum) {
  return errnoCoded(ErrnoText(errnum), errnum);
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 32);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return errnoCoded(std::move(msg), errnum);
}

}  // namespace kelvra
