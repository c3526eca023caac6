#include "internal/sdlog/sdlog.h"

#include <gtest/gtest.h>

namespace kelvra::sdlog {
namespace {

TEST(Parse, ProgressLinesAndOthers) {
  const std::string bar = "  |" + std::string(12, '=') + ">" + std::string(37, ' ') + "|";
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

}  // namespace
}  // namespace kelvra::sdlog
