// Helpers of the image endpoint: model defaults, quality steps, seeds, sizes, body decoding.
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "cmd/server/openai.h"
#include "internal/platform/text.h"

namespace kelvra::server {

namespace {

// strconv.Atoi: optional sign, decimal digits, nothing else.
std::optional<int64_t> atoi64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Go's Sscanf("%d"): leading blanks, a sign, at least one digit; reading stops at the first
// character that does not belong to the number. Out of range is a failure.
std::optional<int64_t> scanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == start) return std::nullopt;
  std::string digits = (neg ? "-" : "") + std::string(s.substr(start, i - start));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Length of the first JSON value of text when it is an object or array (brackets matched
// outside strings); the whole text otherwise or when the value does not end.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return text.size();
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

std::string modelDefault(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

int64_t modelDefaultInt(const std::vector<std::string>& args, std::string_view flag) {
  return atoi64(modelDefault(args, flag)).value_or(0);
}

double modelDefaultFloat(const std::vector<std::string>& args, std::string_view flag) {
  std::string v = modelDefault(args, flag);
  std::string_view s = v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return 0;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return 0;
  return d;
}

int64_t stepsFromQuality(std::string_view quality, const std::map<std::string, int>* table) {
  const std::string q = platform::ToLower(quality);
  if (table) {
    auto it = table->find(q);
    return it == table->end() ? 0 : it->second;
  }
  if (q == "low") return 4;
  if (q == "medium" || q == "standard") return 8;
  if (q == "high") return 16;
  if (q == "hd") return 20;
  return 0;
}

int64_t randomSeed() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(1, 2147483647)(gen);
}

std::string truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

std::pair<int64_t, int64_t> parseSize(std::string_view size) {
  int64_t w = 1024, h = 1024;
  if (size.empty()) return {w, h};
  auto parts = platform::Split(size, "x");
  if (parts.size() != 2) return {w, h};
  if (auto v = scanInt(parts[0])) w = *v;
  if (auto v = scanInt(parts[1])) h = *v;
  return {w, h};
}

Result<OpenAIRequest> decodeOpenAIRequest(std::string_view body) {
  // Only the first value counts; whatever follows it is not looked at.
  auto v = json::ParseValue(body.substr(0, firstValueEnd(body)));
  if (!v) return Fail(v.error());
  OpenAIRequest req;
  if (v->is_null()) return req;
  if (auto st = json::detail::bind(*v, req, ""); !st) return Fail(st.error());
  return req;
}

std::pair<std::string, Status> decodeBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  char quad[4];
  int n = 0;
  size_t pos = 0;
  auto bad = [&](size_t at) { return std::pair{out, Status(Fail(Errorf("illegal base64 data at input byte {}", at)))}; };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    quad[n++] = c;
    pos = i;
    if (n < 4) continue;
    n = 0;
    int a = val(quad[0]), b = val(quad[1]);
    if (a < 0 || b < 0) return bad(pos);
    if (quad[2] == '=') {
      if (quad[3] != '=') return bad(pos);
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      // Padding ends the data; anything after it but line breaks is an error.
      for (size_t j = i + 1; j < s.size(); ++j)
        if (s[j] != '\r' && s[j] != '\n') return bad(j);
      return {out, {}};
    }
    int c3 = val(quad[2]);
    if (c3 < 0) return bad(pos);
    if (quad[3] == '=') {
      out.push_back(static_cast<char>((a << 2) | (b >> 4)));
      out.push_back(static_cast<char>(((b & 15) << 4) | (c3 >> 2)));
      for (size_t j = i + 1; j < s.size(); ++j)
        if (s[j] != '\r' && s[j] != '\n') return bad(j);
      return {out, {}};
    }
    int d = val(quad[3]);
    if (d < 0) return bad(pos);
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    out.push_back(static_cast<char>(((b & 15) << 4) | (c3 >> 2)));
    out.push_back(static_cast<char>(((c3 & 3) << 6) | d));
  }
  if (n != 0) return bad(s.size());
  return {out, {}};
}

}  // namespace kelvra::server
