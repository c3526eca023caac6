#include "internal/imagemeta/exif.h"

#include <exiv2/exiv2.hpp>

#include <mutex>

#include "internal/imagemeta/read.h"

namespace kelvra::imagemeta {

namespace {

// The XMP namespaces of our record and of the engine's parameters.
constexpr const char* kOurNS = "https://kelvra.invalid/ns/1.0/";
constexpr const char* kEngineNS = "https://github.com/leejet/stable-diffusion.cpp/ns/1.0/";
constexpr const char* kRecordXmp = "Xmp.kelvra.record";
constexpr const char* kEngineXmp = "Xmp.sdcpp.parameters";
constexpr const char* kUserComment = "Exif.Photo.UserComment";

// The XMP toolkit is not safe for several threads at once; Exiv2 takes this lock around it.
std::recursive_mutex xmpMutex;
void lockXmp(void*, bool lock) {
  if (lock) xmpMutex.lock();
  else xmpMutex.unlock();
}

// Exiv2's XMP parser and namespace table are set up once, before any other use.
void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize(lockXmp, nullptr);
    Exiv2::XmpProperties::registerNs(kOurNS, "kelvra");
    Exiv2::XmpProperties::registerNs(kEngineNS, "sdcpp");
  });
}

std::optional<std::string> xmpText(const Exiv2::XmpData& xmp, const char* key) {
  auto it = xmp.findKey(Exiv2::XmpKey(key));
  if (it == xmp.end()) return std::nullopt;
  std::string v = it->toString();
  if (v.size() > kMaxText) return std::nullopt;
  return v;
}

std::optional<std::string> userComment(const Exiv2::ExifData& exif) {
  auto it = exif.findKey(Exiv2::ExifKey(kUserComment));
  if (it == exif.end() || static_cast<size_t>(it->size()) > 2 * kMaxText + 8) return std::nullopt;
  const auto* c = dynamic_cast<const Exiv2::CommentValue*>(&it->value());
  std::string v = c != nullptr ? c->comment() : it->toString();
  while (!v.empty() && (v.back() == '\0' || v.back() == ' ')) v.pop_back();
  if (v.empty() || v.size() > kMaxText) return std::nullopt;
  return v;
}

}  // namespace

Texts ReadExifTexts(std::string_view bytes) {
  Texts t;
  try {
    setUp();
    auto img = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                         static_cast<long>(bytes.size()));
    if (img.get() == nullptr) return t;
    img->readMetadata();
    t.Record = xmpText(img->xmpData(), kRecordXmp);
    t.Parameters = userComment(img->exifData());
    if (!t.Parameters) t.Parameters = xmpText(img->xmpData(), kEngineXmp);
    // The engine's JPEG comment: "parameters", a zero byte, the text.
    std::string com = img->comment();
    static constexpr std::string_view tag{"parameters\0", 11};
    if (!t.Parameters && com.starts_with(tag) && com.size() - tag.size() <= kMaxText) {
      t.Parameters = com.substr(tag.size());
    } else if (!com.empty() && com.size() <= kMaxText) {
      t.Other.push_back(std::move(com));
    }
  } catch (...) {
    return {};  // damaged or not an image Exiv2 knows: nothing found
  }
  return t;
}

std::optional<std::string> WriteExifTexts(std::string_view image, const std::string& record,
                                          const std::string& parameters, std::string& err) {
  try {
    setUp();
    auto img = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(image.data()),
                                         static_cast<long>(image.size()));
    if (img.get() == nullptr) {
      err = "not an image";
      return std::nullopt;
    }
    img->readMetadata();
    Exiv2::ExifData exif = img->exifData();
    Exiv2::XmpData xmp = img->xmpData();
    // UCS-2 in the file, so any prompt survives; Exiv2 converts from and to UTF-8.
    exif[kUserComment] = "charset=Unicode " + parameters;
    xmp[kRecordXmp] = record;
    if (auto it = xmp.findKey(Exiv2::XmpKey(kEngineXmp)); it != xmp.end()) xmp.erase(it);
    img->setExifData(exif);
    img->setXmpData(xmp);
    // The engine's own comment is replaced as well.
    if (img->comment().starts_with(std::string_view{"parameters\0", 11})) img->clearComment();
    img->writeMetadata();
    Exiv2::BasicIo& io = img->io();
    io.open();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
    io.close();
    return std::string(reinterpret_cast<const char*>(buf.pData_), static_cast<size_t>(buf.size_));
  } catch (const std::exception& e) {
    err = e.what();
  } catch (...) {
    err = "metadata could not be written";
  }
  return std::nullopt;
}

}  // namespace kelvra::imagemeta
