/*
 * Writes a Settings record into image bytes held in memory and hands back new bytes. The image's
 * format chooses the way: PNG is decoded and written again through libpng, JPEG and WebP go to
 * WriteExifTexts. On both ways the texts already in the image are read first, because an empty
 * EngineVersion is filled from them before the new texts replace them. A libpng error jumps back
 * into decode or encode, which return false, and EmbedPng turns the kept message into a Result
 * error.
 */
#include "internal/imagemeta/imagemeta.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <ctime>
#include <vector>

#include "internal/imagemeta/exif.h"
#include "internal/imagemeta/png_io.h"
#include "internal/platform/encoding/encoding.h"

namespace kelvra::imagemeta {

namespace {

void writeMem(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// The string needs no flush, but libpng puts its own stdio flush in place of a null one and would
// take the string for a FILE.
void flushMem(png_structp) {}

// libpng's message is kept for the error; the jump ends the call.
struct Failure {
  char message[128] = "";
};
void failWith(png_structp png, png_const_charp msg) {
  if (auto* f = static_cast<Failure*>(png_get_error_ptr(png)); f != nullptr && msg != nullptr) {
    // Copies at most 127 bytes, so the zero that the initialiser put in the last place still ends
    // a longer, cut message.
    std::strncpy(f->message, msg, sizeof f->message - 1);
  }
  // libpng requires that its error handler does not return; this lands at the setjmp of decode or
  // encode.
  png_longjmp(png, 1);
}

// Reads the whole image into the read struct. Only plain data lives in this frame.
bool decode(MemSource* src, png_structp png, png_infop info) {
  // Zero on the direct call, non-zero when failWith jumps here. The jump runs no destructors, so a
  // std::string in this frame would make it undefined behaviour.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, src, readMem);
  png_set_user_limits(png, 1 << 16, 1 << 16);
  // Bounds what one chunk may allocate, so that a small compressed text cannot unpack to any size.
  png_set_chunk_malloc_max(png, kMaxText + 4096);
  png_set_benign_errors(png, 1);
  // No transforms: palette indices, packed bits and 16-bit samples stay as stored, which lets
  // encode write them under the same depth and colour type.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

// Writes the decoded image again with the given texts; the colour chunks come along.
bool encode(png_structp rp, png_infop ri, png_textp texts, int ntexts, std::string* out, Failure* fail) {
  png_structp wp = png_create_write_struct(PNG_LIBPNG_VER_STRING, fail, failWith, quietWarning);
  if (wp == nullptr) return false;
  png_infop wi = png_create_info_struct(wp);
  // Changed after setjmp and read after a possible jump, so it must be volatile to have a defined
  // value; wp and wi are not changed in between.
  volatile bool ok = false;
  if (wi != nullptr && setjmp(png_jmpbuf(wp)) == 0) {
    png_set_write_fn(wp, out, writeMem, flushMem);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0, compression = 0, filter = 0;
    png_get_IHDR(rp, ri, &w, &h, &depth, &colour, &interlace, &compression, &filter);
    png_set_IHDR(wp, wi, w, h, depth, colour, interlace, compression, filter);
    png_colorp palette = nullptr;
    int npalette = 0;
    if (png_get_PLTE(rp, ri, &palette, &npalette) != 0) png_set_PLTE(wp, wi, palette, npalette);
    png_bytep trans = nullptr;
    int ntrans = 0;
    png_color_16p transColour = nullptr;
    if (png_get_tRNS(rp, ri, &trans, &ntrans, &transColour) != 0) png_set_tRNS(wp, wi, trans, ntrans, transColour);
    double gamma = 0;
    if (png_get_gAMA(rp, ri, &gamma) != 0) png_set_gAMA(wp, wi, gamma);
    int intent = 0;
    if (png_get_sRGB(rp, ri, &intent) != 0) png_set_sRGB(wp, wi, intent);
    png_charp iccName = nullptr;
    png_bytep icc = nullptr;
    png_uint_32 iccLen = 0;
    int iccCompression = 0;
    if (png_get_iCCP(rp, ri, &iccName, &iccCompression, &icc, &iccLen) != 0) {
      png_set_iCCP(wp, wi, iccName, iccCompression, icc, iccLen);
    }
    double wx, wy, rx, ry, gx, gy, bx, by;
    if (png_get_cHRM(rp, ri, &wx, &wy, &rx, &ry, &gx, &gy, &bx, &by) != 0) {
      png_set_cHRM(wp, wi, wx, wy, rx, ry, gx, gy, bx, by);
    }
    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    if (png_get_pHYs(rp, ri, &resX, &resY, &unit) != 0) png_set_pHYs(wp, wi, resX, resY, unit);
    png_color_16p background = nullptr;
    if (png_get_bKGD(rp, ri, &background) != 0) png_set_bKGD(wp, wi, background);
    png_color_8p sigBits = nullptr;
    if (png_get_sBIT(rp, ri, &sigBits) != 0) png_set_sBIT(wp, wi, sigBits);
    png_timep when = nullptr;
    if (png_get_tIME(rp, ri, &when) != 0) png_set_tIME(wp, wi, when);
    if (ntexts > 0) png_set_text(wp, wi, texts, ntexts);
    // The rows are not copied. They belong to ri, so the read struct must live until png_write_png
    // is done.
    png_set_rows(wp, wi, png_get_rows(rp, ri));
    png_write_png(wp, wi, PNG_TRANSFORM_IDENTITY, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&wp, &wi);
  return ok;
}

// A text chunk, with the storage its png_text points into.
struct TextChunk {
  std::string key, text;
  int compression;
};

// The result points into c, which must neither move nor change while the png_text is in use.
png_text asPng(TextChunk& c) {
  png_text t{};
  t.compression = c.compression;
  t.key = c.key.data();
  t.text = c.text.data();
  if (c.compression >= PNG_ITXT_COMPRESSION_NONE) {
    t.itxt_length = c.text.size();
    t.lang = nullptr;
    t.lang_key = nullptr;
  } else {
    t.text_length = c.text.size();
  }
  return t;
}

std::string textOf(const png_text& t) {
  const bool itxt = t.compression >= PNG_ITXT_COMPRESSION_NONE;
  return t.text == nullptr ? std::string() : std::string(t.text, itxt ? t.itxt_length : t.text_length);
}

// Where the record lacks the engine's version, the image's own texts may say it.
Settings withEngineVersion(const Settings& s, const Texts& had) {
  Settings out = s;
  // A version given by the caller wins; with none in the image's texts either, it stays empty.
  if (out.EngineVersion.empty()) out.EngineVersion = FromTexts(had).S.EngineVersion;
  return out;
}

Result<std::string> embedExif(std::string_view image, const Settings& s) {
  const Settings full = withEngineVersion(s, ReadExifTexts(image));
  std::string err;
  auto out = WriteExifTexts(image, RecordJSON(full), Parameters(full), err);
  if (!out) return Fail(Errorf("writing image metadata: {}", err));
  return std::move(*out);
}

}  // namespace

Result<std::string> EmbedPng(std::string_view bytes, const Settings& s) {
  if (Sniff(bytes) != Format::PNG) return Fail(Error("writing image metadata: not a PNG image"));
  Failure fail;
  png_structp rp = png_create_read_struct(PNG_LIBPNG_VER_STRING, &fail, failWith, quietWarning);
  if (rp == nullptr) return Fail(Error("writing image metadata: out of memory"));
  png_infop ri = png_create_info_struct(rp);
  struct Guard {
    png_structp* p;
    png_infop* i;
    ~Guard() { png_destroy_read_struct(p, i, nullptr); }
  } guard{&rp, &ri};
  if (ri == nullptr) return Fail(Error("writing image metadata: out of memory"));

  MemSource src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  if (!decode(&src, rp, ri)) return Fail(Errorf("reading PNG: {}", fail.message[0] ? fail.message : "damaged image"));

  // Every text but ours and the engine's "parameters" stays; ours come first.
  Texts had;
  std::vector<TextChunk> chunks;
  png_textp texts = nullptr;
  const int n = png_get_text(rp, ri, &texts, nullptr);
  for (int i = 0; i < n; ++i) {
    const std::string_view key = texts[i].key != nullptr ? texts[i].key : "";
    // Neither is carried over, so embedding again does not pile up copies. Should a name occur
    // twice, the last one counts for the engine's version.
    if (key == kRecordKey || key == kParametersKey) {
      (key == kRecordKey ? had.Record : had.Parameters) = textOf(texts[i]);
      continue;
    }
    chunks.push_back({std::string(key), textOf(texts[i]), texts[i].compression});
  }
  const Settings full = withEngineVersion(s, had);
  // iTXt holds UTF-8, where tEXt is defined as Latin-1 and could not hold every prompt.
  chunks.insert(chunks.begin(), {{std::string(kParametersKey), Parameters(full), PNG_ITXT_COMPRESSION_NONE},
                                 {std::string(kRecordKey), RecordJSON(full), PNG_ITXT_COMPRESSION_NONE}});
  std::vector<png_text> list;
  // Done after the last insert: growing the vector moves the strings, and a short one may keep its
  // characters inside the object, so earlier pointers would dangle.
  for (TextChunk& c : chunks) list.push_back(asPng(c));

  std::string out;
  out.reserve(bytes.size() + 4096);
  Failure wfail;
  if (!encode(rp, ri, list.data(), static_cast<int>(list.size()), &out, &wfail)) {
    return Fail(Errorf("writing PNG: {}", wfail.message[0] ? wfail.message : "failed"));
  }
  return out;
}

Result<std::string> Embed(std::string_view image, const Settings& s) {
  switch (Sniff(image)) {
    case Format::PNG: return EmbedPng(image, s);
    case Format::JPEG:
    case Format::WebP: return embedExif(image, s);
    case Format::Unknown: break;
  }
  return Fail(Error("writing image metadata: not a PNG, JPEG or WebP image"));
}

Result<std::string> EmbedBase64(std::string_view b64, const Settings& s) {
  auto image = platform::Base64Decode(b64);
  if (!image) return Fail(Wrap(image.error(), "writing image metadata"));
  auto out = Embed(*image, s);
  if (!out) return Fail(out.error());
  return platform::Base64Encode(*out);
}

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  // Gives 24 characters such as "2025-01-31T14:25:01+0100"; %z writes no colon, so one is put in
  // before the last two digits.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf, n);
  // +0100 -> +01:00
  if (s.size() >= 5) s = s.substr(0, s.size() - 2) + ":" + s.substr(s.size() - 2);
  return s;
}

// Cuts the zone off without converting, so the stamp's own clock time is shown. Anything shorter
// than 19 characters or without the 'T' at index 10 gives "".
std::string DisplayTime(std::string_view stamp) {
  if (stamp.size() < 19 || stamp[10] != 'T') return "";
  std::string out(stamp.substr(0, 19));
  out[10] = ' ';
  return out;
}

}  // namespace kelvra::imagemeta
