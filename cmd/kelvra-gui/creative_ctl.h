#pragma once
// Image to image, LoRAs and upscaling in the panel: the LoRA files of the LoRA folder, the
// generation call that takes a source picture, the record fields of these, and making an
// upscaled copy of a history image. The generation's line of calls is the generation area's.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/kelvra-gui/generate_ctl.h"
#include "cmd/kelvra-gui/models_ctl.h"
#include "cmd/kelvra-gui/registry.h"
#include "internal/imagemeta/record.h"
#include "internal/imagerecord/imagerecord.h"
#include "internal/openaiclient/openaiclient.h"
#include "internal/platform/json/json.h"

namespace kelvra::gui {

class historyState;

// A file of the LoRA folder, and what the catalogue says of it.
struct LoraFile {
  std::string Name;  // the file name, as a request names it
  int64_t Bytes = 0;
  std::string CatalogueID;            // the catalogue entry of kind lora for this file, "" for none
  std::vector<std::string> Families;  // the model families it fits; empty: not known

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(field("name", &LoraFile::Name), field("bytes", &LoraFile::Bytes),
                           field("catalogueId", &LoraFile::CatalogueID, OmitEmpty),
                           field("families", &LoraFile::Families, OmitEmpty));
  }
};

struct UpscaleRequest {
  std::string Path;  // an image of the output folder
  int Scale = 2;     // 2 or 4
  std::string Lang;  // the language of the new image's record
  std::string CallID;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = UpscaleRequest;
    return std::make_tuple(field("path", &R::Path), field("scale", &R::Scale), field("lang", &R::Lang, OmitEmpty),
                           field("callId", &R::CallID, OmitEmpty));
  }
};

// Registers ListLoras, UpscaleImage and UpscalerStatus (on the generation area, with the
// history's folder).
void registerCreativeOperations(Registry& ops, Generation& generation, historyState& history);

// Regular files of the LoRA folder, by name; an absent folder is an empty list.
Result<std::vector<LoraFile>> ListLoras(const GenerationDoors& d);

// Makes an upscaled copy of an image of the output folder through the server's upscale route,
// taking its turn in the generation line; the copy keeps the original's settings and names it.
Result<GenerateResult> UpscaleImage(Generation& line, historyState& history, const UpscaleRequest& req);

// The upscaler an upscale of the image would use: that of the model it was made with, else that
// of the model the panel's server runs; an answer without a model when neither is known.
Result<UpscalerInfo> UpscalerOfImage(const Generation& line, historyState& history, const std::string& path);

// The server call of a generation: image to image when the request carries a source.
kelvra::Result<openaiclient::Result> sendGeneration(std::stop_token stop, const std::string& base,
                                                    const openaiclient::Request& call, const GenerateRequest& req);

// The record's fields of the source, mask, strength, LoRAs (each with its file's SHA-256) and
// the model's main file SHA-256 (the catalogue's pin, else the file hashed once per run).
void recordCreative(const GenerationDoors& d, const GenerateRequest& req, imagerecord::Record& rec);
// The same fields as the image carries them inside.
void settingsCreative(const imagerecord::Record& rec, imagemeta::Settings& s);

// SHA-256 of a file, kept per path, size and modification time for the panel's run ("" when
// it cannot be read).
std::string cachedFileSHA256(const std::string& path);

}  // namespace kelvra::gui
