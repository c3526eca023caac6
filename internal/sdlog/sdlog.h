#pragma once
// Progress lines of the engine's log: a bar, "step/steps" and a rate at the end of the line.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/platform/json/json.h"

namespace kelvra::sdlog {

// "loading" while the engine reads model files (a KB/s, MB/s or GB/s rate), "sampling" while it
// computes steps (it/s or s/it), "decoding" while the VAE turns the result into pixels tile by
// tile (Reader only: its bars look like sampling bars).
using Kind = std::string;

struct Progress {
  sdlog::Kind Kind;
  int Step = 0;
  int Steps = 0;
  std::string Speed;  // number and unit as the engine printed them

  bool operator==(const Progress&) const = default;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("kind", &Progress::Kind), field("step", &Progress::Step),
                           field("steps", &Progress::Steps), field("speed", &Progress::Speed));
  }
};

// The progress a cleaned log line reports; nullopt for any other line (and for a step count
// below 1).
std::optional<Progress> Parse(std::string_view line);

// Parse with the phase of the engine's log in mind. The VAE's tile bars carry the same it/s or
// s/it rates as the sampling bars; the engine's "decoding N latents" line says which one
// follows, "sampling using" or a new "generate_image" line ends the decoding phase. One Reader
// per followed log.
class Reader {
 public:
  std::optional<Progress> Line(std::string_view line);

 private:
  bool decoding_ = false;
};

}  // namespace kelvra::sdlog
