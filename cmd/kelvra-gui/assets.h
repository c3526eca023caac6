#pragma once
// The front end's built files, carried inside the program.
#include <string_view>

namespace kelvra::gui {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
  std::string_view mime;
  std::string_view data;
};

// The file for a request path ("/" is the page); nullptr when there is none.
const Asset* FindAsset(std::string_view path);
// Whether the build carried any front-end files at all.
bool HaveAssets();

}  // namespace kelvra::gui
