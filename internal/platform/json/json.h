#pragma once
// JSON binding for plain record structs, with the rules of the files and documents we exchange:
//   reading: a key binds to the field with exactly that name, else to one whose name matches
//   ignoring case; unknown keys are ignored; null leaves the field unchanged; a value of the
//   wrong type (an integer field given 1.5 or 1e3, too) fails the whole document.
//   writing: fields in declaration order, OmitEmpty leaves out false/0/""/empty lists and maps/
//   nullopt; map keys sorted; floats in the shortest form; "<", ">", "&" escaped as \u003c etc.
//   unless escapeHTML is off; indentation by `indent` blanks per level; no final line feed.
//
// A record declares its fields with a static member function:
//   struct Model {
//     std::string ID; std::vector<std::string> Args;
//     static constexpr auto jsonFields() {
//       using kelvra::json::field; using kelvra::json::OmitEmpty;
//       return std::make_tuple(field("id", &Model::ID), field("args", &Model::Args, OmitEmpty));
//     }
//   };
// Member types: std::string, bool, int, int64_t, double, std::vector<T>, std::optional<T>,
// std::map<std::string, T>, nested records, nlohmann::json / nlohmann::ordered_json (raw values).
// std::optional<T>: nullopt is written as null (or omitted with OmitEmpty); reading null keeps it.
// A type with its own JSON form has members `Status FromJSON(const Value&, const std::string& where)`
// and `Value ToJSON() const` (null still leaves it unchanged; it is never omitted as empty).
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/error/error.h"

namespace kelvra::json {

using Value = nlohmann::ordered_json;  // document order kept

inline constexpr int OmitEmpty = 1;

template <class C, class M>
struct Field {
  const char* name;
  M C::*ptr;
  int opts;
};
template <class C, class M>
constexpr Field<C, M> field(const char* name, M C::*ptr, int opts = 0) {
  return Field<C, M>{name, ptr, opts};
}

struct WriteOptions {
  int indent = 0;          // blanks per level; 0 writes compactly
  bool escapeHTML = true;  // <, >, & as \u003c, \u003e, \u0026
};

// Parses text into a document (ordered). Error texts are short syntax messages.
Result<Value> ParseValue(std::string_view text);
// Writes any document; object keys in the document's order (use nlohmann::json for sorted keys).
std::string WriteValue(const Value& v, WriteOptions opts = {});
std::string WriteValue(const nlohmann::json& v, WriteOptions opts = {});
// Writes a string literal with the escaping rules.
void WriteString(std::string& out, std::string_view s, bool escapeHTML);

namespace detail {

template <class T>
concept Record = requires { T::jsonFields(); };
template <class T>
concept OwnForm = requires(T& t, const T& c, const Value& v, const std::string& w) {
  { t.FromJSON(v, w) } -> std::same_as<Status>;
  { c.ToJSON() } -> std::convertible_to<Value>;
};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

bool KeyEqualFold(std::string_view a, std::string_view b);
Error TypeError(const Value& v, std::string_view want, std::string_view where);
std::string JsonTypeName(const Value& v);
void Newline(std::string& out, const WriteOptions& o, int depth);
void WriteNumber(std::string& out, double v);
// Writes a raw document nested at `depth` (indented like the surrounding record).
void WriteRaw(std::string& out, const Value& v, const WriteOptions& o, int depth);
void WriteRaw(std::string& out, const nlohmann::json& v, const WriteOptions& o, int depth);

// Calls inside detail are qualified: unqualified ones would let argument-dependent lookup
// pick std::bind for a std::string argument.
template <class T>
Status bind(const Value& v, T& out, const std::string& where);

template <class R>
Status bindRecord(const Value& v, R& out, const std::string& where) {
  if (!v.is_object()) return Fail(TypeError(v, "object", where));
  Status result;
  constexpr auto fields = R::jsonFields();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    bool bound = false;
    auto tryBind = [&](auto const& f, bool exact) {
      if (bound) return;
      if (exact ? key != f.name : !KeyEqualFold(key, f.name)) return;
      bound = true;
      if (it->is_null()) return;
      auto st = detail::bind(*it, out.*(f.ptr), where.empty() ? std::string(f.name) : where + "." + f.name);
      if (!st && result) result = st;
    };
    std::apply([&](auto const&... f) { (tryBind(f, true), ...); }, fields);
    std::apply([&](auto const&... f) { (tryBind(f, false), ...); }, fields);
  }
  return result;
}

template <class T>
Status bindInt(const Value& v, T& out, const std::string& where) {
  if (!v.is_number_integer()) return Fail(TypeError(v, "int", where));
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (!std::in_range<T>(u)) return Fail(TypeError(v, "int", where));
    out = static_cast<T>(u);
  } else {
    auto i = v.get<int64_t>();
    if (!std::in_range<T>(i)) return Fail(TypeError(v, "int", where));
    out = static_cast<T>(i);
  }
  return {};
}

// An array replaces the vector; a null element stays a default one.
template <class T>
Status bindVector(const Value& v, T& out, const std::string& where) {
  if (!v.is_array()) return Fail(TypeError(v, "array", where));
  T fresh;
  Status result;
  for (const auto& e : v) {
    typename T::value_type item{};
    if (!e.is_null()) {
      auto st = detail::bind(e, item, where);
      if (!st && result) result = st;
    }
    fresh.push_back(std::move(item));
  }
  out = std::move(fresh);
  return result;
}

// An object's members are set in the map (a null one to a default value); others stay.
template <class T>
Status bindMap(const Value& v, T& out, const std::string& where) {
  if (!v.is_object()) return Fail(TypeError(v, "object", where));
  Status result;
  for (auto it = v.begin(); it != v.end(); ++it) {
    typename T::mapped_type item{};
    if (!it->is_null()) {
      auto st = detail::bind(*it, item, where);
      if (!st && result) result = st;
    }
    out[it.key()] = std::move(item);
  }
  return result;
}

// std::optional<U>: binds into the present value, or a default one.
template <class T>
Status bindOptional(const Value& v, T& out, const std::string& where) {
  using U = typename T::value_type;
  U item = out ? *out : U{};
  auto st = detail::bind(v, item, where);
  out = std::move(item);
  return st;
}

template <class T>
Status bind(const Value& v, T& out, const std::string& where) {
  // null leaves the target as it is (a raw document takes the null itself)
  if constexpr (!std::is_same_v<T, nlohmann::ordered_json> && !std::is_same_v<T, nlohmann::json>) {
    if (v.is_null()) return {};
  }
  if constexpr (Record<T>) {
    return detail::bindRecord(v, out, where);
  } else if constexpr (OwnForm<T>) {
    return out.FromJSON(v, where);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Fail(TypeError(v, "string", where));
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Fail(TypeError(v, "bool", where));
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::bindInt(v, out, where);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Fail(TypeError(v, "float64", where));
    out = v.get<double>();
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    out = v;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = nlohmann::json(v);
  } else if constexpr (is_vector<T>::value) {
    return detail::bindVector(v, out, where);
  } else if constexpr (is_map<T>::value) {
    return detail::bindMap(v, out, where);
  } else {
    return detail::bindOptional(v, out, where);
  }
  return {};
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (Record<T> || OwnForm<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (is_vector<T>::value || is_map<T>::value) {
    return v.empty();
  } else {
    return !v.has_value();
  }
}

template <class T>
void write(std::string& out, const T& v, const WriteOptions& o, int depth);

template <class R>
void writeRecord(std::string& out, const R& r, const WriteOptions& o, int depth) {
  out += '{';
  bool first = true;
  constexpr auto fields = R::jsonFields();
  auto one = [&](auto const& f) {
    const auto& val = r.*(f.ptr);
    if ((f.opts & OmitEmpty) && isEmpty(val)) return;
    if (!first) out += ',';
    first = false;
    Newline(out, o, depth + 1);
    WriteString(out, f.name, o.escapeHTML);
    out += o.indent > 0 ? ": " : ":";
    detail::write(out, val, o, depth + 1);
  };
  std::apply([&](auto const&... f) { (one(f), ...); }, fields);
  if (!first) Newline(out, o, depth);
  out += '}';
}

template <class T>
void write(std::string& out, const T& v, const WriteOptions& o, int depth) {
  if constexpr (Record<T>) {
    detail::writeRecord(out, v, o, depth);
  } else if constexpr (OwnForm<T>) {
    WriteRaw(out, Value(v.ToJSON()), o, depth);
  } else if constexpr (std::is_same_v<T, std::string>) {
    WriteString(out, v, o.escapeHTML);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    WriteNumber(out, v);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
    // Raw values keep their own key order and are indented like the rest of the document.
    WriteRaw(out, v, o, depth);
  } else if constexpr (is_vector<T>::value) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Newline(out, o, depth + 1);
      detail::write(out, v[i], o, depth + 1);
    }
    Newline(out, o, depth);
    out += ']';
  } else if constexpr (is_map<T>::value) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map: sorted keys
      if (!first) out += ',';
      first = false;
      Newline(out, o, depth + 1);
      WriteString(out, k, o.escapeHTML);
      out += o.indent > 0 ? ": " : ":";
      detail::write(out, e, o, depth + 1);
    }
    Newline(out, o, depth);
    out += '}';
  } else {
    if (!v.has_value()) {
      out += "null";
    } else {
      detail::write(out, *v, o, depth);
    }
  }
}

}  // namespace detail

// Binds text over `into` (fields not in the text keep their values). On a type error the
// record may be partly changed: callers that need all-or-nothing decode into a copy.
template <class T>
Status Decode(std::string_view text, T& into) {
  auto v = ParseValue(text);
  if (!v) return Fail(v.error());
  return detail::bind(*v, into, "");
}

// Binds an already parsed document over `into`, with the same rules as Decode.
template <class T>
Status DecodeValue(const Value& v, T& into) {
  return detail::bind(v, into, "");
}

template <class T>
Result<T> Parse(std::string_view text) {
  T out{};
  auto st = Decode(text, out);
  if (!st) return Fail(st.error());
  return out;
}

template <class T>
std::string Encode(const T& v, WriteOptions opts = {}) {
  std::string out;
  detail::write(out, v, opts, 0);
  return out;
}

}  // namespace kelvra::json
