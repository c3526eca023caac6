#pragma once
// Image generation through the panel's server, image records, revealing files, and the
// reference-photo run through kelvra-generate.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cmd/kelvra-gui/doors.h"
#include "cmd/kelvra-gui/registry.h"
#include "internal/layout/layout.h"
#include "internal/openaiclient/openaiclient.h"
#include "internal/platform/json/json.h"

namespace kelvra::gui {

// A LoRA of the LoRA folder with its weight, as the page picks it.
struct LoraChoice {
  std::string Name;
  double Weight = 1.0;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("name", &LoraChoice::Name), field("weight", &LoraChoice::Weight));
  }
};

struct GenerateRequest {
  std::string Prompt;
  int Steps = 0;
  int64_t Seed = 0;
  int Width = 0;
  int Height = 0;
  std::string NegativePrompt;
  std::optional<layout::Draft> Layout;
  std::string Lang;
  std::string CallID;  // chosen by the page; cancels this call alone
  std::string Model;   // the catalogue ID chosen in the page; empty: the server's default model
  double Guidance = 0;  // the guidance scale (CFG); 0: the model's default
  std::string Sampler;  // an engine sampler name; empty: the model's default
  std::vector<LoraChoice> Loras;
  // Image to image: the source file's bytes as base64 and its name; the painted mask as a
  // base64 PNG of the source's size, transparent where the picture changes ("" for none).
  std::string Source, SourceName, Mask;
  // The SHA-256 of the file the source came from, when the page scaled it to the image size.
  std::string SourceSHA256;
  double Strength = 0;  // 0: the server's default

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = GenerateRequest;
    return std::make_tuple(field("prompt", &R::Prompt), field("steps", &R::Steps), field("seed", &R::Seed),
                           field("width", &R::Width), field("height", &R::Height),
                           field("negativePrompt", &R::NegativePrompt), field("layout", &R::Layout),
                           field("lang", &R::Lang), field("callId", &R::CallID, OmitEmpty),
                           field("model", &R::Model, OmitEmpty), field("loras", &R::Loras, OmitEmpty),
                           field("source", &R::Source, OmitEmpty), field("sourceName", &R::SourceName, OmitEmpty),
                           field("mask", &R::Mask, OmitEmpty), field("sourceSha256", &R::SourceSHA256, OmitEmpty),
                           field("strength", &R::Strength, OmitEmpty), field("guidance", &R::Guidance, OmitEmpty),
                           field("sampler", &R::Sampler, OmitEmpty));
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
  std::string Model;  // the model that made the image, as the server reported it

  static constexpr auto jsonFields() {
    using json::field;
    using R = GenerateResult;
    return std::make_tuple(field("b64", &R::B64), field("elapsedMs", &R::ElapsedMs), field("bytes", &R::Bytes),
                           field("cancelled", &R::Cancelled), field("seed", &R::Seed),
                           field("savedPath", &R::SavedPath), field("saveError", &R::SaveError, json::OmitEmpty),
                           field("model", &R::Model, json::OmitEmpty));
  }
};

struct PhotoMakerRequest {
  std::string Prompt;
  std::string RefImagesDir;
  std::string ModelID;
  int Steps = 0;
  int64_t Seed = 0;
  std::string Lang;  // the language of the image's record; empty reads as German

  static constexpr auto jsonFields() {
    using json::field;
    using R = PhotoMakerRequest;
    return std::make_tuple(field("prompt", &R::Prompt), field("refImagesDir", &R::RefImagesDir),
                           field("modelId", &R::ModelID), field("steps", &R::Steps), field("seed", &R::Seed),
                           field("lang", &R::Lang, json::OmitEmpty));
  }
};

// What became of a call with an ID: "line" while it waits, runs or is being saved; then "done",
// "cancelled" or "failed" with its saved image or its error; "unknown" for an ID this run of the
// panel has not seen (a call of an earlier run) or has forgotten.
struct CallState {
  std::string State{};
  std::string CallID{};
  std::string SavedPath{};
  int64_t Seed = 0;
  int64_t ElapsedMs = 0;
  int64_t Bytes = 0;  // the saved PNG's size
  std::string Error{};

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = CallState;
    return std::make_tuple(field("state", &R::State), field("callId", &R::CallID),
                           field("savedPath", &R::SavedPath, OmitEmpty), field("seed", &R::Seed, OmitEmpty),
                           field("elapsedMs", &R::ElapsedMs, OmitEmpty), field("bytes", &R::Bytes, OmitEmpty),
                           field("error", &R::Error, OmitEmpty));
  }
};

// The result of the last image this panel saved, and when (Unix ms): a reloaded page shows
// it again.
struct LastImageRecord {
  GenerateResult Result;
  int64_t SavedAt = 0;
};

// What the generation is handed: the directories (the output folder, the catalogue), the
// settings (the model of an image when the server names none), a view of the panel's server,
// whether a server answers at a port, where a saved image is announced (the history), and the
// sink of its events (a call's turn).
struct GenerationDoors {
  const Dirs* dirs = nullptr;
  const SettingsSource* settings = nullptr;
  ServerViewFn server;
  std::function<bool(int port)> serverAnswers;
  std::function<void(const std::string& path)> imageSaved;
  EventSink events{};
};

// Generations take turns: the server computes one image at a time anyway, and a call that
// waits must never cancel the one before it. Each call has an ID (the page's, or one made
// here) by which it alone can be cancelled; every member is guarded by the private mutex.
class Generation {
 public:
  Generation() = default;  // the line alone (tests)
  explicit Generation(GenerationDoors doors) : doors_(std::move(doors)) {}
  const GenerationDoors& doors() const { return doors_; }

  struct Ticket {
    uint64_t seq = 0;
    std::stop_token token;  // the call's cancellation
  };
  // Registers a call at the end of the line; fails once closed.
  Result<Ticket> enter(std::string callId);
  // Blocks until the call is first in line; false when it was cancelled first.
  bool awaitTurn(const Ticket& t);
  // Unregisters the call (its turn passes to the next).
  void leave(const Ticket& t);
  // Cancels the calls with that ID, waiting or running, or the newest call when id is "".
  // False when there was none.
  bool cancel(std::string_view id);
  // Cancels every call, refuses new ones, and waits up to limit for them to leave.
  void close(std::chrono::milliseconds limit);
  size_t calls();

  // The image of the call with that ticket, unless a later call's image is already there: the
  // next call runs while an image is saved, so their saves may end in either order.
  void setLast(const Ticket& t, LastImageRecord rec);
  std::optional<LastImageRecord> last();

  // A call with an ID is "line" from enter until its end is noted; the ends of the newest
  // kKeptEnds calls are kept, so a page reloaded while its image was made learns its outcome.
  void noteEnd(CallState end);
  CallState stateOf(const std::string& callId);
  static constexpr size_t kKeptEnds = 256;

 private:
  struct call {
    uint64_t seq;
    std::string id;
    std::stop_source stop;
  };
  GenerationDoors doors_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<call>> line_;  // in arrival order; the front has the turn
  uint64_t seq_ = 0;
  bool closed_ = false;
  std::optional<LastImageRecord> last_;
  uint64_t lastSeq_ = 0;
  std::map<std::string, int, std::less<>> open_;  // IDs entered and not yet ended, with their count
  std::deque<CallState> ends_;                     // oldest first
};

// What the reference-photo run is handed: the directories (programs, models, output), the
// settings (the profile in an image's record), the sink of its log events, where a saved image
// is announced, the application's end, and the shell (the folder choice).
struct PhotoMakerDoors {
  const Dirs* dirs = nullptr;
  const SettingsSource* settings = nullptr;
  EventSink events;
  std::function<void(const std::string& path)> imageSaved;
  AppEndFn appEnd;
  ShellFn shell;
};

// The running reference-photo runs, so that they can be cancelled and ended at shutdown.
// Every member is guarded by the private mutex.
class PhotoMakerRun {
 public:
  PhotoMakerRun() = default;
  explicit PhotoMakerRun(PhotoMakerDoors doors) : doors_(std::move(doors)) {}
  const PhotoMakerDoors& doors() const { return doors_; }

  // Registers a run; its token ends the run's process group. Fails once closed.
  Result<std::shared_ptr<std::stop_source>> begin();
  void end(const std::shared_ptr<std::stop_source>& run);
  // Cancels every running run; false when none ran.
  bool cancel();
  size_t runs();
  // Cancels the running runs, refuses new ones, and waits up to limit for them to end.
  void close(std::chrono::milliseconds limit);

 private:
  PhotoMakerDoors doors_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<std::stop_source>> running_;
  bool closed_ = false;
};

// Registers GenerateImage, CancelGenerate, LastImage, RevealFile, GenerateWithPhotoMaker,
// CancelPhotoMaker and PickRefImagesDir (on the generation and reference-photo areas).
void registerGenerationOperations(Registry& ops, Generation& generation, PhotoMakerRun& photoMaker);

Result<GenerateResult> GenerateImage(Generation& line, const GenerateRequest& req);
// Where the panel reaches its image server ("http://127.0.0.1:<port>").
std::string panelServerBase(const GenerationDoors& d);
// The server's answer as the page gets it (not yet saved).
GenerateResult resultOf(openaiclient::Result&& answer);
// Cancels the call with that ID, or the newest when id is "".
void CancelGenerate(Generation& line, std::string_view id = "");

// The reference-photo run (photomaker_ctl.cpp). The child's process group is ended by
// CancelPhotoMaker and at shutdown (TERM, KILL after 5 s); the call then answers cancelled.
Result<GenerateResult> GenerateWithPhotoMaker(PhotoMakerRun& runs, const PhotoMakerRequest& req);
Result<std::string> PickRefImagesDir(PhotoMakerRun& runs);

// Internal steps, declared for tests.
std::vector<std::string> photoMakerArgs(const Dirs& dirs, const PhotoMakerRequest& req);
// The path of an "image saved:" line ("" when the line has none).
std::string savedImagePath(std::string_view line);

}  // namespace kelvra::gui
