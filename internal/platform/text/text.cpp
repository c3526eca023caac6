/*
 * Text helpers that give the same result under every user locale: UTF-8 decoding, quoting,
 * trimming, case folding, splitting, and the formatting of durations, floats and process exit
 * states. Most of the text functions walk their input with DecodeRune, which takes at least one
 * byte from non-empty input, so their loops end on malformed text too. Durations are written
 * backwards into a small buffer and parsed part by part, with range checks along the way. Floats
 * share one digit extraction and differ in when they switch to exponent form.
 */
#include "internal/platform/text/text.h"

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cwctype>
#include <sys/wait.h>
#include <system_error>
#include <wctype.h>

#include "internal/platform/text/locale.h"

namespace kelvra::platform {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

bool inRange(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// Space separators other than U+0020, format characters and private use: not printable,
// though C libraries count many of them as printable.
bool notPrintable(char32_t r) {
  switch (r) {
    case 0x00A0: case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2:
    case 0x1680: case 0x180E: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF: case 0x110BD: case 0x110CD: case 0xE0001:
      return true;
    default:
      break;
  }
  // The final term matches the last two code points of each plane, such as 0xFFFE or 0x1FFFF,
  // which are noncharacters.
  return inRange(r, 0x0600, 0x0605) || inRange(r, 0x0890, 0x0891) || inRange(r, 0x2000, 0x200F) ||
         inRange(r, 0x202A, 0x202E) || inRange(r, 0x2060, 0x2064) || inRange(r, 0x2066, 0x206F) ||
         inRange(r, 0xFFF9, 0xFFFB) || inRange(r, 0x13430, 0x1343F) ||
         inRange(r, 0x1BCA0, 0x1BCA3) || inRange(r, 0x1D173, 0x1D17A) ||
         inRange(r, 0xE0020, 0xE007F) || inRange(r, 0xE000, 0xF8FF) || inRange(r, 0xF0000, 0x10FFFF) ||
         inRange(r, 0xD800, 0xDFFF) || (r & 0xFFFE) == 0xFFFE;
}

// Takes in the no-break spaces 0xA0 and 0x202F. The range ends at 0x200A, so the zero-width space
// 0x200B does not count as space.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return inRange(r, 0x2000, 0x200A);
  }
}

// Simple lower-case mapping for the scripts our texts use (Latin, Greek, Cyrillic).
char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // 0xD7 is the multiplication sign, which sits among the capitals and has no lower case.
  if (inRange(r, 0xC0, 0xDE) && r != 0xD7) return r + 32;
  // Has to come before the pair rule below, which would turn 0x130 into 0x131, the dotless i.
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  // Capital and small letters alternate here. In these ranges the capital is even (0x100 to
  // 0x101), in the next line's it is odd (0x139 to 0x13A).
  if ((inRange(r, 0x100, 0x137) || inRange(r, 0x14A, 0x177)) && r % 2 == 0) return r + 1;
  if ((inRange(r, 0x139, 0x148) || inRange(r, 0x179, 0x17E)) && r % 2 == 1) return r + 1;
  if (r == 0x386) return 0x3AC;
  // The accented Greek capitals lie at other distances from their small letters than the plain
  // ones: 0x388 + 37 is 0x3AD, and 0x38E + 63 is 0x3CD.
  if (inRange(r, 0x388, 0x38A)) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (inRange(r, 0x38E, 0x38F)) return r + 63;
  // 0x3A2 is an unassigned gap between the Greek capitals.
  if (inRange(r, 0x391, 0x3AB) && r != 0x3A2) return r + 32;
  if (inRange(r, 0x400, 0x40F)) return r + 80;
  if (inRange(r, 0x410, 0x42F)) return r + 32;
  if ((inRange(r, 0x460, 0x481) || inRange(r, 0x48A, 0x4BF)) && r % 2 == 0) return r + 1;
  if (r == 0x1E9E) return 0xDF;
  if (inRange(r, 0xFF21, 0xFF3A)) return r + 32;
  return r;
}

// Case folding for comparisons: the lower case plus the few characters whose fold orbit
// reaches outside their own block.
char32_t foldRune(char32_t r) {
  // Both sides of a comparison pass through here, so "K", "k" and the Kelvin sign all end as 'k'.
  switch (r) {
    case 0x212A: return 'k';     // Kelvin sign
    case 0x212B: return 0xE5;    // Angstrom sign
    case 0x017F: return 's';     // long s
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x00B5: return 0x03BC;  // micro sign
    case 0x2126: return 0x03C9;  // Ohm sign
    default: return lowerRune(r);
  }
}

std::string durationQuote(std::string_view s) {
  // The duration parser's own quoting: non-ASCII and control bytes as \xHH.
  std::string out = "\"";
  // This goes byte by byte, unlike Quote: a "µ" comes out as \xc2\xb5.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      appendHexByte(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error invalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + durationQuote(orig));
}

// Digits of the shortest round-trip form: value = 0.d1d2d3... * 10^(exp+1).
struct ShortestDigits {
  bool neg = false;
  std::string digits;  // no leading zeros; "0" for zero
  int exp = 0;         // decimal exponent of the first digit
};

ShortestDigits shortestDigits(double v) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double: 1500
  // becomes "1.5e+03", which ends as digits "15" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  ShortestDigits d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.neg = true;
    ++i;
  }
  for (; i < s.size() && s[i] != 'e'; ++i)
    if (s[i] != '.') d.digits += s[i];
  if (i < s.size()) {
    ++i;
    int e = 0;
    // from_chars accepts a minus but not a plus, so the plus is stepped over.
    std::from_chars(s.data() + i + (s[i] == '+' ? 1 : 0), s.data() + s.size(), e);
    d.exp = e;
  }
  return d;
}

// Places the decimal point by exp. With digits "15", exp 3 gives "1500", exp 0 gives "1.5" and exp
// -3 gives "0.0015".
std::string formatF(const ShortestDigits& d) {
  std::string out = d.neg ? "-" : "";
  int nd = static_cast<int>(d.digits.size());
  if (d.exp >= 0) {
    if (nd <= d.exp + 1) {
      out += d.digits;
      out.append(static_cast<size_t>(d.exp + 1 - nd), '0');
    } else {
      out += d.digits.substr(0, static_cast<size_t>(d.exp + 1));
      out += '.';
      out += d.digits.substr(static_cast<size_t>(d.exp + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string formatE(const ShortestDigits& d) {
  std::string out = d.neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  int e = d.exp < 0 ? -d.exp : d.exp;
  // The exponent has at least two digits, as in "1e+21" or "1.5e-07".
  if (e < 10) out += '0';
  out += std::to_string(e);
  return out;
}

// For values that are not finite; a finite one would come out as an infinity.
std::string specialFloat(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

// Bad input gives U+FFFD with size 1 and empty input size 0. A real U+FFFD in the text has size 3,
// so callers tell the two apart by size.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they count as bad bytes. For C3 A9
  // the result is (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The second byte's range is narrower for two lead bytes: after E0 it shuts out overlong
    // forms, after ED the surrogates 0xD800 to 0xDFFF.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    // Likewise F0 shuts out overlong forms and F4 values above 0x10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                    (b(3) & 0x3F)),
              4};
  }
  return {0xFFFD, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode range have no valid UTF-8 form, so U+FFFD is written
  // for them.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // The top 4 bits go into the lead byte and 6 bits into each of the two that follow: 0x20AC
    // becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r > 0x10FFFF || notPrintable(r)) return false;
  locale_t loc = UTF8Locale();
  // Without a UTF-8 locale there is no further table to ask, so what passed the checks above
  // counts as printable.
  if (loc == static_cast<locale_t>(nullptr)) return true;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // A malformed byte is shown by its value, so different bad bytes stay distinguishable in the
    // result. A real U+FFFD is three bytes wide and does not come this way.
    if (width == 1 && r == 0xFFFD) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(static_cast<size_t>(width));
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          appendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes a number backwards from the end of a small buffer, as a duration is built from its
// smallest unit up.
struct BackWriter {
  // The longest duration, "-2562047h47m16.854775808s", takes 25 bytes. w is the index of the first
  // byte used, so it starts at the end and put moves it down without a bounds check.
  char buf[32];
  int w = sizeof buf;

  void put(char c) { buf[--w] = c; }
  // The fraction of v with prec digits, trailing zeros dropped; returns v / 10^prec.
  uint64_t fraction(uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = static_cast<char>(v % 10);
      // Digits come lowest first, so zeros seen before the first other digit are trailing ones and
      // are dropped. With v 1500000000 and prec 9 this writes ".5" and returns 1; with 2000000000
      // it writes neither digits nor point.
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  }
  void integer(uint64_t v) {
    // The loop below would write nothing for zero, and "0s" would lose its digit.
    if (v == 0) {
      put('0');
      return;
    }
    while (v > 0) {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  }
  std::string str() const { return std::string(buf + w, sizeof buf - static_cast<size_t>(w)); }
};

constexpr uint64_t kSecond = 1000000000;

// Below a second: in ns, µs or ms with a fraction.
void writeSubSecond(BackWriter& b, uint64_t u) {
  int prec = 0;
  b.put('s');
  if (u < 1000) {
    b.put('n');
  } else if (u < 1000000) {
    prec = 3;
    // The two bytes of the UTF-8 sign go in last byte first because put works backwards.
    b.put('\xB5');  // U+00B5 micro sign
    b.put('\xC2');
  } else {
    prec = 6;
    b.put('m');
  }
  // fraction runs first, since it writes the right-hand part and returns the whole units: 1500
  // gives ".5", then "1", for "1.5µs".
  b.integer(b.fraction(u, prec));
}

// A second and more: [[h]m]s with the seconds' fraction.
void writeSeconds(BackWriter& b, uint64_t u) {
  b.put('s');
  u = b.fraction(u, 9);
  // 5400 seconds give "0s", then 90 minutes leave "30m", then "1h", for "1h30m0s". Lower units are
  // written even when zero, while minutes and hours appear once there is something left for them.
  b.integer(u % 60);
  u /= 60;
  if (u == 0) return;
  b.put('m');
  b.integer(u % 60);
  u /= 60;
  if (u == 0) return;
  b.put('h');
  b.integer(u);
}

// 2^63, the magnitude of the most negative int64_t and one more than the largest positive one.
// ParseDuration decides by the sign whether the limit itself is allowed.
constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of s as an integer (taken off s); false on overflow.
bool leadingInt(std::string_view& s, uint64_t& v, bool& any) {
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checked before multiplying, so v * 10 plus a digit cannot wrap around 64 bits. v must come
    // in as zero.
    if (v > kDurationLimit / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kDurationLimit) return false;
  }
  any = i > 0;
  s.remove_prefix(i);
  return true;
}

// The digits of a fraction (taken off s) as f / scale; digits past what fits are dropped.
void leadingFraction(std::string_view& s, uint64_t& f, double& scale, bool& any) {
  size_t j = 0;
  bool overflow = false;
  for (; j < s.size() && isDigit(s[j]); ++j) {
    // Digits past the limit are still passed over, so that they come off s and are not mistaken
    // for the unit.
    if (overflow) continue;
    if (f > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    f = y;
    // Grows with each digit taken: ".25" ends as f 25 and scale 100. The caller starts f at 0 and
    // scale at 1.
    scale *= 10;
  }
  any = j > 0;
  s.remove_prefix(j);
}

// Nanoseconds of a unit name; 0 for an unknown one.
uint64_t durationUnit(std::string_view u) {
  if (u == "ns") return 1;
  // Three spellings of a microsecond: "us", the micro sign U+00B5 and the Greek letter mu U+03BC.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return kSecond;
  if (u == "m") return 60 * kSecond;
  if (u == "h") return 3600 * kSecond;
  return 0;
}

// One "<number><unit>" of s (taken off s) in nanoseconds.
Result<uint64_t> durationPart(std::string_view& s, std::string_view orig) {
  uint64_t v = 0, f = 0;
  double scale = 1;
  // s must not be empty here; the loop in ParseDuration sees to that.
  if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalidDuration(orig));
  bool pre = false, post = false;
  if (!leadingInt(s, v, pre)) return Fail(invalidDuration(orig));
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    leadingFraction(s, f, scale, post);
  }
  // One side of the point may lack digits, as in "1.s" or ".5s", but not both.
  if (!pre && !post) return Fail(invalidDuration(orig));
  // The unit runs up to the next digit or point, so "1h30m" yields "h" and leaves "30m" for the
  // next call.
  size_t k = 0;
  while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
  if (k == 0) return Fail(Error("time: missing unit in duration " + durationQuote(orig)));
  std::string_view u = s.substr(0, k);
  s.remove_prefix(k);
  const uint64_t unit = durationUnit(u);
  if (unit == 0) return Fail(Error("time: unknown unit " + durationQuote(u) + " in duration " + durationQuote(orig)));
  // Dividing the limit instead of multiplying v finds the overflow before it can happen.
  if (v > kDurationLimit / unit) return Fail(invalidDuration(orig));
  v *= unit;
  if (f > 0) {
    // For "1.5h", f is 5 and scale 10, so 5 * (3600e9 / 10) = 1800e9 ns is added. What lies below
    // a nanosecond is cut off.
    v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
    if (v > kDurationLimit) return Fail(invalidDuration(orig));
  }
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // The negation is done in unsigned arithmetic, because the most negative int64_t has no positive
  // counterpart.
  const uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  BackWriter b;
  if (u < kSecond) {
    writeSubSecond(b, u);
  } else {
    writeSeconds(b, u);
  }
  // The sign goes in last because the buffer fills from the right.
  if (neg) b.put('-');
  return b.str();
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; with the sign already off, "-0" and "+0" pass
  // as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalidDuration(orig));
  while (!s.empty()) {
    auto v = durationPart(s, orig);
    if (!v) return Fail(v.error());
    d += *v;
    if (d > kDurationLimit) return Fail(invalidDuration(orig));
  }
  // A magnitude of exactly 2^63 is valid here and gives the smallest duration; the next line
  // refuses it for positive values.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kDurationLimit - 1) return Fail(invalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

std::string FormatList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return specialFloat(v);
  // Zero is handled apart because it lies below 1e-6 and would otherwise be written with an
  // exponent. signbit keeps negative zero visible.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  double a = std::fabs(v);
  ShortestDigits d = shortestDigits(v);
  // The size of the value decides: 1e20 is written out with all its zeros, 1e21 becomes "1e+21".
  return (a < 1e-6 || a >= 1e21) ? formatE(d) : formatF(d);
}

std::string FormatFloatG(double v) {
  if (!std::isfinite(v)) return specialFloat(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  ShortestDigits d = shortestDigits(v);
  // The decimal exponent decides, and sooner than in FormatFloat: 123456 stays as it is, 1234567
  // becomes "1.234567e+06", and 0.00001 becomes "1e-05".
  return (d.exp < -4 || d.exp >= 6) ? formatE(d) : formatF(d);
}

std::string TrimSpace(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!isSpaceRune(r) || (r == 0xFFFD && n == 1)) break;
    s.remove_prefix(static_cast<size_t>(n));
  }
  // Trailing: step back over one code point at a time.
  while (!s.empty()) {
    // Steps back over continuation bytes to a possible lead byte, looking at four bytes at most,
    // the longest UTF-8 form.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = DecodeRune(s.substr(start));
    // If the decoded code point does not reach the end of s, the last byte is a stray one, as in
    // "a\x80". It counts as a bad byte, which is no space, so trimming stops there.
    if (static_cast<size_t>(n) != s.size() - start) {
      n = 1;
      r = 0xFFFD;
    }
    if (!isSpaceRune(r)) break;
    s.remove_suffix(static_cast<size_t>(n));
  }
  return std::string(s);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == 0xFFFD && n == 1) {
      // Bad bytes are copied as they are; AppendRune would turn each into the three bytes of
      // U+FFFD.
      out += s[0];
    } else {
      AppendRune(out, lowerRune(r));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto ra = DecodeRune(a);
    auto rb = DecodeRune(b);
    bool badA = ra.rune == 0xFFFD && ra.size == 1;
    bool badB = rb.rune == 0xFFFD && rb.size == 1;
    if (badA || badB) {
      // Two bad bytes match when they are the same byte; a bad byte does not match a valid code
      // point, not even U+FFFD.
      if (!(badA && badB && a[0] == b[0])) return false;
    } else if (ra.rune != rb.rune && foldRune(ra.rune) != foldRune(rb.rune)) {
      return false;
    }
    // Each side moves on by its own size, as equal letters can differ in length: the Kelvin sign
    // takes three bytes, "k" one.
    a.remove_prefix(static_cast<size_t>(ra.size));
    b.remove_prefix(static_cast<size_t>(rb.size));
  }
  return a.empty() && b.empty();
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at the same place forever, so the text is cut into code
  // points instead. Empty text then gives no parts, while with a real separator it gives one empty
  // part.
  if (sep.empty()) {
    while (!s.empty()) {
      auto n = static_cast<size_t>(DecodeRune(s).size);
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The rest after the last separator is kept even when empty: "a,b," gives "a", "b" and "".
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // A malformed byte counts as one, as DecodeRune gives it size 1.
    s.remove_prefix(static_cast<size_t>(DecodeRune(s).size));
    ++n;
  }
  return n;
}

std::string SignalName(int sig) {
  // Signal numbers differ between Linux and macOS, so the cases use the system's constants, and
  // those that not every system has are guarded.
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    // Covers the real-time signals too, as in "signal 64".
    default: return "signal " + std::to_string(sig);
  }
}

// Expects the raw status from waitpid, not an exit code: on Linux and macOS exit code 3 arrives as
// 0x300, while a bare 1 would read as "signal: hangup".
std::string ExitStateText(int waitStatus) {
  std::string res;
  if (WIFEXITED(waitStatus)) {
    res = "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  } else if (WIFSIGNALED(waitStatus)) {
    res = "signal: " + SignalName(WTERMSIG(waitStatus));
#ifdef WCOREDUMP
    // WCOREDUMP is not defined on every system, hence the guard around it.
    if (WCOREDUMP(waitStatus)) res += " (core dumped)";
#endif
  } else if (WIFSTOPPED(waitStatus)) {
    res = "stop signal: " + SignalName(WSTOPSIG(waitStatus));
  } else if (WIFCONTINUED(waitStatus)) {
    res = "continued";
  }
  // Still empty if the status fits none of the four forms.
  return res;
}

}  // namespace kelvra::platform
