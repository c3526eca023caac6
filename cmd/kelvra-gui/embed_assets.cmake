# Turns the files of a folder into a C++ source with one byte array per file. A file's
# compressed forms beside it (NAME.gz, NAME.br) are carried as that file's encodings.
# cmake -DDIR=<dist> -DOUT=<file.cpp> -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(FILTER files EXCLUDE REGEX "\\.(gz|br)$")
list(SORT files)
set(body "")
set(table "")
set(i 0)

# Appends the file's bytes as array kDataN and sets VAR to a string_view expression for it.
function(embed path var)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(body "${body}const char kData${i}[] = {${bytes} 0};\n" PARENT_SCOPE)
  set(${var} "std::string_view(kData${i}, ${len})" PARENT_SCOPE)
  math(EXPR next "${i} + 1")
  set(i ${next} PARENT_SCOPE)
endfunction()

foreach(f IN LISTS files)
  embed(${DIR}/${f} plain)
  set(gz "std::string_view()")
  set(br "std::string_view()")
  if(EXISTS ${DIR}/${f}.gz)
    embed(${DIR}/${f}.gz gz)
  endif()
  if(EXISTS ${DIR}/${f}.br)
    embed(${DIR}/${f}.br br)
  endif()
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
  # The build names these after their content (name-HASH.ext): a new build never reuses a name.
  set(hashed false)
  if(f MATCHES "^assets/.+-[A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-]+\\.[A-Za-z0-9]+$")
    set(hashed true)
  endif()
  string(APPEND table "    {\"/${f}\", \"${mime}\", ${plain}, ${gz}, ${br}, ${hashed}},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the built front end; do not edit.
#include \"cmd/kelvra-gui/assets.h\"

namespace kelvra::gui {
namespace {
${body}
const Asset kAssets[] = {
${table}    {\"\", \"\", std::string_view(), std::string_view(), std::string_view(), false},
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
