// Differential test against libvterm on the plain subset both implement:
// printable ASCII, CR/LF, tabs, cursor movement, erase, insert and delete of
// cells and lines, scroll regions and basic SGR. Random sequences from a
// fixed seed; the screens must agree cell for cell, with the cursor.
#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdint>
#include <string>

#include "tests/terminal/emu/emu_helpers.h"

using namespace emutest;

namespace {

// Xorshift generator: the state must start non-zero, since zero maps to itself and each draw would
// then be 0. Draws share one state, so adding or removing a draw in the generator changes the
// cases that follow.
struct Rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
  // Both ends are inclusive, so range(0, 14) has 15 outcomes. hi must be at least lo: hi = lo - 1
  // would make the modulus zero.
  int range(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1));
  }
};

// The default flags are tested first because a libvterm default colour also carries an ordinary
// colour value, which would otherwise be compared in place of KORVEL_DEFAULT_FG or
// KORVEL_DEFAULT_BG. RGB 1,2,3 becomes 0xff010203.
uint32_t vterm_to_argb(const VTermColor& c, bool foreground) {
  if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&c)) return KORVEL_DEFAULT_FG;
  if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&c)) return KORVEL_DEFAULT_BG;
  if (VTERM_COLOR_IS_INDEXED(&c)) return xterm_color_256(c.indexed.idx);
  return 0xff000000u | uint32_t{c.rgb.red} << 16 | uint32_t{c.rgb.green} << 8 | c.rgb.blue;
}

// Drives both emulators with the same bytes and keeps those bytes in log_, so a failure can show
// what led up to it.
class Pair {
 public:
  // The 0 keeps scroll-back out of the snapshot, so snapshot row r is screen row r, as compare()
  // assumes.
  Pair(int rows, int cols) : rows_(rows), cols_(cols), ours_(make(rows, cols, 0)) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // libvterm needs this reset before its first input; it puts the screen buffer in a defined
    // state.
    vterm_screen_reset(screen_, 1);
  }
  // vterm_free also releases screen_, which belongs to vt_ and must not be freed separately.
  ~Pair() { vterm_free(vt_); }

  void feed_both(const std::string& s) {
    feed(ours_.get(), s);
    vterm_input_write(vt_, s.data(), s.size());
    log_ += s;
  }

  int cursor_row() const { return ours_->main.cursor_row; }
  bool pending_wrap() const { return ours_->main.pending_wrap; }
  std::string cursor_text() const {
    return std::to_string(ours_->main.cursor_row) + "," + std::to_string(ours_->main.cursor_col) +
           (ours_->main.pending_wrap ? " (pending wrap)" : "");
  }

  // Empty when the screens agree; otherwise the first difference.
  std::string compare() {
    KorvelSnapshot s = korvel_snapshot(ours_.get());
    VTermPos cur;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cur);
    // Pending wrap is not compared here. A disagreement about it shows up only once a later
    // character lands in a different place.
    if (cur.row != s.cursor_row || cur.col != s.cursor_col)
      return "cursor ours " + std::to_string(s.cursor_row) + "," + std::to_string(s.cursor_col) +
             " libvterm " + std::to_string(cur.row) + "," + std::to_string(cur.col);
    for (int r = 0; r < rows_; ++r) {
      for (int c = 0; c < cols_; ++c) {
        VTermScreenCell vc;
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &vc);
        const KorvelCell& k = cell(s, r, c);
        // libvterm reports 0 for a cell that holds nothing, where our snapshot has a space. One
        // code point per cell is enough because the generated text is ASCII.
        const uint32_t ch = vc.chars[0] == 0 ? 0x20 : vc.chars[0];
        uint16_t attrs = 0;
        if (vc.attrs.bold) attrs |= KORVEL_ATTR_BOLD;
        if (vc.attrs.underline) attrs |= KORVEL_ATTR_UNDERLINE;
        if (vc.attrs.italic) attrs |= KORVEL_ATTR_ITALIC;
        if (vc.attrs.reverse) attrs |= KORVEL_ATTR_INVERSE;
        const uint32_t fg = vterm_to_argb(vc.fg, true), bg = vterm_to_argb(vc.bg, false);
        if (ch != k.codepoint || attrs != k.attrs || fg != k.fg || bg != k.bg) {
          char buf[200];
          std::snprintf(buf, sizeof buf,
                        "cell %d,%d ours U+%04X fg %08X bg %08X attrs %02X; libvterm U+%04X fg "
                        "%08X bg %08X attrs %02X",
                        r, c, k.codepoint, k.fg, k.bg, k.attrs, ch, fg, bg, attrs);
          return buf;
        }
      }
    }
    return "";
  }

  const std::string& log() const { return log_; }

 private:
  int rows_, cols_;
  Term ours_;
  VTerm* vt_;
  VTermScreen* screen_;
  std::string log_;
};

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch == 0x1b) out += "\\e";
    else if (ch == '\r') out += "\\r";
    else if (ch == '\n') out += "\\n";
    else out += static_cast<char>(ch);
  }
  return out;
}

const int kSgr[] = {0,  1,  3,  4,  7,  22,  23,  24,  27,  30,  31,  32,  33, 34, 35,
                    36, 37, 39, 40, 41, 42,  43,  44,  45,  46,  47,  49,  90, 91, 92,
                    93, 94, 95, 96, 97, 100, 101, 102, 103, 104, 105, 106, 107};

// Mirrors the scroll region that the generated bytes have set: random_op updates it and the test
// reads it to keep the cursor inside.
struct Region {
  bool set = false;
  int top = 0, bottom = 0;  // 0-based, inclusive
};

// Returns the bytes of one operation and updates region as if they had already been fed, so the
// caller must feed each result, in order. Text has three of the 15 outcomes and SGR two.
std::string random_op(Rng& rng, int rows, int cols, Region& region) {
  // Covers a count of 0 as well as counts that run past the edge of a small grid.
  const auto n = [&] { return std::to_string(rng.range(0, 12)); };
  switch (rng.range(0, 14)) {
    case 0:
    case 1:
    case 2: {
      std::string t;
      // Up to twice the width, so text can wrap and, near the bottom, scroll.
      const int len = rng.range(1, cols * 2);
      for (int i = 0; i < len; ++i) t += static_cast<char>(rng.range(0x20, 0x7e));
      return t;
    }
    case 3: return "\r\n";
    case 4: return rng.range(0, 1) ? "\r" : "\n";
    // Positions are 1-based, so 0 and the values past the size test clamping: with 5 rows the
    // range is 0 to 7.
    case 5:
      return "\x1b[" + std::to_string(rng.range(0, rows + 2)) + ";" +
             std::to_string(rng.range(0, cols + 2)) + "H";
    case 6: return "\x1b[" + n() + "ABCD"[rng.range(0, 3)];
    case 7: return "\x1b[" + std::to_string(rng.range(0, 2)) + "J";
    case 8: return "\x1b[" + std::to_string(rng.range(0, 2)) + "K";
    case 9:
    case 10: {
      std::string s = "\x1b[";
      const int count = rng.range(1, 3);
      for (int i = 0; i < count; ++i) {
        if (i) s += ';';
        s += std::to_string(kSgr[rng.next() % (sizeof kSgr / sizeof kSgr[0])]);
      }
      return s + "m";
    }
    case 11: {
      // An active region is dropped before another is set, and the cursor is homed explicitly as
      // below.
      if (region.set) {
        region = Region{false, 0, rows - 1};
        return "\x1b[r\x1b[H";
      }
      // top stops at rows - 1 to leave room for a region of at least two lines. With 5 rows, top 2
      // and bottom 4 store {true, 1, 3} and send "2;4r", then "2;1H".
      const int top = rng.range(1, rows - 1), bottom = rng.range(top + 1, rows);
      region = Region{true, top - 1, bottom - 1};
      // libvterm homes the cursor on DECSTBM and ours leaves it: place it explicitly.
      return "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r\x1b[" +
             std::to_string(top) + ";1H";
    }
    case 12: return std::string(static_cast<size_t>(rng.range(1, 4)), '\n');
    case 13: return "\x1b[" + n() + "@PXLM"[rng.range(0, 4)];
    default: return "\t";
  }
}

// Each sequence starts with a fresh pair and region but continues the same generator, so sequence
// 7 cannot be replayed without the draws of the six-plus sequences before it.
TEST(VtermDifferential, PlainSubsetAgreesCellForCell) {
  Rng rng{0x9e3779b97f4a7c15ull};
  int checked = 0;
  for (int seq = 0; seq < 300; ++seq) {
    // Two rows is the minimum random_op can take: with one, its choice of top would call range(1,
    // 0).
    const int rows = rng.range(2, 14), cols = rng.range(2, 40);
    Pair pair(rows, cols);
    Region region{false, 0, rows - 1};
    for (int step = 0; step < 150; ++step) {
      // Taken before the operation is fed, so the failure message tells where the cursor stood
      // when the step began.
      const std::string before = pair.compare().empty() ? pair.cursor_text() : "";
      std::string op = random_op(rng, rows, cols, region);
      // A line feed or a tab keeps libvterm's pending wrap and cancels ours
      // (both are cursor moves here): return the carriage first, where the
      // two agree.
      if (pair.pending_wrap() && (op[0] == '\n' || op[0] == '\t')) op.insert(0, "\r");
      pair.feed_both(op);
      // A line feed below a scroll region scrolls the region here and just
      // moves down in libvterm: keep the cursor inside the region, where the
      // two agree.
      if (region.set && (pair.cursor_row() < region.top || pair.cursor_row() > region.bottom))
        pair.feed_both("\x1b[" + std::to_string(region.top + 1) + ";1H");
      // Compared after any cursor correction, whose bytes appear in the log but not in the
      // reported operation.
      const std::string diff = pair.compare();

      ASSERT_EQ(diff, "") << "sequence " << seq << " (" << rows << "x" << cols << ") cursor "
                          << before << " then " << printable(op) << " after: "
                          << printable(pair.log().size() > 400
                                           ? pair.log().substr(pair.log().size() - 400)
                                           : pair.log());
      ++checked;
    }
  }
  EXPECT_EQ(checked, 300 * 150);
}

}  // namespace
