/*
 * Hashes model and LoRA files, picks the client call for a picture request, and carries creative
 * settings between requests, saved records and the metadata inside a PNG. An upscale reads an
 * image of the output folder, takes a ticket in the generation line, waits its turn, calls the
 * panel's server and saves the result under metadata derived from the original. settingsCreative
 * copies what recordCreative put into the record, so the record has to be filled first. The digest
 * cache is shared by all callers behind its own mutex.
 */
#include "cmd/kelvra-gui/creative_ctl.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>

#include "cmd/kelvra-gui/history_ctl.h"
#include "cmd/kelvra-gui/models_catalog.h"
#include "cmd/kelvra-gui/models_ctl.h"
#include "cmd/kelvra-gui/ops.h"
#include "internal/config/config.h"
#include "internal/downloader/downloader.h"
#include "internal/image/codec.h"
#include "internal/imagemeta/imagemeta.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"
#include "internal/platform/log/slog.h"
#include "internal/platform/text/text.h"
#include "internal/version/version.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {

// Stands in for a file's content in the digest cache: when either field differs from the cached
// stamp, the file is hashed again.
struct fileStamp {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const fileStamp&) const = default;
};

// Uses stat, so a symbolic link to a regular file counts as that file. A folder, a device or a
// missing path gives nullopt.
std::optional<fileStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5,000,000,020. Two writes within
  // the same second can thus still be told apart.
  return fileStamp{st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Reads 1 MiB at a time, so memory use does not grow with the model file. An empty string tells
// the caller that the file could not be opened or read.
std::string hashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  downloader::Verifier v("", -1);
  std::vector<char> buf(1 << 20);
  while (in) {
    // The last read usually comes up short and sets the fail bit although it delivered bytes, so
    // gcount decides what is hashed. The bad bit, looked at after the loop, tells a read error
    // from the plain end of the file.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) v.Write(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return "";
  return v.Sum();
}

// The model's main file and the catalogue's pin of it.
std::string modelSHA256(const Dirs& dirs, const std::string& modelID) {
  auto entry = findModelEntry(dirs, modelID);
  if (!entry) return "";
  // A pinned digest is taken without reading the file. Without a pin the file on disk is hashed
  // through the cache, and a model whose file is not found gets "".
  if (!entry->FileSHA256.empty()) return pf::ToLower(entry->FileSHA256);
  const std::string path = config::FindModelFile(dirs.models(), entry->FileName);
  return path.empty() ? "" : cachedFileSHA256(path);
}

// The record of an image from the settings it carries (the upscaled copy's, say).
imagerecord::Record recordOf(const imagemeta::Settings& s) {
  imagerecord::Record r;
  r.Prompt = s.Prompt;
  r.Model = s.Model;
  r.Profile = s.Profile;
  r.Width = s.Width;
  r.Height = s.Height;
  r.Steps = s.Steps;
  r.Seed = s.Seed;
  r.Elapsed = std::chrono::milliseconds(s.ElapsedMs);
  // The record is dated by the clock at this call, not by the Created text in the settings.
  r.CreatedAt = std::chrono::system_clock::now();
  r.Version = s.Version;
  r.NegativePrompt = s.NegativePrompt;
  r.Layout = s.Layout;
  r.ModelSHA256 = s.ModelSHA256;
  for (const imagemeta::Lora& l : s.Loras) r.Loras.push_back({l.Name, l.Weight, l.SHA256});
  r.SourceName = s.SourceImageName;
  r.SourceSHA256 = s.SourceImageSHA256;
  r.Strength = s.Strength;
  r.Mask = s.Mask;
  r.Upscale = s.Upscale;
  return r;
}

// The catalogue entry of the model an image was made with, when the catalogue knows it.
std::optional<modelEntry> imageModel(const GenerationDoors& d, const imagemeta::Settings& s) {
  if (s.Model.empty()) return std::nullopt;
  auto entry = findModelEntry(*d.dirs, s.Model);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

// Gives the place in the line back on every way out of the caller, be it an error, a cancelled
// call or success.
struct lineScope {
  Generation& line;
  Generation::Ticket ticket;
  ~lineScope() { line.leave(ticket); }
};

}  // namespace

std::string cachedFileSHA256(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::pair<fileStamp, std::string>> known;  // guarded by mu
  // The stamp is taken before hashing. If the file changes meanwhile, the digest is stored under
  // the old stamp, and the next call sees a mismatch and hashes again.
  auto stamp = stampOf(path);
  if (!stamp) return "";
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(path); it != known.end() && it->second.first == *stamp) return it->second.second;
  }
  // Hashed outside the lock: a large model file takes a while and other files need not wait.
  std::string sum = hashFile(path);
  // A failed read is not stored, so a later call tries the file again.
  if (sum.empty()) return "";
  std::lock_guard lock(mu);
  known[path] = {*stamp, sum};
  return sum;
}

Result<std::vector<LoraFile>> ListLoras(const GenerationDoors& d) {
  std::vector<LoraFile> out;
  const std::string dir = loraFolder(*d.dirs, *d.settings);
  if (dir.empty()) return out;
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return out;
  while (dirent* e = ::readdir(folder)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    // Folders and other non-regular entries have no stamp and drop out here, as do files of zero
    // bytes.
    auto stamp = stampOf(pf::JoinPath(dir, name));
    if (!stamp || stamp->size == 0) continue;
    // Unfinished downloads lie beside the files.
    if (name.ends_with(".part") || name.ends_with(".json")) continue;
    out.push_back({name, stamp->size, "", {}});
  }
  ::closedir(folder);
  // readdir gives no useful order, so the list is sorted to look the same on each call.
  std::sort(out.begin(), out.end(), [](const LoraFile& a, const LoraFile& b) { return a.Name < b.Name; });
  // A catalogue that cannot be read is no error: the files are still listed, without an entry ID
  // or families. The first LoRA entry with the same file name wins.
  if (auto cfg = readModelsConfig(*d.dirs)) {
    for (LoraFile& f : out) {
      for (const modelEntry& m : cfg->Models) {
        if (!m.IsLora() || m.FileName != f.Name) continue;
        f.CatalogueID = m.ID;
        f.Families = m.Families;
        break;
      }
    }
  }
  return out;
}

// Without a source this is plain text to image. A source or mask that is not valid Base64 ends the
// call before the server is asked.
kelvra::Result<openaiclient::Result> sendGeneration(std::stop_token stop, const std::string& base,
                                                    const openaiclient::Request& call, const GenerateRequest& req) {
  if (req.Source.empty()) return openaiclient::Generate(stop, base, call);
  auto source = pf::Base64Decode(req.Source);
  if (!source) return Fail(Wrap(source.error(), "reading the source image"));
  openaiclient::Edit edit{std::move(*source), "", req.Strength};
  if (!req.Mask.empty()) {
    auto mask = pf::Base64Decode(req.Mask);
    if (!mask) return Fail(Wrap(mask.error(), "reading the mask"));
    edit.Mask = std::move(*mask);
  }
  return openaiclient::GenerateFrom(stop, base, call, edit);
}

void recordCreative(const GenerationDoors& d, const GenerateRequest& req, imagerecord::Record& rec) {
  // Looks the model up by rec.Model, so the caller must have set that field beforehand.
  rec.ModelSHA256 = modelSHA256(*d.dirs, rec.Model);
  const std::string dir = loraFolder(*d.dirs, *d.settings);
  for (const LoraChoice& l : req.Loras) {
    // The server refused any name outside the LoRA folder before it made the image.
    const bool plain = !l.Name.empty() && l.Name.find('/') == std::string::npos && l.Name != "." && l.Name != "..";
    // A name such as "a/b" or ".." is recorded with its weight but gets no digest, so it is not
    // joined to the folder and no file outside it is read.
    rec.Loras.push_back({l.Name, l.Weight, plain && !dir.empty() ? cachedFileSHA256(pf::JoinPath(dir, l.Name)) : ""});
  }
  if (req.Source.empty()) return;
  rec.SourceName = pf::BaseName(req.SourceName);
  const bool hexDigest = req.SourceSHA256.size() == 64 &&
                         req.SourceSHA256.find_first_not_of("0123456789abcdef") == std::string::npos;
  // The digest sent along is used when it is exactly 64 lower-case hex digits, which spares
  // decoding the picture. Otherwise the digest is computed from the decoded bytes, and a source
  // that does not decode leaves the field as it was.
  if (hexDigest) {
    rec.SourceSHA256 = req.SourceSHA256;
  } else if (auto src = pf::Base64Decode(req.Source)) {
    rec.SourceSHA256 = pf::SHA256Hex(*src);
  }
  rec.Strength = req.Strength;
  rec.Mask = !req.Mask.empty();
}

void settingsCreative(const imagerecord::Record& rec, imagemeta::Settings& s) {
  s.ModelSHA256 = rec.ModelSHA256;
  // Appends to the list instead of replacing it, so s should arrive without LoRAs.
  for (const imagerecord::LoraUse& l : rec.Loras) s.Loras.push_back({l.Name, l.Weight, l.SHA256});
  s.SourceImageName = rec.SourceName;
  s.SourceImageSHA256 = rec.SourceSHA256;
  s.Strength = rec.Strength;
  s.Mask = rec.Mask;
  s.Upscale = rec.Upscale;
}

Result<GenerateResult> UpscaleImage(Generation& line, historyState& history, const UpscaleRequest& req) {
  const GenerationDoors& d = line.doors();
  if (req.Scale != 2 && req.Scale != 4) return Fail(Coded(Code::UpscaleScale, "scale muss 2 oder 4 sein"));
  auto real = resolveOutputImage(history, req.Path);
  if (!real) return Fail(real.error());
  auto original = pf::ReadFile(*real);
  if (!original) return Fail(original.error());
  imagemeta::Settings s = imagemeta::Read(*original).S;
  // The original's model brings its upscaler when the catalogue knows it; a model that names
  // none is refused here, in the reader's words and without a wait in the line.
  const std::optional<modelEntry> entry = imageModel(d, s);
  if (entry && upscalerFile(*entry).File.empty())
    return Fail(Coded(Code::UpscalerNone, "Modell {} hat keinen Upscaler", pf::Quote(entry->ID)));
  const std::string model = entry ? entry->ID : "";

  auto ticket = line.enter(req.CallID);
  if (!ticket) return Fail(ticket.error());
  lineScope scope{line, *ticket};
  // The clock starts before the wait, so a cancelled call reports its time in the line as well.
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = [&] {
    GenerateResult r;
    r.Cancelled = true;
    r.ElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return r;
  };
  if (!line.awaitTurn(*ticket)) return cancelled();

  auto answer = openaiclient::Upscale(ticket->token, panelServerBase(d), *original, req.Scale, model);
  if (!answer) {
    // Cancelling counts as a result with its own flag, not as an error, just as it does while
    // waiting.
    if (answer.error().cancelled()) return cancelled();
    return Fail(answer.error());
  }
  // Leaves early so that the next call can start while this one decodes and saves. The scope
  // leaves again at the end, so leave must accept a ticket that is already gone.
  line.leave(*ticket);

  GenerateResult out = resultOf(std::move(*answer));
  out.Seed = s.Seed;
  if (out.Model.empty()) out.Model = s.Model;
  auto png = pf::Base64Decode(out.B64);
  if (!png) return Fail(Wrap(png.error(), "reading the upscaled image"));
  // The copy carries the original's settings, its own size, and names the original.
  auto [w, h] = image::PNGSize(*png);
  // If the PNG yields no size, the recorded one is scaled instead: 512 wide at scale 2 becomes
  // 1024.
  s.Width = w > 0 ? w : s.Width * req.Scale;
  s.Height = h > 0 ? h : s.Height * req.Scale;
  s.Upscale = req.Scale;
  // Replaces any source the original itself was made from; the copy names its direct parent.
  s.SourceImageName = pf::BaseName(*real);
  s.SourceImageSHA256 = pf::SHA256Hex(*original);
  if (s.Version.empty()) s.Version = version::Version;
  s.Created = imagemeta::LocalTimestamp();
  imagerecord::Record rec = recordOf(s);
  auto inside = imagemeta::EmbedPng(*png, s);
  if (!inside) pf::SlogWarn("image settings not embedded", {{"err", inside.error().message()}});
  // When embedding failed, the bare PNG is saved. A failed save is reported in SaveError and the
  // picture still goes back to the page.
  imagerecord::Saved saved = imagerecord::Save(d.dirs->output(), inside ? *inside : *png, req.Lang, rec);
  out.SavedPath = saved.Path;
  if (!saved.Path.empty() && d.imageSaved) d.imageSaved(saved.Path);
  if (saved.Err) out.SaveError = saved.Err->message();
  if (inside) out.B64 = pf::Base64Encode(*inside);
  return out;
}

Result<UpscalerInfo> UpscalerOfImage(const Generation& line, historyState& history, const std::string& path) {
  const GenerationDoors& d = line.doors();
  auto real = resolveOutputImage(history, path);
  if (!real) return Fail(real.error());
  auto png = pf::ReadFile(*real);
  if (!png) return Fail(png.error());
  // The upscale sends the image's model, else none: the server then takes the one it runs.
  const std::optional<modelEntry> entry = imageModel(d, imagemeta::Read(*png).S);
  std::string model = entry ? entry->ID : "";
  // The fallback is the model of the server's last start; without a server door it stays empty.
  if (model.empty() && d.server) model = d.server().model;
  return upscalerInfo({}, *d.dirs, *d.settings, model);
}

// The handlers hold references, so generation and history must live as long as the registry can
// call them.
void registerCreativeOperations(Registry& ops, Generation& generation, historyState& history) {
  ops.Op(op::ListLoras, [&generation] { return ListLoras(generation.doors()); });
  ops.Op(op::UpscaleImage,
         [&generation, &history](UpscaleRequest req) { return UpscaleImage(generation, history, req); });
  ops.Op(op::UpscalerStatus,
         [&generation, &history](std::string path) { return UpscalerOfImage(generation, history, path); });
}

}  // namespace kelvra::gui
