/*
 * Chooses which stored form of a front-end file goes out and how long it may be cached. ChooseForm
 * asks accepts, which walks the Accept-Encoding list item by item, first for brotli and then for
 * gzip, and falls back to the plain data. The returned views point into the Asset's data, so
 * nothing is copied.
 */
#include "cmd/kelvra-gui/assets.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace kelvra::gui {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether the header accepts the coding: named (or "*") with a q above 0.
bool accepts(std::string_view header, std::string_view coding) {
  bool named = false, star = false;
  double namedQ = 0, starQ = 0;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view param = trim(item.substr(semi + 1));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // strtod needs a terminated string, which a view is not, hence the copy. Text that is no
        // number gives 0 and so refuses the coding.
        q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
      }
    }
    if (equalFold(name, coding)) {
      named = true;
      namedQ = q;
    } else if (name == "*") {
      star = true;
      starQ = q;
    }
  }
  // A coding's own entry outranks the star wherever it stands: "br;q=0, *" refuses br but accepts
  // gzip.
  if (named) return namedQ > 0;
  return star && starQ > 0;
}

}  // namespace

AssetForm ChooseForm(const Asset& a, std::string_view acceptEncoding) {
  AssetForm f{a.data, "", a.hashed ? "public, max-age=31536000, immutable" : "no-cache"};
  if (!a.brotli.empty() && accepts(acceptEncoding, "br")) {
    f.body = a.brotli;
    f.encoding = "br";
  } else if (!a.gzip.empty() && accepts(acceptEncoding, "gzip")) {
    f.body = a.gzip;
    f.encoding = "gzip";
  }
  return f;
}

}  // namespace kelvra::gui
