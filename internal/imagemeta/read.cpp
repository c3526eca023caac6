#include "internal/imagemeta/read.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "internal/imagemeta/png_io.h"

namespace kelvra::imagemeta {

namespace {

// Bounds for outside files: the texts kept besides ours, and the image sides libpng accepts
// (a wider row would make the row buffer below large).
constexpr size_t kMaxOtherTexts = 8;
constexpr png_uint_32 kMaxSide = 1 << 16;

void quietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void keepText(const png_text& t, Texts& out) {
  if (t.key == nullptr || t.text == nullptr) return;
  const size_t len = t.compression == PNG_ITXT_COMPRESSION_NONE || t.compression == PNG_ITXT_COMPRESSION_zTXt
                         ? t.itxt_length
                         : t.text_length;
  if (len > kMaxText) return;
  std::string text(t.text, len);
  const std::string_view key = t.key;
  // A text repeated under the same key: the first counts.
  if (key == kRecordKey) {
    if (!out.Record) out.Record = std::move(text);
  } else if (key == kParametersKey) {
    if (!out.Parameters) out.Parameters = std::move(text);
  } else if (out.Other.size() < kMaxOtherTexts) {
    out.Other.push_back(std::move(text));
  }
}

void collect(png_structp png, png_infop info, Texts& out) {
  png_textp texts = nullptr;
  int n = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < n; ++i) keepText(texts[i], out);
}

// The part of reading that may jump back to the setjmp: only plain data lives in this frame.
// whole: through the image data to the end, for texts written after it.
bool readPng(MemSource* src, bool whole, Texts* out, png_uint_32* w, png_uint_32* h) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  // Changed after setjmp and read after a jump back: volatile.
  png_bytep volatile row = nullptr;
  volatile bool ok = false;
  if (info != nullptr && end != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, src, readMem);
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(png, kMaxText + 4096);
    png_set_chunk_cache_max(png, 1000);
    png_set_benign_errors(png, 1);
    // Unknown chunks are not kept.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_read_info(png, info);
    *w = png_get_image_width(png, info);
    *h = png_get_image_height(png, info);
    if (whole) {
      // One row at a time: the pixels are read to get past them, not kept.
      const int passes = png_set_interlace_handling(png);
      png_read_update_info(png, info);
      row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
      for (int p = 0; p < passes; ++p) {
        for (png_uint_32 y = 0; y < *h; ++y) png_read_row(png, row, nullptr);
      }
      png_read_end(png, end);
      collect(png, end, *out);
    }
    collect(png, info, *out);
    ok = true;
  }
  // Texts before the data are still worth having when the data is damaged.
  if (!ok && info != nullptr) collect(png, info, *out);
  if (row != nullptr) png_free(png, row);
  png_destroy_read_struct(&png, &info, &end);
  return ok;
}

}  // namespace

Format Sniff(std::string_view b) {
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Format::PNG;
  if (b.size() >= 3 && std::memcmp(b.data(), "\xff\xd8\xff", 3) == 0) return Format::JPEG;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    return Format::WebP;
  }
  return Format::Unknown;
}

std::string_view SourceName(Source s) {
  switch (s) {
    case Source::Record: return "kelvra";
    case Source::Parameters: return "parameters";
    case Source::Engine: return "engine";
    case Source::None: break;
  }
  return "";
}

Found FromTexts(const Texts& t) {
  if (t.Record) {
    if (auto s = ParseRecordJSON(*t.Record)) return {Source::Record, std::move(*s)};
  }
  if (t.Parameters) {
    if (auto s = ParseParameters(*t.Parameters)) return {Source::Parameters, std::move(*s)};
    if (auto s = ParseEngineJSON(*t.Parameters)) return {Source::Engine, std::move(*s)};
  }
  for (const std::string& other : t.Other) {
    if (auto s = ParseEngineJSON(other)) return {Source::Engine, std::move(*s)};
  }
  return {};
}

Texts ReadTexts(std::string_view bytes) {
  Texts t;
  switch (Sniff(bytes)) {
    case Format::PNG: {
      MemSource src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
      png_uint_32 w = 0, h = 0;
      (void)readPng(&src, true, &t, &w, &h);
      break;
    }
    case Format::JPEG:
    case Format::WebP:
      t = ReadExifTexts(bytes);
      break;
    case Format::Unknown:
      break;
  }
  return t;
}

Found Read(std::string_view bytes) { return FromTexts(ReadTexts(bytes)); }

PngHead ReadPngHead(const std::string& path) {
  PngHead head;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return head;
  // Our texts stand right after the header, within the first few KiB; a file whose head is
  // longer is read further. (A listing reads many files: the first read stays small.)
  std::string data;
  for (size_t want : {size_t{4} << 10, size_t{256} << 10, size_t{64} << 20}) {
    const size_t had = data.size();
    data.resize(want);
    data.resize(had + std::fread(data.data() + had, 1, want - had, f));
    MemSource src{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};
    Texts t;
    png_uint_32 w = 0, h = 0;
    if (readPng(&src, false, &t, &w, &h)) {
      head = {true, static_cast<int>(w), static_cast<int>(h), std::move(t)};
      break;
    }
    if (data.size() < want) break;  // the whole file was there: it is no readable PNG
  }
  std::fclose(f);
  return head;
}

}  // namespace kelvra::imagemeta
