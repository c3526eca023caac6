/*
 * Stores a finished PNG together with a Markdown page that describes how it was made, in German or
 * English. Save builds a file stem from time, model and seed, claims the .png and .md names by
 * creating both files exclusively, and only then writes the image, followed by the page that
 * Markdown renders for the final file name. Table rows go through one callback that drops empty
 * values, and creativeRows relies on that for some of its optional rows. The only state kept
 * between calls is the constant label table.
 */
#include "internal/imagerecord/imagerecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "internal/imagerecord/labels.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace kelvra::imagerecord {

namespace pf = kelvra::platform;

namespace {

struct Label {
  const char* de;
  const char* en;
};

const std::map<std::string_view, Label>& labels() {
  static const std::map<std::string_view, Label> table = {
      {"prompt", {"Prompt", "Prompt"}},
      {"details", {"Angaben", "Details"}},
      {"model", {"Modell", "Model"}},
      {"size", {"Größe", "Size"}},
      {"steps", {"Schritte", "Steps"}},
      {"seed", {"Seed", "Seed"}},
      {"elapsed", {"Rechenzeit", "Compute time"}},
      {"created", {"Erstellt", "Created"}},
      {"profile", {"Hardware-Profil", "Hardware profile"}},
      {"version", {"Kelvra", "Kelvra"}},
      {"modelDefault", {"Vorgabe des Modells", "model default"}},
      {"negative", {"Negativer Prompt", "Negative prompt"}},
      {"modelSha", {"SHA-256 des Modells", "Model SHA-256"}},
      {"loras", {"LoRAs", "LoRAs"}},
      {"source", {"Vorlage", "Source image"}},
      {"strength", {"Stärke", "Strength"}},
      {"mask", {"Maske", "Mask"}},
      {"maskYes", {"ja, nur der gemalte Bereich wurde neu berechnet", "yes, only the painted area was redrawn"}},
      {"upscaled", {"Vergrößert", "Upscaled"}},
      {"repeat",
       {"Gleicher Prompt, gleiches Modell, gleiche Größe und gleicher Seed ergeben wieder dieses Bild.",
        "The same prompt, model, size and seed produce this image again."}},
  };
  return table;
}

std::string localTime(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

bool modelNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A run of other bytes becomes one dash: "my model: v2" gives "my-model-v2". A letter outside
// ASCII takes several bytes but still adds one dash at most.
std::string safeModelName(std::string_view model) {
  if (model.empty()) return "bild";
  std::string out;
  bool inRun = false;
  for (unsigned char c : model) {
    if (modelNameChar(c)) {
      out += static_cast<char>(c);
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  return out;
}

// The first maxRunes code points of s.
std::string firstRunes(std::string_view s, size_t maxRunes) {
  size_t pos = 0;
  for (size_t n = 0; n < maxRunes && pos < s.size(); ++n) {
    auto r = pf::DecodeRune(s.substr(pos));
    // Moves at least one byte, so the loop goes on even when DecodeRune reports size 0.
    pos += r.size > 0 ? r.size : 1;
  }
  return std::string(s.substr(0, pos));
}

std::string title(std::string_view prompt) {
  std::string trimmed = pf::TrimSpace(prompt);
  std::string first = pf::TrimSpace(std::string_view(trimmed).substr(0, trimmed.find('\n')));
  if (first.empty()) return "Kelvra";
  // A first line of 81 code points or more is cut to 80 and gets an ellipsis; one of exactly 80
  // stays whole.
  if (pf::RuneCount(first) > 80) return firstRunes(first, 80) + " \u2026";
  return first;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // replaced again. from must not be empty, as an empty text is found at every position.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// A file made exclusively: it did not exist before this call.
struct NewFile {
  int fd = -1;
  int err = 0;  // errno of a failed creation
};

NewFile createExclusive(const std::string& path) {
  // O_EXCL makes the check and the creation one step: of two writers after the same name, one gets
  // EEXIST instead of overwriting the other's file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  return fd < 0 ? NewFile{-1, errno} : NewFile{fd, 0};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than offered; the rest goes out in the next round, and a call
    // interrupted by a signal is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status closeFile(int fd, const std::string& path) {
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return {};
}

// Bounds the search for a free name; far beyond any number of images made in one second.
constexpr int kMaxCounter = 100000;

}  // namespace

std::string label(std::string_view key, bool en) {
  // at() throws std::out_of_range for a key missing from the table, so a new row needs its entry
  // there first.
  const Label& l = labels().at(key);
  return en ? l.en : l.de;
}

std::string baseName(const Record& r) {
  // Gives names such as "2025-01-31_142501_my-model_42", in local time.
  return fmt::format("{}_{}_{}", localTime(r.CreatedAt, "%Y-%m-%d_%H%M%S"), safeModelName(r.Model), r.Seed);
}

// The rows of image to image, LoRAs, upscaling and the model file's hash; none for a plain image.
template <typename Row>
void creativeRows(const Record& r, bool en, Row& row) {
  const auto decimal = [en](double v) {
    std::string t = fmt::format("{:.2f}", v);
    return en ? t : replaceAll(t, ".", ",");
  };
  row("modelSha", r.ModelSHA256.empty() ? "" : "`" + r.ModelSHA256 + "`");
  std::string loras;
  for (const LoraUse& l : r.Loras) {
    // A Markdown table cell cannot hold a line break, so several LoRAs are parted by an HTML one.
    if (!loras.empty()) loras += "<br>";
    loras += fmt::format("{} ({}){}", l.Name, decimal(l.Weight), l.SHA256.empty() ? "" : " `" + l.SHA256 + "`");
  }
  row("loras", loras);
  if (!r.SourceName.empty() || !r.SourceSHA256.empty())
    row("source", fmt::format("{}{}", r.SourceName, r.SourceSHA256.empty() ? "" : " `" + r.SourceSHA256 + "`"));
  if (r.Strength > 0) row("strength", decimal(r.Strength));
  if (r.Mask) row("mask", label("maskYes", en));
  if (r.Upscale > 0) row("upscaled", fmt::format("{}\u00d7", r.Upscale));
}

std::string Markdown(std::string_view pngName, std::string_view lang, const Record& r) {
  // Any lang other than "en" gives the German page.
  const bool en = lang == "en";
  std::string out;
  out += "# " + title(r.Prompt) + "\n\n";
  out += fmt::format("![{0}]({0})\n\n", pngName);

  out += "## " + label("prompt", en) + "\n\n";
  for (std::string line : pf::Split(pf::TrimSpace(r.Prompt), "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += "> " + line + "\n";
  }
  out += "\n";

  if (!r.NegativePrompt.empty()) {
    // Line breaks become blanks, so the text stays within a single quoted line.
    out += "## " + label("negative", en) + "\n\n> " + replaceAll(pf::TrimSpace(r.NegativePrompt), "\n", " ") +
           "\n\n";
  }
  if (!r.Layout.empty()) {
    out += "## Layout\n\n```json\n" + pf::TrimSpace(r.Layout) + "\n```\n\n";
  }

  out += "| " + label("details", en) + " | |\n|---|---|\n";
  auto row = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) out += "| " + label(key, en) + " | " + value + " |\n";
  };
  std::string elapsed = fmt::format("{:.1f} s", std::chrono::duration<double>(r.Elapsed).count());
  // 12.34 seconds read "12.3 s" in English and "12,3 s" in German.
  if (!en) elapsed = replaceAll(elapsed, ".", ",");
  row("model", r.Model);
  row("size", fmt::format("{} \u00d7 {}", r.Width, r.Height));
  row("steps", r.Steps > 0 ? std::to_string(r.Steps) : label("modelDefault", en));
  row("seed", std::to_string(r.Seed));
  row("elapsed", elapsed);
  row("created", localTime(r.CreatedAt, "%Y-%m-%d %H:%M:%S"));
  row("profile", r.Profile);
  row("version", r.Version);
  creativeRows(r, en, row);

  out += "\n" + label("repeat", en) + "\n";
  return out;
}

Saved Save(const std::string& dir, std::string_view png, std::string_view lang, const Record& r) {
  if (auto st = pf::MkdirAll(dir, 0755); !st) return {"", st.error()};
  const std::string base = pf::JoinPath(dir, baseName(r));

  for (int counter = 1; counter <= kMaxCounter; ++counter) {
    // The second try is called base_2, the third base_3.
    const std::string stem = counter == 1 ? base : fmt::format("{}_{}", base, counter);
    const std::string pngPath = stem + ".png";
    const std::string mdPath = stem + ".md";

    NewFile pngFile = createExclusive(pngPath);
    if (pngFile.err == EEXIST) continue;
    if (pngFile.fd < 0) return {"", PathError("open", pngPath, pngFile.err)};
    // The record's name must be free as well, or both move on to the next counter.
    NewFile mdFile = createExclusive(mdPath);
    // Any other error is held back until the image is written: a record that cannot be created
    // does not cost the picture.
    if (mdFile.err == EEXIST) {
      ::close(pngFile.fd);
      ::unlink(pngPath.c_str());
      continue;
    }

    Status wrote = writeAll(pngFile.fd, png, pngPath);
    // Closed even after a failed write, so the descriptor is not leaked.
    Status closed = closeFile(pngFile.fd, pngPath);
    if (!wrote || !closed) {
      ::unlink(pngPath.c_str());
      if (mdFile.fd >= 0) {
        ::close(mdFile.fd);
        ::unlink(mdPath.c_str());
      }
      return {"", wrote ? closed.error() : wrote.error()};
    }

    // From here on the image is complete, so a failure returns its path along with the error; an
    // empty path means no image was kept.
    if (mdFile.fd < 0) return {pngPath, PathError("open", mdPath, mdFile.err)};
    // pngPath includes the counter, so the link in the page points at the file really written.
    Status mdWrote = writeAll(mdFile.fd, Markdown(pf::BaseName(pngPath), lang, r), mdPath);
    Status mdClosed = closeFile(mdFile.fd, mdPath);
    if (!mdWrote || !mdClosed) {
      ::unlink(mdPath.c_str());
      return {pngPath, mdWrote ? mdClosed.error() : mdWrote.error()};
    }
    return {pngPath, std::nullopt};
  }
  return {"", Errorf("no free file name for {}.png", base)};
}

}  // namespace kelvra::imagerecord
