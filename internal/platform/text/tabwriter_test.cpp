/*
 * Compares TabWriter's output with exact expected text, blanks included: a table of layout cases,
 * then the buffering between Write and Flush, then a padding other than the default.
 */
#include "internal/platform/text/tabwriter.h"

#include <gtest/gtest.h>

namespace kelvra::platform {
namespace {

TEST(TabWriter, Table) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"columns", "ID\tNAME\tSIZE\nsd15\tStable Diffusion 1.5\t2 GB\nflux\tFlux\t12 GB\n",
       "ID    NAME                  SIZE\n"
       "sd15  Stable Diffusion 1.5  2 GB\n"
       "flux  Flux                  12 GB\n"},
      {"widths count code points", "Größe\tx\nab\ty\n", "Größe  x\nab     y\n"},
      // The second column's block ends at a line without a cell in that column.
      {"column blocks", "a\tlongvalue\tz\nb\tc\nd\te\tz\n", "a  longvalue  z\nb  c\nd  e  z\n"},
      // A line without any tab ends every block.
      {"single cell line", "a\tb\nheader line\nlonger\tc\n", "a  b\nheader line\nlonger  c\n"},
      {"empty cell", "\tx\nabc\ty\n", "     x\nabc  y\n"},
      {"trailing tab pads", "a\tb\t\n", "a  b  \n"},
      {"no final newline", "key\tvalue", "key  value"},
      {"last cell unpadded", "a\tshort\nbb\ta much longer last cell\n", "a   short\nbb  a much longer last cell\n"},
      {"empty", "", ""},
  };
  // A fresh writer per case keeps text from leaking between them. In the code point case "Größe"
  // is 7 bytes but 5 wide, so its column is 7 wide and "ab" gets 5 blanks.
  for (const auto& c : cases) {
    TabWriter tw;
    tw.Write(c.in);
    EXPECT_EQ(tw.Flush(), c.want) << c.name;
  }
}

TEST(TabWriter, WritesAccumulateUntilFlush) {
  TabWriter tw;
  // The first line arrives in two pieces. "sdxl-turbo" is 10 wide, so with padding 2 "NAME" is
  // followed by 8 blanks.
  tw.Write("NAME\t");
  tw.Write("STATUS\n");
  tw.Write("sdxl-turbo\tenabled\n");
  EXPECT_EQ(tw.Flush(), "NAME        STATUS\nsdxl-turbo  enabled\n");
  // The first Flush emptied the buffer, so nothing is left to return and later text starts with
  // new column widths.
  EXPECT_EQ(tw.Flush(), "");
  tw.Write("x\ty\n");
  EXPECT_EQ(tw.Flush(), "x  y\n");
}

TEST(TabWriter, Padding) {
  TabWriter tw(1);
  tw.Write("a\tb\nccc\td\n");
  EXPECT_EQ(tw.Flush(), "a   b\nccc d\n");
}

}  // namespace
}  // namespace kelvra::platform
