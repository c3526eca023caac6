/*
 * Exercises the image history and the bridge's image routes on real files in a temporary output
 * folder. Most tests build a Panel, whose save and plain helpers write PNGs with fixed
 * modification times, and then list, delete, announce or fetch those images through the App's
 * history. The list order follows the modification times, so the helpers set them instead of
 * leaving them to the clock. Images placed beside the output folder, and links leading to them,
 * are the cases that must be refused or left out.
 */
#include "cmd/kelvra-gui/history_ctl.h"
#include "cmd/kelvra-gui/ops.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>
#include <utime.h>

#include <filesystem>

#include "cmd/kelvra-gui/assets.h"
#include "cmd/kelvra-gui/bridge.h"
#include "internal/imagemeta/imagemeta.h"
#include "internal/imagerecord/imagerecord.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/thumbnail/thumbnail.h"
#include "tests/support/pngtext.h"
#include "tests/support/testing.h"

namespace kelvra::gui {

// The front-end files are part of the program only; this binary's bridge has none.
const Asset* FindAsset(std::string_view) { return nullptr; }
bool HaveAssets() { return false; }

namespace {

namespace ts = kelvra::testsupport;
namespace pf = kelvra::platform;
namespace fs = std::filesystem;
using namespace std::chrono;

std::string pngBytes(int w, int h) {
  std::string png = ts::makePng(w, h);
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
  // function returning a string.
  EXPECT_FALSE(png.empty());
  return png;
}

// Sets access and modification time to the same whole second. utime follows symbolic links, so
// given a link it changes the target. A failed ASSERT leaves only this helper; the calling test
// goes on.
void setMtime(const std::string& path, time_t t) {
  struct utimbuf times {t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// A panel with its output folder and its own cache folder.
struct Panel {
  // The order of these members matters: env needs the path of dir, and both guards are in place
  // before app is constructed. Destruction runs in reverse, so app goes first, while the folder
  // and the environment still stand.
  ts::TempDir dir{"kelvra-history"};
  ts::EnvGuard env{{"XDG_CACHE_HOME", dir / "cache"}};
  ts::TimeZoneGuard zone{"UTC"};
  App app;
  std::string out;
  Panel() {
    app.setDirs(dir / "inst", dir / "data");
    // Asked only after setDirs, since the output folder follows from the folders set there. It is
    // created here, so a test of a missing folder cannot use Panel.
    out = app.outputDir();
    fs::create_directories(out);
  }

  // Writes a PNG together with its Markdown record and returns the path that Save chose. The
  // pixels have the same 768 x 512 as the record, and the file's time is set after the write,
  // which would otherwise leave the current time.
  std::string save(const std::string& prompt, const std::string& lang, int64_t seed, time_t mtime) {
    imagerecord::Record r;
    r.Prompt = prompt;
    r.Model = "z-image-turbo";
    r.Width = 768;
    r.Height = 512;
    r.Steps = 8;
    r.Seed = seed;
    r.Elapsed = milliseconds(4200);
    r.CreatedAt = system_clock::from_time_t(mtime);
    r.Version = "0.4.0";
    auto saved = imagerecord::Save(out, pngBytes(768, 512), lang, r);
    EXPECT_FALSE(saved.Err);
    setMtime(saved.Path, mtime);
    return saved.Path;
  }
  // Writes an image without any record. The name may contain a subfolder, which must exist
  // already.
  std::string plain(const std::string& name, time_t mtime) {
    std::string path = pf::JoinPath(out, name);
    EXPECT_TRUE(pf::WriteFile(path, pngBytes(64, 32)));
    setMtime(path, mtime);
    return path;
  }
};

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> names(const ImagePage& p) {
  std::vector<std::string> out;
  for (const auto& e : p.Items) out.push_back(e.Name);
  return out;
}

TEST(ListImages, PagesNewestFirstWithWhatEachRecordSays) {
  Panel p;
  const time_t t0 = 1'750'000'000;
  // The line break in the prompt checks that a prompt of several lines survives being written to
  // the record and read back.
  std::string de = p.save("Ein Fuchs\nim Schnee", "de", 7, t0 + 10);
  std::string en = p.save("A fox", "en", 8, t0 + 30);
  std::string server = p.plain("openai_1750000020000000000.png", t0 + 20);
  std::string broken = p.plain("broken.png", t0 + 40);
  // This Markdown exists but cannot be read as a record, which must show as a RecordError. The
  // server image above has no Markdown at all, and that is no error.
  ASSERT_TRUE(pf::WriteFile(pf::JoinPath(p.out, "broken.md"), "# just notes\n"));
  p.plain("same-time-a.png", t0);
  p.plain("same-time-b.png", t0);
  // Not images of the history: other files, subfolders, and links that lead out.
  ASSERT_TRUE(pf::WriteFile(pf::JoinPath(p.out, "notes.txt"), "x"));
  fs::create_directories(p.out + "/sub");
  // The newest time of all: if the listing went into subfolders, this image would come first.
  p.plain("sub/nested.png", t0 + 50);
  std::string secret = p.dir / "secret.png";
  ASSERT_TRUE(pf::WriteFile(secret, pngBytes(8, 8)));
  fs::create_symlink(secret, p.out + "/leak.png");
  fs::create_symlink(server, p.out + "/alias.png");  // a link inside the folder is an image
  setMtime(server, t0 + 20);

  auto all = ListImages(p.app.history(), 0, 100);
  ASSERT_TRUE(all);
  // Two saved images, the server's, the broken one, the two of equal time and the inner link make
  // seven. The Markdown files, notes.txt, the nested image and the link leading out do not count.
  EXPECT_EQ(all->Total, 7);
  // In seconds after t0 the order is 40, 30, 20, 20, 10, 0, 0. Equal times are sorted by name,
  // descending: "openai_..." comes before "alias.png", which shares its target's time, and b
  // before a.
  EXPECT_EQ(names(*all), (std::vector<std::string>{"broken.png", pf::BaseName(en), "openai_1750000020000000000.png",
                                                    "alias.png", pf::BaseName(de), "same-time-b.png",
                                                    "same-time-a.png"}));

  // Pages of two cover the same list, each image once.
  std::vector<std::string> paged;
  // The offsets 0, 2, 4 and 6 give pages of 2, 2, 2 and 1 images. Total stays 7 on each page,
  // because it counts the whole history and not the page.
  for (int off = 0; off < 8; off += 2) {
    auto page = ListImages(p.app.history(), off, 2);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Total, 7);
    EXPECT_EQ(page->Offset, off);
    for (auto& n : names(*page)) paged.push_back(n);
  }
  EXPECT_EQ(paged, names(*all));
  // An offset past the end is an empty page, not an error.
  auto beyond = ListImages(p.app.history(), 50, 10);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->Items.empty());

  const ImageEntry& b = all->Items[0];
  EXPECT_FALSE(b.Record);
  EXPECT_NE(b.RecordError.find("no prompt section"), std::string::npos) << b.RecordError;
  // Without a usable record the size still comes out right, since it is the image's own.
  EXPECT_EQ(b.Width, 64);
  EXPECT_EQ(b.Height, 32);

  const ImageEntry& e = all->Items[1];
  ASSERT_TRUE(e.Record) << e.RecordError;
  EXPECT_EQ(e.Path, en);
  EXPECT_EQ(e.ModifiedMs, int64_t{t0 + 30} * 1000);
  EXPECT_EQ(e.Record->Prompt, "A fox");
  EXPECT_EQ(e.Record->Lang, "en");
  EXPECT_EQ(e.Record->Seed, 8);
  EXPECT_EQ(e.Record->Steps, 8);
  EXPECT_EQ(e.Record->ElapsedMs, 4200);
  EXPECT_EQ(e.Record->Model, "z-image-turbo");

  const ImageEntry& s = all->Items[2];
  EXPECT_FALSE(s.Record);
  EXPECT_TRUE(s.RecordError.empty());
  EXPECT_GT(s.Bytes, 0);

  const ImageEntry& d = all->Items[4];
  ASSERT_TRUE(d.Record) << d.RecordError;
  EXPECT_EQ(d.Record->Prompt, "Ein Fuchs\nim Schnee");
  EXPECT_EQ(d.Record->Lang, "de");
  EXPECT_EQ(d.Record->Width, 768);

  // A file deleted outside the panel is simply gone from the next page.
  ASSERT_EQ(::unlink(en.c_str()), 0);
  // Only the PNG was removed, so its Markdown is still in the folder; a record without an image
  // must not produce an entry.
  auto after = ListImages(p.app.history(), 0, 2);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Total, 6);
  EXPECT_EQ(names(*after), (std::vector<std::string>{"broken.png", "openai_1750000020000000000.png"}));
}

TEST(ListImages, TheSettingsInsideTheImageWinOverItsMarkdownWhichOlderImagesStillUse) {
  Panel p;
  const time_t t0 = 1'750'000'000;
  std::string old = p.save("An old fox", "de", 5, t0);  // Markdown only, as earlier versions wrote
  // A newer image: the record inside, and a Markdown beside it that was edited by hand.
  imagemeta::Settings s;
  s.Prompt = "A new fox";
  s.Model = "z-image-turbo";
  s.Seed = 99;
  s.Steps = 6;
  s.Guidance = 3.5;
  s.Sampler = "euler";
  s.Width = 640;
  s.Height = 384;
  s.Loras = {{"ink", 0.5}};
  s.ElapsedMs = 1500;
  s.Version = "0.4.0";
  s.Created = "2025-06-15T16:26:40+02:00";
  auto inside = imagemeta::EmbedPng(pngBytes(64, 32), s);
  ASSERT_TRUE(inside) << inside.error().message();
  std::string newer = pf::JoinPath(p.out, "newer.png");
  ASSERT_TRUE(pf::WriteFile(newer, *inside));
  // A well-formed record with another prompt: if the Markdown won, the prompt below would read
  // "edited".
  ASSERT_TRUE(pf::WriteFile(pf::JoinPath(p.out, "newer.md"), "## Prompt\n\n> edited\n\n| Angaben | |\n|---|---|\n"));
  setMtime(newer, t0 + 10);
  // The engine's own image with its "parameters" text is listed without a record.
  std::string other = pf::JoinPath(p.out, "other.png");
  ASSERT_TRUE(pf::WriteFile(
      other, ts::readFile(std::string(std::getenv("KELVRA_SOURCE_DIR")) + "/internal/imagemeta/testdata/engine.png")));
  setMtime(other, t0 + 20);

  auto page = ListImages(p.app.history(), 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 3u);
  // The newest entry is the engine's image. Its text does not count as a record in the list, yet
  // SettingsOfImage further down does read it.
  EXPECT_FALSE(page->Items[0].Record);
  const ImageEntry& n = page->Items[1];
  ASSERT_TRUE(n.Record);
  EXPECT_EQ(n.Record->Source, "kelvra");
  EXPECT_EQ(n.Record->Prompt, "A new fox");
  // The time is shown as written, without its offset. Converted to the test's UTC zone it would
  // read 14:26:40.
  EXPECT_EQ(n.Record->Created, "2025-06-15 16:26:40");
  EXPECT_DOUBLE_EQ(n.Record->Guidance, 3.5);
  ASSERT_EQ(n.Record->Loras.size(), 1u);
  EXPECT_EQ(n.Record->Loras[0].Name, "ink");
  // The entry's width is that of the pixels, 64, although the settings inside the image say 640.
  EXPECT_EQ(n.Width, 64);
  const ImageEntry& o = page->Items[2];
  ASSERT_TRUE(o.Record) << o.RecordError;
  EXPECT_EQ(o.Record->Source, "markdown");
  EXPECT_EQ(o.Record->Prompt, "An old fox");

  // "Use settings": from inside the image, else from the Markdown; the model by catalogue ID.
  ts::writeFile(p.app.installDir() + "/config/models.json",
                R"({"models":[{"id":"z-image-turbo","name":"Z","file_name":"z.gguf","hf_url":""}]})");
  // The catalogue must be written before this call, because CatalogueModel is looked up in it.
  // Here the stored model is already the catalogue ID.
  auto fromInside = SettingsOfImage(p.app.history(), newer);
  ASSERT_TRUE(fromInside) << fromInside.error().message();
  EXPECT_TRUE(fromInside->Found);
  EXPECT_EQ(fromInside->Settings.Seed, 99);
  EXPECT_EQ(fromInside->CatalogueModel, "z-image-turbo");
  auto fromMarkdown = SettingsOfImage(p.app.history(), old);
  ASSERT_TRUE(fromMarkdown);
  EXPECT_TRUE(fromMarkdown->Found);
  EXPECT_EQ(fromMarkdown->Settings.Source, "markdown");
  EXPECT_EQ(fromMarkdown->Settings.Seed, 5);
  auto engine = SettingsOfImage(p.app.history(), other);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->Found);
  EXPECT_EQ(engine->Settings.Source, "parameters");
  EXPECT_EQ(engine->Settings.Prompt, "a lighthouse at dusk,");
  EXPECT_EQ(engine->CatalogueModel, "");  // its model file is not in the catalogue
  EXPECT_FALSE(SettingsOfImage(p.app.history(), p.dir / "secret.png"));  // outside the output folder

  // A dropped file: the engine names its model file, which the catalogue knows.
  s.Model = "z.gguf";
  // A dropped image arrives as Base64 without a path, so there is no Markdown beside it to fall
  // back on. Its model "z.gguf" matches file_name and is answered with the entry's ID.
  auto dropped = SettingsFromImage(p.app.history(), pf::Base64Encode(*imagemeta::EmbedPng(pngBytes(8, 8), s)));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->Found);
  EXPECT_EQ(dropped->CatalogueModel, "z-image-turbo");
  // Unusable input is a result with Found false, not an error. The last case is a real PNG that
  // merely holds no settings.
  for (std::string bad : {std::string("bm90IGFuIGltYWdl"), std::string("%%%"), pf::Base64Encode(pngBytes(8, 8))}) {
    auto r = SettingsFromImage(p.app.history(), bad);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Found) << bad;
  }
}

// Sets up the App by hand, because Panel would create the output folder.
TEST(ListImages, NoOutputFolderYetIsAnEmptyHistory) {
  ts::TempDir dir;
  App app;
  app.setDirs(dir / "inst", dir / "data");
  auto page = ListImages(app.history(), 0, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 0);
  EXPECT_TRUE(page->Items.empty());
}

TEST(DeleteImage, RemovesImageRecordAndThumbnailOnlyInsideTheOutputFolder) {
  Panel p;
  std::string img = p.save("A fox", "de", 1, 1'750'000'000);
  // Swaps the four characters ".png" for ".md", which is how an image and its record belong
  // together.
  std::string md = img.substr(0, img.size() - 4) + ".md";
  // The thumbnail has to exist before the deletion, or the check that it is gone would prove
  // nothing.
  auto thumb = p.app.history().thumbs().Get(img);
  ASSERT_TRUE(thumb);

  std::string outside = p.dir / "keep.png";
  ASSERT_TRUE(pf::WriteFile(outside, pngBytes(8, 8)));
  // Gives the outside image a record too, so the test notices if a refused call removed only the
  // Markdown.
  ASSERT_TRUE(pf::WriteFile(p.dir / "keep.md", "record"));
  fs::create_symlink(outside, p.out + "/link.png");
  // Covers an absolute path, two ways of climbing out, a link leading out, a name in the folder
  // that is no PNG, and an empty path. Each must fail with one of the two messages below.
  const std::string refused[] = {outside, p.out + "/../keep.png", "../keep.png", p.out + "/link.png",
                                 p.out + "/notes.md", ""};
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    auto st = DeleteImage(p.app.history(), path);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("Pfad liegt außerhalb des Ausgabeordners") ||
                st.error().message() == "kein Pfad angegeben")
        << st.error().message();
  }
  EXPECT_TRUE(pf::Exists(outside));
  EXPECT_TRUE(pf::Exists(p.dir / "keep.md"));

  ASSERT_TRUE(DeleteImage(p.app.history(), img));
  EXPECT_FALSE(pf::Exists(img));
  EXPECT_FALSE(pf::Exists(md));
  EXPECT_FALSE(pf::Exists(*thumb));
  // Gone already (another window, the file manager): no error.
  EXPECT_TRUE(DeleteImage(p.app.history(), img));
}

// Images deleted or replaced in the file manager leave thumbnails behind; the run's first
// listing clears out those that are old enough, and keeps every one still shown.
TEST(ListImages, FirstListingRemovesOldThumbnailsOfImagesGoneOutside) {
  Panel p;
  const std::string kept = p.plain("kept.png", 1'750'000'000);
  const std::string gone = p.plain("gone.png", 1'750'000'100);
  auto& cache = p.app.history().thumbs();
  // Both thumbnails are made while both images exist; the one for gone.png is then left without
  // its image.
  auto keptThumb = cache.Get(kept), goneThumb = cache.Get(gone);
  ASSERT_TRUE(keptThumb && goneThumb);
  // Fresh thumbnails are too young to be cleared, so both are dated back 48 hours. Since both are
  // equally old, only the missing image can explain why one goes and the other stays.
  const time_t twoDaysAgo = system_clock::to_time_t(system_clock::now() - hours(48));
  setMtime(*keptThumb, twoDaysAgo);
  setMtime(*goneThumb, twoDaysAgo);
  ASSERT_EQ(::unlink(gone.c_str()), 0);

  // The first listing of this history, which is the one that cleans up. The checks follow
  // directly, so the cleaning must be finished when ListImages returns.
  auto page = ListImages(p.app.history(), 0, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(names(*page), std::vector<std::string>{"kept.png"});
  EXPECT_TRUE(pf::Exists(*keptThumb));
  EXPECT_FALSE(pf::Exists(*goneThumb));
}

TEST(HistoryEvents, ASavedImageIsAnnouncedWithItsRecord) {
  Panel p;
  // Subscribed before the announcement, so that the event reaches this subscriber.
  auto sub = p.app.Events().Subscribe();
  std::string img = p.save("A quay at dusk", "en", 99, 1'750'000'000);
  notifyImageSaved(p.app.history(), img);
  notifyImageSaved(p.app.history(), p.dir / "elsewhere.png");  // not in the output folder: nothing
  auto ev = sub->Next(seconds(2));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, ev::ImageSaved);
  ImageEntry e;
  // The event carries a complete list entry as JSON, so a receiver can show the image without
  // listing again.
  ASSERT_TRUE(json::Decode(ev->data, e));
  EXPECT_EQ(e.Path, img);
  ASSERT_TRUE(e.Record);
  EXPECT_EQ(e.Record->Prompt, "A quay at dusk");
  EXPECT_EQ(e.Record->Seed, 99);
  // Waits 100 ms for a second event. None may come, neither from writing the file nor from the
  // path outside the folder.
  EXPECT_FALSE(sub->Next(milliseconds(100)));
}

TEST(HistoryHTTP, ServesImagesAndThumbnailsFromTheOutputFolderOnly) {
  Panel p;
  std::string img = p.save("A fox", "de", 1, 1'750'000'000);
  std::string secret = p.dir / "secret.png";
  ASSERT_TRUE(pf::WriteFile(secret, pngBytes(8, 8)));
  fs::create_symlink(secret, p.out + "/leak.png");
  fs::create_directories(p.out + "/sub");

  Bridge bridge(p.app);
  ASSERT_TRUE(bridge.Start());
  // The port is known only once the bridge has started.
  httplib::Client c("127.0.0.1", bridge.Port());
  const std::string tok = bridge.router().token();
  auto get = [&](const std::string& route, const std::string& path, const std::string& token) {
    httplib::Params q{{"path", path}, {"token", token}};
    return c.Get(route, q, httplib::Headers{});
  };

  struct Case {
    std::string what, path, token;
    int status;
    std::string body;
  };
  // The two token cases ask for a valid image, so only the token can be the reason for the 401.
  // The others use the right token and fail by their path alone. The body is compared as a part of
  // the answer.
  const Case cases[] = {
      {"no token", img, "", 401, "unauthorized"},
      {"wrong token", img, std::string(64, '0'), 401, "unauthorized"},
      {"dot-dot", p.out + "/../secret.png", tok, 403, "Pfad liegt außerhalb des Ausgabeordners"},
      {"relative dot-dot", "../secret.png", tok, 403, "Pfad liegt außerhalb des Ausgabeordners"},
      {"link pointing out", p.out + "/leak.png", tok, 403, "Pfad liegt außerhalb des Ausgabeordners"},
      {"absolute outside", secret, tok, 403, "Pfad liegt außerhalb des Ausgabeordners"},
      {"missing", p.out + "/gone.png", tok, 404, "Bild nicht gefunden"},
      {"folder", p.out + "/sub", tok, 403, "kein PNG-Bild"},
  };
  for (const char* route : {"/api/image", "/api/thumb"}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(route) + " " + k.what);
      auto res = get(route, k.path, k.token);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, k.status);
      EXPECT_NE(res->body.find(k.body), std::string::npos) << res->body;
      // A refused request must not carry image bytes along with its error status.
      EXPECT_EQ(res->body.find("\x89PNG"), std::string::npos);
    }
  }

  auto full = get("/api/image", img, tok);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(full->body, *pf::ReadFile(img));

  // The probe: a 1 GiB file named .png was read whole for each fetch. Only a real PNG, JPEG or
  // WebP of at most 64 MiB goes out, and its type comes from its bytes.
  ASSERT_TRUE(pf::WriteFile(p.out + "/fake.png", "just text, no image"));
  // Four leading bytes and 11 characters of text make the 15 bytes checked below. The type must
  // come out as JPEG although the name ends in .png.
  ASSERT_TRUE(pf::WriteFile(p.out + "/photo.png", std::string("\xff\xd8\xff\xe0 jpeg bytes", 15)));
  {
    ASSERT_TRUE(pf::WriteFile(p.out + "/huge.png", pngBytes(8, 8)));
    // One byte over the limit of 64 MiB. The file still begins as a real PNG, so only its size can
    // lead to the 413.
    fs::resize_file(p.out + "/huge.png", (64ull << 20) + 1);  // sparse: no disk space taken
  }
  EXPECT_EQ(get("/api/image", p.out + "/fake.png", tok)->status, 415);
  EXPECT_EQ(get("/api/image", p.out + "/huge.png", tok)->status, 413);
  auto jpeg = get("/api/image", p.out + "/photo.png", tok);
  EXPECT_EQ(jpeg->status, 200);
  EXPECT_EQ(jpeg->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(jpeg->body.size(), 15u);

  // The thumbnail is made by the first request, then only read.
  for (int i = 0; i < 3; ++i) {
    // Asks by bare file name: a relative path is taken from the output folder.
    auto th = get("/api/thumb", pf::BaseName(img), tok);
    ASSERT_TRUE(th);
    ASSERT_EQ(th->status, 200);
    std::string tmp = p.dir / "got-thumb.png";
    ASSERT_TRUE(pf::WriteFile(tmp, th->body));
    auto size = thumbnail::PNGSize(tmp);
    ASSERT_TRUE(size);
    // 768 x 512 is scaled to a width of 256; the height 512 * 256 / 768 = 170.67 is rounded to
    // 171.
    EXPECT_EQ(*size, std::pair(256, 171));
  }
  // Three requests, one thumbnail made: the second and third were served from the cache, and the
  // refused requests above made none.
  EXPECT_EQ(p.app.history().thumbs().Made(), 1u);
  EXPECT_EQ(pf::DirName(p.app.history().thumbs().PathFor(img)), p.dir / "cache/Kelvra/thumbs");
  bridge.Stop();
}

}  // namespace
}  // namespace kelvra::gui
