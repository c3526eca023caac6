/*
 * Checks the recognition of progress lines at two levels. The first test gives Parse separate
 * lines, where the order is irrelevant. The second sends a whole log through a single Reader,
 * where the kind of a bar depends on the lines before it.
 */
#include "internal/sdlog/sdlog.h"

#include <gtest/gtest.h>

namespace kelvra::sdlog {
namespace {

TEST(Parse, ProgressLinesAndOthers) {
  // The bar is 50 cells wide: 12 filled, the tip and 37 blanks.
  const std::string bar = "  |" + std::string(12, '=') + ">" + std::string(37, ' ') + "|";
  // Blanks after the rate are accepted but left out of Speed, as the 7/8 row shows. The 0/0 row
  // matches the pattern and is refused only for its step count below 1.
  struct Case {
    std::string line;
    std::optional<Progress> want;
  } cases[] = {
      {bar + " 3/20 - 1.52it/s", Progress{"sampling", 3, 20, "1.52it/s"}},
      {bar + " 12/40 - 812.3MB/s", Progress{"loading", 12, 40, "812.3MB/s"}},
      {bar + " 7/8 - 3.40s/it  ", Progress{"sampling", 7, 8, "3.40s/it"}},
      {"|   1/2 - 15KB/s", Progress{"loading", 1, 2, "15KB/s"}},
      {"| 20/20 - 1.01GB/s", Progress{"loading", 20, 20, "1.01GB/s"}},
      {bar + " 0/0 - 1.52it/s", std::nullopt},
      {bar + " 99999999999/20 - 1.52it/s", std::nullopt},  // does not fit an integer
      {bar + "3/20 - 1.52it/s", std::nullopt},              // no blank after the bar
      {bar + " 3/20 - 1.52it/s trailing", std::nullopt},
      {bar + " 3/20 - 1.52TB/s", std::nullopt},
      {"[INFO ] stable-diffusion.cpp:512 - loading model", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.line), c.want) << c.line;
}

// The phases of one request as the engine logs them: its tile bars after "decoding N latents"
// are decoding, the next request's steps are sampling again.
TEST(Reader, TileBarsAfterDecodingLineAreDecoding) {
  // The order of the rows matters, as the decoding flag carries over from one to the next. The
  // MB/s bar amid the decoding rows must stay "loading". The last three rows start decoding and
  // never log its completion, so the new generate_image line alone has to bring sampling back.
  struct Step {
    std::string line;
    std::optional<std::string> kind;
  } steps[] = {
      {"  |##################################################| 610/610 - 812.35MB/s", "loading"},
      {"[INFO ] stable-diffusion.cpp:5628 - generate_image 1024x1024", std::nullopt},
      {"[INFO ] stable-diffusion.cpp:4380 - sampling using Euler A method", std::nullopt},
      {"  |=========================>                        | 1/2 - 3.40s/it", "sampling"},
      {"[INFO ] stable-diffusion.cpp:5711 - sampling completed, taking 7.10s", std::nullopt},
      {"[INFO ] stable-diffusion.cpp:5321 - decoding 1 latents", std::nullopt},
      {"  |============>                                     | 4/16 - 4.52s/it", "decoding"},
      {"  |##################################################| 1/1 - 2.00MB/s", "loading"},
      {"[INFO ] stable-diffusion.cpp:5319 - decoding 2/2 latents", std::nullopt},
      {"  |==================================================| 16/16 - 1.20it/s", "decoding"},
      {"[INFO ] stable-diffusion.cpp:5391 - decode_first_stage completed, taking 72.00s", std::nullopt},
      {"  |==================================================| 2/2 - 1.20it/s", "sampling"},
      {"[INFO ] stable-diffusion.cpp:5321 - decoding 1 latents", std::nullopt},
      {"[INFO ] stable-diffusion.cpp:5628 - generate_image 64x64", std::nullopt},
      {"  |==================================================| 2/2 - 1.20it/s", "sampling"},
  };
  Reader r;
  for (const auto& s : steps) {
    auto p = r.Line(s.line);
    // Comparing optionals also checks that the plain log lines yield no progress at all.
    EXPECT_EQ(p ? std::optional(p->Kind) : std::nullopt, s.kind) << s.line;
  }
}

}  // namespace
}  // namespace kelvra::sdlog
