// Helpers of the image endpoint: model defaults, quality steps, seeds, sizes, body decoding.
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "cmd/server/openai.h"
#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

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

// White space a scanned number may start with: ASCII and Unicode spaces, not a line feed.
bool isScanSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0d && r != '\n') || r == 0x20 || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

// Go's Sscanf("%d"): leading white space (a line feed ends the scan), a sign, at least one
// digit; reading stops at the first character that does not belong to the number. Out of range
// is a failure.
std::optional<int64_t> scanInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = platform::DecodeRune(s.substr(i));
    if (r == 0xFFFD && n == 1) break;
    if (!isScanSpace(r)) break;
    i += static_cast<size_t>(n);
  }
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

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipJSONSpace(std::string_view text, size_t i) {
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  return i;
}

// End of the string literal that starts at text[i] (the opening quote), past its closing quote.
size_t stringEnd(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Length of the first JSON value of text when it is an object, an array (brackets matched
// outside strings) or null; the whole text otherwise or when the value does not end. Whatever
// follows a first value is not read, as with a streaming decoder; other scalars do not fit the
// request anyway.
size_t firstValueEnd(std::string_view text) {
  size_t i = skipJSONSpace(text, 0);
  if (text.substr(i, 4) == "null") return i + 4;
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

// Members of the object v whose key binds to name (exactly or ignoring case).
std::vector<json::Value*> membersNamed(json::Value& v, std::string_view name) {
  std::vector<json::Value*> out;
  if (!v.is_object()) return out;
  for (auto& [k, member] : v.items()) {
    if (json::detail::KeyEqualFold(k, name)) out.push_back(&member);
  }
  return out;
}

// A box has four numbers; whatever follows them is ignored, whatever its type.
void trimBoxes(json::Value& request) {
  for (auto* layout : membersNamed(request, "layout")) {
    for (auto* items : membersNamed(*layout, "items")) {
      if (!items->is_array()) continue;
      for (auto& item : *items) {
        for (auto* box : membersNamed(item, "bbox")) {
          if (box->is_array() && box->size() > 4) box->erase(box->begin() + 4, box->end());
        }
      }
    }
  }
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

std::optional<std::string> rawMember(std::string_view doc, std::string_view name) {
  size_t i = skipJSONSpace(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return std::nullopt;
  std::optional<std::string> found;
  i = skipJSONSpace(doc, i + 1);
  while (i < doc.size() && doc[i] == '"') {
    const size_t keyEnd = stringEnd(doc, i);
    auto key = json::ParseValue(doc.substr(i, keyEnd - i));
    i = skipJSONSpace(doc, keyEnd);
    if (i < doc.size() && doc[i] == ':') i = skipJSONSpace(doc, i + 1);
    // The value: a string, a bracketed value (strings inside skipped) or a bare literal.
    const size_t start = i;
    size_t depth = 0;
    while (i < doc.size()) {
      const char c = doc[i];
      if (c == '"') {
        i = stringEnd(doc, i);
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
        ++i;
      } else if (depth == 0 && (c == ',' || isJSONSpace(c))) {
        break;
      } else {
        ++i;
      }
      if (depth == 0 && i > start && (doc[i - 1] == '"' || doc[i - 1] == '}' || doc[i - 1] == ']')) break;
    }
    if (key && key->is_string() && json::detail::KeyEqualFold(key->get<std::string>(), name))
      found = std::string(doc.substr(start, i - start));
    i = skipJSONSpace(doc, i);
    if (i < doc.size() && doc[i] == ',') i = skipJSONSpace(doc, i + 1);
  }
  return found;
}

namespace {

// The request out of its parsed first value; keepAlive is that member's text as sent.
Result<OpenAIRequest> bindRequest(json::Value& v, std::string keepAlive) {
  OpenAIRequest req;
  if (v.is_null()) return req;
  trimBoxes(v);
  if (auto st = json::detail::bind(v, req, ""); !st) return Fail(st.error());
  // keep_alive takes any value and is read from its text as sent.
  req.KeepAlive = std::move(keepAlive);
  return req;
}

}  // namespace

Result<OpenAIRequest> decodeOpenAIRequest(std::string_view body) {
  // Only the first value counts; whatever follows it is not looked at.
  const std::string_view first = body.substr(0, firstValueEnd(body));
  auto v = json::ParseValue(first);
  if (!v) return Fail(v.error());
  return bindRequest(*v, rawMember(first, "keep_alive").value_or(""));
}

Result<OpenAIRequest> decodeOpenAIBody(std::string&& body) {
  const std::string_view first = std::string_view(body).substr(0, firstValueEnd(body));
  auto v = json::ParseValue(first);
  if (!v) return Fail(v.error());
  std::string keepAlive = rawMember(first, "keep_alive").value_or("");
  std::string().swap(body);  // the text goes before its values are copied out of the document
  return bindRequest(*v, std::move(keepAlive));
}

}  // namespace kelvra::server

namespace kelvra::server {

bool catalogueHasQualitySteps(const std::string& modelsPath, const std::string& id) {
  auto text = platform::ReadFile(modelsPath);
  if (!text) return false;
  auto doc = json::ParseValue(*text);
  if (!doc) return false;
  for (auto* models : membersNamed(*doc, "models")) {
    if (!models->is_array()) continue;
    for (auto& entry : *models) {
      bool isModel = false;
      for (auto* v : membersNamed(entry, "id")) isModel = isModel || (v->is_string() && v->get<std::string>() == id);
      if (!isModel) continue;
      for (auto* table : membersNamed(entry, "quality_steps")) {
        if (table->is_object()) return true;
      }
      return false;  // the first entry with the ID is the one served
    }
  }
  return false;
}

}  // namespace kelvra::server
