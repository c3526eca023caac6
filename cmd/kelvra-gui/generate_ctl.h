#pragma once
// Image generation through the panel's server, image records, revealing files, and the
// reference-photo run through kelvra-generate.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>

#include "cmd/kelvra-gui/app.h"
#include "internal/layout/layout.h"
#include "internal/platform/json.h"

namespace kelvra::gui {

struct GenerateRequest {
  std::string Prompt;
  int Steps = 0;
  int64_t Seed = 0;
  int Width = 0;
  int Height = 0;
  std::string NegativePrompt;
  std::optional<layout::Draft> Layout;
  std::string Lang;

  static constexpr auto jsonFields() {
    using json::field;
    using R = GenerateRequest;
    return std::make_tuple(field("prompt", &R::Prompt), field("steps", &R::Steps), field("seed", &R::Seed),
                           field("width", &R::Width), field("height", &R::Height),
                           field("negativePrompt", &R::NegativePrompt), field("layout", &R::Layout),
                           field("lang", &R::Lang));
  }
};

struct GenerateResult {
  std::string B64;
  int64_t ElapsedMs = 0;
  int64_t Bytes = 0;
  bool Cancelled = false;
  int64_t Seed = 0;
  std::string SavedPath;
  std::string SaveError;

  static constexpr auto jsonFields() {
    using json::field;
    using R = GenerateResult;
    return std::make_tuple(field("b64", &R::B64), field("elapsedMs", &R::ElapsedMs), field("bytes", &R::Bytes),
                           field("cancelled", &R::Cancelled), field("seed", &R::Seed),
                           field("savedPath", &R::SavedPath), field("saveError", &R::SaveError, json::OmitEmpty));
  }
};

struct PhotoMakerRequest {
  std::string Prompt;
  std::string RefImagesDir;
  std::string ModelID;
  int Steps = 0;
  int64_t Seed = 0;

  static constexpr auto jsonFields() {
    using json::field;
    using R = PhotoMakerRequest;
    return std::make_tuple(field("prompt", &R::Prompt), field("refImagesDir", &R::RefImagesDir),
                           field("modelId", &R::ModelID), field("steps", &R::Steps), field("seed", &R::Seed));
  }
};

// The generation that may be cancelled. Each registration has its own number, so a generation
// that ends late never unregisters the one that replaced it.
struct generateState {
  // Cancels any registered generation and registers a new one.
  struct Registration {
    uint64_t id;
    std::stop_token token;
  };
  Registration begin();
  // Cancels this generation's context; unregisters it only while it is still the registered one.
  void end(uint64_t id);
  // Cancels and unregisters the registered generation, if any.
  void cancel();
  bool registered();

 private:
  std::mutex mu;
  uint64_t seq = 0;                              // guarded by mu
  uint64_t current = 0;                          // guarded by mu; 0: none registered
  std::shared_ptr<std::stop_source> source;      // guarded by mu
};

// Registers GenerateImage, CancelGenerate, RevealFile, GenerateWithPhotoMaker and
// PickRefImagesDir, and sets app.generation.
void installGeneration(App& app);

Result<GenerateResult> GenerateImage(App& app, const GenerateRequest& req);
void CancelGenerate(App& app);
Status RevealFile(const std::string& path);

// The reference-photo run (photomaker_ctl.cpp). The child is ended when the application's
// context ends (shutdown).
Result<GenerateResult> GenerateWithPhotoMaker(App& app, const PhotoMakerRequest& req);
Result<std::string> PickRefImagesDir(App& app);

// Internal steps, declared for tests.
std::vector<std::string> photoMakerArgs(App& app, const PhotoMakerRequest& req);
// The path of an "image saved:" line ("" when the line has none).
std::string savedImagePath(std::string_view line);

}  // namespace kelvra::gui
