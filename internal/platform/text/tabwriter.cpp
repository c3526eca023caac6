/*
 * Aligns tab-separated text in columns. TabWriter gathers the text, and Flush runs it through a
 * fresh Formatter. The Formatter cuts the text into cells, noting bytes and width for each, then
 * lays the lines out recursively, one column per level. The cells hold no text of their own: it
 * stays in one buffer and is read front to back, so lines must be written in order with the
 * position handed on from call to call.
 */
#include "internal/platform/text/tabwriter.h"

#include "internal/platform/text/text.h"

namespace kelvra::platform {

namespace {

// The cell/line/column-block algorithm of Go's text/tabwriter (left-aligned, blank padding).
class Formatter {
 public:
  explicit Formatter(int padding) : padding_(padding) { reset(); }

  void write(std::string_view in) {
    // n is the start of the input not yet copied to buf_; text is copied over when a cell or an
    // escape begins or ends.
    size_t n = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      char ch = in[i];
      if (endChar_ == 0) {
        switch (ch) {
          case '\t':
          case '\v':
          case '\n':
          case '\f': {
            append(in.substr(n, i - n));
            updateWidth();
            n = i + 1;
            size_t ncells = terminateCell(ch == '\t');
            if (ch == '\n' || ch == '\f') {
              lines_.emplace_back();
              // A line of a single cell does not take part in any column: what came
              // before it can be laid out now.
              if (ch == '\f' || ncells == 1) flushNoDefers();
            }
            break;
          }
          case '\xff':  // escaped text: kept whole, tabs inside do not end a cell
            append(in.substr(n, i - n));
            updateWidth();
            // The escape byte itself stays in the text and is copied with the closing one.
            n = i;
            endChar_ = '\xff';
            break;
          default:
            break;
        }
      } else if (ch == endChar_) {
        append(in.substr(n, i + 1 - n));
        n = i + 1;
        updateWidth();
        // RuneCount takes each lone 0xFF as one code point, so \xff, "a\tb", \xff counts 5 and
        // leaves a width of 3.
        cell_.width -= 2;  // the escape bytes do not count
        pos_ = buf_.size();
        endChar_ = 0;
      }
    }
    // The rest gets no width yet. If a later tab or newline ends the cell, updateWidth catches up;
    // as the last cell of its line it needs none.
    append(in.substr(n));
  }

  std::string flush() {
    flushNoDefers();
    return std::move(out_);
  }

 private:
  struct Cell {
    size_t size = 0;  // bytes
    int width = 0;    // code points
    bool htab = false;
  };

  // out_ is left alone, since earlier blocks may already be laid out in it. One open line is put
  // back because terminateCell writes to lines_.back().
  void reset() {
    buf_.clear();
    pos_ = 0;
    cell_ = Cell{};
    endChar_ = 0;
    lines_.clear();
    widths_.clear();
    lines_.emplace_back();
  }

  void append(std::string_view text) {
    buf_.append(text);
    cell_.size += text.size();
  }

  void updateWidth() {
    cell_.width += static_cast<int>(RuneCount(std::string_view(buf_).substr(pos_)));
    pos_ = buf_.size();
  }

  size_t terminateCell(bool htab) {
    cell_.htab = htab;
    auto& line = lines_.back();
    line.push_back(cell_);
    cell_ = Cell{};
    return line.size();
  }

  void flushNoDefers() {
    if (cell_.size > 0) {
      if (endChar_ != 0) {  // unterminated escape
        updateWidth();
        cell_.width -= 2;
        pos_ = buf_.size();
        endChar_ = 0;
      }
      terminateCell(false);
    }
    format(0, 0, lines_.size());
    reset();
  }

  // Lays out lines line0 to line1 for the column numbered by the depth of widths_, and returns the
  // new position in buf_. With padding 1, "a\tb\nccc\td\n" has widths 1 and 3 in column 0, so the
  // block is 4 wide and gives "a   b" and "ccc d".
  size_t format(size_t pos0, size_t line0, size_t line1) {
    size_t pos = pos0;
    size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      // The last cell of a line belongs to no column: a line of two cells takes part in column 0
      // alone.
      if (column + 1 >= lines_[cur].size()) continue;
      // A cell in this column: print the lines above, then find the block's extent and width.
      pos = writeLines(pos, line0, cur);
      line0 = cur;
      int width = 0;
      for (; cur < line1; ++cur) {
        const auto& line = lines_[cur];
        if (column + 1 >= line.size()) break;
        int w = line[column].width + padding_;
        if (w > width) width = w;
      }
      widths_.push_back(width);
      // The next column is laid out within this block's lines, so its blocks cannot reach beyond
      // this one. The width is popped afterwards, as it holds for these lines alone.
      pos = format(pos, line0, cur);
      widths_.pop_back();
      line0 = cur;
      if (cur >= line1) break;
    }
    return writeLines(pos, line0, line1);
  }

  size_t writeLines(size_t pos, size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const auto& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        const Cell& c = line[j];
        if (c.size > 0) {
          out_.append(buf_, pos, c.size);
          pos += c.size;
        }
        // Lines reach this point with more cells than there are widths, so the last cell stays
        // unpadded. An empty cell becomes blanks of the full column width.
        if (j < widths_.size()) out_.append(static_cast<size_t>(widths_[j] - c.width), ' ');
      }
      // The last entry is the line still open after the final newline, so it gets no newline of
      // its own: "key\tvalue" ends without one.
      if (i + 1 == lines_.size()) {
        out_.append(buf_, pos, cell_.size);
        pos += cell_.size;
      } else {
        out_ += '\n';
      }
    }
    return pos;
  }

  int padding_;
  std::string buf_;
  size_t pos_ = 0;
  Cell cell_;
  char endChar_ = 0;
  std::vector<std::vector<Cell>> lines_;
  std::vector<int> widths_;
  std::string out_;
};

}  // namespace

void TabWriter::Write(const std::string& text) { buf_ += text; }

std::string TabWriter::Flush() {
  Formatter f(padding_);
  f.write(buf_);
  // The Formatter has its own copy of the text by now, so clearing here leaves the writer ready
  // for the next table.
  buf_.clear();
  return f.flush();
}

}  // namespace kelvra::platform
