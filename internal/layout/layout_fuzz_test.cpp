// Generated drafts, valid and broken, must compile or fail with a "layout: " message, and a
// compiled box always lies inside the image.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "internal/layout/layout.h"
#include "internal/platform/json/json.h"

namespace kelvra::layout {
namespace {

// Makes one box edge, often a bad one: not a number, infinite, negative, or at or just past the
// far border. 1e300 is finite but does not fit an int64_t, so the range check must refuse it
// before any cast.
double pick(std::mt19937_64& g, int64_t extent) {
  switch (g() % 8) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return (g() % 2 ? 1 : -1) * std::numeric_limits<double>::infinity();
    case 2: return -static_cast<double>(g() % 100);
    case 3: return static_cast<double>(extent) + static_cast<double>(g() % 3);
    case 4: return 1e300;
    default: return std::uniform_real_distribution<double>(0, static_cast<double>(extent))(g);
  }
}

// Mixes the valid labels and one canvas name with blanks, characters that HTML would escape, and
// bytes that are not valid UTF-8.
std::string word(std::mt19937_64& g) {
  static const char* words[] = {"", " ", "\t", "a", "<&>", "object", "character", "text", "single", "\xff\xfe", "Ü"};
  return words[g() % (sizeof words / sizeof *words)];
}

TEST(LayoutFuzz, GeneratedDraftsNeverBreakTheRules) {
  // The fixed seed makes a failing draft come up again on the next run of the same build.
  std::mt19937_64 g(20240501);
  int compiled = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    const int64_t sizes[] = {16, 64, 512, 1024, 768, 0, 1000, -32};
    // Three draws in four use only the first five sizes, which are valid. The rest may also pick
    // 0, 1000 (not a multiple of 16) or -32, which Compile must refuse.
    int64_t w = sizes[g() % (g() % 4 ? 5 : 8)], h = sizes[g() % (g() % 4 ? 5 : 8)];
    Draft d;
    d.Summary.Caption = g() % 4 ? "scene" : word(g);
    if (g() % 3 == 0) d.Summary.Canvas = word(g);
    for (int i = 0, n = static_cast<int>(g() % 3); i < n; ++i) d.Summary.Meta.push_back(word(g));
    // No items at all is one of the outcomes, and Compile has to refuse that too.
    for (int i = 0, n = static_cast<int>(g() % 4); i < n; ++i) {
      Item it;
      it.Label = g() % 3 ? "object" : word(g);
      it.Caption = g() % 4 ? "thing" : word(g);
      if (g() % 2) it.Text = word(g);
      if (g() % 4 == 0) it.Tags = {word(g)};
      if (g() % 3) {  // mostly well-formed boxes, with edges that are often fractional
        // The lower limit of 1 keeps the range valid when the drawn size is 0 or -32.
        std::uniform_real_distribution<double> ux(0, static_cast<double>(std::max<int64_t>(w, 1)));
        std::uniform_real_distribution<double> uy(0, static_cast<double>(std::max<int64_t>(h, 1)));
        double x1 = ux(g), x2 = ux(g), y1 = uy(g), y2 = uy(g);
        it.BBox = {std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
      } else {
        // Zero to five numbers cover boxes that are too short or too long. Even positions are x
        // values and take the width, odd ones are y values and take the height.
        for (int k = 0, nb = static_cast<int>(g() % 6); k < nb; ++k) it.BBox.push_back(pick(g, k % 2 ? h : w));
      }
      d.Items.push_back(std::move(it));
    }
    auto r = d.Compile(w, h);
    if (!r) {
      // rfind with start position 0 can match only at the very beginning, so this tests for a
      // prefix.
      EXPECT_EQ(r.error().message().rfind("layout: ", 0), 0u) << r.error().message();
      continue;
    }
    ++compiled;
    auto v = json::ParseValue(*r);
    ASSERT_TRUE(v) << *r;
    for (const auto& it : (*v)["items"]) {
      auto b = it["bbox"];
      ASSERT_EQ(b.size(), 4u);
      // Compiled boxes are y1, x1, y2, x2, so elements 0 and 2 are held against the height and 1
      // and 3 against the width.
      EXPECT_GE(b[0].get<int64_t>(), -h / 2);
      EXPECT_GE(b[1].get<int64_t>(), -w / 2);
      EXPECT_LE(b[2].get<int64_t>(), h / 2);
      EXPECT_LE(b[3].get<int64_t>(), w / 2);
      EXPECT_LT(b[0].get<int64_t>(), b[2].get<int64_t>());
      EXPECT_LT(b[1].get<int64_t>(), b[3].get<int64_t>());
    }
  }
  EXPECT_GT(compiled, 50);  // the generator must also reach the success path
}

// Damages a valid draft by one to four single-character edits. Text that no longer decodes is
// skipped; whatever still decodes must compile or fail with the usual prefix.
TEST(LayoutFuzz, MutatedJSONDecodesOrFailsCleanly) {
  const std::string seed =
      R"({"summary":{"caption":"c","meta":["m"]},"items":[{"label":"text","caption":"x","text":"t","bbox":[1,2,30,40]}]})";
  std::mt19937_64 g(7);
  const char alphabet[] = "{}[]\",:0123456789.-eE nul";
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s = seed;
    for (int m = 0, n = 1 + static_cast<int>(g() % 4); m < n; ++m) {
      // The position may be one past the end, where an insert appends and the other two edits do
      // nothing.
      size_t at = g() % (s.size() + 1);
      switch (g() % 3) {
        // The size less one leaves out the string's closing zero byte, so it is never inserted.
        case 0: s.insert(at, 1, alphabet[g() % (sizeof alphabet - 1)]); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        default: if (at < s.size()) s[at] = alphabet[g() % (sizeof alphabet - 1)]; break;
      }
    }
    auto d = json::Parse<Draft>(s);
    if (!d) continue;
    // The undamaged box of 1, 2, 30, 40 fits in 64x64, so small edits can leave a draft that still
    // compiles.
    auto r = d->Compile(64, 64);
    if (!r) {
      EXPECT_EQ(r.error().message().rfind("layout: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace kelvra::layout
