#include "internal/platform/error/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvra {

Error Cancelled() { return Error("context canceled", ErrorKind::Cancelled); }

std::string ErrnoText(int errnum) {
  char buf[256];
  buf[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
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
  return Error(ErrnoText(errnum), errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 32);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::move(msg), errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace kelvra
