#pragma once
// Error values. Library code returns Result<T> / Status; only main() decides exit codes.
// Messages follow the "context: cause" form; Wrap keeps the cause's kind.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kelvra {

enum class ErrorKind { Generic, Cancelled, NotFound };

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool cancelled() const { return kind_ == ErrorKind::Cancelled; }
  bool notFound() const { return kind_ == ErrorKind::NotFound; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap returns "<context>: <cause message>", keeping the cause's kind.
template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.message(), cause.kind());
}

// The error of an operation stopped by its stop_token; its text is "context canceled".
Error Cancelled();

// ErrnoText gives the lower-case system text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);
// ErrnoError: an Error holding ErrnoText(errnum); ENOENT gets the NotFound kind.
Error ErrnoError(int errnum);
// PathError: "<op> <path>: <errno text>", as file operations report it ("open x: permission denied").
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace kelvra
