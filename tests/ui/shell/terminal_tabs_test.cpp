// The terminal side of the window without a window: key encodings, chord
// labels, Alt prefixes, the wheel step and budget, prompts and password
// prompts, selection and its text, search, keyword colours, the status texts,
// the reconnect back-off, the connection log rows and the tab bookkeeping.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/ui_language.h"
#include "terminal/emu/korvel_term.h"
#include "ui/shell/input_dispatch.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_pane.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

// An emulator fed with text; its snapshot lives as long as the handle.
struct Screen {
  std::unique_ptr<KorvelTerminal, void (*)(KorvelTerminal*)> term;
  Screen(int rows, int cols, const std::string& text, int scrollback = 100)
      : term(korvel_create(rows, cols, scrollback), korvel_destroy) {
    korvel_feed(term.get(), reinterpret_cast<const uint8_t*>(text.data()),
                static_cast<int>(text.size()));
  }
  KorvelSnapshot snap() { return korvel_snapshot(term.get()); }
};

TEST(TerminalKeys, SpecialKeysSendXtermSequences) {
  constexpr Uint16 kNone = KMOD_NONE, kShift = KMOD_LSHIFT, kAlt = KMOD_LALT, kCtrl = KMOD_LCTRL;
  struct Case {
    SDL_Keycode key;
    Uint16 mods;
    bool app;
    const char* bytes;
  };
  const Case cases[] = {
      {SDLK_UP, kNone, false, "\x1b[A"},
      {SDLK_DOWN, kNone, false, "\x1b[B"},
      {SDLK_RIGHT, kNone, false, "\x1b[C"},
      {SDLK_LEFT, kNone, false, "\x1b[D"},
      {SDLK_UP, kNone, true, "\x1bOA"},
      {SDLK_LEFT, kNone, true, "\x1bOD"},
      {SDLK_HOME, kNone, false, "\x1b[H"},
      {SDLK_END, kNone, false, "\x1b[F"},
      {SDLK_HOME, kNone, true, "\x1bOH"},
      {SDLK_END, kNone, true, "\x1bOF"},
      {SDLK_RETURN, kNone, false, "\r"},
      {SDLK_KP_ENTER, kNone, false, "\r"},
      {SDLK_TAB, kNone, false, "\t"},
      {SDLK_TAB, kShift, false, "\x1b[Z"},  // back-tab, in both cursor modes
      {SDLK_TAB, kShift, true, "\x1b[Z"},
      {SDLK_BACKSPACE, kNone, false, "\x7f"},
      {SDLK_ESCAPE, kNone, false, "\x1b"},
      {SDLK_PAGEUP, kNone, false, "\x1b[5~"},
      {SDLK_PAGEDOWN, kNone, false, "\x1b[6~"},
      {SDLK_INSERT, kNone, false, "\x1b[2~"},
      {SDLK_DELETE, kNone, false, "\x1b[3~"},
      {SDLK_F1, kNone, false, "\x1bOP"},
      {SDLK_F1, kNone, true, "\x1bOP"},
      {SDLK_F4, kNone, false, "\x1bOS"},
      {SDLK_F5, kNone, false, "\x1b[15~"},
      {SDLK_F12, kNone, false, "\x1b[24~"},
      {SDLK_a, kNone, false, ""},
      // With modifiers: xterm's parameter 1 + Shift 1 + Alt 2 + Ctrl 4, the
      // same in application cursor mode.
      {SDLK_LEFT, kCtrl, false, "\x1b[1;5D"},
      {SDLK_LEFT, kCtrl, true, "\x1b[1;5D"},
      {SDLK_RIGHT, kAlt, false, "\x1b[1;3C"},
      {SDLK_UP, kShift, true, "\x1b[1;2A"},
      {SDLK_DOWN, kCtrl | kShift, false, "\x1b[1;6B"},
      {SDLK_HOME, kCtrl, false, "\x1b[1;5H"},
      {SDLK_END, kShift, true, "\x1b[1;2F"},
      {SDLK_PAGEUP, kCtrl, false, "\x1b[5;5~"},
      {SDLK_PAGEDOWN, kShift, false, "\x1b[6;2~"},
      {SDLK_INSERT, kAlt, false, "\x1b[2;3~"},
      {SDLK_DELETE, kCtrl | kAlt, false, "\x1b[3;7~"},
      {SDLK_F1, kShift, false, "\x1b[1;2P"},
      {SDLK_F4, kCtrl, true, "\x1b[1;5S"},
      {SDLK_F5, kCtrl, false, "\x1b[15;5~"},
      {SDLK_F12, kCtrl | kAlt | kShift, false, "\x1b[24;8~"},
      {SDLK_UP, KMOD_RCTRL, false, "\x1b[1;5A"},
      {SDLK_UP, KMOD_LGUI, false, "\x1b[A"},  // the system key adds nothing
      // The keypad with NumLock off (SDL gives the digit key and no text) is
      // the editing keys printed on it, as xterm sends them; with NumLock on
      // the digit comes as text, and Shift turns either way round.
      {SDLK_KP_7, kNone, false, "\x1b[H"},
      {SDLK_KP_8, kNone, false, "\x1b[A"},
      {SDLK_KP_8, kNone, true, "\x1bOA"},
      {SDLK_KP_2, kNone, false, "\x1b[B"},
      {SDLK_KP_6, kNone, false, "\x1b[C"},
      {SDLK_KP_4, kCtrl, false, "\x1b[1;5D"},
      {SDLK_KP_1, kNone, false, "\x1b[F"},
      {SDLK_KP_9, kNone, false, "\x1b[5~"},
      {SDLK_KP_3, kNone, false, "\x1b[6~"},
      {SDLK_KP_0, kNone, false, "\x1b[2~"},
      {SDLK_KP_PERIOD, kNone, false, "\x1b[3~"},
      {SDLK_KP_5, kNone, false, "\x1b[E"},
      {SDLK_KP_5, kNone, true, "\x1bOE"},
      {SDLK_KP_7, KMOD_NUM, false, ""},
      {SDLK_KP_5, KMOD_NUM, false, ""},
      {SDLK_KP_PERIOD, KMOD_NUM, false, ""},
      {SDLK_KP_8, kShift, false, ""},
      {SDLK_KP_8, KMOD_NUM | kShift, false, "\x1b[A"},
      {SDLK_KP_ENTER, KMOD_NUM, false, "\r"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(terminal_key_bytes(c.key, c.mods, c.app), c.bytes)
        << SDL_GetKeyName(c.key) << " mods " << c.mods << " app " << c.app;
}

TEST(TerminalKeys, ControlBytes) {
  EXPECT_EQ(control_byte(SDLK_a), 0x01);
  EXPECT_EQ(control_byte(SDLK_c), 0x03);
  EXPECT_EQ(control_byte(SDLK_z), 0x1A);
  EXPECT_EQ(control_byte(SDLK_SPACE), 0x00);
  EXPECT_EQ(control_byte(SDLK_LEFTBRACKET), 0x1B);
  EXPECT_EQ(control_byte(SDLK_BACKSLASH), 0x1C);
  EXPECT_EQ(control_byte(SDLK_RIGHTBRACKET), 0x1D);
  EXPECT_EQ(control_byte(SDLK_MINUS), 0x1F);
  // The keys without a letter, as xterm sends them.
  EXPECT_EQ(control_byte(SDLK_SLASH), 0x1F);
  EXPECT_EQ(control_byte(SDLK_2), 0x00);
  EXPECT_EQ(control_byte(SDLK_3), 0x1B);
  EXPECT_EQ(control_byte(SDLK_6), 0x1E);
  EXPECT_EQ(control_byte(SDLK_8), 0x7F);
  EXPECT_EQ(control_byte(SDLK_1), -1);
  EXPECT_EQ(control_byte(SDLK_9), -1);
  EXPECT_EQ(control_byte(SDLK_F1), -1);
}

TEST(TerminalKeys, HotkeyLabels) {
  struct Case {
    SDL_Keycode key;
    Uint16 mods;
    const char* label;
  };
  const Case cases[] = {
      {SDLK_c, KMOD_LCTRL | KMOD_LSHIFT, "⌘C"},
      {SDLK_k, KMOD_LCTRL, "⌃K"},
      {SDLK_RETURN, KMOD_LALT | KMOD_LSHIFT, "⌥⇧⏎"},
      {SDLK_d, KMOD_LGUI | KMOD_LSHIFT, "⇧⌘D"},
      {SDLK_d, KMOD_LCTRL | KMOD_LSHIFT, "⌘D"},
      {SDLK_d, KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT, "⇧⌘D"},  // typed for ⇧⌘ here
      {SDLK_f, KMOD_NONE, ""},
      {SDLK_f, KMOD_LCTRL, "⌃F"},
      {SDLK_f, KMOD_RCTRL | KMOD_RSHIFT, "⌘F"},
      {SDLK_a, KMOD_LSHIFT, "⇧A"},
      {SDLK_LCTRL, KMOD_LCTRL, ""},
      {SDLK_SPACE, KMOD_LCTRL, "⌃Space"},
      {SDLK_F1, KMOD_LCTRL, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hotkey_label(c.key, c.mods), c.label);
}

TEST(TerminalKeys, AltPrefixesAndPaste) {
  EXPECT_EQ(alt_prefix_bytes(SDLK_x, false), "\x1bx");
  EXPECT_EQ(alt_prefix_bytes(SDLK_x, true), "\x1bX");
  EXPECT_EQ(alt_prefix_bytes('!', true), "\x1b!");
  EXPECT_EQ(alt_prefix_bytes(SDLK_F1, false), "");
  EXPECT_EQ(paste_bytes("ls\n", false), "ls\n");
  EXPECT_EQ(paste_bytes("a\nb", true), "\x1b[200~a\nb\x1b[201~");
  // A pasted end marker cannot close the bracket early: its ESC is dropped.
  EXPECT_EQ(paste_bytes("x\x1b[201~rm -rf /\n", true), "\x1b[200~x[201~rm -rf /\n\x1b[201~");
}

TEST(TerminalWheel, StepsAndCarry) {
  float carry = 0;
  WheelStep s = wheel_step(1.0f, 1, 3.0f, carry);
  EXPECT_TRUE(s.from_notches);
  EXPECT_EQ(s.lines, 3);
  EXPECT_FLOAT_EQ(s.notch_pixels, 36.0f);
  s = wheel_step(-1.0f, 0, 3.0f, carry);  // a whole number without notch count
  EXPECT_EQ(s.lines, -3);
  carry = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wheel_step(0.3f, 0, 3.0f, carry).lines, 0);
  EXPECT_NEAR(carry, 0.9f, 1e-5);
  s = wheel_step(0.3f, 0, 3.0f, carry);
  EXPECT_EQ(s.lines, 1);
  EXPECT_FALSE(s.from_notches);
  EXPECT_FLOAT_EQ(s.fine_pixels, 3.0f);
  EXPECT_EQ(wheel_step(0.0f, 0, 3.0f, carry).lines, 0);
  carry = 0;
  EXPECT_EQ(wheel_step(1.0f, 1, 50.0f, carry).lines, 20);  // speed clamped
}

TEST(TerminalWheel, BudgetLimitsBurstsAndRefills) {
  WheelBudget b;
  b.burst_factor = 1.5f * 2.0f;
  b.refill_factor = 6.0f * 2.0f;
  refill_wheel_budget(b, 3.0f, 0.0);
  EXPECT_FLOAT_EQ(b.cap, 9.0f);
  EXPECT_EQ(b.take(6), 6);
  EXPECT_EQ(b.take(6), 3);  // the burst is spent
  EXPECT_EQ(b.take(6), 0);
  EXPECT_EQ(b.take(-6), -6);  // a reversal gets a full burst
  refill_wheel_budget(b, 3.0f, 0.25);  // 36 lines per second, a quarter second
  EXPECT_FLOAT_EQ(b.budget, 9.0f);
  EXPECT_EQ(b.take(0), 0);
}

TEST(TerminalPrompt, PromptParts) {
  EXPECT_EQ(find_prompt_end("user@h:/var/log$ ls"), 15);
  EXPECT_EQ(find_prompt_end("a$"), -1);
  EXPECT_EQ(find_prompt_end(""), -1);
  EXPECT_EQ(strip_prompt("a$"), "a$");
  EXPECT_EQ(strip_prompt("h:~$ "), "");
  EXPECT_EQ(prompt_input_start("h:~$ "), 5);
  EXPECT_EQ(strip_prompt("h$ echo a # b"), "b");  // the last marker wins
  EXPECT_EQ(prompt_directory("user@h:/var/log$ ls"), "/var/log");
  EXPECT_EQ(prompt_directory("user@h:~$ ls"), "");
  EXPECT_EQ(prompt_directory("[user@h log]$ ls"), "");
  std::string line;
  bool valid = false;
  note_typed_text(line, valid, "ls");
  EXPECT_EQ(line, "ls");
  EXPECT_TRUE(valid);
  note_typed_text(line, valid, "ls\n");
  EXPECT_EQ(line, "");
  EXPECT_FALSE(valid);
  EXPECT_EQ(choose_command_line("git st", "git status", true), "git status");
  EXPECT_EQ(choose_command_line("git st", "other", true), "git st");
  EXPECT_EQ(choose_command_line("", "typed", true), "typed");
  EXPECT_EQ(choose_command_line("screen", "typed", false), "screen");
  EXPECT_EQ(trim_whitespace(" \t a b \r\n"), "a b");
}

TEST(TerminalPrompt, PasswordPrompts) {
  const char* yes[] = {"Password: ", "[sudo] password:", "Enter passphrase:  ",
                       "PASSWORD：", "请输入密码：",     "密码:"};
  const char* no[] = {"user@h:~$ ",
                      "password",
                      "Password: x",
                      "passwords are: ",
                      "Enter passphrase for key '/k':",
                      ""};
  for (const char* line : yes) EXPECT_TRUE(is_password_prompt(line)) << line;
  for (const char* line : no) EXPECT_FALSE(is_password_prompt(line)) << line;
}

TEST(TerminalSelection, PointsCellsAndUnits) {
  PaneGeometry pane{10, 20, 800, 480, 100, 24, 80, 10, 20, 10};
  // Rounded to the nearest boundary; row = line + R - O - H.
  EXPECT_EQ(cell_at_point(pane, 10 + 34, 20 + 5).col, 3);
  EXPECT_EQ(cell_at_point(pane, 10 + 36, 20 + 5).col, 4);
  EXPECT_EQ(cell_at_point(pane, 10 + 36, 20 + 5).row, 66);
  EXPECT_EQ(cell_at_point(pane, 10000, 10000).col, 80);
  EXPECT_EQ(cell_at_point(PaneGeometry{}, 5, 5).row, 0);

  Screen s(3, 30, "srv-01:/var/log.1 next\r\nsecond line");
  const KorvelSnapshot snap = s.snap();
  CellPos a{0, 0}, b{0, 0};
  selection_unit_range(snap, SelectionUnit::Word, {0, 5}, a, b);
  EXPECT_EQ(a.col, 0);
  EXPECT_EQ(b.col, 17);
  selection_unit_range(snap, SelectionUnit::Line, {1, 3}, a, b);
  EXPECT_EQ(a.col, 0);
  EXPECT_EQ(b.col, 30);
  EXPECT_EQ(selection_text(snap, a, b), "second line");
  EXPECT_EQ(selection_text(snap, {0, 18}, {1, 6}), "next\nsecond");
  EXPECT_EQ(selection_text(snap, {0, 3}, {0, 3}), "");
  const SelectionRange r = selection_range(snap, {5, 3}, {0, 2});
  EXPECT_EQ(r.start.row, 0);
  EXPECT_EQ(r.end.row, 2);  // clamped to the last row, column K
  EXPECT_EQ(r.end.col, 30);
}

TEST(TerminalSelection, DragKeepsThePressedWordAndSelectAllTakesTheView) {
  Screen s(2, 30, "alpha beta gamma");
  const KorvelSnapshot snap = s.snap();
  TerminalSelection sel;
  selection_press(sel, snap, SelectionUnit::Word, {0, 7});
  EXPECT_TRUE(sel.active);
  selection_drag(sel, snap, {0, 1});
  EXPECT_EQ(selection_text(snap, sel.anchor, sel.end), "alpha beta");
  selection_press(sel, snap, SelectionUnit::Character, {0, 3});
  EXPECT_FALSE(sel.active);

  std::string many;
  for (int i = 0; i < 50; ++i) many += "line " + std::to_string(i) + "\r\n";
  Screen t(24, 20, many, 1000);
  const KorvelSnapshot big = t.snap();
  std::int32_t offset = 500;
  select_visible_rows(sel, big, 24, offset);
  EXPECT_EQ(offset, big.rows - 24);
  EXPECT_EQ(sel.anchor.row, 0);
  EXPECT_EQ(sel.end.row, 23);
  EXPECT_EQ(sel.end.col, 20);
}

// Output that writes into the selected cells ends the selection, as in xterm:
// the highlight would cover text that was never selected and a copy would
// take it. Output that leaves them as they were keeps it, also when the text
// scrolls up into the scroll-back.
TEST(TerminalSelection, OutputIntoTheSelectedCellsEndsIt) {
  struct Case {
    const char* what;
    std::string output;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"clear", "\x1b[H\x1b[2J\x1b[3J", false},
      {"the screen erased from its top", "\x1b[H\x1b[J", false},
      {"other text over the selected word", "\x1b[2;3Hzz", false},
      {"a wide character over it", "\x1b[2;1H\xe4\xb8\xad", false},
      {"the same text redrawn", "\x1b[2;1Hhello", true},
      {"output on another row", "\x1b[5;1Hother", true},
      {"the rest of the row erased", "\x1b[2;6H\x1b[K", true},
      {"scrolled into the scroll-back", std::string(30, '\n'), true},
  };
  for (const Case& c : cases) {
    Screen s(6, 20, "first\r\nhello world\r\nthird");
    TerminalSelection sel;
    selection_press(sel, s.snap(), SelectionUnit::Character, {1, 0});
    selection_drag(sel, s.snap(), {1, 5});
    sel.dragging = false;  // the button is let go
    selection_count_from(sel, s.term.get());
    selection_follow_emulator(sel, s.term.get());  // notes what is selected
    ASSERT_TRUE(sel.active) << c.what;
    korvel_feed(s.term.get(), reinterpret_cast<const uint8_t*>(c.output.data()),
                static_cast<int>(c.output.size()));
    selection_follow_emulator(sel, s.term.get());
    EXPECT_EQ(sel.active, c.kept) << c.what;
    if (c.kept) { EXPECT_EQ(selection_text(s.snap(), sel.anchor, sel.end), "hello") << c.what; }
  }
}

// A selection made before the scroll-back filled up follows its text up when
// the oldest lines are given up, and still notices a later write into it.
TEST(TerminalSelection, TheNotedRowsFollowTheTextUpAFullScrollBack) {
  Screen s(4, 20, "a\r\nb\r\nc\r\ntarget", 1);
  TerminalSelection sel;
  selection_press(sel, s.snap(), SelectionUnit::Line, {3, 0});
  sel.dragging = false;
  selection_count_from(sel, s.term.get());
  selection_follow_emulator(sel, s.term.get());
  const std::string more = "\r\nx\r\ny\x1b[2;1H";  // two lines up, then the cursor over it
  korvel_feed(s.term.get(), reinterpret_cast<const uint8_t*>(more.data()),
              static_cast<int>(more.size()));
  selection_follow_emulator(sel, s.term.get());
  ASSERT_TRUE(sel.active);
  EXPECT_EQ(selection_text(s.snap(), sel.anchor, sel.end), "target");
  const std::string over = "changed";
  korvel_feed(s.term.get(), reinterpret_cast<const uint8_t*>(over.data()),
              static_cast<int>(over.size()));
  selection_follow_emulator(sel, s.term.get());
  EXPECT_FALSE(sel.active);
}

TEST(TerminalSearch, MatchesFoldAsciiAndOverlap) {
  Screen s(4, 20,
           "ERROR error eRRoR\r\naaa \xc3\x89 \xc3\xa9\r\n\xe4\xb8\xad"
           "ab");
  const KorvelSnapshot snap = s.snap();
  EXPECT_EQ(find_matches(snap, "Error").size(), 3u);
  const auto aa = find_matches(snap, "aa");
  ASSERT_EQ(aa.size(), 2u);
  EXPECT_EQ(aa[0].col, 0);
  EXPECT_EQ(aa[1].col, 1);
  EXPECT_EQ(find_matches(snap, "\xc3\x89").size(), 1u);  // É finds no é
  const auto wide = find_matches(snap, "ab");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].row, 2);
  EXPECT_EQ(wide[0].col, 2);  // the cell after a double-width character
  EXPECT_TRUE(find_matches(snap, "").empty());
}

// A match covers every cell of the text it found: both halves of a
// double-width character, whichever end of the match it stands at.
TEST(TerminalSearch, MatchCoversBothHalvesOfWideCharacters) {
  // Row 0: 中ab文 (中 in columns 0-1, 文 in 4-5); row 1: ab中文x; row 2: é,
  // composed on the screen from e and U+0301, then z.
  Screen s(4, 7,
           "\xe4\xb8\xad"
           "ab\xe6\x96\x87\r\n"
           "ab\xe4\xb8\xad\xe6\x96\x87x\r\n"
           "e\xcc\x81z\r\n");
  const KorvelSnapshot snap = s.snap();
  struct Case {
    const char* query;
    std::int32_t row, col, last_col;
  };
  const Case cases[] = {
      {"\xe6\x96\x87x", 1, 4, 6},  // 文x
      {"\xe4\xb8\xad"
       "a",
       0, 0, 2},  // 中a
      {"b\xe6\x96\x87", 0, 3, 5},  // b文
      {"x", 1, 6, 6},  // ASCII after wide characters
      {"\xe4\xb8\xad\xe6\x96\x87", 1, 2, 5},  // 中文 after "ab"
      {"\xc3\xa9z", 2, 0, 1},  // é composed on the screen
  };
  for (const Case& c : cases) {
    const std::vector<TerminalMatch> m = find_matches(snap, c.query);
    ASSERT_EQ(m.size(), 1u) << c.query;
    EXPECT_EQ(m[0].row, c.row) << c.query;
    EXPECT_EQ(m[0].col, c.col) << c.query;
    EXPECT_EQ(m[0].last_col, c.last_col) << c.query;
  }
}

TEST(TerminalKeywords, WordsAddressesAndUrls) {
  struct Case {
    const char* text;
    std::vector<std::pair<int, int>> spans;  // first, last
  };
  const Case cases[] = {
      {"Connection refused", {{11, 17}}},
      {"REFUSED refusedX refused_1", {{0, 6}}},
      {"warning: x", {{0, 6}}},
      {"backup done, up 3", {{13, 14}, {7, 10}}},  // table order: "up" before "done"
      {"10.0.0.1 192.168.1.254:8080", {{0, 7}, {9, 26}}},
      {"(10.1.2.3)", {{1, 8}}},
      {"1.2.3.256 1.2.3.4.5 v1.2.3.4 1.2.3", {}},
      {"10.0.0.1:", {{0, 7}}},
      {"<http://a/b>", {{1, 10}}},
      {"http:// httpx://a", {}},
  };
  for (const Case& c : cases) {
    Screen s(1, 40, c.text);
    const auto spans = keyword_spans(s.snap(), 0, 1);
    std::vector<std::pair<int, int>> got;
    for (const auto& k : spans) got.emplace_back(k.first_col, k.last_col);
    EXPECT_EQ(got, c.spans) << c.text;
  }
  Screen url(1, 40, "https://a/path?q=1, done");
  const auto spans = keyword_spans(url.snap(), 0, 1);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].color, 0xFF3DD68Cu);  // done, green
  EXPECT_EQ(spans[1].last_col, 18);  // up to and including the comma
  Screen red(1, 20, "\x1b[31merror\x1b[0m");
  EXPECT_TRUE(keyword_spans(red.snap(), 0, 1).empty());
}

TEST(TerminalStatus, TextsAndBackoff) {
  EXPECT_EQ(format_uptime(100 * 3600), "100:00:00");
  EXPECT_EQ(format_uptime(3723), "01:02:03");
  EXPECT_EQ(reconnect_delay_ns(0, true), 0);
  const std::int64_t s = 1000000000LL;
  EXPECT_EQ(reconnect_delay_ns(1, false), 2 * s);
  EXPECT_EQ(reconnect_delay_ns(2, false), 4 * s);
  EXPECT_EQ(reconnect_delay_ns(4, false), 16 * s);
  EXPECT_EQ(reconnect_delay_ns(5, false), 30 * s);
  EXPECT_EQ(reconnect_delay_ns(40, false), 30 * s);
  EXPECT_EQ(host_of_subtitle("root@10.0.0.5:22"), "10.0.0.5");
  EXPECT_EQ(host_of_subtitle("bare"), "bare");
  EXPECT_EQ(live_config_key("h", 22, "u"), "h:22@u");
  LiveCfgs live;
  core::SshConfig out;
  EXPECT_FALSE(find_live_config(live, "h", 22, "u", out));
}

TEST(TerminalPane, SizingAndEasing) {
  int rows = 0, cols = 0;
  pane_grid_size(UiRect{0, 0, 300, 100}, 1, 8, 16, rows, cols);
  EXPECT_EQ(cols, 37);
  EXPECT_EQ(rows, 6);
  pane_grid_size(UiRect{0, 0, 3, 3}, 1, 8, 16, rows, cols);
  EXPECT_EQ(cols, 1);
  EXPECT_EQ(rows, 1);
  // Duration 3, 16-pixel cells: at most 80 pixels a frame, then it lands.
  float pos = 0;
  pos = ease_scroll(pos, 480, 1.0f / 3.0f, 80);
  EXPECT_FLOAT_EQ(pos, 80);
  EXPECT_FLOAT_EQ(ease_scroll(479.6f, 480, 1.0f / 3.0f, 80), 480);
}

TEST(TerminalModel, ConnectionLogRowsAndSettings) {
  UiShellModel model(UiShellState{});
  for (int i = 0; i < 501; ++i) model.add_connection_log_entry(7, "h", "u", "ssh", 22, "n", i + 1);
  ASSERT_EQ(model.state.connection_log.size(), 500u);
  EXPECT_EQ(model.state.connection_log[0].started_at, 501);
  EXPECT_TRUE(model.history_dirty);
  model.history_dirty = false;
  EXPECT_TRUE(model.close_connection_log_entry(7, 900, 10, 20));
  EXPECT_EQ(model.state.connection_log[0].status, core::ConnectionStatus::Closed);
  EXPECT_EQ(model.state.connection_log[0].bytes_sent, 20);
  EXPECT_EQ(model.state.connection_log[1].status, core::ConnectionStatus::Live);
  EXPECT_FALSE(model.close_connection_log_entry(8, 900, 0, 0));
  EXPECT_TRUE(model.auto_reconnect_enabled());
  EXPECT_TRUE(model.keyword_highlight_enabled());
  EXPECT_FLOAT_EQ(model.wheel_min_step(), 3.0f);
  model.state.settings.push_back(core::SettingRow{});
  model.state.settings.back().label = "最短步长";
  model.state.settings.back().value = "25";
  EXPECT_FLOAT_EQ(model.wheel_min_step(), 20.0f);
  model.state.settings.back().value = "0.5";
  EXPECT_FLOAT_EQ(model.wheel_min_step(), 1.0f);
  model.state.hotkeys.push_back({"Copy", "复制", "⌘C", "⌘C"});
  EXPECT_EQ(model.hotkey_action_for("⌘C"), "Copy");
  EXPECT_EQ(model.hotkey_action_for("⌃C"), "");
}

// Typing into a serial tab whose line has closed points to the serial sheet,
// also after the language changed since the tab was named.
TEST(TerminalStatus, InputToAClosedSerialTabInEitherLanguage) {
  struct Case {
    const char* name;
    int language;
    const char* status;
  };
  const Case cases[] = {
      {"Serial", core::UiLanguageEnglish, "Serial line closed"},
      {"串口", core::UiLanguageEnglish, "Serial line closed"},
      {"Serial", core::UiLanguageChinese, "串口已关闭"},
      {"串口", core::UiLanguageChinese, "串口已关闭"},
  };
  for (const Case& c : cases) {
    core::set_ui_language(c.language);
    UiShellModel model(UiShellState{});
    UiShellWindowOptions options;
    std::vector<std::unique_ptr<TerminalTab>> tabs;
    tabs.push_back(make_terminal_tab(24, 80));
    tabs[0]->in_use = true;
    tabs[0]->saved_host = -1;
    tabs[0]->name = c.name;
    std::int32_t active = 0;
    TerminalWindow term(model, options, tabs, active, [] { return std::int64_t{0}; });
    term.set_page(kPageTerminal);
    term.note_input_to_closed_tab();
    EXPECT_EQ(model.state.status_text.rfind(c.status, 0), 0u)
        << c.name << " " << c.language << ": " << model.state.status_text;
  }
  core::set_ui_language(core::UiLanguageEnglish);
}

// A paste larger than the session will hold on its way to the program is
// refused whole; the user is told instead of finding nothing pasted, and a
// paste that fits still reaches the shell.
TEST(TerminalPaste, RefusedPasteIsReportedAndOneThatFitsArrives) {
  core::set_ui_language(core::UiLanguageEnglish);
  const char* old_shell = std::getenv("SHELL");
  const std::string kept_shell = old_shell ? old_shell : "";
  ::setenv("SHELL", "/bin/sh", 1);
  char dir_template[] = "/tmp/qmtest-paste-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;

  UiShellModel model(UiShellState{});
  UiShellWindowOptions options;
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  tabs.push_back(make_terminal_tab(24, 80));
  std::int32_t active = 0;
  TerminalWindow term(model, options, tabs, active, [] { return std::int64_t{0}; });
  term.set_page(kPageTerminal);
  term.start_local_shell_in_tab(*tabs[0]);
  ASSERT_TRUE(tabs[0]->session.is_connected());

  // Larger than all the session keeps pending for a program: nothing goes.
  const std::string huge(12u << 20, 'x');
  EXPECT_FALSE(term.paste_into(*tabs[0], huge));  // nor recorded into a macro
  EXPECT_EQ(model.state.status_text.rfind("Paste not sent", 0), 0u) << model.state.status_text;
  EXPECT_TRUE(tabs[0]->typed_line.empty());

  model.state.status_text.clear();
  const std::string mark = dir + "/pasted";
  EXPECT_TRUE(term.paste_into(*tabs[0], "echo ok > " + mark + "\n"));
  EXPECT_TRUE(model.state.status_text.empty()) << model.state.status_text;
  bool arrived = false;
  for (int i = 0; i < 500 && !arrived; ++i) {
    arrived = std::filesystem::exists(mark);
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(arrived);

  tabs[0]->session.disconnect();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (old_shell) ::setenv("SHELL", kept_shell.c_str(), 1);
  else ::unsetenv("SHELL");
}

}  // namespace
