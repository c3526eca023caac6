/*
 * Defines, parses and describes command-line flags after the manner of Go's flag package. Each
 * definition stores a heap record with kind, help and default in a map and returns a pointer into
 * that record, so the caller sees the new value once Parse has run. Parse reads arguments up to
 * the first one that is not a flag, lets the record convert each value through the strict parsers
 * here, and leaves the rest in args_. Usage text comes from the same records, with defaults
 * captured at definition time, so parsing does not alter it. Flags must be defined before Parse,
 * which rejects unknown names.
 */
#include "internal/platform/flags/flags.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "internal/platform/text/locale.h"

namespace kelvra::platform {

namespace {

// parseInt compares these by address, so the parsers must return these very constants and not a
// literal with equal text.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores must sit between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Holds the class of the previous character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. "0x_1f" passes because the prefix counts as a
  // digit; "1__2" fails at its second underscore.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end, as in "1_", has no digit after it.
  return saw != '_';
}

// A null err means success. With a range error, value holds the largest number the size allows.
struct NumResult {
  uint64_t value = 0;
  const char* err = nullptr;
};

// Unsigned integer with base prefixes (0x, 0o, 0b, leading 0 for octal) and underscores.
NumResult parseUint(std::string_view s, int bitSize) {
  if (s.empty()) return {0, kParseError};
  // The prefix is cut from s below, but the underscore check needs it: "0x_1" is valid, while "_1"
  // alone is not.
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" goes to the octal case instead,
    // where 'x' counts as 33 and is refused as a digit.
    if (s.size() >= 3 && lowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // A lone "0" leaves an empty text here, so the loop does not run and the result is 0.
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its own case.
  const uint64_t maxVal = bitSize >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 this is
  // 1844674407370955162, and ten times that exceeds the 64-bit maximum by 5.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'z') {
      d = static_cast<uint64_t>(lowerAscii(c) - 'a' + 10);
    } else {
      return {0, kParseError};
    }
    // Letters map to 10 to 35 whatever the base, so this one test refuses 'f' in a decimal number
    // and '8' in an octal one.
    if (d >= static_cast<uint64_t>(base)) return {0, kParseError};
    if (n >= cutoff) return {maxVal, kRangeError};
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // The first test catches a wrapped addition at full width, the second a result too large for a
    // narrower size.
    if (n1 < n || n1 > maxVal) return {maxVal, kRangeError};
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return {0, kParseError};
  return {n, nullptr};
}

struct IntResult {
  int64_t value = 0;
  const char* err = nullptr;
};

// Parses the sign here and leaves the magnitude to parseUint, which also refuses a lone "-"
// (nothing remains) and a second sign. bitSize must be from 1 to 64.
IntResult parseInt(std::string_view s, int bitSize) {
  if (s.empty()) return {0, kParseError};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  NumResult u = parseUint(s, bitSize);
  if (u.err == kParseError) return {0, kParseError};
  // The magnitude of the most negative value. With 32 bits it is 2147483648, allowed after a minus
  // sign but one too many without it.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (u.err == kRangeError || (!neg && u.value >= cutoff) || (neg && u.value > cutoff)) {
    // Negating cutoff - 1 and then subtracting 1 reaches the minimum without ever holding cutoff
    // in a signed value, where it would not fit at 64 bits.
    return {neg ? -static_cast<int64_t>(cutoff - 1) - 1 : static_cast<int64_t>(cutoff - 1), kRangeError};
  }
  // Negation is done on the unsigned value, so a magnitude of 2^63 becomes the minimum int64_t
  // without signed overflow.
  int64_t v = neg ? static_cast<int64_t>(~u.value + 1) : static_cast<int64_t>(u.value);
  return {v, nullptr};
}

// Only these spellings count; "yes", "tRUE" and the empty text give nullopt.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Checks the float grammar (decimal or hex with a 'p' exponent, underscores between digits).
bool floatSyntaxOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = s.size() > 2 && s[0] == '0' && lowerAscii(s[1]) == 'x';
  size_t i = hex ? 2 : 0;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Underscores are merely skipped here; parseFloat has underscoreOK judge their positions.
    if (c == '_') continue;
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    bool isDigit = (c >= '0' && c <= '9') || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f');
    if (!isDigit) break;
    digits = true;
  }
  // One digit on either side of the dot is enough: ".5" and "5." pass, "." does not.
  if (!digits) return false;
  bool sawExp = false;
  // In hex 'e' is a digit, so the exponent letter is 'p' there.
  if (i < s.size() && lowerAscii(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') continue;
      if (s[i] < '0' || s[i] > '9') break;
      expDigits = true;
    }
    if (!expDigits) return false;
    sawExp = true;
  }
  // A hex float needs its exponent: "0x1p4" is 16, while "0x1" is refused.
  if (hex && !sawExp) return false;
  return i == s.size();
}

struct FloatResult {
  double value = 0;
  const char* err = nullptr;
};

FloatResult parseFloat(std::string_view s) {
  if (s.empty()) return {0, kParseError};
  // Infinity and NaN words.
  {
    std::string_view t = s;
    double sign = 1;
    bool hasSign = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      hasSign = true;
      t.remove_prefix(1);
    }
    if (equalFoldAscii(t, "inf") || equalFoldAscii(t, "infinity"))
      return {sign * std::numeric_limits<double>::infinity(), nullptr};
    // NaN takes no sign, so "-nan" goes on to the grammar check and fails there.
    if (!hasSign && equalFoldAscii(t, "nan")) return {std::numeric_limits<double>::quiet_NaN(), nullptr};
  }
  if (!floatSyntaxOK(s)) return {0, kParseError};
  if (s.find('_') != std::string_view::npos && !underscoreOK(s)) return {0, kParseError};
  // The C conversion does not know underscores, so they are removed once their positions have been
  // accepted.
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  char* end = nullptr;
  double v = StrtodC(clean, &end);
  if (end != clean.c_str() + clean.size()) return {0, kParseError};
  // The words for infinity have already returned above, so an infinite result here means overflow,
  // as with "1e999".
  if (std::isinf(v)) return {v, kRangeError};
  return {v, nullptr};
}

}  // namespace

// One defined flag. Of the value members only the one that matches kind is used. Callers hold
// pointers to that member, so a record must not be moved or replaced while its flag is in use.
struct FlagSet::Flag {
  enum class Kind { String, Bool, Int, Int64, Uint, Float, Duration, List };
  std::string name;
  std::string help;
  Kind kind = Kind::String;
  std::string defValue;

  std::string sval;
  bool bval = false;
  int ival = 0;
  int64_t i64val = 0;
  uint64_t uval = 0;
  double fval = 0;
  Duration dval{};
  std::vector<std::string> lval;

  // The value's text form (Go's Value.String).
  std::string text() const {
    switch (kind) {
      case Kind::String: return sval;
      case Kind::Bool: return bval ? "true" : "false";
      case Kind::Int: return std::to_string(ival);
      case Kind::Int64: return std::to_string(i64val);
      case Kind::Uint: return std::to_string(uval);
      case Kind::Float: return FormatFloatG(fval);
      case Kind::Duration: return FormatDuration(dval);
      case Kind::List: return Join(lval, ",");
    }
    return {};
  }

  // Must agree with text() for a zero value of each kind, because DefaultsText compares the two to
  // decide whether a default is worth printing.
  std::string zeroText() const {
    switch (kind) {
      case Kind::String:
      case Kind::List: return "";
      case Kind::Bool: return "false";
      case Kind::Float:
      case Kind::Int:
      case Kind::Int64:
      case Kind::Uint: return "0";
      case Kind::Duration: return "0s";
    }
    return {};
  }

  // Go's UnquoteUsage: a back-quoted word in the help names the value, else the kind does.
  std::pair<std::string, std::string> unquoteUsage() const {
    size_t i = help.find('`');
    if (i != std::string::npos) {
      size_t j = help.find('`', i + 1);
      // With help "write to `file` now" this returns "file" and "write to file now". A single
      // unpaired quote stays in the help, and the kind supplies the name.
      if (j != std::string::npos) {
        std::string word = help.substr(i + 1, j - i - 1);
        return {word, help.substr(0, i) + word + help.substr(j + 1)};
      }
    }
    switch (kind) {
      // The empty name leaves the value out of the usage line, since a boolean needs none.
      case Kind::Bool: return {"", help};
      case Kind::Duration: return {"duration", help};
      case Kind::Float: return {"float", help};
      case Kind::Int:
      case Kind::Int64: return {"int", help};
      case Kind::String: return {"string", help};
      case Kind::Uint: return {"uint", help};
      case Kind::List: return {"value", help};
    }
    return {"value", help};
  }

  // Sets the value from text; returns the complaint (nullptr when accepted).
  const char* set(const std::string& value) {
    switch (kind) {
      case Kind::String:
        sval = value;
        return nullptr;
      case Kind::Bool: {
        auto b = parseBool(value);
        if (!b) return kParseError;
        bval = *b;
        return nullptr;
      }
      case Kind::Int: {
        // digits leaves out the sign bit, so 31 + 1 gives the full 32 bits of a common int.
        auto r = parseInt(value, std::numeric_limits<int>::digits + 1);
        // The value is stored even when r.err is set: 0 for a syntax error, the nearest limit for
        // a range error. Bool and Duration keep their old value on failure.
        ival = static_cast<int>(r.value);
        return r.err;
      }
      case Kind::Int64: {
        auto r = parseInt(value, 64);
        i64val = r.value;
        return r.err;
      }
      case Kind::Uint: {
        auto r = parseUint(value, 64);
        uval = r.value;
        return r.err;
      }
      case Kind::Float: {
        auto r = parseFloat(value);
        fval = r.value;
        return r.err;
      }
      case Kind::Duration: {
        auto d = ParseDuration(value);
        if (!d) return kParseError;
        dval = *d;
        return nullptr;
      }
      case Kind::List:
        // Each use of the flag adds one element, and commas inside the text do not split it.
        lval.push_back(value);
        return nullptr;
    }
    return kParseError;
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// Defined here and not in the header because destroying the records needs the complete Flag type.
FlagSet::~FlagSet() = default;
// The records live on the heap, so pointers handed out earlier stay valid after a move.
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;

namespace {

[[noreturn]] void definitionFault(const std::string& set, const std::string& what) {
  // A program defining the same flag twice is a programming error, as in Go (a panic).
  std::fprintf(stderr, "%s %s\n", set.c_str(), what.c_str());
  std::abort();
}

}  // namespace

// The whole body of a definition method, which must have name, help and def in scope. The name is
// checked before anything is stored; one containing '=' could never match, since Parse cuts the
// argument there. The pointer p is taken before the record moves into the map, because f is null
// afterwards.
#define KELVRA_DEFINE_FLAG(KIND, MEMBER)                                             \
  if (name.starts_with("-")) definitionFault(name_, "flag " + Quote(name) + " begins with -"); \
  if (name.find('=') != std::string::npos)                                          \
    definitionFault(name_, "flag " + Quote(name) + " contains =");                  \
  if (flags_.count(name)) definitionFault(name_, "flag redefined: " + name);        \
  auto f = std::make_unique<Flag>();                                                \
  f->name = name;                                                                   \
  f->help = help;                                                                   \
  f->kind = Flag::Kind::KIND;                                                       \
  f->MEMBER = def;                                                                  \
  f->defValue = f->text();                                                          \
  auto* p = &f->MEMBER;                                                             \
  flags_[name] = std::move(f);                                                      \
  return p;

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& help) {
  KELVRA_DEFINE_FLAG(String, sval)
}
bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  KELVRA_DEFINE_FLAG(Bool, bval)
}
int* FlagSet::Int(const std::string& name, int def, const std::string& help) {
  KELVRA_DEFINE_FLAG(Int, ival)
}
int64_t* FlagSet::Int64(const std::string& name, int64_t def, const std::string& help) {
  KELVRA_DEFINE_FLAG(Int64, i64val)
}
uint64_t* FlagSet::Uint(const std::string& name, uint64_t def, const std::string& help) {
  KELVRA_DEFINE_FLAG(Uint, uval)
}
double* FlagSet::Float64(const std::string& name, double def, const std::string& help) {
  KELVRA_DEFINE_FLAG(Float, fval)
}
Duration* FlagSet::DurationVar(const std::string& name, Duration def, const std::string& help) {
  KELVRA_DEFINE_FLAG(Duration, dval)
}

std::vector<std::string>* FlagSet::Strings(const std::string& name, const std::string& help) {
  // The macro expects a default called def; a list starts out empty.
  const std::vector<std::string> def;
  KELVRA_DEFINE_FLAG(List, lval)
}

#undef KELVRA_DEFINE_FLAG

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // i is captured by reference, so args_ starts where parsing stopped: at the argument itself for
  // bad syntax, after it for an unknown flag.
  auto fail = [&](std::string msg) {
    args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return ParseResult{Outcome::Error, std::move(msg)};
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or a plain word ends the flags without being consumed, so it becomes the first
    // entry of args_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    // From here i points past the flag, at what may be its value.
    ++i;
    bool hasValue = false;
    std::string value;
    // The split is at the first '=', so "-x=a=b" gives "a=b". "-x=" gives an empty value that
    // still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only if the program defined no flag of this name; its own "h" or "help" is handled
      // like other flags.
      if (name == "help" || name == "h") {
        args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return ParseResult{Outcome::Help, "flag: help requested"};
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    // A boolean takes a value only through '='. In "-v false" the flag becomes true, and "false"
    // ends the flags as the first plain argument.
    if (f.kind == Flag::Kind::Bool) {
      if (hasValue) {
        if (const char* err = f.set(value))
          return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + err);
      } else {
        f.bval = true;
      }
    } else {
      if (!hasValue && i < args.size()) {
        // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as the value.
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      if (const char* err = f.set(value))
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + err);
    }
    // Reached only after the value was accepted. A repeated flag is recorded once, and its last
    // value wins except for lists, which grow.
    if (std::find(set_.begin(), set_.end(), name) == set_.end()) set_.push_back(name);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

// Returns only when parsing succeeded. A help request ends the process with status 0 and an error
// with 2, both after printing the usage to stderr.
void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  ParseResult r = Parse(args);
  switch (r.outcome) {
    case Outcome::Ok:
      return;
    case Outcome::Help: {
      std::string usage = UsageText();
      std::fwrite(usage.data(), 1, usage.size(), stderr);
      std::exit(0);
    }
    case Outcome::Error: {
      std::string text = r.error + "\n" + UsageText();
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::exit(2);
    }
  }
}

// True if the flag appeared in the arguments, even when its value equals the default.
bool FlagSet::IsSet(const std::string& name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, f] : flags_) {  // std::map: alphabetical
    std::string line = "  -" + name;
    auto [kind, usage] = f->unquoteUsage();
    // A boolean adds nothing here, so "  -v" stays at 4 characters, the limit tested below; "  -n
    // int" exceeds it and moves its help to a new line.
    if (!kind.empty()) line += " " + kind;
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Line breaks in the help get the same indent as its first line, to keep the column aligned.
    for (char c : usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    if (f->defValue != f->zeroText()) {
      line += " (default ";
      // Strings are quoted so that spaces in a default stay visible.
      line += f->kind == Flag::Kind::String ? Quote(f->defValue) : f->defValue;
      line += ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string FlagSet::UsageText() const {
  // A custom usage function replaces the entire text, including the list of flags.
  if (usage_) return usage_();
  std::string head = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return head + DefaultsText();
}

}  // namespace kelvra::platform
