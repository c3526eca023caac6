#pragma once
// libpng reading from memory, shared by the reader and the writer of this package.
#include <png.h>

#include <cstddef>
#include <cstring>

namespace kelvra::imagemeta {

struct MemSource {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

// libpng's read callback over a MemSource; running past the end is libpng's error.
inline void readMem(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<MemSource*>(png_get_io_ptr(png));
  if (src->size - src->pos < n) png_error(png, "truncated");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

inline void quietWarning(png_structp, png_const_charp) {}

}  // namespace kelvra::imagemeta
