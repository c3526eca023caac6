// The reference-photo run: kelvra-generate as a child, its output lines forwarded to the page,
// the image found through its "image saved:" line.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <re2/re2.h>

#include "cmd/kelvra-gui/events.h"
#include "cmd/kelvra-gui/generate_ctl.h"
#include "cmd/kelvra-gui/ops.h"
#include "internal/image/codec.h"
#include "internal/imagerecord/imagerecord.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/process/child.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/process.h"
#include "internal/platform/log/slog.h"
#include "internal/platform/text/text.h"
#include "internal/version/version.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {

// How long the child may take to end after SIGTERM at shutdown before it is killed.
constexpr std::chrono::seconds kStopGrace{5};

// The image formats a reference folder may hold.
bool hasReferenceImage(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string lower = pf::ToLower(it->path().filename().string());
    for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".bmp"}) {
      if (lower.ends_with(ext) && pf::IsRegularFile(it->path().string())) return true;
    }
  }
  return false;
}

// Unregisters a run on every way out.
struct runScope {
  PhotoMakerRun& runs;
  std::shared_ptr<std::stop_source> run;
  ~runScope() { runs.end(run); }
};

}  // namespace

Result<std::shared_ptr<std::stop_source>> PhotoMakerRun::begin() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error("the panel is shutting down"));
  running_.push_back(std::make_shared<std::stop_source>());
  return running_.back();
}

size_t PhotoMakerRun::runs() {
  std::lock_guard lock(mu_);
  return running_.size();
}

void PhotoMakerRun::end(const std::shared_ptr<std::stop_source>& run) {
  {
    std::lock_guard lock(mu_);
    std::erase(running_, run);
  }
  cv_.notify_all();
}

bool PhotoMakerRun::cancel() {
  std::lock_guard lock(mu_);
  for (auto& r : running_) r->request_stop();
  return !running_.empty();
}

void PhotoMakerRun::close(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (auto& r : running_) r->request_stop();
  cv_.wait_for(lock, limit, [&] { return running_.empty(); });
}

std::string savedImagePath(std::string_view line) {
  static const RE2 pattern(R"(image saved:\s+(.*\.png))");
  std::string path;
  if (!RE2::PartialMatch(line, pattern, &path)) return "";
  return path;
}

std::vector<std::string> photoMakerArgs(const Dirs& dirs, const PhotoMakerRequest& req) {
  // The command-line runner always: a PhotoMaker model needs its own engine run, and the server
  // mode would hand the job to whatever model the server has loaded.
  std::vector<std::string> args = {"-m",    req.ModelID.empty() ? "photomaker-v2" : req.ModelID,
                                   "-p",    req.Prompt,
                                   "-id",   req.RefImagesDir,
                                   "-mode", "cli",
                                   "-models-dir", dirs.models(),
                                   "-output-dir", dirs.output()};
  if (req.Seed > 0) {
    args.emplace_back("-seed");
    args.push_back(std::to_string(req.Seed));
  }
  if (req.Steps >= 1) {
    args.emplace_back("-args");
    args.push_back(fmt::format("--steps {}", req.Steps));
  }
  return args;
}

namespace {

// The record beside the image the generator saved, as every other image of the panel has one.
// An existing record is left as it is; a failure is logged and leaves the image.
void writeRecord(const SettingsSource& settings, const PhotoMakerRequest& req, const std::string& pngPath, std::string_view png,
                 std::chrono::nanoseconds elapsed) {
  std::string mdPath = pngPath.ends_with(".png") ? pngPath.substr(0, pngPath.size() - 4) + ".md" : pngPath + ".md";
  if (pf::Exists(mdPath)) return;
  imagerecord::Record rec;
  rec.Prompt = req.Prompt;
  rec.Model = req.ModelID;
  if (auto s = settings.Get()) rec.Profile = s->ActiveProfile;
  std::tie(rec.Width, rec.Height) = image::PNGSize(png);
  rec.Steps = req.Steps;
  rec.Seed = req.Seed;
  rec.Elapsed = elapsed;
  rec.CreatedAt = std::chrono::system_clock::now();
  rec.Version = version::Version;
  std::string text = imagerecord::Markdown(pf::BaseName(pngPath), req.Lang, rec);
  if (auto st = pf::WriteFileAtomic(mdPath, text); !st) {
    pf::SlogWarn("reference-photo record not written", {{"path", mdPath}, {"err", st.error().message()}});
  }
}

}  // namespace

namespace {

// The request's own checks, before anything runs.
Status checkPhotoMakerRequest(const PhotoMakerRequest& req) {
  if (pf::TrimSpace(req.Prompt).empty()) return Fail(Coded(Code::PromptEmpty, "Prompt darf nicht leer sein"));
  if (req.RefImagesDir.empty()) return Fail(Coded(Code::PhotoRefDirMissing, "Referenz-Bilder-Verzeichnis muss gewaehlt sein"));
  if (!pf::IsDir(req.RefImagesDir)) return Fail(Coded(Code::PhotoRefDirInvalid, "Referenz-Verzeichnis ungueltig: {}", req.RefImagesDir));
  if (!hasReferenceImage(req.RefImagesDir)) {
    return Fail(Coded(Code::PhotoRefDirEmpty, "Referenz-Verzeichnis enthaelt kein Bild (png, jpg, webp, bmp): {}", req.RefImagesDir));
  }
  return {};
}

// kelvra-generate with the request's arguments (a Child: in its own process group).
Result<pf::SpawnOptions> photoMakerCommand(const Dirs& dirs, const PhotoMakerRequest& req) {
  const std::string program = pf::JoinPath(dirs.programs(), "kelvra-generate");
  if (!pf::Exists(program)) return Fail(Coded(Code::PhotoGeneratorMissing, "kelvra-generate fehlt: {}", program));

  pf::SpawnOptions opts;
  opts.argv.push_back(program);
  for (auto& a : photoMakerArgs(dirs, req)) opts.argv.push_back(std::move(a));
  opts.dir = dirs.install();
  return opts;
}

// How a run ended: the child's end, the image its last "image saved:" line named, the time.
struct runEnd {
  Result<pf::ExitState> state;
  std::string imagePath;
  std::chrono::steady_clock::duration elapsed{};
};

// Runs the child to its end, its output lines sent to the page; stop ends its process group
// (the generator and its engine together), SIGKILL after a grace.
Result<runEnd> runPhotoMaker(const PhotoMakerDoors& d, const pf::SpawnOptions& spawn, std::stop_token stop) {
  std::mutex pathMu;
  std::string imagePath;  // guarded by pathMu; the last "image saved:" line wins
  auto reader = [&](const char* channel) {
    return [&d, &pathMu, &imagePath, channel](std::string line) {
      if (std::string p = savedImagePath(line); !p.empty()) {
        std::lock_guard lock(pathMu);
        imagePath = std::move(p);
      }
      d.events.record(ev::PhotoMakerLog, LogLine{channel, std::move(line)});
    };
  };
  pf::ChildOptions opts;
  opts.spawn = spawn;
  opts.onStdout = reader("stdout");
  opts.onStderr = reader("stderr");
  opts.stop = stop;
  opts.stopGrace = kStopGrace;
  const auto start = std::chrono::steady_clock::now();
  auto child = pf::Child::Start(std::move(opts));
  if (!child) return Fail(Wrap(child.error(), "start"));
  auto state = (*child)->Wait();
  std::lock_guard lock(pathMu);
  return runEnd{std::move(state), std::move(imagePath), std::chrono::steady_clock::now() - start};
}

// The answer of a run that ended on its own: the image it saved, with its record beside it.
Result<GenerateResult> photoMakerResult(const PhotoMakerDoors& d, const PhotoMakerRequest& req, runEnd& ended) {
  const auto& state = ended.state;
  std::string& imagePath = ended.imagePath;
  const auto elapsed = ended.elapsed;
  if (!state) return Fail(WrapCoded(state.error(), Code::PhotoGeneratorFailed, "kelvra-generate fehlgeschlagen"));
  if (!state->Success()) return Fail(Coded(Code::PhotoGeneratorFailed, "kelvra-generate fehlgeschlagen: {}", state->String()));
  if (imagePath.empty()) return Fail(Coded(Code::PhotoOutputMissing, "Output-Pfad nicht gefunden -- 'image saved:'-Zeile fehlte im Log"));
  if (!pf::IsAbsPath(imagePath)) imagePath = pf::JoinPath(d.dirs->install(), imagePath);

  auto png = pf::ReadFile(imagePath);
  if (!png) return Fail(WrapCoded(png.error(), Code::PhotoOutputUnreadable, "PNG lesen {}", imagePath));
  GenerateResult result;
  result.B64 = pf::Base64Encode(*png);
  result.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.Bytes = static_cast<int64_t>(png->size());
  result.SavedPath = imagePath;
  writeRecord(*d.settings, req, imagePath, *png, elapsed);
  if (d.imageSaved) d.imageSaved(imagePath);
  return result;
}

}  // namespace

Result<GenerateResult> GenerateWithPhotoMaker(PhotoMakerRun& runs, const PhotoMakerRequest& req) {
  const PhotoMakerDoors& d = runs.doors();
  if (auto st = checkPhotoMakerRequest(req); !st) return Fail(st.error());
  auto opts = photoMakerCommand(*d.dirs, req);
  if (!opts) return Fail(opts.error());

  auto run = runs.begin();
  if (!run) return Fail(run.error());
  runScope scope{runs, *run};
  const std::stop_token stop = (*run)->get_token();
  // The application's end ends the run too, also when the shell ends it without a shutdown call.
  std::stop_callback onAppEnd(d.appEnd ? d.appEnd() : std::stop_token(), [r = *run] { r->request_stop(); });

  auto ended = runPhotoMaker(d, *opts, stop);
  if (!ended) return Fail(ended.error());
  if (stop.stop_requested()) {
    GenerateResult cancelled;
    cancelled.Cancelled = true;
    cancelled.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(ended->elapsed).count();
    return cancelled;
  }
  return photoMakerResult(d, req, *ended);
}

Result<std::string> PickRefImagesDir(PhotoMakerRun& runs) {
  Shell* shell = runs.doors().shell ? runs.doors().shell() : nullptr;
  if (shell == nullptr) return Fail(Coded(Code::PickerWindowOnly, "Ordnerauswahl gibt es nur im Fenster – bitte den Ordner eintippen"));
  return shell->PickFolder("Referenz-Fotos auswaehlen");
}

}  // namespace kelvra::gui
