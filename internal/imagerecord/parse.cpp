/*
 * Turns a Markdown record back into a Record by walking its lines once. Parse recognises a section
 * by its exact heading line, lets that section consume the lines that belong to it, and moves the
 * loop index to the last one used. Table rows go through rowKey, which maps a label in either
 * language to a key, and then readRow, which converts the value. The lines are views into the
 * caller's text, and whatever ends up in the result is copied out of them.
 */
#include "internal/imagerecord/parse.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

#include "internal/imagerecord/labels.h"
#include "internal/platform/text/text.h"

namespace kelvra::imagerecord {

namespace pf = kelvra::platform;

namespace {

// Splits at "\n" and drops one "\r" before it, so files with Windows line ends read the same. A
// final line end adds no empty entry: "a\r\n\nb\n" gives "a", "" and "b". The views are valid only
// as long as text is.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The quoted text of a "> " line ("" for a bare ">"), or nullopt for any other line.
std::optional<std::string_view> quoted(std::string_view line) {
  if (line == ">") return std::string_view{};
  if (line.starts_with("> ")) return line.substr(2);
  return std::nullopt;
}

// The whole string must be the number: "12x", " 12" and an empty string all give nullopt, as does
// a value too large for T. from_chars ignores the locale, so a decimal mark must be a dot.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Which table row a label names, in either language.
std::optional<std::pair<std::string_view, bool>> rowKey(std::string_view lbl) {
  // Only these rows are read back. Other rows, such as those for LoRAs or the source image, match
  // no key and are passed over by Parse.
  static constexpr std::string_view keys[] = {"model",   "size",    "steps",   "seed",
                                              "elapsed", "created", "profile", "version"};
  for (std::string_view k : keys) {
    if (lbl == label(k, false)) return std::pair{k, false};
    if (lbl == label(k, true)) return std::pair{k, true};
  }
  return std::nullopt;
}

// Converts one table value into its field. A value that cannot be read makes the whole Parse fail,
// with the key and the quoted value in the message.
Status readRow(std::string_view key, std::string_view value, ParsedRecord& out) {
  Record& r = out.Rec;
  auto bad = [&] { return Fail(Errorf("image record: unreadable {} {}", key, pf::Quote(value))); };
  if (key == "model") {
    r.Model = value;
  } else if (key == "profile") {
    r.Profile = value;
  } else if (key == "version") {
    r.Version = value;
  } else if (key == "size") {
    // The sign takes two bytes in UTF-8, so with its blanks the separator is 4 bytes long. In
    // "1024 × 768" it is found at 4 and the height starts at byte 8.
    static constexpr std::string_view times = " \u00d7 ";
    size_t x = value.find(times);
    if (x == std::string_view::npos) return bad();
    auto w = number<int>(value.substr(0, x));
    auto h = number<int>(value.substr(x + times.size()));
    if (!w || !h) return bad();
    r.Width = *w;
    r.Height = *h;
  } else if (key == "steps") {
    // Steps of 0 are written as words, so the words of either language turn back into 0.
    if (value == label("modelDefault", false) || value == label("modelDefault", true)) {
      r.Steps = 0;
    } else if (auto n = number<int>(value)) {
      r.Steps = *n;
    } else {
      return bad();
    }
  } else if (key == "seed") {
    auto n = number<int64_t>(value);
    if (!n) return bad();
    r.Seed = *n;
  } else if (key == "elapsed") {
    if (!value.ends_with(" s")) return bad();
    std::string num(value.substr(0, value.size() - 2));
    // German records use a decimal comma, which from_chars does not know: "12,3 s" loses its unit,
    // becomes "12.3" and ends as 12,300,000,000 ns.
    for (char& c : num) {
      if (c == ',') c = '.';
    }
    auto secs = number<double>(num);
    if (!secs || *secs < 0) return bad();
    r.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*secs));
  } else if (key == "created") {
    std::tm tm{};
    // strptime needs a terminated string, which a view into the text is not. Anything left after
    // the seconds makes the row unreadable.
    std::string text(value);
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (end == nullptr || *end != '\0') return bad();
    tm.tm_isdst = -1;  // written in local time, summer time or not
    r.CreatedAt = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    out.CreatedAt = text;
  }
  return {};
}

}  // namespace

Result<ParsedRecord> Parse(std::string_view text) {
  ParsedRecord out;
  out.Lang = "de";
  const auto ls = lines(text);
  // Only this one heading is compared, so the prompt label has to read the same in both languages
  // for English records to be accepted.
  const std::string promptHead = "## " + label("prompt", false);
  const std::string negHead[] = {"## " + label("negative", false), "## " + label("negative", true)};
  const std::string detailsHead[] = {"| " + label("details", false) + " | |", "| " + label("details", true) + " | |"};
  bool sawPrompt = false, sawDetails = false;

  for (size_t i = 0; i < ls.size(); ++i) {
    std::string_view line = ls[i];
    // Just the first such heading counts. Prompt lines are written behind "> ", so a prompt that
    // itself contains "## Prompt" is not taken for a heading.
    if (line == promptHead && !sawPrompt) {
      sawPrompt = true;
      std::vector<std::string> prompt;
      size_t j = i + 1;
      if (j < ls.size() && ls[j].empty()) ++j;
      for (; j < ls.size(); ++j) {
        auto q = quoted(ls[j]);
        if (!q) break;
        prompt.emplace_back(*q);
      }
      out.Rec.Prompt = pf::Join(prompt, "\n");
      // j stands on the first line that is not quoted; stepping back by one lets the loop's ++i
      // land on it, so it is still checked as a heading.
      i = j - 1;
    } else if (line == negHead[0] || line == negHead[1]) {
      if (line == negHead[1]) out.Lang = "en";
      size_t j = i + 1;
      if (j < ls.size() && ls[j].empty()) ++j;
      if (j < ls.size()) {
        if (auto q = quoted(ls[j])) out.Rec.NegativePrompt = *q;
      }
      i = j;
    } else if (line == "## Layout") {
      size_t j = i + 1;
      if (j < ls.size() && ls[j].empty()) ++j;
      if (j >= ls.size() || ls[j] != "```json") return Fail(Error("image record: layout section without its code block"));
      std::vector<std::string> body;
      // The JSON lines are taken as they are, up to a line that is exactly the closing fence.
      // Their content is not checked here.
      for (++j; j < ls.size() && ls[j] != "```"; ++j) body.emplace_back(ls[j]);
      if (j >= ls.size()) return Fail(Error("image record: layout code block not closed"));
      out.Rec.Layout = pf::Join(body, "\n");
      i = j;
    } else if (line == detailsHead[0] || line == detailsHead[1]) {
      sawDetails = true;
      out.Lang = line == detailsHead[1] ? "en" : "de";
      size_t j = i + 1;
      if (j < ls.size() && ls[j] == "|---|---|") ++j;
      // "| Modell | sdxl-turbo |" loses 2 characters at each end and is split at the first " | ",
      // so a value may itself contain that separator.
      for (; j < ls.size() && ls[j].starts_with("| ") && ls[j].ends_with(" |"); ++j) {
        std::string_view row = ls[j].substr(2, ls[j].size() - 4);
        size_t sep = row.find(" | ");
        if (sep == std::string_view::npos) continue;
        auto key = rowKey(row.substr(0, sep));
        if (!key) continue;  // a row a later version may add
        if (auto st = readRow(key->first, row.substr(sep + 3), out); !st) return Fail(st.error());
      }
      i = j - 1;
    }
  }
  // Checked after the loop because the sections may come in any order.
  if (!sawPrompt) return Fail(Error("image record: no prompt section"));
  if (!sawDetails) return Fail(Error("image record: no details table"));
  return out;
}

}  // namespace kelvra::imagerecord
