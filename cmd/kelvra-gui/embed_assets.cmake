# Turns the files of a folder into a C++ source with one byte array per file.
# cmake -DDIR=<dist> -DOUT=<file.cpp> -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(READ ${DIR}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kData${i}[] = {${bytes} 0};\n")
  get_filename_component(ext ${f} LAST_EXT)
  set(mime "application/octet-stream")
  if(ext STREQUAL ".html")
    set(mime "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(mime "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(mime "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(ext STREQUAL ".webp")
    set(mime "image/webp")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  elseif(ext STREQUAL ".json")
    set(mime "application/json")
  elseif(ext STREQUAL ".ico")
    set(mime "image/x-icon")
  endif()
  string(APPEND table "    {\"/${f}\", \"${mime}\", std::string_view(kData${i}, ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the built front end; do not edit.
#include \"cmd/kelvra-gui/assets.h\"

#include <array>

namespace kelvra::gui {
namespace {
${body}
const Asset kAssets[] = {
${table}    {\"\", \"\", std::string_view()},
};
}  // namespace

const Asset* FindAsset(std::string_view path) {
  if (path == \"/\" || path.empty()) path = \"/index.html\";
  for (const auto& a : kAssets) {
    if (!a.path.empty() && a.path == path) return &a;
  }
  return nullptr;
}

bool HaveAssets() { return FindAsset(\"/index.html\") != nullptr; }

}  // namespace kelvra::gui
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
