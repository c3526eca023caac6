#pragma once
// The front end's built files, carried inside the program, each with the gzip and brotli
// forms made at build time.
#include <string_view>

namespace kelvra::gui {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
  std::string_view mime;
  std::string_view data;
  std::string_view gzip;    // empty when compressing saves nothing
  std::string_view brotli;  // likewise
  bool hashed = false;      // the name carries a content hash: cacheable for good
};

// The file for a request path ("/" is the page); nullptr when there is none.
const Asset* FindAsset(std::string_view path);
// Whether the build carried any front-end files at all.
bool HaveAssets();

// One form of an asset as it goes out.
struct AssetForm {
  std::string_view body;
  std::string_view encoding;      // "br", "gzip", or "" for the plain file
  std::string_view cacheControl;  // a year for hashed files; the page is checked every time
};

// The form a client with this Accept-Encoding gets: brotli before gzip, each only when the
// client accepts it (a q of 0 refuses); the plain file otherwise.
AssetForm ChooseForm(const Asset& a, std::string_view acceptEncoding);

}  // namespace kelvra::gui
