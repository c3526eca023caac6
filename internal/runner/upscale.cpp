#include "internal/runner/upscale.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "internal/platform/files/files.h"
#include "internal/platform/process/child.h"
#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"

namespace kelvra::runner {

namespace {

// Halves a picture's sides while it is larger than wanted (a 4x upscaler asked for 2x).
Result<image::Picture> shrinkTo(image::Picture pic, int width, int height) {
  while (pic.width > width && pic.width % 2 == 0 && pic.height % 2 == 0) {
    image::Picture half{pic.width / 2, pic.height / 2, {}};
    half.rgba.resize(static_cast<size_t>(half.width) * half.height * 4);
    for (int y = 0; y < half.height; ++y)
      for (int x = 0; x < half.width; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          auto at = [&](int dx, int dy) {
            return pic.rgba[(static_cast<size_t>(2 * y + dy) * pic.width + 2 * x + dx) * 4 + ch];
          };
          half.rgba[(static_cast<size_t>(y) * half.width + x) * 4 + ch] =
              static_cast<uint8_t>((at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1) + 2) / 4);
        }
    pic = std::move(half);
  }
  if (pic.width != width || pic.height != height)
    return Fail(Errorf("der Upscaler lieferte {}x{} statt {}x{}", pic.width, pic.height, width, height));
  return pic;
}

// One sd-cli run in upscale mode: in.png to out.png in a private folder, removed afterwards.
Result<image::Picture> runOnce(std::stop_token stop, const std::string& sdCli, const std::string& upscaler,
                               const std::string& inputPNG, int repeats, int maxSide) {
  std::string dir = (std::filesystem::temp_directory_path() / "kelvra-upscale-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return Fail(PathError("mkdtemp", dir, errno));
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } done{dir};
  const std::string in = platform::JoinPath(dir, "in.png"), out = platform::JoinPath(dir, "out.png"),
                    log = platform::JoinPath(dir, "sd-cli.log");
  if (auto st = platform::WriteFile(in, inputPNG, 0600); !st) return Fail(st.error());
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", log, errno));
  platform::SpawnOptions o;
  o.argv = {sdCli, "-M", "upscale", "--upscale-model", upscaler, "-i", in, "-o", out,
            "--upscale-repeats", std::to_string(repeats)};
  o.stdoutMode = o.stderrMode = platform::OutputMode::Fd;
  o.stdoutFd = o.stderrFd = fd;
  platform::ChildOptions c;
  c.spawn = std::move(o);
  auto child = platform::Child::Start(std::move(c));
  ::close(fd);
  if (!child) return Fail(Wrap(child.error(), "sd-cli starten"));
  Result<platform::ExitState> st = [&] {
    // A stopped upscale leaves nothing worth keeping: its group is killed at once.
    std::stop_callback onStop(stop, [&] { (void)(*child)->Signal(SIGKILL); });
    return (*child)->Wait();
  }();
  if (!st) return Fail(st.error());
  auto bytes = platform::ReadFile(out);
  if (!st->Success() || !bytes) {
    auto text = platform::ReadFile(log);
    std::string tail = platform::TrimSpace(text ? *text : "");
    if (tail.size() > 400) tail = "..." + tail.substr(tail.size() - 400);
    return Fail(Errorf("sd-cli {}: {}", st->String(), tail));
  }
  return image::Decode(*bytes, maxSide);
}

}  // namespace

Result<image::Picture> Upscale(std::stop_token stop, const std::string& sdCli, const std::string& upscaler,
                               const image::Picture& in, int scale) {
  auto png = image::EncodePNG(in);
  if (!png) return Fail(png.error());
  const int width = in.width * scale, height = in.height * scale;
  // The upscaler's own factor (4 for the usual models) can be more than asked for: its picture
  // is halved afterwards, so it may be larger than a result may be, up to 4 times the input.
  const int maxStep = std::max({width, height, 4 * std::max(in.width, in.height)});
  auto pic = runOnce(stop, sdCli, upscaler, *png, 1, maxStep);
  if (pic && pic->width > in.width && pic->width < width) pic = runOnce(stop, sdCli, upscaler, *png, 2, maxStep);
  if (!pic) return Fail(pic.error());
  return shrinkTo(std::move(*pic), width, height);
}

}  // namespace kelvra::runner
