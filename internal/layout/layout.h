#pragma once
// Layout drafts: a structured scene (a summary and boxed elements) that layout-capable models
// take instead of a free prompt. Compile checks a draft against the image size and turns it into
// the compact JSON text the engine receives as its prompt.
//
// Boxes arrive in pixels, origin top-left, as x1, y1, x2, y2; the compiled form has integer
// pixels relative to the image centre, y before x ("abs_centralized", "yxyx").
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/platform/error/error.h"
#include "internal/platform/json/json.h"

namespace kelvra::layout {

struct Summary {
  std::vector<std::string> Meta;
  std::string Canvas;  // "", "single", "multi_panel" or "collage"
  std::string Caption;
  std::vector<std::string> Palette;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(field("meta", &Summary::Meta, OmitEmpty), field("canvas", &Summary::Canvas, OmitEmpty),
                           field("caption", &Summary::Caption), field("palette", &Summary::Palette, OmitEmpty));
  }
};

struct Item {
  std::string Label;  // "object", "character" or "text"
  std::string Caption;
  std::string Text;  // required for label "text"
  std::vector<std::string> Tags;
  std::vector<std::string> Palette;
  // x1, y1, x2, y2. Missing numbers count as 0, numbers beyond the fourth are ignored.
  std::vector<double> BBox;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(field("label", &Item::Label), field("caption", &Item::Caption),
                           field("text", &Item::Text, OmitEmpty), field("tags", &Item::Tags, OmitEmpty),
                           field("palette", &Item::Palette, OmitEmpty), field("bbox", &Item::BBox));
  }
};

struct Draft {
  layout::Summary Summary;
  std::vector<Item> Items;

  // Checks the draft for a width x height image and returns the engine prompt, or the first
  // failing check's message (every message begins "layout: ").
  Result<std::string> Compile(int64_t width, int64_t height) const;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("summary", &Draft::Summary), field("items", &Draft::Items));
  }
};

// Internal steps, declared for tests.
Status validate(const Summary& s);
Status nonEmpty(const std::vector<std::string>& list, const std::string& location);
// Snaps to nine decimals (halves away from zero) so floating-point noise does not move a box edge.
double round9(double v);
// y1, x1, y2, x2 relative to the centre; the box grows outward to whole pixels.
Result<std::array<int64_t, 4>> centeredBox(int64_t width, int64_t height, const std::string& location, double x1,
                                           double y1, double x2, double y2);

// Compact JSON: no blanks, no HTML escaping, no line end.
template <class T>
Result<std::string> marshalCompact(const T& v) {
  return json::Encode(v, json::WriteOptions{0, false});
}

}  // namespace kelvra::layout
