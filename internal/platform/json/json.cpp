/*
 * Turns JSON text into an ordered document and writes documents back as text, and supplies the
 * non-template helpers that the binding templates in json.h call. Reading is a recursive descent
 * over one cursor: the first byte of a value selects the parse function, and a failure travels up
 * as false with its message held in the parser. Writing goes through one recursive template shared
 * by both document types, which appends to a string handed down by the caller. Integers and floats
 * are kept apart while reading, and the binding of integer fields depends on that.
 */
#include "internal/platform/json/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/platform/text/locale.h"
#include "internal/platform/text/text.h"

namespace kelvra::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Bounds the recursion of parseValue: 1000 nested arrays or objects are accepted, the 1001st
// fails.
constexpr int kMaxDepth = 1000;

// Go's quoting of a single input byte in syntax errors.
std::string quoteChar(unsigned char c) {
  // The result stands in single quotes, so a single quote needs the backslash and a double quote
  // does not, the reverse of what Quote produces.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // The byte is taken as a code point, not as part of a UTF-8 sequence: 0xE9 is reported as
  // U+00E9.
  platform::AppendRune(utf8, c);
  std::string q = platform::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Parses one text, once. Each parse function starts with i_ on the first byte of its construct and
// leaves it just past the last one. On failure it returns false with err_ set, and the callers
// pass that up without touching err_.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> run() {
    Value v;
    skipSpace();
    if (!parseValue(v, 0)) return Fail(Error(err_));
    skipSpace();
    // Only one value is allowed: for "1 2" the message is: invalid character '2' after top-level
    // value.
    if (i_ < s_.size()) return Fail(Error(invalid("after top-level value")));
    return v;
  }

 private:
  std::string invalid(std::string_view context) {
    // Reads s_[i_], so the caller must have ruled out the end of input.
    return "invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " + std::string(context);
  }
  // Returns false so that callers can write "return failAt(...)". At the end of input the context
  // is dropped, which is why callers that have already found the end pass "".
  bool failAt(std::string_view context) {
    err_ = i_ >= s_.size() ? "unexpected end of JSON input" : invalid(context);
    return false;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  // Does no bounds check; test atEnd() first.
  char peek() const { return s_[i_]; }

  // Expects leading blanks to be skipped already. depth counts the containers around this value,
  // so an array or object found here is one level deeper.
  bool parseValue(Value& out, int depth) {
    if (atEnd()) return failAt("");
    switch (peek()) {
      case '{': return parseObject(out, depth + 1);
      case '[': return parseArray(out, depth + 1);
      case '"': {
        std::string str;
        if (!parseString(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't': return parseLiteral("true", out, Value(true));
      case 'f': return parseLiteral("false", out, Value(false));
      case 'n': return parseLiteral("null", out, Value(nullptr));
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parseNumber(out);
        return failAt("looking for beginning of value");
    }
  }

  // The switch in parseValue has matched the first letter, so comparison starts at the second.
  // "trux" stops at the x with "in literal true (expecting 'e')". Letters following a complete
  // word are left for the caller to reject.
  bool parseLiteral(std::string_view word, Value& out, Value v) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (atEnd() || peek() != word[k]) {
        std::string ctx = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
        return failAt(ctx);
      }
    }
    out = std::move(v);
    return true;
  }

  bool parseObject(Value& out, int depth) {
    if (depth > kMaxDepth) {
      err_ = "exceeded max depth";
      return false;
    }
    ++i_;
    out = Value::object();
    skipSpace();
    // The empty object is handled before the loop, because inside it a key is required. That makes
    // {"a":1,} an error: after the comma a quote must follow.
    if (!atEnd() && peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return failAt("looking for beginning of object key string");
      std::string key;
      if (!parseString(key)) return false;
      skipSpace();
      if (atEnd() || peek() != ':') return failAt("after object key");
      ++i_;
      skipSpace();
      Value v;
      if (!parseValue(v, depth)) return false;
      // The repeated key also keeps the position of its first occurrence in the document.
      out[key] = std::move(v);  // a repeated key: the last value wins
      skipSpace();
      if (atEnd()) return failAt("");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return true;
      }
      return failAt("after object key:value pair");
    }
  }

  bool parseArray(Value& out, int depth) {
    if (depth > kMaxDepth) {
      err_ = "exceeded max depth";
      return false;
    }
    ++i_;
    out = Value::array();
    skipSpace();
    // As with objects, only "[]" may close without an element; in [1,] the bracket after the comma
    // reaches parseValue and is refused.
    if (!atEnd() && peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      Value v;
      if (!parseValue(v, depth)) return false;
      out.push_back(std::move(v));
      skipSpace();
      if (atEnd()) return failAt("");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return true;
      }
      return failAt("after array element");
    }
  }

  // Value of the four hex digits at the given position, or -1 if fewer than four bytes remain or
  // one is no hex digit. It does not move i_, so it can be used to look ahead.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // The escape after a backslash (i_ on the backslash).
  bool parseEscape(std::string& out) {
    ++i_;
    if (atEnd()) return failAt("");
    char e = peek();
    switch (e) {
      case '"': case '\\': case '/': out += e; ++i_; return true;
      case 'b': out += '\b'; ++i_; return true;
      case 'f': out += '\f'; ++i_; return true;
      case 'n': out += '\n'; ++i_; return true;
      case 'r': out += '\r'; ++i_; return true;
      case 't': out += '\t'; ++i_; return true;
      case 'u': return parseUnicodeEscape(out);
      default: return failAt("in string escape code");
    }
  }

  // \uXXXX (i_ on the u); a surrogate pairs with a following low surrogate escape, else it
  // stands as U+FFFD.
  bool parseUnicodeEscape(std::string& out) {
    ++i_;
    for (size_t k = 0; k < 4; ++k, ++i_) {
      if (atEnd()) return failAt("");
      if (!std::isxdigit(static_cast<unsigned char>(peek()))) return failAt("in \\u hexadecimal character escape");
    }
    // The loop has just checked these four digits and moved past them, so hex4 cannot return -1
    // here.
    auto r = static_cast<char32_t>(hex4(i_ - 4));
    if (r >= 0xD800 && r < 0xE000) {
      int r2 = -1;
      // Only looks ahead. If the next escape is no low surrogate, i_ stays put, this one becomes
      // U+FFFD and the next escape is decoded on its own.
      if (r < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') r2 = hex4(i_ + 2);
      if (r2 >= 0xDC00 && r2 < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
        i_ += 6;
      } else {
        r = 0xFFFD;
      }
    }
    platform::AppendRune(out, r);
    return true;
  }

  // Appends to out without clearing it, so callers pass an empty string.
  bool parseString(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (atEnd()) return failAt("");
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      // Control characters must be written as escapes; a raw line feed or tab inside a string is
      // an error.
      if (c < 0x20) return failAt("in string literal");
      if (c == '\\') {
        if (!parseEscape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      auto [r, n] = platform::DecodeRune(s_.substr(i_));
      // The length tells the two cases apart: a U+FFFD really present in the text takes three
      // bytes, while a broken sequence is reported with length 1. Each such byte yields one
      // U+FFFD.
      if (r == 0xFFFD && n == 1) {
        platform::AppendRune(out, 0xFFFD);  // invalid UTF-8
      } else {
        out.append(s_.substr(i_, static_cast<size_t>(n)));
      }
      i_ += static_cast<size_t>(n);
    }
  }

  bool parseNumber(Value& out) {
    size_t start = i_;
    auto digit = [&] { return !atEnd() && peek() >= '0' && peek() <= '9'; };
    bool isFloat = false;
    if (peek() == '-') {
      ++i_;
      if (!digit()) return failAt("in numeric literal");
    }
    // A leading zero ends the integer part, so in "01" the number is 0 and the caller rejects the
    // 1.
    if (peek() == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (!atEnd() && peek() == '.') {
      isFloat = true;
      ++i_;
      if (!digit()) return failAt("after decimal point in numeric literal");
      while (digit()) ++i_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      isFloat = true;
      ++i_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digit()) return failAt("in exponent of numeric literal");
      while (digit()) ++i_;
    }
    std::string_view lit = s_.substr(start, i_ - start);
    // Literals without fraction or exponent stay exact integers, signed if negative and unsigned
    // otherwise, so all of int64 and uint64 survives. One that fits neither, such as
    // 18446744073709551616, falls through to double. 1e3 is always a double, so bindInt refuses it
    // for integer fields.
    if (!isFloat) {
      if (lit[0] == '-') {
        int64_t v = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (r.ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (r.ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    std::string text(lit);
    double d = platform::StrtodC(text, nullptr);
    // A number too large for a double, such as 1e400, is an error rather than infinity.
    if (std::isinf(d)) {
      err_ = "json: cannot unmarshal number " + text + " into value of type float64";
      return false;
    }
    out = d;
    return true;
  }

  // A view, not a copy: the text must outlive the parser.
  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
};

// Serves both document types, so key order is whatever iterating J gives. The caller has already
// placed the line break and blanks in front of the value; depth is the level its closing bracket
// returns to. Values with no JSON form (discarded, binary) become null.
template <class J>
void writeAny(std::string& out, const J& v, const WriteOptions& o, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      detail::WriteNumber(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      WriteString(out, v.template get_ref<const std::string&>(), o.escapeHTML);
      return;
    case nlohmann::json::value_t::array: {
      // Empty containers stay on one line even when indenting.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // Elements sit one level deeper than the brackets: [1,2] with indent 2 at depth 0 has two
        // blanks before each number and none before the closing bracket.
        detail::Newline(out, o, depth + 1);
        writeAny(out, e, o, depth + 1);
      }
      detail::Newline(out, o, depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        detail::Newline(out, o, depth + 1);
        WriteString(out, it.key(), o.escapeHTML);
        out += o.indent > 0 ? ": " : ":";
        writeAny(out, it.value(), o, depth + 1);
      }
      detail::Newline(out, o, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<Value> ParseValue(std::string_view text) { return Parser(text).run(); }

std::string WriteValue(const Value& v, WriteOptions opts) {
  std::string out;
  writeAny(out, v, opts, 0);
  return out;
}

std::string WriteValue(const nlohmann::json& v, WriteOptions opts) {
  std::string out;
  writeAny(out, v, opts, 0);
  return out;
}

// Copies in runs: the bytes from start up to i need no escaping and are not yet written. Every
// escape first flushes that run, then moves start past the replaced bytes; skipping either step
// would lose or repeat text.
void WriteString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool htmlChar = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(escapeHTML && htmlChar)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': case '"': out += '\\'; out += static_cast<char>(b); break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = platform::DecodeRune(s.substr(i));
    // A byte that is not valid UTF-8 is replaced by the escape, one byte at a time, so the output
    // stays valid JSON.
    if (r == 0xFFFD && n == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (r == 0x2028 || r == 0x2029) {
      // Done whatever escapeHTML says. The two differ only in the last hex digit, 8 or 9, which r
      // & 0xF supplies.
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r & 0xF];
      i += static_cast<size_t>(n);
      start = i;
      continue;
    }
    i += static_cast<size_t>(n);
  }
  out.append(s.substr(start));
  out += '"';
}

namespace detail {

bool KeyEqualFold(std::string_view a, std::string_view b) { return platform::EqualFold(a, b); }

// The three number kinds share one name, so error texts do not show how a number is stored.
std::string JsonTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

Error TypeError(const Value& v, std::string_view want, std::string_view where) {
  std::string what = JsonTypeName(v);
  // An integer target names the offending number, as in "number 1.5".
  if (v.is_number() && want == "int") what += " " + WriteValue(v);
  std::string msg = "json: cannot unmarshal " + what;
  if (where.empty()) {
    msg += " into value of type ";
  } else {
    msg += " into field ";
    msg += where;
    msg += " of type ";
  }
  msg += want;
  // The type name is computed afresh because what may have the number appended; the error's
  // arguments carry the plain "number".
  return Error(Code::JSONType, {JsonTypeName(v), std::string(where), std::string(want)}, std::move(msg));
}

// Writes nothing when indent is 0, which makes the same writing code produce the compact form.
// Otherwise indent 2 at depth 3 gives a line feed and 6 blanks.
void Newline(std::string& out, const WriteOptions& o, int depth) {
  if (o.indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(o.indent) * static_cast<size_t>(depth), ' ');
}

void WriteNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  std::string s = platform::FormatFloat(v);
  // Exponents are written like "1e-7", not "1e-07".
  size_t n = s.size();
  // In "1e-07" n is 5, so the checks hit 'e', '-' and '0' and the zero at index 3 goes, leaving
  // "1e-7". "1e-10" has a 1 there and stays, as do positive exponents.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
}

// Gives the templates in json.h access to writeAny, which is local to this source file. depth lets
// a raw document continue the indentation of the record around it.
void WriteRaw(std::string& out, const Value& v, const WriteOptions& o, int depth) { writeAny(out, v, o, depth); }
void WriteRaw(std::string& out, const nlohmann::json& v, const WriteOptions& o, int depth) {
  writeAny(out, v, o, depth);
}

}  // namespace detail

}  // namespace kelvra::json
