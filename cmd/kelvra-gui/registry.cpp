/*
 * Looks up an operation by name, runs its handler and turns whatever goes wrong into an error
 * value, so callers handle a single kind of failure.
 */
#include "cmd/kelvra-gui/registry.h"

#include <exception>

#include "internal/platform/text/text.h"

namespace kelvra::gui {

namespace detail {

Error argumentError(std::string_view op, size_t index, const Error& cause) {
  // Counted from 1 for readers: index 0 is reported as "argument 1".
  return Wrap(cause, "{}: argument {}", op, index + 1);
}

Error arityError(std::string_view op, size_t want, size_t got) {
  return Errorf("{}: expects {} argument{}, got {}", op, want, want == 1 ? "" : "s", got);
}

}  // namespace detail

Result<std::string> Registry::Call(std::string_view name, const json::Value& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return Fail(Errorf("unknown operation {}", platform::Quote(name)));
  // Handlers run arbitrary code; an exception stops here instead of unwinding into the caller.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return Fail(Errorf("{}: internal error: {}", name, e.what()));
  } catch (...) {
    return Fail(Errorf("{}: internal error", name));
  }
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  for (const auto& [k, v] : ops_) names.push_back(k);
  return names;
}

}  // namespace kelvra::gui
