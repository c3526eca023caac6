/*
 * Turns PNG, JPEG and WebP bytes into RGBA pictures and back through libpng, libjpeg and libwebp.
 * Decode picks a decoder by the leading bytes; each decoder reads the header, lets sized check the
 * dimensions and allocate, and only then has the library write pixels straight into that buffer.
 * The encoders check the picture first, because the libraries get a bare pointer and read as many
 * bytes as the dimensions imply. libjpeg errors arrive as a long jump, so the calls that can raise
 * them sit in small functions that turn the jump into false.
 */
#include "internal/image/codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

namespace kelvra::image {

std::string_view SniffFormat(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (b.size() >= 3 && b.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return "jpeg";
  // RIFF is a container for other formats too, so the type at offset 8 decides; bytes 4 to 7 hold
  // a size.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  return "";
}

std::pair<int, int> PNGSize(std::string_view png) {
  // The 24 bytes are the 8-byte signature, the chunk's length at 8 and type at 12, then width at
  // 16 and height at 20, each 4 bytes big-endian.
  if (png.size() < 24 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || png.substr(12, 4) != "IHDR")
    return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    // A value above 2^31-1 would not fit an int, so that side is reported as 0.
    return v > 0x7fffffffu ? 0 : static_cast<int>(v);
  };
  return {be32(16), be32(20)};
}

namespace {

// The checks come before the resize, so a header alone cannot cause an allocation beyond maxSide
// on a side. The product is taken in size_t: 30000 x 30000 x 4 is 3.6 billion, too much for a
// 32-bit int.
Result<Picture> sized(int w, int h, int maxSide) {
  if (w < 1 || h < 1) return Fail(Error("picture has no pixels"));
  if (w > maxSide || h > maxSide) return Fail(Errorf("picture of {}x{} is larger than {} on a side", w, h, maxSide));
  Picture p;
  p.width = w;
  p.height = h;
  p.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  return p;
}

Result<Picture> decodePNG(std::string_view bytes, int maxSide) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    return Fail(Errorf("not a readable PNG: {}", img.message));
  auto p = sized(static_cast<int>(img.width), static_cast<int>(img.height), maxSide);
  if (!p) {
    // Leaving between begin and finish is the one path where libpng's state must be released by
    // hand; png_image_finish_read releases it itself, on failure too.
    png_image_free(&img);
    return p;
  }
  img.format = PNG_FORMAT_RGBA;
  if (!png_image_finish_read(&img, nullptr, p->rgba.data(), 0, nullptr))
    return Fail(Errorf("not a readable PNG: {}", img.message));
  return p;
}

// mgr has to stay the first member: libjpeg hands back only a pointer to it, and jpegFail casts
// that pointer to the whole struct.
struct jpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump, so
// the caller can read err.text once the step has returned false.
void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegErr*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

// Each step that may jump back through jpegFail sits in a function of its own whose locals are
// plain values, so the jump skips no destructor and clobbers nothing that is read afterwards.
bool jpegHeader(jpeg_decompress_struct* d, jpegErr* err, const unsigned char* data, unsigned long n) {
  if (setjmp(err->jump)) return false;
  jpeg_create_decompress(d);
  jpeg_mem_src(d, data, n);
  jpeg_read_header(d, TRUE);
  // Set after jpeg_read_header, which puts its own default here. With this libjpeg-turbo extension
  // the rows come out in Picture's layout, alpha filled with 255.
  d->out_color_space = JCS_EXT_RGBA;
  return true;
}

bool jpegPixels(jpeg_decompress_struct* d, jpegErr* err, uint8_t* dst, size_t stride) {
  // The jump target set in jpegHeader died when that function returned, so this step needs its
  // own.
  if (setjmp(err->jump)) return false;
  jpeg_start_decompress(d);
  while (d->output_scanline < d->output_height) {
    JSAMPROW row = dst + static_cast<size_t>(d->output_scanline) * stride;
    jpeg_read_scanlines(d, &row, 1);
  }
  jpeg_finish_decompress(d);
  return true;
}

Result<Picture> decodeJPEG(std::string_view bytes, int maxSide) {
  jpeg_decompress_struct d{};
  jpegErr err{};
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  if (!jpegHeader(&d, &err, reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<unsigned long>(bytes.size()))) {
    jpeg_destroy_decompress(&d);
    return Fail(Errorf("not a readable JPEG: {}", err.text));
  }
  auto p = sized(static_cast<int>(d.image_width), static_cast<int>(d.image_height), maxSide);
  if (p && !jpegPixels(&d, &err, p->rgba.data(), static_cast<size_t>(p->width) * 4))
    p = Fail(Errorf("not a readable JPEG: {}", err.text));
  jpeg_destroy_decompress(&d);
  return p;
}

Result<Picture> decodeWebP(std::string_view bytes, int maxSide) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, bytes.size(), &w, &h)) return Fail(Error("not a readable WebP"));
  auto p = sized(w, h, maxSide);
  if (!p) return p;
  if (!WebPDecodeRGBAInto(data, bytes.size(), p->rgba.data(), p->rgba.size(), w * 4))
    return Fail(Error("not a readable WebP"));
  return p;
}

bool opaque(const Picture& p) {
  for (size_t i = 3; i < p.rgba.size(); i += 4)
    if (p.rgba[i] != 255) return false;
  return true;
}

Result<std::string> pngOf(const void* pixels, int w, int h, png_uint_32 format) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = format;
  png_alloc_size_t size = 0;
  // With no buffer given, this pass only works out the size; the second writes into a string of
  // that length. The zero stride means rows without padding.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, pixels, 0, nullptr))
    return Fail(Errorf("encoding PNG: {}", img.message));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels, 0, nullptr))
    return Fail(Errorf("encoding PNG: {}", img.message));
  out.resize(size);
  return out;
}

bool validPicture(const Picture& p) {
  return p.width > 0 && p.height > 0 && p.rgba.size() == static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 4;
}

}  // namespace

Result<Picture> Decode(std::string_view bytes, int maxSide) {
  const std::string_view f = SniffFormat(bytes);
  if (f == "png") return decodePNG(bytes, maxSide);
  if (f == "jpeg") return decodeJPEG(bytes, maxSide);
  if (f == "webp") return decodeWebP(bytes, maxSide);
  return Fail(Error("not a PNG, JPEG or WebP picture"));
}

Result<std::string> EncodePNG(const Picture& p) {
  if (!validPicture(p)) return Fail(Error("encoding PNG: picture has no pixels"));
  if (!opaque(p)) return pngOf(p.rgba.data(), p.width, p.height, PNG_FORMAT_RGBA);
  std::vector<uint8_t> rgb(static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 3);
  // Drops the alpha byte of each pixel: pixel 2 is copied from offset 8 to offset 6.
  for (size_t i = 0, j = 0; i < p.rgba.size(); i += 4, j += 3) std::memcpy(&rgb[j], &p.rgba[i], 3);
  return pngOf(rgb.data(), p.width, p.height, PNG_FORMAT_RGB);
}

namespace {

bool jpegCompress(jpeg_compress_struct* c, jpegErr* err, const Picture* p, int quality, unsigned char** buf,
                  unsigned long* size) {
  if (setjmp(err->jump)) return false;
  jpeg_create_compress(c);
  jpeg_mem_dest(c, buf, size);
  c->image_width = static_cast<JDIMENSION>(p->width);
  c->image_height = static_cast<JDIMENSION>(p->height);
  c->input_components = 4;
  c->in_color_space = JCS_EXT_RGBA;
  // jpeg_set_defaults works from the input colour space, so it follows in_color_space; it also
  // resets the quality, so jpeg_set_quality comes after it.
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  jpeg_start_compress(c, TRUE);
  while (c->next_scanline < c->image_height) {
    auto* row = const_cast<JSAMPLE*>(p->rgba.data() + static_cast<size_t>(c->next_scanline) * static_cast<size_t>(p->width) * 4);
    jpeg_write_scanlines(c, &row, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

}  // namespace

Result<std::string> EncodeJPEG(const Picture& p, int quality) {
  if (!validPicture(p)) return Fail(Error("encoding JPEG: picture has no pixels"));
  jpeg_compress_struct c{};
  jpegErr err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  // Starting from null makes jpeg_mem_dest allocate the output itself with malloc, which is why
  // std::free gives it back once the string holds a copy.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = jpegCompress(&c, &err, &p, quality < 0 ? 0 : quality > 100 ? 100 : quality, &buf, &size);
  jpeg_destroy_compress(&c);
  Result<std::string> out = ok ? Result<std::string>(std::string(reinterpret_cast<const char*>(buf), size))
                               : Fail(Errorf("encoding JPEG: {}", err.text));
  std::free(buf);
  return out;
}

Result<std::string> EncodeWebP(const Picture& p, int quality) {
  if (!validPicture(p)) return Fail(Error("encoding WebP: picture has no pixels"));
  uint8_t* buf = nullptr;
  size_t size = 0;
  // At 100 a different encoder runs, not just a finer setting. libwebp's default lossless mode may
  // still change the colour under fully transparent pixels.
  if (quality >= 100) {
    size = WebPEncodeLosslessRGBA(p.rgba.data(), p.width, p.height, p.width * 4, &buf);
  } else {
    size = WebPEncodeRGBA(p.rgba.data(), p.width, p.height, p.width * 4, static_cast<float>(quality < 0 ? 0 : quality),
                          &buf);
  }
  if (size == 0) {
    WebPFree(buf);
    return Fail(Error("encoding WebP failed"));
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  WebPFree(buf);
  return out;
}

Result<std::string> Encode(const Picture& p, std::string_view format, int quality) {
  if (format == "png") return EncodePNG(p);
  if (format == "jpeg") return EncodeJPEG(p, quality);
  if (format == "webp") return EncodeWebP(p, quality);
  return Fail(Errorf("unknown picture format {}", format));
}

Result<std::string> TransparencyMaskPNG(const Picture& mask) {
  if (!validPicture(mask)) return Fail(Error("encoding mask: picture has no pixels"));
  std::vector<uint8_t> grey(static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height));
  // Only alpha 0 counts: a pixel with alpha 1 is still written as 0. The alpha of pixel 2 is byte
  // 2 * 4 + 3 = 11.
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = mask.rgba[i * 4 + 3] == 0 ? 255 : 0;
  return pngOf(grey.data(), mask.width, mask.height, PNG_FORMAT_GRAY);
}

}  // namespace kelvra::image
