#pragma once
// Column alignment as Go's text/tabwriter with minwidth 0, tabwidth 0, padding 2, padchar ' ',
// flags 0: cells end at a tab; each column but the last cell of a line is padded to the
// widest cell of its column block plus the padding; widths count code points.
#include <string>
#include <vector>

namespace kelvra::platform {

class TabWriter {
 public:
  explicit TabWriter(int padding = 2) : padding_(padding) {}
  // Adds text; lines end at "\n", cells at "\t".
  void Write(const std::string& text);
  // Returns the aligned text of everything written so far.
  std::string Flush();

 private:
  int padding_;
  std::string buf_;
};

}  // namespace kelvra::platform
