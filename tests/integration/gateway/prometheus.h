/*
 * Reads a metrics page line by line into a map from series to value, then lets a test ask for
 * single values and family types. Each sample line is split into metric name, labels and number,
 * and its family is worked out from the TYPE lines read so far, so the order of the page matters.
 * A text key made from the name and the sorted labels links the steps: it finds repeated series, a
 * histogram's previous bucket, the +Inf bucket for a count, and the value a test asks for. Lookups
 * are meaningful after parse has returned an empty string.
 */
#pragma once
// A strict reader of the Prometheus text exposition format (version 0.0.4), for tests: every
// line must be a HELP or TYPE comment, another comment, blank, or a well-formed sample; a
// family's TYPE comes before its samples and only once; a histogram's buckets are cumulative
// and its +Inf bucket equals its count. Anything else is an error naming the line.
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace kelvra::gwtest {

// Use one object for one page: parse adds to the maps and does not clear them, so the same page
// read again into the same object is refused, for example as "second TYPE".
class prometheusPage {
 public:
  using labels = std::map<std::string, std::string>;

  // Empty on success, else what is wrong.
  std::string parse(const std::string& text) {
    static const std::regex name("[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const std::regex typeLine("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)");
    static const std::regex helpLine("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*)( .*)?");
    std::istringstream in(text);
    std::string line;
    // Starts empty and changes with each new family. A page with samples of a, then b, then a
    // again fails at the second a, because a is in seen_ but is no longer current.
    std::string current;  // the family whose samples come now
    for (int no = 1; std::getline(in, line); ++no) {
      std::smatch m;
      auto fail = [&](const std::string& why) { return "line " + std::to_string(no) + ": " + why + ": " + line; };
      if (line.empty()) continue;
      if (std::regex_match(line, m, typeLine)) {
        if (types_.contains(m[1])) return fail("second TYPE");
        if (seen_.contains(m[1])) return fail("TYPE after samples");
        types_[m[1]] = m[2];
        continue;
      }
      // A line that starts as HELP must match fully. A valid one falls through to the next test,
      // which skips it like any other comment.
      if (line.rfind("# HELP", 0) == 0 && !std::regex_match(line, helpLine)) return fail("bad HELP");
      if (line[0] == '#') continue;
      std::string metric;
      labels ls;
      double value = 0;
      if (auto err = sample(line, metric, ls, value); !err.empty()) return fail(err);
      if (!std::regex_match(metric, name)) return fail("bad name");
      // Looked up after the TYPE lines above this sample are stored; without them lat_bucket would
      // count as a family of its own instead of a part of lat.
      const std::string family = familyOf(metric);
      if (family != current && seen_.contains(family)) return fail("family not contiguous");
      current = family;
      seen_.insert(family);
      const std::string key = keyOf(metric, ls);
      if (values_.contains(key)) return fail("repeated series");
      values_[key] = value;
      if (types_[family] == "histogram" && metric == family + "_bucket") {
        if (!ls.contains("le")) return fail("bucket without le");
        // Buckets are compared within one label set, so le is taken out of the key: the buckets
        // for path="/a" and path="/b" are two separate runs.
        auto rest = ls;
        rest.erase("le");
        // A run seen for the first time starts at 0. Values 3, 5, 5 pass in page order; 3, 2
        // fails.
        auto& last = lastBucket_[keyOf(family, rest)];
        if (value < last) return fail("buckets not cumulative");
        last = value;
      }
    }
    // Done after the last line, because the count and the +Inf bucket may come in either order
    // within the family.
    for (const auto& [key, count] : values_) {
      // name_count{...} of a histogram must equal its +Inf bucket
      auto brace = key.find('{');
      std::string metric = key.substr(0, brace);
      std::string family = familyOf(metric);
      if (types_[family] != "histogram" || metric != family + "_count") continue;
      // For lat_count{path="/",} the part from the brace on becomes {le="+Inf",path="/",}, which
      // gives the key lat_bucket{le="+Inf",path="/",}.
      std::string inf = family + "_bucket" + withLe(key.substr(brace), "+Inf");
      // The contains test comes first, so the index after it finds an existing entry and adds none
      // to the map being walked.
      if (!values_.contains(inf) || values_[inf] != count) return "histogram " + key + ": +Inf bucket is not its count";
    }
    return "";
  }

  // The labels must be the full set of the series, in any order; a subset finds nothing. A bucket
  // is asked for by its _bucket name with le among the labels.
  std::optional<double> value(const std::string& metric, const labels& ls = {}) const {
    auto it = values_.find(keyOf(metric, ls));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::string type(const std::string& family) const {
    auto it = types_.find(family);
    return it == types_.end() ? "" : it->second;
  }

 private:
  // The map hands out labels sorted by name, so {b="1",a="2"} and {a="2",b="1"} give one key. The
  // comma after each label, the last included, is what the pattern in withLe relies on.
  static std::string keyOf(const std::string& metric, const labels& ls) {
    std::string k = metric + "{";
    for (const auto& [n, v] : ls) k += n + "=\"" + v + "\",";
    return k + "}";
  }
  // Adds le to the labels part of a key ("{a="x",}").
  static std::string withLe(const std::string& labelsPart, const std::string& le) {
    labels ls;
    static const std::regex pair("([a-zA-Z_][a-zA-Z0-9_]*)=\"([^\"]*)\",");
    for (std::sregex_iterator it(labelsPart.begin(), labelsPart.end(), pair), end; it != end; ++it)
      ls[(*it)[1]] = (*it)[2];
    ls["le"] = le;
    return keyOf("", ls);
  }
  // Strips a suffix only if the rest is declared as a histogram or summary. With "TYPE lat
  // histogram" lat_count belongs to lat, while a gauge named queue_count stays its own family.
  std::string familyOf(const std::string& metric) const {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      if (metric.size() > s.size() && metric.compare(metric.size() - s.size(), s.size(), s) == 0) {
        const std::string base = metric.substr(0, metric.size() - s.size());
        auto t = types_.find(base);
        if (t != types_.end() && (t->second == "histogram" || t->second == "summary")) return base;
      }
    }
    return metric;
  }
  // name{label="value",...} value [timestamp]
  static std::string sample(const std::string& line, std::string& metric, labels& ls, double& value) {
    // The name ends at the brace or, for a sample without labels, at the blank before the value.
    size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) return "no value";
    metric = line.substr(0, i);
    if (line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return "bad label";
        std::string lname = line.substr(i, eq - i);
        if (!std::regex_match(lname, std::regex("[a-zA-Z_][a-zA-Z0-9_]*"))) return "bad label name";
        std::string v;
        // Skips the equals sign and the opening quote; j then walks the value and stops on the
        // closing quote.
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\') {
            if (++j >= line.size()) return "bad escape";
            if (line[j] == 'n') v += '\n';
            else if (line[j] == '\\' || line[j] == '"') v += line[j];
            else return "bad escape";
          } else {
            v += line[j];
          }
        }
        if (j >= line.size()) return "unterminated label value";
        if (ls.contains(lname)) return "repeated label";
        ls[lname] = v;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      // The loop also ends at the end of the line, so this tells a missing closing brace from a
      // found one.
      if (i >= line.size()) return "unterminated labels";
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return "no blank before the value";
    std::istringstream rest(line.substr(i + 1));
    std::string v, ts, extra;
    // Tokens that are absent stay empty: no timestamp is fine, an empty value makes stod throw
    // below, and a third token is refused.
    rest >> v >> ts >> extra;
    if (!extra.empty()) return "trailing text";
    if (v == "+Inf") value = INFINITY;
    else if (v == "-Inf") value = -INFINITY;
    else if (v == "NaN") value = NAN;
    else {
      size_t used = 0;
      try {
        value = std::stod(v, &used);
      } catch (...) {
        return "bad value";
      }
      // stod stops at the first character it cannot use: "1.5x" gives 1.5 with used 3 of 4
      // characters.
      if (used != v.size()) return "bad value";
    }
    if (!ts.empty() && !std::regex_match(ts, std::regex("-?[0-9]+"))) return "bad timestamp";
    return "";
  }

  std::map<std::string, std::string> types_;
  // Families that already had a sample.
  std::set<std::string> seen_;
  std::map<std::string, double> values_;
  // Last bucket value by family and labels without le.
  std::map<std::string, double> lastBucket_;
};

}  // namespace kelvra::gwtest
