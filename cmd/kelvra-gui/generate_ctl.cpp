/*
 * Sends image generations to the local server one at a time, in order of arrival, and keeps what
 * came of them. A call takes a ticket, waits until it heads the line, sends its request and leaves
 * the line before its image is saved, so saving does not hold up the next call. One mutex guards
 * the line, the open call IDs, the recent ends and the last image; it is not held while a request
 * runs. Cancelling only asks a call to stop, and the call then takes itself out. The operations
 * the page calls are registered at the end.
 */
#include "cmd/kelvra-gui/generate_ctl.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/kelvra-gui/creative_ctl.h"
#include "cmd/kelvra-gui/models_catalog.h"
#include "cmd/kelvra-gui/ops.h"
#include "internal/config/config.h"
#include "internal/imagemeta/imagemeta.h"
#include "internal/imagerecord/imagerecord.h"
#include "internal/openaiclient/openaiclient.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/process.h"
#include "internal/platform/process/processes.h"
#include "internal/platform/log/slog.h"
#include "internal/version/version.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

// ---- the line of generations ----

Result<Generation::Ticket> Generation::enter(std::string callId) {
  // The closed flag is read under the same lock that close sets it under, so no call can slip into
  // the line after close has asked the others to stop.
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Coded(Code::PanelClosing, "the panel is shutting down"));
  // Counted instead of just noted, because several calls may carry the same ID; it stays open
  // until the last of them has ended. noteEnd takes the count back.
  if (!callId.empty()) ++open_[callId];
  // The rising number identifies the call, since IDs may be empty or repeated. The ticket's token
  // shares the stop state, so it remains usable after the call has left the line.
  auto c = std::make_shared<call>(call{++seq_, std::move(callId), {}});
  line_.push_back(c);
  return Ticket{c->seq, c->stop.get_token()};
}

// Returns false when the call was cancelled while others were still ahead of it. The result is the
// condition itself, so a call cancelled at the head of the line still gets true and meets its stop
// request when the token reaches the sending.
bool Generation::awaitTurn(const Ticket& t) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, t.token, [&] { return !line_.empty() && line_.front()->seq == t.seq; });
}

// May be called twice for one ticket: the second time there is nothing left to erase.
void Generation::leave(const Ticket& t) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(line_, [&](const auto& c) { return c->seq == t.seq; });
  }
  // Everyone is woken because each waiter looks for its own number: with calls 4, 5 and 6 in line,
  // the end of 4 concerns only 5, and a single wake-up could go to 6. close waits here too.
  cv_.notify_all();
}

// Without an ID the newest call is stopped, which may be one still waiting and not the one being
// made. With an ID, each call in the line that carries it is stopped. The entries stay in the line
// until their own threads remove them.
bool Generation::cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  if (id.empty()) {
    if (line_.empty()) return false;
    line_.back()->stop.request_stop();
    return true;
  }
  bool found = false;
  for (auto& c : line_) {
    if (c->id != id) continue;
    c->stop.request_stop();
    found = true;
  }
  return found;
}

// New calls are shut out first, so the line can only shrink during the wait. The limit bounds how
// long the panel's end is held up; calls still in line after it are left as they are.
void Generation::close(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (auto& c : line_) c->stop.request_stop();
  cv_.wait_for(lock, limit, [&] { return line_.empty(); });
}

// Counts the waiting calls and the one being made. An image that is only being saved no longer
// counts, as its call has already left.
size_t Generation::calls() {
  std::lock_guard lock(mu_);
  return line_.size();
}

void Generation::setLast(const Ticket& t, LastImageRecord rec) {
  std::lock_guard lock(mu_);
  // Saving happens outside the line, so an earlier call can finish after a later one. If call 7 is
  // already recorded when call 6 arrives, 6 is dropped and the newer image stays the last one.
  if (last_ && t.seq < lastSeq_) return;
  lastSeq_ = t.seq;
  last_ = std::move(rec);
}

// Returns a copy made under the lock, so the caller can use it while another call replaces the
// record.
std::optional<LastImageRecord> Generation::last() {
  std::lock_guard lock(mu_);
  return last_;
}

void Generation::noteEnd(CallState end) {
  std::lock_guard lock(mu_);
  // Closing the ID and storing its end happen under one lock, so stateOf cannot find the call in
  // neither place. An ID that was never counted, such as that of a call enter refused, is simply
  // passed over.
  if (auto it = open_.find(end.CallID); it != open_.end() && --it->second <= 0) open_.erase(it);
  ends_.push_back(std::move(end));
  while (ends_.size() > kKeptEnds) ends_.pop_front();
}

CallState Generation::stateOf(const std::string& callId) {
  std::lock_guard lock(mu_);
  // Open calls come first, so an ID used again reports "line" and not its earlier end. The state
  // covers waiting, generating and saving alike.
  if (!callId.empty() && open_.contains(callId)) return CallState{.State = "line", .CallID = callId};
  // Searched from the newest end back, so a repeated ID gives its latest outcome. "unknown" also
  // covers ends that were pushed out once more than kKeptEnds had gathered.
  for (auto it = ends_.rbegin(); it != ends_.rend(); ++it) {
    if (it->CallID == callId) return *it;
  }
  return CallState{.State = "unknown", .CallID = callId};
}

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps the span right when the system time is set during a generation.
int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string baseURL(int port) { return fmt::format("http://127.0.0.1:{}", port > 0 ? port : config::DefaultProxyPort); }

// Takes the call out of the line on every way out of GenerateImage.
struct generationScope {
  Generation& line;
  Generation::Ticket ticket;
  ~generationScope() { line.leave(ticket); }
};

// A cancellation is a result and not an error, so the page can tell it from a failure. The time
// runs from joining the line and so includes the wait.
GenerateResult cancelledResult(Clock::time_point start) {
  GenerateResult r;
  r.Cancelled = true;
  r.ElapsedMs = millisSince(start);
  return r;
}

// The element after the first occurrence of flag in the model's default arguments.
std::string modelDefault(const std::optional<std::vector<std::string>>& args, std::string_view flag) {
  if (!args) return "";
  // Stopping one short of the end keeps the value's index in range: for {"--steps", "8",
  // "--cfg-scale"}, "--steps" gives "8", while "--cfg-scale" has nothing after it and gives "".
  for (size_t i = 0; i + 1 < args->size(); ++i) {
    if ((*args)[i] == flag) return (*args)[i + 1];
  }
  return "";
}

// What the image carries inside: the record, and what the server took from the model's
// defaults where the request left a setting open.
imagemeta::Settings settingsOf(const Dirs& dirs, const imagerecord::Record& rec, const GenerateRequest& req) {
  imagemeta::Settings s;
  s.Prompt = rec.Prompt;
  if (req.Layout) s.Layout = json::Encode(*req.Layout);
  s.NegativePrompt = rec.NegativePrompt;
  s.Model = rec.Model;
  s.Seed = rec.Seed;
  s.Steps = rec.Steps;
  s.Width = rec.Width;
  s.Height = rec.Height;
  s.Profile = rec.Profile;
  s.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(rec.Elapsed).count();
  s.Version = rec.Version;
  s.Created = imagemeta::LocalTimestamp();
  settingsCreative(rec, s);
  auto cfg = readModelsConfig(dirs);
  if (!cfg) return s;
  for (const modelEntry& m : cfg->Models) {
    if (m.ID != rec.Model) continue;
    // Only a request that left the steps open takes the model's number: with "--steps 8", a
    // request of 0 is noted as 8 and one of 20 stays 20. A missing flag reads as an empty text,
    // which converts to 0.
    if (s.Steps <= 0) s.Steps = std::atoi(modelDefault(m.DefaultArgs, "--steps").c_str());
    s.Guidance = std::atof(modelDefault(m.DefaultArgs, "--cfg-scale").c_str());
    s.Sampler = modelDefault(m.DefaultArgs, "--sampling-method");
    break;
  }
  // What the page chose wins over the model's defaults, as it did on the server.
  if (req.Guidance > 0) s.Guidance = req.Guidance;
  // An empty sampler means that the page made no choice, so the model's default found above
  // stands.
  if (!req.Sampler.empty()) s.Sampler = req.Sampler;
  return s;
}

// Keeps the image with its record; the reason when it could not.
void keepImage(const GenerationDoors& d, const GenerateRequest& req, const ServerView& srv,
               std::chrono::nanoseconds elapsed, GenerateResult& out) {
  // A saving problem does not fail the generation: the reason goes into SaveError and the caller
  // still receives the image data.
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
  // The model is settled in three steps: the server as seen at the call's turn, the active one
  // from the settings when that is empty, and last the name in the answer. The profile has no such
  // last step.
  if (rec.Model.empty()) {
    if (auto s = d.settings->Get()) {
      rec.Model = s->ActiveModel;
      rec.Profile = s->ActiveProfile;
    }
  }
  // The server names the model that really made the image when it serves several.
  if (!out.Model.empty()) rec.Model = out.Model;
  // Each side falls back on its own, so a request of 0 x 768 is recorded as 1024 x 768.
  rec.Width = req.Width < 1 ? 1024 : req.Width;
  rec.Height = req.Height < 1 ? 1024 : req.Height;
  rec.Steps = req.Steps;
  rec.Seed = out.Seed;
  rec.Elapsed = elapsed;
  rec.CreatedAt = std::chrono::system_clock::now();
  rec.Version = version::Version;
  rec.NegativePrompt = req.NegativePrompt;
  if (req.Layout) rec.Layout = json::Encode(*req.Layout, json::WriteOptions{2, true});
  // Must come before the settings are put into the image, because those are built from the
  // finished record.
  recordCreative(d, req, rec);

  // The settings go inside the file; an image they cannot be put into is kept as it came.
  auto inside = imagemeta::EmbedPng(*png, settingsOf(*d.dirs, rec, req));
  if (!inside) pf::SlogWarn("image settings not embedded", {{"err", inside.error().message()}});
  imagerecord::Saved saved = imagerecord::Save(d.dirs->output(), inside ? *inside : *png, req.Lang, rec);
  // The path and the error are looked at separately, since one save can report both. The callback
  // then still hears of the file, but generateOnce does not make it the last image.
  out.SavedPath = saved.Path;
  if (!saved.Path.empty() && d.imageSaved) d.imageSaved(saved.Path);
  if (saved.Err) {
    out.SaveError = saved.Err->message();
    pf::SlogWarn("image not saved", {{"err", out.SaveError}});
  }
}

}  // namespace

// The port is asked for on each call, so the address follows a server that was started again on
// another port.
std::string panelServerBase(const GenerationDoors& d) { return baseURL(d.server().port); }

GenerateResult resultOf(openaiclient::Result&& answer) {
  GenerateResult out;
  // The image text can run to megabytes, so it is moved out of the answer, which must not be used
  // for it afterwards.
  out.B64 = std::move(answer.B64);
  out.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(answer.Elapsed).count();
  out.Bytes = answer.Bytes;
  out.Seed = answer.Seed;
  out.Model = std::move(answer.Model);
  return out;
}

namespace {

Result<GenerateResult> generateOnce(Generation& line, const GenerateRequest& req) {
  const GenerationDoors& d = line.doors();
  auto ticket = line.enter(req.CallID);
  if (!ticket) return Fail(ticket.error());
  // Set up before the wait, so that a call cancelled in the line or failing later still makes room
  // for the next. A refused call returns above, having never joined.
  generationScope scope{line, *ticket};

  const auto start = Clock::now();
  if (!line.awaitTurn(*ticket)) return cancelledResult(start);
  // The page tells its own waiting images from the one being made (and the progress that follows).
  if (!req.CallID.empty()) d.events(ev::GenerateTurn, json::WriteValue(json::Value{{"callId", req.CallID}}));
  // Read at the call's turn: the server may have changed while it waited.
  const ServerView srv = d.server();
  const std::string base = baseURL(srv.port);
  // The port is probed only when the panel does not count its server as running; a server that
  // answers there is used all the same.
  if (!srv.running && !d.serverAnswers(srv.port)) {
    return Fail(Coded(Code::ServerNotRunning, "Server laeuft nicht -- bitte erst im Server-Tab starten"));
  }
  // Other tools take a negative seed for "random"; here that is 0, and the record keeps the
  // seed the server reports.
  const int64_t seed = req.Seed < 0 ? 0 : req.Seed;
  openaiclient::Request call{req.Prompt, req.Steps, seed, req.Width, req.Height, req.NegativePrompt, req.Layout,
                             req.Model};
  call.CfgScale = req.Guidance;
  call.SamplingMethod = req.Sampler;
  for (const LoraChoice& l : req.Loras) call.Loras.push_back({l.Name, l.Weight});
  // The ticket's token goes along, so a cancel reaches a request that is already under way.
  auto answer = sendGeneration(ticket->token, base, call, req);
  if (!answer) {
    if (answer.error().cancelled()) return cancelledResult(start);
    return Fail(answer.error());
  }
  // The next call may go to the server while this image is saved.
  line.leave(*ticket);

  const auto elapsed = answer->Elapsed;
  GenerateResult out = resultOf(std::move(*answer));
  // A reported seed of 0 is taken as none given, and the requested one is kept. If that was 0 too,
  // the result stays 0.
  if (out.Seed == 0) out.Seed = seed;
  keepImage(d, req, srv, elapsed, out);
  if (!out.SavedPath.empty() && out.SaveError.empty()) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    line.setLast(*ticket, {out, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()});
  }
  return out;
}

// A call's end, kept for a page that asks after it and sent to the pages listening now.
CallState endOf(const GenerateRequest& req, const Result<GenerateResult>& r) {
  CallState end{.CallID = req.CallID};
  if (!r) {
    end.State = "failed";
    end.Error = r.error().message();
  } else {
    end.State = r->Cancelled ? "cancelled" : "done";
    end.SavedPath = r->SavedPath;
    end.Seed = r->Seed;
    end.ElapsedMs = r->ElapsedMs;
    const std::string_view b64 = r->B64;
    // Works out the decoded size from the text without decoding it: four characters stand for
    // three bytes, less one per padding sign. "QUI=" gives 3 - 1 = 2, "QQ==" gives 3 - 2 = 1, and
    // an empty text gives 0.
    end.Bytes = static_cast<int64_t>(b64.size() / 4 * 3) - (b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0);
  }
  return end;
}

}  // namespace

Result<GenerateResult> GenerateImage(Generation& line, const GenerateRequest& req) {
  // The single way in and out around generateOnce, so success, failure and cancellation are noted
  // alike. A call without an ID was not counted when it entered, and no page could ask after it.
  auto r = generateOnce(line, req);
  if (req.CallID.empty()) return r;
  CallState end = endOf(req, r);
  // Stored before it is announced, so a page that reacts to the event by asking for the state
  // already finds the end.
  line.noteEnd(end);
  line.doors().events.record(ev::GenerateEnd, end);
  return r;
}

void CancelGenerate(Generation& line, std::string_view id) { (void)line.cancel(id); }

// The handlers hold references to the line and the PhotoMaker run, so both must live as long as
// the registry can call them.
void registerGenerationOperations(Registry& ops, Generation& line, PhotoMakerRun& photoMaker) {
  ops.Op(op::GenerateImage, [&line](GenerateRequest req) { return GenerateImage(line, req); });
  // No argument: the newest call; a call's ID: that call alone.
  ops.Add(op::CancelGenerate, [&line](const json::Value& args) -> Result<std::string> {
    // Takes the raw arguments because the ID is optional: [] and [null] stop the newest call,
    // ["x"] stops the calls named x, while [1] or two arguments are an error.
    if (!args.is_array() || args.size() > 1 || (args.size() == 1 && !args[0].is_string() && !args[0].is_null())) {
      return Fail(Errorf("{}: expects no argument or a call ID", op::CancelGenerate));
    }
    CancelGenerate(line, args.empty() || args[0].is_null() ? "" : args[0].get<std::string>());
    return std::string("null");
  });
  ops.Op(op::GenerateCallState, [&line](std::string callId) { return line.stateOf(callId); });
  ops.Op(op::LastImage, [&line]() -> std::optional<json::Value> {
    auto last = line.last();
    if (!last) return std::nullopt;
    // Encoded and parsed again so that the saving time can be added beside the result's own fields
    // in one flat object. Without a last image the answer is empty.
    auto doc = json::ParseValue(json::Encode(last->Result));
    if (!doc) return std::nullopt;
    (*doc)["savedAt"] = last->SavedAt;
    return *doc;
  });
  ops.Op(op::RevealFile, [](std::string path) { return pf::RevealFile(path); });
  ops.Op(op::GenerateWithPhotoMaker,
         [&photoMaker](PhotoMakerRequest req) { return GenerateWithPhotoMaker(photoMaker, req); });
  ops.Op(op::CancelPhotoMaker, [&photoMaker] { (void)photoMaker.cancel(); });
  ops.Op(op::PickRefImagesDir, [&photoMaker] { return PickRefImagesDir(photoMaker); });
}

}  // namespace kelvra::gui
