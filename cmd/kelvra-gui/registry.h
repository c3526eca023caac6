#pragma once
// Operations by name: each takes its JSON argument list and answers with JSON text or an error.
// The registry knows nothing of how calls arrive; the bridge and the window both use it.
//
// Op() derives the argument types from the handler: std::string, int, bool, double and records
// (see kelvra::json). The result may be void, Status, T or Result<T>; void ones answer "null".
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/error/error.h"
#include "internal/platform/json/json.h"

namespace kelvra::gui {

using Handler = std::function<Result<std::string>(const json::Value& args)>;

namespace detail {

template <class T>
struct callable : callable<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct callable<R (C::*)(A...)> : callable<R (C::*)(A...) const> {};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, Error>> : std::true_type {};

Error argumentError(std::string_view op, size_t index, const Error& cause);
Error arityError(std::string_view op, size_t want, size_t got);

template <class T>
Status decodeArg(const json::Value& v, T& out) {
  // The binder lets null keep the zero value; an argument must be given.
  if (v.is_null()) return Fail(Error("null given"));
  return json::DecodeValue(v, out);
}

template <class T>
std::string encode(const T& v) {
  return json::Encode(v);
}

}  // namespace detail

class Registry {
 public:
  // Registers a handler that checks its own arguments.
  void Add(std::string_view name, Handler h) { ops_[std::string(name)] = std::move(h); }

  template <class F>
  void Op(std::string_view opName, F f) {
    std::string name(opName);
    using traits = detail::callable<F>;
    using Args = typename traits::args;
    using R = typename traits::result;
    Add(name, [name, f = std::move(f)](const json::Value& args) -> Result<std::string> {
      constexpr size_t n = std::tuple_size_v<Args>;
      if (!args.is_array() || args.size() != n) {
        return Fail(detail::arityError(name, n, args.is_array() ? args.size() : 0));
      }
      Args decoded{};
      Status st;
      [&]<size_t... I>(std::index_sequence<I...>) {
        (void)((st = decodeOne<I>(name, args, std::get<I>(decoded)), st.has_value()) && ...);
      }(std::make_index_sequence<n>{});
      if (!st) return Fail(st.error());
      if constexpr (std::is_void_v<R>) {
        std::apply(f, std::move(decoded));
        return std::string("null");
      } else if constexpr (std::is_same_v<R, Status>) {
        auto r = std::apply(f, std::move(decoded));
        if (!r) return Fail(r.error());
        return std::string("null");
      } else if constexpr (detail::is_result<R>::value) {
        auto r = std::apply(f, std::move(decoded));
        if (!r) return Fail(r.error());
        return detail::encode(*r);
      } else {
        return detail::encode(std::apply(f, std::move(decoded)));
      }
    });
  }

  // Never throws: an unknown name, a wrong argument list or an exception is an error.
  Result<std::string> Call(std::string_view name, const json::Value& args) const;
  bool Has(std::string_view name) const { return ops_.find(std::string(name)) != ops_.end(); }
  std::vector<std::string> Names() const;

 private:
  template <size_t I, class T>
  static Status decodeOne(const std::string& name, const json::Value& args, T& out) {
    auto st = detail::decodeArg(args[I], out);
    if (!st) return Fail(detail::argumentError(name, I, st.error()));
    return {};
  }

  std::map<std::string, Handler, std::less<>> ops_;
};

}  // namespace kelvra::gui
