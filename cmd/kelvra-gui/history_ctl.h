#pragma once
// The history of images in the output folder: pages of entries with what their records say,
// deleting an image with its record, and the image files and thumbnails the page shows.
//
// Only files in the output folder itself are listed, served or deleted; a path that resolves
// elsewhere (through "..", or a symbolic link pointing out) is refused.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cmd/kelvra-gui/doors.h"
#include "cmd/kelvra-gui/registry.h"
#include "internal/platform/json.h"

namespace kelvra::thumbnail {
class Cache;
}

namespace kelvra::gui {

struct BridgeAnswer;

struct LoraDetail {
  std::string Name;
  double Weight = 1.0;
  std::string SHA256{};  // of the LoRA file, "" when not known

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("name", &LoraDetail::Name), field("weight", &LoraDetail::Weight),
                           field("sha256", &LoraDetail::SHA256, json::OmitEmpty));
  }
};

// What an image's record says: the settings inside the image, or for older images the
// Markdown record beside it.
struct ImageDetails {
  std::string Prompt;
  std::string NegativePrompt;
  std::string Model;
  std::string Profile;
  int Width = 0;
  int Height = 0;
  int Steps = 0;
  int64_t Seed = 0;
  int64_t ElapsedMs = 0;
  std::string Created;  // as the record writes it, local time
  std::string Version;
  std::string Layout;   // the layout draft's JSON text, "" without one
  std::string Lang;     // the Markdown record's language; "" for settings inside the image
  double Guidance = 0;  // 0: not known (the model's default)
  std::string Sampler;
  std::vector<LoraDetail> Loras;
  double Strength = 0;
  std::string Source;  // "kelvra", "parameters" or "engine" (inside the image), "markdown"
  // Image to image and upscaled copies: the picture it was made from.
  std::string SourceImage, SourceImageSHA256;
  bool Mask = false;
  int Upscale = 0;
  std::string ModelSHA256;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = ImageDetails;
    return std::make_tuple(field("prompt", &R::Prompt), field("negativePrompt", &R::NegativePrompt, OmitEmpty),
                           field("model", &R::Model), field("profile", &R::Profile), field("width", &R::Width),
                           field("height", &R::Height), field("steps", &R::Steps), field("seed", &R::Seed),
                           field("elapsedMs", &R::ElapsedMs), field("created", &R::Created),
                           field("version", &R::Version), field("layout", &R::Layout, OmitEmpty),
                           field("lang", &R::Lang), field("guidance", &R::Guidance, OmitEmpty),
                           field("sampler", &R::Sampler, OmitEmpty), field("loras", &R::Loras, OmitEmpty),
                           field("strength", &R::Strength, OmitEmpty), field("source", &R::Source),
                           field("sourceImage", &R::SourceImage, OmitEmpty),
                           field("sourceImageSha256", &R::SourceImageSHA256, OmitEmpty),
                           field("mask", &R::Mask, OmitEmpty), field("upscale", &R::Upscale, OmitEmpty),
                           field("modelSha256", &R::ModelSHA256, OmitEmpty));
  }
};

// The settings an image carries, for restoring them into the generation form.
struct ImageSettings {
  bool Found = false;
  ImageDetails Settings;       // empty when not found
  std::string CatalogueModel;  // the catalogue ID the settings' model names, "" when none does

  static constexpr auto jsonFields() {
    using json::field;
    using R = ImageSettings;
    return std::make_tuple(field("found", &R::Found), field("settings", &R::Settings),
                           field("catalogueModel", &R::CatalogueModel));
  }
};

struct ImageEntry {
  std::string Path;  // absolute, inside the output folder
  std::string Name;
  int64_t ModifiedMs = 0;  // Unix milliseconds
  int64_t Bytes = 0;
  int Width = 0;  // from the PNG header; 0 when unreadable
  int Height = 0;
  std::optional<ImageDetails> Record;  // absent without a readable record
  std::string RecordError;             // why a record beside the image could not be read

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = ImageEntry;
    return std::make_tuple(field("path", &R::Path), field("name", &R::Name), field("modifiedMs", &R::ModifiedMs),
                           field("bytes", &R::Bytes), field("width", &R::Width), field("height", &R::Height),
                           field("record", &R::Record, OmitEmpty), field("recordError", &R::RecordError, OmitEmpty));
  }
};

struct ImagePage {
  std::vector<ImageEntry> Items;
  int Total = 0;  // images in the folder when the page was read
  int Offset = 0;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("items", &ImagePage::Items), field("total", &ImagePage::Total),
                           field("offset", &ImagePage::Offset));
  }
};

// The history area: handed the directories (the output folder; the catalogue, for the model an
// image names) and the sink of its events. Its state is the thumbnail cache, guarded by the
// private mutex.
class historyState {
 public:
  historyState(const Dirs& dirs, EventSink events);
  ~historyState();
  historyState(const historyState&) = delete;
  historyState& operator=(const historyState&) = delete;
  const Dirs& dirs() const { return dirs_; }
  const EventSink& events() const { return events_; }
  // The thumbnail cache, made on first use in the per-user cache folder.
  thumbnail::Cache& thumbs();
  // True the first time it is asked: the first full listing of a run also clears out the
  // thumbnails of images that were deleted or changed outside the panel.
  bool firstListing() { return !listed.exchange(true); }

 private:
  const Dirs& dirs_;
  EventSink events_;
  std::mutex mu;
  std::unique_ptr<thumbnail::Cache> cache;  // guarded by mu
  std::atomic<bool> listed{false};
};

// Registers ListImages, DeleteImage, SettingsOfImage and SettingsFromImage.
void registerHistoryOperations(Registry& ops, historyState& history);

// Images newest first (modification time, then name); limit is kept within 1 to 500.
Result<ImagePage> ListImages(historyState& history, int offset, int limit);
// Removes the PNG and its record. An image already gone is no error.
Status DeleteImage(historyState& history, const std::string& path);
// The settings of an image in the output folder: inside it, else its Markdown record.
Result<ImageSettings> SettingsOfImage(historyState& history, const std::string& path);
// The settings of a dropped file (base64 of its bytes). A file that is no image, or carries
// no settings we can read, is no error: Found stays false.
Result<ImageSettings> SettingsFromImage(historyState& history, std::string_view b64);
// Tells every open page about a newly saved image.
void notifyImageSaved(historyState& history, const std::string& path);
// GET of an image (thumb false) or its thumbnail for the page; the token has been checked.
BridgeAnswer serveOutputImage(historyState& history, bool thumb, std::string_view path);

// The real path of an image inside the output folder, or why it is refused (NotFound when
// it does not exist).
Result<std::string> resolveOutputImage(historyState& history, const std::string& path);

}  // namespace kelvra::gui
