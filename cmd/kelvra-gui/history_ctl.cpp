/*
 * Serves the image history of the output folder: paged listing, deletion, reading settings back
 * from an image, and answering requests for images and thumbnails. No index is kept; a listing
 * scans the folder afresh and opens just the images on the requested page. Paths from a caller go
 * through resolveOutputImage, which resolves links and ".." before comparing with the folder's
 * real path; DeleteImage adds a stricter check on the parent folder. The shared historyState holds
 * the directories, the event sink and a thumbnail cache made on first use, and its first listing
 * also prunes old thumbnails.
 */
#include "cmd/kelvra-gui/history_ctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "cmd/kelvra-gui/image_answer.h"
#include "cmd/kelvra-gui/ops.h"
#include "cmd/kelvra-gui/models_catalog.h"
#include "internal/config/config.h"
#include "internal/imagemeta/catalogue.h"
#include "internal/imagemeta/imagemeta.h"
#include "internal/imagerecord/parse.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"
#include "internal/platform/log/slog.h"
#include "internal/platform/text/text.h"
#include "internal/thumbnail/thumbnail.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;
namespace fs = std::filesystem;

namespace {

// Bounds the work of one request, since each listed entry has its PNG opened and perhaps a
// Markdown file parsed.
constexpr int kMaxPage = 500;
constexpr int kThumbSide = 256;
// A thumbnail whose image is gone is removed once it is this old. The cache folder is the
// user's, shared by every installation, so one that another output folder still shows is
// at worst made again.
constexpr std::chrono::hours kThumbOrphanAge{24};

// The size test refuses a bare ".png", so a name that passes has something before the extension.
// Case is ignored: "a.PNG" passes.
bool isPNGName(std::string_view name) { return name.size() > 4 && pf::EqualFold(name.substr(name.size() - 4), ".png"); }

// Cuts the last four characters unchecked, so the path must have passed isPNGName first:
// "/out/a.PNG" becomes "/out/a.md".
std::string recordPathOf(const std::string& png) { return png.substr(0, png.size() - 4) + ".md"; }

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(ErrnoError(errno));
  return std::string(buf);
}

// The output folder's real path; NotFound while it does not exist.
Result<std::string> outputRoot(const historyState& h) { return realPath(h.dirs().output()); }

// Both paths must be real paths already, as this compares text only. The separator test keeps
// siblings out: with root "/out", "/out/a.png" is inside, but "/out2/a.png" is not, because the
// character after the root is "2".
bool inside(const std::string& root, const std::string& path) {
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

// Nanoseconds keep images saved within the same second in order. 5 s and 20 ns give 5000000020,
// which describe later divides down to 5000 ms.
int64_t mtimeNs(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec; }

struct Found {
  std::string path;  // the entry in the folder (a link stays a link)
  std::string name;
  int64_t mtime = 0;
  int64_t bytes = 0;
};

// Every PNG directly in the folder whose real file lies inside it.
std::vector<Found> scan(const std::string& root) {
  std::vector<Found> out;
  std::error_code ec;
  // The error_code forms don't throw: a folder that can't be opened gives an empty list, and a
  // failed step ends the scan with what was found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!isPNGName(name)) continue;
    std::string path = it->path().string();
    struct stat st {};
    // stat follows links, so size and time are the target's. A dangling link, or a folder named
    // like a PNG, drops out here.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Only links need resolving: the root is a real path already, so a plain entry directly in it
    // can't lie elsewhere.
    if (it->is_symlink(ec)) {
      auto real = realPath(path);
      if (!real || !inside(root, *real)) continue;
    }
    out.push_back({std::move(path), std::move(name), mtimeNs(st), static_cast<int64_t>(st.st_size)});
  }
  // Newest first, ties by name descending. Names are unique within a folder, so the order is total
  // and pages of an unchanged folder neither overlap nor skip an image.
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.name > b.name;
  });
  return out;
}

// Guidance, sampler, LoRAs and the other fields not set here keep their defaults, and most of
// those are then left out of the JSON.
ImageDetails detailsOf(const imagerecord::ParsedRecord& p) {
  const imagerecord::Record& r = p.Rec;
  ImageDetails d;
  d.Prompt = r.Prompt;
  d.NegativePrompt = r.NegativePrompt;
  d.Model = r.Model;
  d.Profile = r.Profile;
  d.Width = r.Width;
  d.Height = r.Height;
  d.Steps = r.Steps;
  d.Seed = r.Seed;
  // The cast truncates: 1.9999 s becomes 1999 ms.
  d.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.Elapsed).count();
  d.Created = p.CreatedAt;
  d.Version = r.Version;
  d.Layout = r.Layout;
  d.Lang = p.Lang;
  d.Source = "markdown";
  return d;
}

// Lang stays empty here, which sets these details apart from those of a Markdown record.
ImageDetails detailsOf(const imagemeta::Found& f) {
  const imagemeta::Settings& s = f.S;
  ImageDetails d;
  d.Prompt = s.Prompt;
  d.NegativePrompt = s.NegativePrompt;
  d.Model = s.Model;
  d.Profile = s.Profile;
  d.Width = s.Width;
  d.Height = s.Height;
  d.Steps = s.Steps;
  d.Seed = s.Seed;
  d.ElapsedMs = s.ElapsedMs;
  d.Created = imagemeta::DisplayTime(s.Created);
  d.Version = s.Version;
  d.Layout = s.Layout;
  d.Guidance = s.Guidance;
  d.Sampler = s.Sampler;
  for (const imagemeta::Lora& l : s.Loras) d.Loras.push_back({l.Name, l.Weight, l.SHA256});
  d.Strength = s.Strength;
  d.SourceImage = s.SourceImageName;
  d.SourceImageSHA256 = s.SourceImageSHA256;
  d.Mask = s.Mask;
  d.Upscale = s.Upscale;
  d.ModelSHA256 = s.ModelSHA256;
  d.Source = std::string(imagemeta::SourceName(f.From));
  return d;
}

// The Markdown record beside an image: nullopt without one, the reason when unreadable.
std::optional<ImageDetails> markdownDetails(const std::string& png, std::string& why) {
  const std::string md = recordPathOf(png);
  // A missing record leaves why untouched, so the caller can tell "no record" from "record
  // unreadable", although both return nullopt.
  if (!pf::Exists(md)) return std::nullopt;
  auto text = pf::ReadFile(md);
  if (!text) {
    why = text.error().message();
    return std::nullopt;
  }
  auto parsed = imagerecord::Parse(*text);
  if (!parsed) {
    why = parsed.error().message();
    return std::nullopt;
  }
  return detailsOf(*parsed);
}

ImageEntry describe(const Found& f) {
  ImageEntry e;
  e.Path = f.path;
  e.Name = f.name;
  e.ModifiedMs = f.mtime / 1'000'000;
  e.Bytes = f.bytes;
  // Our record inside the image is the truth; the Markdown beside it is read only for
  // images made before the record went inside.
  imagemeta::PngHead head = imagemeta::ReadPngHead(f.path);
  // Without a readable header both sizes stay 0, and the entry is still listed.
  if (head.Ok) std::tie(e.Width, e.Height) = std::pair{head.Width, head.Height};
  // Only our own record counts here. Settings from another source inside the PNG don't fill
  // Record, whereas SettingsOfImage accepts them.
  if (imagemeta::Found inside = imagemeta::FromTexts(head.T); inside.From == imagemeta::Source::Record) {
    e.Record = detailsOf(inside);
    return e;
  }
  e.Record = markdownDetails(f.path, e.RecordError);
  return e;
}

// An unreadable models configuration gives "" rather than an error, so the settings themselves
// still reach the caller.
std::string catalogueModelFor(const historyState& h, const std::string& model) {
  auto cfg = readModelsConfig(h.dirs());
  return cfg ? imagemeta::CatalogueModel(cfg->Models, model) : "";
}

ImageSettings settingsResult(const historyState& h, std::optional<ImageDetails> d) {
  ImageSettings out;
  if (!d) return out;
  out.Found = true;
  // Must come before the move below, which empties d->Model.
  out.CatalogueModel = catalogueModelFor(h, d->Model);
  out.Settings = std::move(*d);
  return out;
}

// Dropped files beyond this are refused unread: no generated image comes near it.
constexpr size_t kMaxDropped = size_t{48} << 20;

// The thumbnails of the images listed are kept (under the path they are served by), the rest
// goes once old enough.
void pruneThumbnails(historyState& h, const std::vector<Found>& all) {
  thumbnail::Cache& cache = h.thumbs();
  std::set<std::string> keep;
  for (const Found& f : all) {
    // serveOutputImage asks the cache by real path, so the same key is needed here, or thumbnails
    // of linked images would look orphaned.
    auto real = realPath(f.path);
    std::string thumb = cache.PathFor(real ? *real : f.path);
    if (!thumb.empty()) keep.insert(std::move(thumb));
  }
  if (size_t n = cache.Prune(keep, kThumbOrphanAge); n > 0) {
    pf::SlogInfo("thumbnails of removed images deleted", {{"count", std::to_string(n)}});
  }
}

Error outsideError(const std::string& path) {
  return Coded(Code::ImageOutside, "Pfad liegt außerhalb des Ausgabeordners: {}", path);
}

}  // namespace

// Dirs is kept by reference and must outlive this object.
historyState::historyState(const Dirs& dirs, EventSink events) : dirs_(dirs), events_(std::move(events)) {}
// Defined here because the header only forward-declares thumbnail::Cache, and unique_ptr needs the
// complete type to delete it.
historyState::~historyState() = default;

thumbnail::Cache& historyState::thumbs() {
  // Keeps two threads from both creating the cache. The pointer is never replaced afterwards, so
  // the returned reference stays valid after the lock is released, for as long as the state lives.
  std::lock_guard lock(mu);
  if (!cache) {
    auto base = config::CacheFolder();
    std::string dir = base ? pf::JoinPath(*base, "thumbs") : pf::JoinPath(dirs_.data(), "thumbs");
    cache = std::make_unique<thumbnail::Cache>(dir, kThumbSide);
  }
  return *cache;
}

Result<std::string> resolveOutputImage(historyState& h, const std::string& path) {
  if (path.empty()) return Fail(Coded(Code::PathMissing, "kein Pfad angegeben"));
  const std::string given = pf::IsAbsPath(path) ? path : pf::JoinPath(h.dirs().output(), path);
  auto root = outputRoot(h);
  // Without an output folder no image can exist, so this counts as not found rather than outside.
  if (!root) return Fail(Coded(Code::ImageNotFound, "Bild nicht gefunden: {}", path).As(ErrorKind::NotFound));
  auto real = realPath(given);
  if (!real) {
    // A missing file inside the folder is not found; anything else lies outside.
    auto parent = realPath(pf::DirName(given));
    if (real.error().notFound() && parent && *parent == *root) {
      return Fail(Coded(Code::ImageNotFound, "Bild nicht gefunden: {}", path).As(ErrorKind::NotFound));
    }
    return Fail(outsideError(path));
  }
  if (!inside(*root, *real)) return Fail(outsideError(path));
  // Checks the resolved file, not the name given: a link "a.png" to "b.txt" is refused.
  if (!isPNGName(*real) || !pf::IsRegularFile(*real)) return Fail(Coded(Code::ImageNotPNG, "kein PNG-Bild: {}", path));
  return *real;
}

Result<ImagePage> ListImages(historyState& h, int offset, int limit) {
  ImagePage page;
  page.Offset = std::max(0, offset);
  limit = std::clamp(limit, 1, kMaxPage);
  auto root = outputRoot(h);
  if (!root) return page;  // nothing made yet
  std::vector<Found> all = scan(*root);
  page.Total = static_cast<int>(all.size());
  // Needs the full list, not the page; otherwise thumbnails of images on other pages would count
  // as orphans.
  if (h.firstListing()) pruneThumbnails(h, all);
  // With 7 images, offset 5 and limit 4 this yields indexes 5 and 6. An offset past the end gives
  // no items but still the right total.
  for (size_t i = static_cast<size_t>(page.Offset); i < all.size() && page.Items.size() < static_cast<size_t>(limit); ++i) {
    page.Items.push_back(describe(all[i]));
  }
  return page;
}

Status DeleteImage(historyState& h, const std::string& path) {
  if (path.empty()) return Fail(Coded(Code::PathMissing, "kein Pfad angegeben"));
  const std::string given = pf::IsAbsPath(path) ? pf::CleanPath(path) : pf::JoinPath(h.dirs().output(), path);
  // Only entries of the output folder itself, and only those the history shows.
  auto root = outputRoot(h);
  // Only the parent is resolved, so the last component may be a link and the link itself gets
  // removed, not its target.
  auto parent = realPath(pf::DirName(given));
  if (!root || !parent || *parent != *root || !isPNGName(pf::BaseName(given))) return Fail(outsideError(path));
  const std::string entry = pf::JoinPath(*root, pf::BaseName(given));
  // Not found is let through on purpose: when the image is already gone, its leftover record and
  // thumbnail are still cleaned up.
  if (auto real = resolveOutputImage(h, entry); !real && !real.error().notFound()) return Fail(real.error());

  std::string thumb = h.thumbs().PathFor(entry);
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
    return Fail(WrapCoded(PathError("remove", entry, errno), Code::ImageDeleteFailed, "Bild konnte nicht gelöscht werden"));
  }
  // The record goes after the image. If this step fails, a second call passes the missing image
  // and tries the record again.
  const std::string md = recordPathOf(entry);
  if (::unlink(md.c_str()) != 0 && errno != ENOENT) {
    return Fail(WrapCoded(PathError("remove", md, errno), Code::ImageNoteDeleteFailed, "Beschreibung konnte nicht gelöscht werden"));
  }
  // The result is ignored: a thumbnail left behind does no harm to the deletion, and a later prune
  // can remove it.
  if (!thumb.empty()) ::unlink(thumb.c_str());
  return {};
}

Result<ImageSettings> SettingsOfImage(historyState& h, const std::string& path) {
  auto real = resolveOutputImage(h, path);
  if (!real) return Fail(real.error());
  auto data = pf::ReadFile(*real);
  if (!data) return Fail(data.error());
  if (imagemeta::Found f = imagemeta::Read(*data); f.From != imagemeta::Source::None) {
    return settingsResult(h, detailsOf(f));
  }
  // The reason is dropped, so an unreadable record is answered like a missing one, with Found
  // false.
  std::string why;
  return settingsResult(h, markdownDetails(*real, why));
}

Result<ImageSettings> SettingsFromImage(historyState& h, std::string_view b64) {
  // Estimates the decoded size before decoding: 67108864 characters give exactly 48 MiB and pass,
  // four more are refused.
  if (b64.size() / 4 * 3 > kMaxDropped) return ImageSettings{};
  auto data = pf::Base64Decode(b64);
  if (!data) return ImageSettings{};
  imagemeta::Found f = imagemeta::Read(*data);
  // A dropped file comes without a folder, so there is no Markdown record to fall back on.
  if (f.From == imagemeta::Source::None) return ImageSettings{};
  return settingsResult(h, detailsOf(f));
}

void notifyImageSaved(historyState& h, const std::string& path) {
  auto real = resolveOutputImage(h, path);
  if (!real) return;  // saved elsewhere: not part of the history
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return;
  // The path is rebuilt from the real root and the name, the form scan produces, so the event's
  // entry matches the one a listing shows.
  h.events().record(ev::ImageSaved,
                 describe({pf::JoinPath(*outputRoot(h), pf::BaseName(path)), pf::BaseName(path), mtimeNs(st),
                           static_cast<int64_t>(st.st_size)}));
}

BridgeAnswer serveOutputImage(historyState& h, bool thumb, std::string_view path) {
  auto refused = [](const Error& e) {
    // Only a missing image answers 404; other refusals, such as an outside path or a file that is
    // no PNG, answer 403.
    return BridgeAnswer{e.notFound() ? 404 : 403, "text/plain; charset=utf-8", e.message()};
  };
  auto real = resolveOutputImage(h, std::string(path));
  if (!real) return refused(real.error());
  std::string file = *real;
  if (thumb) {
    auto made = h.thumbs().Get(file);
    if (!made) {
      pf::SlogWarn("thumbnail not made", {{"path", file}, {"err", made.error().message()}});
      return {500, "text/plain; charset=utf-8", made.error().message()};
    }
    file = *made;
  }
  return ImageFileAnswer(file);
}

// The handlers capture h by reference, so it must outlive their use by the registry.
void registerHistoryOperations(Registry& ops, historyState& h) {
  ops.Op(op::ListImages, [&h](int offset, int limit) { return ListImages(h, offset, limit); });
  ops.Op(op::DeleteImage, [&h](std::string path) { return DeleteImage(h, path); });
  ops.Op(op::SettingsOfImage, [&h](std::string path) { return SettingsOfImage(h, path); });
  ops.Op(op::SettingsFromImage, [&h](std::string b64) { return SettingsFromImage(h, b64); });
}

}  // namespace kelvra::gui
