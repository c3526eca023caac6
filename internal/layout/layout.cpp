/*
 * Checks a layout draft against an image size and turns it into compact JSON with boxes measured
 * from the image centre. Draft::Compile checks the size and the summary first, then passes each
 * item through compile, which hands its box to centeredBox. The first failing check ends the work,
 * so a caller gets one message and never a partly compiled draft. Messages are in German and name
 * the place in the draft, such as "items[2].bbox".
 */
#include "internal/layout/layout.h"

#include <cmath>

#include <fmt/format.h>

#include "internal/platform/text/text.h"

namespace kelvra::layout {

namespace {

using platform::Quote;
using platform::TrimSpace;

// The checked form of an Item. Its box holds whole pixels in y, x order, whereas Item has
// fractional pixels in x, y order, so the two must not be mixed up.
struct compiledItem {
  std::string Label;
  std::string Caption;
  std::string Text;
  std::vector<std::string> Tags;
  std::vector<std::string> Palette;
  std::vector<int64_t> BBox;  // y1, x1, y2, x2

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(field("label", &compiledItem::Label), field("caption", &compiledItem::Caption),
                           field("text", &compiledItem::Text, OmitEmpty),
                           field("tags", &compiledItem::Tags, OmitEmpty),
                           field("palette", &compiledItem::Palette, OmitEmpty), field("bbox", &compiledItem::BBox));
  }
};

// The top level of the engine's JSON. The two fixed strings describe the numbers centeredBox
// produces and must change together with its origin or order.
struct compiled {
  layout::Summary Summary;
  std::vector<compiledItem> Items;
  std::string BBoxCoordSpace = "abs_centralized";
  std::string BBoxFormat = "yxyx";

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("summary", &compiled::Summary), field("items", &compiled::Items),
                           field("bbox_coord_space", &compiled::BBoxCoordSpace),
                           field("bbox_format", &compiled::BBoxFormat));
  }
};

// loc is the item's place in the draft and starts every message made here. Labels are compared
// exactly, so "Text" is refused, and blank strings count as empty.
Result<compiledItem> compile(const Item& it, int64_t width, int64_t height, const std::string& loc) {
  if (it.Label != "object" && it.Label != "character" && it.Label != "text")
    return Fail(Errorf("layout: {}.label muss object, character oder text sein, nicht {}", loc, Quote(it.Label)));
  if (TrimSpace(it.Caption).empty()) return Fail(Errorf("layout: {}.caption darf nicht leer sein", loc));
  if (it.Label == "text" && TrimSpace(it.Text).empty())
    return Fail(Errorf("layout: {} ist ein Text-Element und braucht text", loc));
  if (auto st = nonEmpty(it.Tags, loc + ".tags"); !st) return Fail(st.error());
  if (auto st = nonEmpty(it.Palette, loc + ".palette"); !st) return Fail(st.error());
  // Copying into four zeros keeps a short list from being read past its end. A box of {10, 20}
  // becomes 10, 20, 0, 0 and is then refused by centeredBox, since x1 is not below x2.
  std::array<double, 4> b{0, 0, 0, 0};
  for (size_t i = 0; i < b.size() && i < it.BBox.size(); ++i) b[i] = it.BBox[i];
  auto box = centeredBox(width, height, loc + ".bbox", b[0], b[1], b[2], b[3]);
  if (!box) return Fail(box.error());
  return compiledItem{it.Label, it.Caption, it.Text, it.Tags, it.Palette, {(*box)[0], (*box)[1], (*box)[2], (*box)[3]}};
}

}  // namespace

// An empty list passes; only a blank entry fails, and the message gives its index counted from 0.
Status nonEmpty(const std::vector<std::string>& list, const std::string& location) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (TrimSpace(list[i]).empty()) return Fail(Errorf("layout: {}[{}] darf nicht leer sein", location, i));
  }
  return {};
}

Status validate(const Summary& s) {
  if (TrimSpace(s.Caption).empty()) return Fail(Error("layout: summary.caption darf nicht leer sein"));
  // An empty canvas is allowed and is left out of the JSON.
  if (!s.Canvas.empty() && s.Canvas != "single" && s.Canvas != "multi_panel" && s.Canvas != "collage")
    return Fail(Errorf("layout: summary.canvas muss single, multi_panel oder collage sein, nicht {}", Quote(s.Canvas)));
  if (auto st = nonEmpty(s.Meta, "summary.meta"); !st) return st;
  return nonEmpty(s.Palette, "summary.palette");
}

double round9(double v) { return std::round(v * 1e9) / 1e9; }

Result<std::array<int64_t, 4>> centeredBox(int64_t width, int64_t height, const std::string& location, double x1,
                                           double y1, double x2, double y2) {
  for (double v : {x1, y1, x2, y2}) {
    if (!std::isfinite(v)) return Fail(Errorf("layout: {} enthaelt keine endliche Zahl", location));
  }
  // Boxes with swapped corners are refused, not reordered, and so are those without any width or
  // height.
  if (!(x1 < x2) || !(y1 < y2))
    return Fail(Errorf("layout: {} braucht positive Breite und Hoehe ([x1,y1,x2,y2])", location));
  // The far edges may equal the image size, because x2 and y2 are borders, not the last pixel
  // inside.
  if (x1 < 0 || y1 < 0 || x2 > static_cast<double>(width) || y2 > static_cast<double>(height))
    return Fail(Errorf("layout: {} liegt ausserhalb des Bildes {}x{}", location, width, height));
  // Without this, an x2 of 100.00000000001 would be raised to 101 by ceil; rounded first, it stays
  // 100.
  x1 = round9(x1);
  y1 = round9(y1);
  x2 = round9(x2);
  y2 = round9(y2);
  // For 1024x768 the halves are 512 and 384. A box of 10.5, 20, 100.2, 200 becomes y1 -364, x1
  // -502, y2 -184, x2 -411: the near edges round down and the far ones up.
  int64_t hw = width / 2, hh = height / 2;
  return std::array<int64_t, 4>{static_cast<int64_t>(std::floor(y1)) - hh, static_cast<int64_t>(std::floor(x1)) - hw,
                                static_cast<int64_t>(std::ceil(y2)) - hh, static_cast<int64_t>(std::ceil(x2)) - hw};
}

Result<std::string> Draft::Compile(int64_t width, int64_t height) const {
  // Multiples of 16 are even, so the halves in centeredBox are exact and the centre falls on a
  // pixel border.
  if (width < 1 || height < 1 || width % 16 != 0 || height % 16 != 0)
    return Fail(Errorf("layout: Bildgroesse {}x{} muss aus positiven Vielfachen von 16 bestehen", width, height));
  if (auto st = validate(Summary); !st) return Fail(st.error());
  if (Items.empty()) return Fail(Error("layout: items darf nicht leer sein"));
  compiled out;
  out.Summary = Summary;
  out.Items.reserve(Items.size());
  for (size_t i = 0; i < Items.size(); ++i) {
    auto c = compile(Items[i], width, height, fmt::format("items[{}]", i));
    if (!c) return Fail(c.error());
    out.Items.push_back(std::move(*c));
  }
  auto text = marshalCompact(out);
  if (!text) return Fail(Wrap(text.error(), "layout: serialisieren"));
  return *text;
}

}  // namespace kelvra::layout
