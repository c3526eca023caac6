#include "cmd/kelvra-gui/generate_ctl.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/kelvra-gui/history_ctl.h"
#include "cmd/kelvra-gui/server_ctl.h"
#include "internal/imagerecord/imagerecord.h"
#include "internal/openaiclient/openaiclient.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/slog.h"
#include "internal/version/version.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

// ---- generation state ----

generateState::Registration generateState::begin() {
  std::lock_guard lock(mu);
  if (source) source->request_stop();
  source = std::make_shared<std::stop_source>();
  current = ++seq;
  return {current, source->get_token()};
}

void generateState::end(uint64_t id) {
  std::lock_guard lock(mu);
  if (current != id) return;  // already cancelled, or replaced by a newer generation
  source->request_stop();
  source.reset();
  current = 0;
}

void generateState::cancel() {
  std::lock_guard lock(mu);
  if (source) source->request_stop();
  source.reset();
  current = 0;
}

bool generateState::registered() {
  std::lock_guard lock(mu);
  return current != 0;
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What the generation needs to know of the server: whether the panel's own runs, where to
// reach a server, and which model and profile the panel last started it with.
struct serverView {
  bool running = false;
  int port = 0;
  std::string model, profile;
};

serverView currentServer(App& app) {
  serverView v;
  v.port = app.serverPort();
  if (!app.server) {
    v.running = app.serverRunning();
    return v;
  }
  std::lock_guard lock(app.server->mu);
  v.running = app.server->runningLocked();
  v.model = app.server->currentReq.ModelID;
  v.profile = app.server->currentReq.ProfileID;
  return v;
}

std::string baseURL(int port) { return fmt::format("http://127.0.0.1:{}", port > 0 ? port : 18081); }

// Ends the registered generation on every way out of GenerateImage.
struct generationScope {
  generateState& state;
  uint64_t id;
  ~generationScope() { state.end(id); }
};

// Keeps the image with its record; the reason when it could not.
void keepImage(App& app, const GenerateRequest& req, const serverView& srv, std::chrono::nanoseconds elapsed,
               GenerateResult& out) {
  auto png = pf::Base64Decode(out.B64);
  if (!png) {
    out.SaveError = png.error().message();
    pf::SlogWarn("image not saved", {{"err", out.SaveError}});
    return;
  }
  imagerecord::Record rec;
  rec.Prompt = req.Layout ? req.Layout->Summary.Caption : req.Prompt;
  rec.Model = srv.model;
  rec.Profile = srv.profile;
  if (rec.Model.empty()) {
    if (auto s = app.GetSettings()) {
      rec.Model = s->ActiveModel;
      rec.Profile = s->ActiveProfile;
    }
  }
  rec.Width = req.Width < 1 ? 1024 : req.Width;
  rec.Height = req.Height < 1 ? 1024 : req.Height;
  rec.Steps = req.Steps;
  rec.Seed = out.Seed;
  rec.Elapsed = elapsed;
  rec.CreatedAt = std::chrono::system_clock::now();
  rec.Version = version::Version;
  rec.NegativePrompt = req.NegativePrompt;
  if (req.Layout) rec.Layout = json::Encode(*req.Layout, json::WriteOptions{2, true});

  imagerecord::Saved saved = imagerecord::Save(app.outputDir(), *png, req.Lang, rec);
  out.SavedPath = saved.Path;
  if (!saved.Path.empty()) notifyImageSaved(app, saved.Path);
  if (saved.Err) {
    out.SaveError = saved.Err->message();
    pf::SlogWarn("image not saved", {{"err", out.SaveError}});
  }
}

// "file://" + the path with every byte outside the unreserved set and "/" percent-encoded.
std::string fileURI(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<GenerateResult> GenerateImage(App& app, const GenerateRequest& req) {
  const serverView srv = currentServer(app);
  const std::string base = baseURL(srv.port);
  if (!srv.running && !proxyReachable(srv.port)) {
    return Fail(Error("Server laeuft nicht -- bitte erst im Server-Tab starten"));
  }

  generateState& state = *app.generation;
  const auto reg = state.begin();
  generationScope scope{state, reg.id};

  openaiclient::Request call{req.Prompt, req.Steps, req.Seed, req.Width, req.Height, req.NegativePrompt, req.Layout};
  const auto start = Clock::now();
  auto answer = openaiclient::Generate(reg.token, base, call);
  if (!answer) {
    if (answer.error().cancelled()) {
      GenerateResult cancelled;
      cancelled.Cancelled = true;
      cancelled.ElapsedMs = millisSince(start);
      return cancelled;
    }
    return Fail(answer.error());
  }

  GenerateResult out;
  out.B64 = std::move(answer->B64);
  out.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(answer->Elapsed).count();
  out.Bytes = answer->Bytes;
  out.Seed = answer->Seed != 0 ? answer->Seed : req.Seed;
  keepImage(app, req, srv, answer->Elapsed, out);
  return out;
}

void CancelGenerate(App& app) { app.generation->cancel(); }

Status RevealFile(const std::string& path) {
  if (path.empty()) return Fail(Error("kein Pfad angegeben"));
#ifdef __APPLE__
  return pf::StartDetached({"open", "-R", path});
#else
  // The file manager shows the file selected when it offers the common D-Bus call; otherwise
  // the containing folder opens.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus != nullptr && *bus != '\0') {
    // The URI is percent-encoded, so it cannot end the quoted GVariant text.
    auto shown = pf::RunOutput({"gdbus", "call", "--session", "--timeout", "5", "--dest",
                                "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                                "--method", "org.freedesktop.FileManager1.ShowItems",
                                "['" + fileURI(path) + "']", ""});
    if (shown) return {};
  }
  return pf::StartDetached({pf::OpenCommand(), pf::DirName(path)});
#endif
}

void installGeneration(App& app) {
  app.generation = std::make_shared<generateState>();
  Registry& ops = app.Operations();
  ops.Op("GenerateImage", [&app](GenerateRequest req) { return GenerateImage(app, req); });
  ops.Op("CancelGenerate", [&app] { CancelGenerate(app); });
  ops.Op("RevealFile", [](std::string path) { return RevealFile(path); });
  ops.Op("GenerateWithPhotoMaker", [&app](PhotoMakerRequest req) { return GenerateWithPhotoMaker(app, req); });
  ops.Op("PickRefImagesDir", [&app] { return PickRefImagesDir(app); });
}

}  // namespace kelvra::gui
