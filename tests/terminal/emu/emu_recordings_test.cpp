// Real full-screen programs (dialog, htop, vim, less, tmux) and cat of newer
// Unicode text, recorded through
// a pseudo terminal of 24 x 80 with TERM=xterm-256color and LANG=C.UTF-8
// (tests/terminal/emu/tools/record.py), replayed into the emulator and into
// libvterm: the screens must agree cell for cell (character, colours, bold,
// underline, italic, inverse) and in the cursor, at checkpoints through the
// stream and at its end.
//
// libvterm 0.1.4 is not always the right one. Where it is wrong the rows are
// listed below with the reason, and those rows are compared against the
// expected text instead.
#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "tests/terminal/emu/emu_helpers.h"

using namespace emutest;

namespace {

constexpr int kRows = 24, kCols = 80;

std::string recording(const std::string& name) {
  const char* src = std::getenv("QM_SOURCE_DIR");
  const std::string path =
      std::string(src ? src : ".") + "/tests/terminal/emu/recordings/" + name + ".bin";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t vterm_to_argb(const VTermColor& c, bool foreground) {
  if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&c)) return KORVEL_DEFAULT_FG;
  if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&c)) return KORVEL_DEFAULT_BG;
  if (VTERM_COLOR_IS_INDEXED(&c)) return xterm_color_256(c.indexed.idx);
  return 0xff000000u | uint32_t{c.rgb.red} << 16 | uint32_t{c.rgb.green} << 8 | c.rgb.blue;
}

// libvterm keeps a base character and its combining marks; a cell here keeps
// the precomposed form when there is one, else the base alone.
uint32_t vterm_char(const VTermScreenCell& vc) {
  if (vc.chars[0] == 0) return 0x20;
  if (vc.chars[0] == static_cast<uint32_t>(-1)) return 0;  // trailing half of a wide character
  uint32_t c = vc.chars[0];
  for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && vc.chars[i] != 0; ++i) {
    const uint32_t composed = korvel::emu::compose(c, vc.chars[i]);
    if (composed == 0) break;
    c = composed;
  }
  return c;
}

struct Known {
  int row;
  std::string ours;  // the row's expected text (trailing blanks dropped)
  const char* why;
};

// Rows (of the final screen) where libvterm 0.1.4 is wrong.
const std::map<std::string, std::vector<Known>> kLibvtermWrong = {
    {"cat_newer_unicode",
     {{0, "Emoji newer than libvterm 0.1.4 knows: \U0001F6D5\U0001F7E0\U0001FA70 end",
       "libvterm's width table predates these emoji (Unicode 12 and 13) and gives them one column"},
      {1, "Marks it takes for spacing: ab xy",
       "libvterm takes U+2DE0 (a combining mark) and U+2066 (an isolate control) for one-column "
       "characters"}}},
};

class Replay {
 public:
  Replay() : ours_(make(kRows, kCols, 200)) {
    vt_ = vterm_new(kRows, kCols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~Replay() { vterm_free(vt_); }

  void feed_both(const std::string& s) {
    feed(ours_.get(), s);
    vterm_input_write(vt_, s.data(), s.size());
    take_replies(ours_.get());
  }

  // The differences, one line each, skipping the rows in `skip`.
  std::vector<std::string> compare(const std::set<int>& skip) {
    std::vector<std::string> diffs;
    KorvelSnapshot s = korvel_snapshot(ours_.get());
    const int lines = s.rows - kRows;
    VTermPos cur;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cur);
    if (cur.row != s.cursor_row - lines || cur.col != s.cursor_col)
      diffs.push_back("cursor ours " + std::to_string(s.cursor_row - lines) + "," +
                      std::to_string(s.cursor_col) + " libvterm " + std::to_string(cur.row) + "," +
                      std::to_string(cur.col));
    for (int r = 0; r < kRows; ++r) {
      if (skip.count(r)) continue;
      for (int c = 0; c < kCols; ++c) {
        VTermScreenCell vc;
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &vc);
        const KorvelCell& k = cell(s, lines + r, c);
        uint16_t attrs = 0;
        if (vc.attrs.bold) attrs |= KORVEL_ATTR_BOLD;
        if (vc.attrs.underline) attrs |= KORVEL_ATTR_UNDERLINE;
        if (vc.attrs.italic) attrs |= KORVEL_ATTR_ITALIC;
        if (vc.attrs.reverse) attrs |= KORVEL_ATTR_INVERSE;
        const uint16_t ours_attrs = k.attrs & ~(KORVEL_ATTR_WIDE_LEAD | KORVEL_ATTR_WIDE_TRAIL);
        const uint32_t ch = vterm_char(vc), fg = vterm_to_argb(vc.fg, true),
                       bg = vterm_to_argb(vc.bg, false);
        // libvterm leaves a trailing half with whatever pen the cell had
        // before; here both halves carry the character's pen.
        const bool trailing = ch == 0 && (k.attrs & KORVEL_ATTR_WIDE_TRAIL);
        if (ch != k.codepoint || (!trailing && (attrs != ours_attrs || fg != k.fg || bg != k.bg))) {
          char buf[200];
          std::snprintf(buf, sizeof buf,
                        "cell %d,%d ours U+%04X fg %08X bg %08X attrs %02X; libvterm U+%04X fg "
                        "%08X bg %08X attrs %02X",
                        r, c, k.codepoint, k.fg, k.bg, ours_attrs, ch, fg, bg, attrs);
          diffs.push_back(buf);
          break;  // one difference per row is enough to see it
        }
      }
    }
    return diffs;
  }

  std::string our_row(int r) {
    KorvelSnapshot s = korvel_snapshot(ours_.get());
    return row_text(s, s.rows - kRows + r);
  }

  std::string screens() {
    std::string out = "ours:\n";
    KorvelSnapshot s = korvel_snapshot(ours_.get());
    for (int r = 0; r < kRows; ++r) out += "|" + row_text(s, s.rows - kRows + r) + "\n";
    out += "libvterm:\n";
    for (int r = 0; r < kRows; ++r) {
      std::string line;
      for (int c = 0; c < kCols; ++c) {
        VTermScreenCell vc;
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &vc);
        const uint32_t ch = vterm_char(vc);
        if (ch != 0) append_utf8(line, ch);
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += "|" + line + "\n";
    }
    return out;
  }

 private:
  Term ours_;
  VTerm* vt_;
  VTermScreen* screen_;
};

class Recordings : public ::testing::TestWithParam<const char*> {};

TEST_P(Recordings, SameScreensAsLibvterm) {
  const std::string name = GetParam();
  const std::string bytes = recording(name);
  ASSERT_FALSE(bytes.empty()) << "missing recording " << name;
  const auto known_it = kLibvtermWrong.find(name);
  std::set<int> skip;
  if (known_it != kLibvtermWrong.end())
    for (const Known& k : known_it->second) skip.insert(k.row);

  // Checkpoints at the ends of the program's own writes would be ideal; the
  // recording does not keep them, so compare where a cursor-position or
  // erase sequence begins, at most every 256 bytes, and at the end. Known
  // rows are left out everywhere and checked by text at the end.
  Replay replay;
  size_t fed = 0;
  int checkpoints = 0;
  for (size_t i = 256; i < bytes.size(); ++i) {
    if (i - fed < 256 || bytes[i] != '\x1b') continue;
    replay.feed_both(bytes.substr(fed, i - fed));
    fed = i;
    const std::vector<std::string> d = replay.compare(skip);
    ++checkpoints;
    ASSERT_TRUE(d.empty()) << name << " after " << fed << " bytes: " << d[0] << "\n"
                           << replay.screens();
  }
  replay.feed_both(bytes.substr(fed));
  const std::vector<std::string> d = replay.compare(skip);
  EXPECT_TRUE(d.empty()) << name << " at the end: " << d[0] << "\n" << replay.screens();
  if (known_it != kLibvtermWrong.end()) {
    for (const Known& k : known_it->second) EXPECT_EQ(replay.our_row(k.row), k.ours) << k.why;
  }
  EXPECT_GE(checkpoints, bytes.size() > 512 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Emulator, Recordings,
                         ::testing::Values("dialog_menu", "dialog_boxes", "htop", "vim", "less",
                                           "tmux", "cat_newer_unicode"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

}  // namespace
