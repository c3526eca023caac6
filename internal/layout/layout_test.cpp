/*
 * Pins down the exact output and the exact error messages of compiling a draft. The helpers build
 * a small valid draft, which a test then alters in one place, and compileError reduces the outcome
 * to one string to compare. Boxes are tested both directly through centeredBox and through the
 * whole of Compile, and the last test starts from JSON text. Messages are compared in full, so
 * rewording one means changing it here too.
 */
#include "internal/layout/layout.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kelvra::layout {
namespace {

// The default caption is valid, so a test that names only a label and a box fails for those alone.
Item item(std::string label, std::vector<double> box, std::string caption = "a thing") {
  Item it;
  it.Label = std::move(label);
  it.Caption = std::move(caption);
  it.BBox = std::move(box);
  return it;
}

// Sets the one summary field that is required.
Draft draft(std::vector<Item> items) {
  Draft d;
  d.Summary.Caption = "a scene";
  d.Items = std::move(items);
  return d;
}

// A draft that compiles unexpectedly yields "no error: " and its JSON, so the failed comparison
// shows what came out.
std::string compileError(const Draft& d, int64_t w, int64_t h) {
  auto r = d.Compile(w, h);
  if (r) return "no error: " + *r;
  return r.error().message();
}

// Compares the whole text, which fixes key order, the absence of blanks, unescaped < and &, and
// the dropping of empty fields.
TEST(Layout, CompilesToCentredYXYXBoxesInFieldOrder) {
  Draft d;
  d.Summary.Meta = {"photo"};
  d.Summary.Canvas = "single";
  d.Summary.Caption = "A <b> & c";
  d.Summary.Palette = {"red"};
  // In 1024x768 the edges grow to 10, 20, 101, 201. Less 512 across and 384 down, with y first,
  // that gives -364, -502, -183, -411. The blanks around the caption must survive.
  Item t = item("text", {10.4, 20.6, 100.2, 200.8}, " sign ");
  t.Text = "OPEN & <24h>";
  t.Tags = {"x"};
  // The first box covers the whole image. Since the image is not square, swapped axes would show
  // in its result.
  d.Items = {item("object", {0, 0, 1024, 768}), t};
  auto r = d.Compile(1024, 768);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r,
            R"({"summary":{"meta":["photo"],"canvas":"single","caption":"A <b> & c","palette":["red"]},)"
            R"("items":[{"label":"object","caption":"a thing","bbox":[-384,-512,384,512]},)"
            R"({"label":"text","caption":" sign ","text":"OPEN & <24h>","tags":["x"],"bbox":[-364,-502,-183,-411]}],)"
            R"("bbox_coord_space":"abs_centralized","bbox_format":"yxyx"})");
}

TEST(Layout, BoxEdgesAndSnapping) {
  struct Case {
    std::vector<double> box;
    std::array<int64_t, 4> want;
  };
  // Inputs are x1, y1, x2, y2 but wanted values are y1, x1, y2, x2. In the third case x runs from
  // 10 to 100, giving -502 and -412 in second and fourth place.
  for (const auto& c : std::vector<Case>{
           {{0, 0, 1024, 1024}, {-512, -512, 512, 512}},
           {{0, 0, 512, 512}, {-512, -512, 0, 0}},
           // noise around whole numbers snaps instead of growing the box by a pixel
           {{9.9999999999, 0, 100.0000000001, 10}, {-512, -502, -502, -412}},
           {{0.5, 0.5, 1.5, 1.5}, {-512, -512, -510, -510}},
           // missing numbers read as 0, extra ones are ignored
           {{0, 0, 16, 16, 999}, {-512, -512, -496, -496}},
       }) {
    // Hands over just the first four numbers; filling in missing ones happens in Compile and is
    // tested below.
    auto r = centeredBox(1024, 1024, "b", c.box[0], c.box[1], c.box[2], c.box[3]);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.box[0] << "," << c.box[1] << "," << c.box[2] << "," << c.box[3];
  }
  auto short_ = draft({item("object", {0, 0, 10})});  // y2 missing -> 0 -> no height
  EXPECT_EQ(compileError(short_, 1024, 1024),
            "layout: items[0].bbox braucht positive Breite und Hoehe ([x1,y1,x2,y2])");
  EXPECT_EQ(round9(9.9999999999), 10);
  // Times 1e9 this is -2000000000.5, which std::round takes to -2000000001.
  EXPECT_EQ(round9(-2.0000000005), -2.000000001);  // halves away from zero
}

// Breaks one rule at a time, roughly in the order in which Compile applies them.
TEST(Layout, ChecksRunInOrderWithTheirMessages) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Starts from a draft that is valid at 16x16 and applies a single change, so the expected
  // message can only come from that change.
  auto with = [](auto f) {
    Draft d = draft({item("object", {0, 0, 16, 16})});
    f(d);
    return d;
  };
  struct Case {
    Draft d;
    int64_t w, h;
    std::string want;
  };
  std::vector<Case> cases{
      // the size is checked before anything else, even an empty draft
      {Draft{}, 1000, 1024, "layout: Bildgroesse 1000x1024 muss aus positiven Vielfachen von 16 bestehen"},
      {Draft{}, 0, 1024, "layout: Bildgroesse 0x1024 muss aus positiven Vielfachen von 16 bestehen"},
      {Draft{}, -16, 16, "layout: Bildgroesse -16x16 muss aus positiven Vielfachen von 16 bestehen"},
      {with([](Draft& d) { d.Summary.Caption = " \t\n"; }), 16, 16, "layout: summary.caption darf nicht leer sein"},
      {with([](Draft& d) { d.Summary.Canvas = "Single"; }), 16, 16,
       "layout: summary.canvas muss single, multi_panel oder collage sein, nicht \"Single\""},
      {with([](Draft& d) { d.Summary.Meta = {"a", " "}; }), 16, 16, "layout: summary.meta[1] darf nicht leer sein"},
      {with([](Draft& d) { d.Summary.Palette = {""}; }), 16, 16, "layout: summary.palette[0] darf nicht leer sein"},
      {with([](Draft& d) { d.Items.clear(); }), 16, 16, "layout: items darf nicht leer sein"},
      {with([](Draft& d) { d.Items[0].Label = "Object"; }), 16, 16,
       "layout: items[0].label muss object, character oder text sein, nicht \"Object\""},
      {with([](Draft& d) { d.Items.push_back(item("character", {0, 0, 1, 1}, "  ")); }), 16, 16,
       "layout: items[1].caption darf nicht leer sein"},
      {with([](Draft& d) {
         d.Items[0].Label = "text";
         // Blanks alone count as no text.
         d.Items[0].Text = "   ";
       }),
       16, 16, "layout: items[0] ist ein Text-Element und braucht text"},
      {with([](Draft& d) { d.Items[0].Tags = {"ok", "\t"}; }), 16, 16, "layout: items[0].tags[1] darf nicht leer sein"},
      {with([](Draft& d) { d.Items[0].Palette = {" "}; }), 16, 16, "layout: items[0].palette[0] darf nicht leer sein"},
      {with([&](Draft& d) { d.Items[0].BBox = {0, 0, inf, 16}; }), 16, 16,
       "layout: items[0].bbox enthaelt keine endliche Zahl"},
      {with([&](Draft& d) { d.Items[0].BBox = {nan, 0, 8, 16}; }), 16, 16,
       "layout: items[0].bbox enthaelt keine endliche Zahl"},
      {with([](Draft& d) { d.Items[0].BBox = {5, 0, 5, 16}; }), 16, 16,
       "layout: items[0].bbox braucht positive Breite und Hoehe ([x1,y1,x2,y2])"},
      {with([](Draft& d) { d.Items[0].BBox = {0, 0, 16.5, 16}; }), 16, 16,
       "layout: items[0].bbox liegt ausserhalb des Bildes 16x16"},
      {with([](Draft& d) { d.Items[0].BBox = {-0.1, 0, 8, 16}; }), 16, 16,
       "layout: items[0].bbox liegt ausserhalb des Bildes 16x16"},
  };
  // An exact match also proves that no earlier check stepped in with another message.
  for (const auto& c : cases) EXPECT_EQ(compileError(c.d, c.w, c.h), c.want);
  // a box that reaches exactly to the edge passes
  EXPECT_TRUE(with([](Draft& d) { d.Items[0].BBox = {0, 0, 16, 16}; }).Compile(16, 16));
  // an empty canvas passes
  EXPECT_TRUE(with([](Draft& d) { d.Summary.Canvas = ""; }).Compile(16, 16));
}

// Parsing and checking are separate: a draft can be read from JSON and still be refused by
// Compile.
TEST(Layout, DraftReadsFromJSON) {
  auto d = json::Parse<Draft>(
      R"({"summary":{"caption":"c","canvas":"collage"},"items":[{"label":"object","caption":"x","bbox":[0,null,32]}]})");
  ASSERT_TRUE(d) << d.error().message();
  // The null reads as 0 and the fourth number is missing, so y1 and y2 are both 0 and the box has
  // no height.
  EXPECT_EQ(compileError(*d, 32, 32), "layout: items[0].bbox braucht positive Breite und Hoehe ([x1,y1,x2,y2])");
  // A number written as a string is refused while parsing, before Compile could see it.
  EXPECT_FALSE(json::Parse<Draft>(R"({"items":[{"bbox":[0,"1",2,3]}]})"));
}

}  // namespace
}  // namespace kelvra::layout
