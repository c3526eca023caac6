#pragma once
// Error values. Library code returns Result<T> / Status; only main() decides exit codes.
// Messages follow the "context: cause" form; Wrap keeps the cause's kind, code and arguments.
//
// Besides its message an error may carry a stable code (errcodes.h) and the values its text
// takes, so that a reader in another language gets its own text; programs and logs print the
// message. Errorf and Error(msg) carry Code::Generic.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/error/errcodes.h"

namespace kelvra {

enum class ErrorKind { Generic, Cancelled, NotFound };

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}
  Error(Code code, std::vector<std::string> args, std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind), code_(code), args_(std::move(args)) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool cancelled() const { return kind_ == ErrorKind::Cancelled; }
  bool notFound() const { return kind_ == ErrorKind::NotFound; }
  Code code() const { return code_; }
  const std::vector<std::string>& args() const { return args_; }

  // The same error with another kind (a coded refusal that also means "not found").
  Error As(ErrorKind kind) const& {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  Code code_ = Code::Generic;
  std::vector<std::string> args_;
};

// The wire name of a code ("server.running"); every code and its name are in errcodes.h.
std::string_view CodeName(Code code);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Coded: an error with a code whose arguments are the values the message is formatted with,
// in their order ("Server laeuft bereits (PID {}) -- erst stoppen", pid → args {"4711"}).
template <class... Args>
Error Coded(Code code, fmt::format_string<Args...> f, Args&&... args) {
  std::vector<std::string> texts{fmt::format("{}", args)...};
  return Error(code, std::move(texts), fmt::format(f, std::forward<Args>(args)...));
}

// Wrap returns "<context>: <cause message>", keeping the cause's kind, code and arguments.
template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(cause.code(), cause.args(), fmt::format(f, std::forward<Args>(args)...) + ": " + cause.message(),
               cause.kind());
}

// WrapCoded: Wrap with the wrapper's own code; its arguments are the context's values followed
// by the cause's message ("{} konnte nicht geloescht werden", f → args {f, cause}). The kind stays.
template <class... Args>
Error WrapCoded(const Error& cause, Code code, fmt::format_string<Args...> f, Args&&... args) {
  std::vector<std::string> texts{fmt::format("{}", args)...};
  texts.push_back(cause.message());
  return Error(code, std::move(texts), fmt::format(f, std::forward<Args>(args)...) + ": " + cause.message(),
               cause.kind());
}

// The error of an operation stopped by its stop_token; its text is "context canceled".
Error Cancelled();

// ErrnoText gives the lower-case system text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);
// ErrnoError: an Error holding ErrnoText(errnum); ENOENT gets the NotFound kind, ENOSPC the
// code DiskFull.
Error ErrnoError(int errnum);
// PathError: "<op> <path>: <errno text>", as file operations report it ("open x: permission denied").
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace kelvra
