// Editing operations on UTF-8 fields and the text field widget: its scrolling,
// password bullets, selection and caret drawing, and pointer input frame by
// frame (click, drag, double and triple click).

#include "ui/toolkit/ui_text_edit.h"
#include "tests/ui/ui_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace korvel::ui;
using uitest::at;
using uitest::drag;
using uitest::press;
using uitest::release;

const std::string kZhong = "\xE4\xB8\xAD";  // 中, three bytes

TextEditState st(int caret, int anchor = -1) {
  TextEditState s;
  s.caret = caret;
  s.anchor = anchor;
  return s;
}

TEST(TextEditTest, BackspaceRemovesWholeCodePoints) {
  std::string text = "a" + kZhong;
  auto s = st(4);
  text_edit_backspace(s, text);
  EXPECT_EQ(text, "a");
  EXPECT_EQ(s.caret, 1);
  EXPECT_EQ(s.edited, 1);
  s = st(0);
  text_edit_backspace(s, text);
  EXPECT_EQ(text, "a");
  EXPECT_EQ(s.edited, 1);
  // A selection is deleted instead.
  text = "abcd";
  s = st(1, 3);
  text_edit_backspace(s, text);
  EXPECT_EQ(text, "ad");
  EXPECT_EQ(s.caret, 1);
  EXPECT_EQ(s.anchor, -1);
}

TEST(TextEditTest, DeleteSelectionStaysInsideTheText) {
  std::string text = "abc";
  auto s = st(1, 10);  // left over from a longer value
  EXPECT_TRUE(text_edit_delete_selection(s, text));
  EXPECT_EQ(text, "a");
  EXPECT_EQ(s.caret, 1);
  text = "abc";
  s = st(10, 8);
  EXPECT_TRUE(text_edit_delete_selection(s, text));
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(s.caret, 3);
  s = st(2, 2);
  EXPECT_FALSE(text_edit_delete_selection(s, text));
  EXPECT_EQ(s.anchor, -1);
}

TEST(TextEditTest, InsertFiltersAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::string text;
    TextEditState state;
    std::string typed;
    std::size_t limit;
    bool slash, digits;
    std::string expect;
    int caret;
  } cases[] = {
      {"digits kept, letter dropped", "", st(0), "12a", 5, false, true, "12", 2},
      {"control characters dropped", "ab", st(1), "\tx\ny\x7F", 255, false, false,
       "axy\x7F"
       "b",
       4},
      {"UTF-8 kept", "", st(0), kZhong, 255, false, false, kZhong, 3},
      {"replaces the selection", "hello", st(1, 4), "EY", 255, false, false, "hEYo", 3},
      {"only control characters: selection still deleted", "hello", st(1, 4), "\x01\x02", 255,
       false, false, "ho", 1},
      {"slash replaces an untouched value", "/home/me/logs", st(13), "/", 512, true, false, "/", 1},
      {"caret beyond the end is clamped", "ab", st(9), "c", 255, false, false, "abc", 3},
  };
  for (Case& c : cases) {
    text_edit_insert(c.state, c.text, c.typed, c.limit, c.slash, c.digits);
    EXPECT_EQ(c.text, c.expect) << c.name;
    EXPECT_EQ(c.state.caret, c.caret) << c.name;
    EXPECT_EQ(c.state.edited, 1) << c.name;
  }
  // Once edited, "/" is typed normally.
  std::string text = "/home";
  auto s = st(5);
  s.edited = 1;
  text_edit_insert(s, text, "/", 512, true, false);
  EXPECT_EQ(text, "/home/");
}

// Text refused for its length leaves the field exactly as it was: the
// selection it would have replaced, the caret and an untouched value's
// replace-on-slash all stay.
TEST(TextEditTest, RefusedTextLeavesTheFieldAsItWas) {
  const std::string long_path = "/" + std::string(600, 'p');
  struct Case {
    const char* name;
    std::string text;
    TextEditState state;
    std::string typed;
    std::size_t limit;
    bool slash, digits;
  } cases[] = {
      {"port refuses three more digits", "1234", st(4), "567", 5, false, true},
      {"selection kept", "abcd", st(0, 1), "xyz", 4, false, false},
      {"selection kept, digits", "1234", st(3, 1), "5678", 5, false, true},
      {"untouched value kept", "/home/me/logs", st(13), long_path, 512, true, false},
  };
  for (Case& c : cases) {
    const std::string before = c.text;
    const TextEditState was = c.state;
    text_edit_insert(c.state, c.text, c.typed, c.limit, c.slash, c.digits);
    EXPECT_EQ(c.text, before) << c.name;
    EXPECT_EQ(c.state.caret, was.caret) << c.name;
    EXPECT_EQ(c.state.anchor, was.anchor) << c.name;
    EXPECT_EQ(c.state.edited, was.edited) << c.name;
  }
  // What fits once the selection is gone is taken.
  std::string text = "abcd";
  auto s = st(0, 2);
  text_edit_insert(s, text, "xyz", 5, false, false);
  EXPECT_EQ(text, "xyzcd");
  EXPECT_EQ(s.caret, 3);
}

TEST(TextEditTest, CaretMovesAndSelections) {
  const std::string abc = "abc";
  auto s = st(3, 1);
  text_edit_move_caret(s, abc, -1, false);
  EXPECT_EQ(s.caret, 1);  // collapses to the edge, no further
  EXPECT_EQ(s.anchor, -1);
  s = st(3, 1);
  text_edit_move_caret(s, abc, +1, false);
  EXPECT_EQ(s.caret, 3);
  s = st(2);
  text_edit_move_caret(s, abc, +1, true);
  EXPECT_EQ(s.anchor, 2);
  EXPECT_EQ(s.caret, 3);
  text_edit_move_caret(s, abc, -1, true);
  EXPECT_EQ(s.caret, 2);
  EXPECT_EQ(s.anchor, -1);
  // Over a three-byte character, and at both ends.
  const std::string mixed = "a" + kZhong + "b";
  s = st(1);
  text_edit_move_caret(s, mixed, +1, false);
  EXPECT_EQ(s.caret, 4);
  text_edit_move_caret(s, mixed, -1, false);
  EXPECT_EQ(s.caret, 1);
  s = st(0);
  text_edit_move_caret(s, mixed, -1, false);
  EXPECT_EQ(s.caret, 0);
  s = st(5);
  text_edit_move_caret(s, mixed, +1, false);
  EXPECT_EQ(s.caret, 5);
}

TEST(TextEditTest, SelectAllAndSetCaret) {
  auto s = st(0);
  text_edit_select_all(s, "");
  EXPECT_EQ(s.anchor, -1);
  text_edit_select_all(s, "abc");
  EXPECT_EQ(s.anchor, 0);
  EXPECT_EQ(s.caret, 3);
  s = st(1);
  text_edit_set_caret(s, "abc", 3, true);
  EXPECT_EQ(s.anchor, 1);
  EXPECT_EQ(s.caret, 3);
  text_edit_set_caret(s, "abc", 1, true);  // back onto the anchor: no selection
  EXPECT_EQ(s.anchor, -1);
  text_edit_set_caret(s, "abc", 99, false);
  EXPECT_EQ(s.caret, 3);
  text_edit_set_caret(s, "abc", -4, false);
  EXPECT_EQ(s.caret, 0);
}

TEST(TextEditTest, WordClassesAndRanges) {
  EXPECT_EQ(word_byte_class(' '), 0);
  EXPECT_EQ(word_byte_class('\0'), 0);
  EXPECT_EQ(word_byte_class('~'), 1);
  EXPECT_EQ(word_byte_class(0xE4), 1);
  EXPECT_EQ(word_byte_class('('), 2);
  struct Case {
    std::string text;
    std::size_t offset, start, end;
  } cases[] = {
      {"hello world", 2, 0, 5},
      {"hello world", 5, 0, 5},  // just after a word selects the word
      {"a   b", 2, 1, 4},  // inside a run of spaces selects the run
      {"ssh root@host:/tmp/x.txt -p", 10, 4, 24},
      {"a(b)", 1, 1, 2},
      {kZhong + kZhong + " x", 1, 0, 6},
      {"", 3, 0, 0},
      {"abc", 99, 0, 3},
  };
  for (const Case& c : cases) {
    const auto [start, end] = word_range_at(c.text, c.offset);
    EXPECT_EQ(start, c.start) << c.text << " @" << c.offset;
    EXPECT_EQ(end, c.end) << c.text << " @" << c.offset;
  }
}

class TextFieldTest : public uitest::ToolkitState {
 protected:
  std::unique_ptr<korvel::render::FontAtlas> atlas = uitest::make_mono_atlas();
  UiInput in;
  PanelList panels;
  GlyphList glyphs;
  // Content box from x0 = 112, 50 wide: five letters at scale 16.
  static constexpr UiRect kField{100, 20, 74, 30};
  static constexpr float x0 = 112;
  static constexpr std::uint64_t kId = 42;

  // One frame of the focused field.
  bool frame(const UiFrameInput& f, std::string& text, TextEditState& s, bool password = false) {
    panels.clear();
    glyphs.clear();
    in.begin_frame(f, UiNavKey::None);
    in.interact(kId, kField, true, false, UiCursor::IBeam);
    return draw_text_field(*atlas, in, kId, kField, text, s, panels, glyphs, password, 16);
  }
  float caret_x() const { return caret_rect.x; }
};

TEST_F(TextFieldTest, ScrollsToShowTheCaret) {
  std::string text = "abcdefghij";
  auto s = st(10);
  frame(at(0, 0), text, s);
  EXPECT_EQ(glyphs.size(), 5u);  // "fghij"
  EXPECT_FLOAT_EQ(caret_x(), x0 + 50 + 1);
  EXPECT_FLOAT_EQ(caret_rect.y, 20 + 15 - 9);
  EXPECT_TRUE(caret_shown);
  s.caret = 0;
  frame(at(0, 0), text, s);
  EXPECT_EQ(glyphs.size(), 5u);  // "abcde"
  EXPECT_FLOAT_EQ(caret_x(), x0 + 1);
  EXPECT_FLOAT_EQ(glyphs[0].dest[0], x0 + atlas->glyph('a', false, false).bearing_x);
}

TEST_F(TextFieldTest, OffsetsInsideACharacterNeverSplitIt) {
  // A caret left inside a three-byte character (set from outside) is placed
  // before that character, not after a replacement glyph for half of it.
  std::string text = "a" + kZhong + "b";
  auto s = st(2, 5);
  frame(at(0, 0), text, s);
  EXPECT_FLOAT_EQ(caret_x(), x0 + 10 + 1);
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_FLOAT_EQ(panels[0].rect[0], x0 + 10);
  EXPECT_FLOAT_EQ(panels[0].rect[2], 26);
}

TEST_F(TextFieldTest, SelectionPanelAndBlinkingCaret) {
  std::string text = "abcde";
  auto s = st(3, 1);
  uitest::fake_now_ms = 1060 * 5 + 100;  // visible half
  frame(at(0, 0), text, s);
  ASSERT_EQ(panels.size(), 2u);  // selection, caret
  EXPECT_FLOAT_EQ(panels[0].rect[0], x0 + 10);
  EXPECT_FLOAT_EQ(panels[0].rect[2], 20);
  EXPECT_FLOAT_EQ(panels[0].rect[1], 20 + 15 - 10);
  EXPECT_FLOAT_EQ(panels[0].fill0[3], 0.25f);
  EXPECT_FLOAT_EQ(panels[1].rect[0], x0 + 30 + 1);
  uitest::fake_now_ms = 1060 * 5 + 530;  // hidden half: rect still recorded
  caret_shown = false;
  frame(at(0, 0), text, s);
  EXPECT_EQ(panels.size(), 1u);
  EXPECT_TRUE(caret_shown);
  EXPECT_FLOAT_EQ(caret_x(), x0 + 30 + 1);
}

TEST_F(TextFieldTest, ClickPlacesDragExtendsShiftIgnored) {
  std::string text = "abcde";
  auto s = st(0);
  auto p = press(x0 + 14.9f, 30);  // left half of "b": before it
  p.shift = 1;
  EXPECT_TRUE(frame(p, text, s));
  EXPECT_EQ(s.caret, 1);
  EXPECT_EQ(s.anchor, -1);
  frame(drag(x0 + 35, 30), text, s);  // right half of "d": after it
  EXPECT_EQ(s.caret, 4);
  EXPECT_EQ(s.anchor, 1);
  frame(release(x0 + 35, 30), text, s);
  EXPECT_FALSE(frame(at(x0 + 5, 30), text, s));  // not held: nothing changes
  EXPECT_EQ(s.caret, 4);
  // Input disabled: the field ignores the pointer.
  in.begin_frame(press(x0, 30), UiNavKey::None);
  in.interact(kId, kField, true, false, UiCursor::IBeam);
  in.enabled = 0;
  EXPECT_FALSE(draw_text_field(*atlas, in, kId, kField, text, s, panels, glyphs, false, 16));
}

TEST_F(TextFieldTest, DoubleClickSelectsWordsAndDragGrowsByWords) {
  std::string text = "ab cd";
  auto s = st(0);
  frame(press(x0 + 5, 30), text, s);
  frame(release(x0 + 5, 30), text, s);
  frame(press(x0 + 5, 30, true), text, s);
  EXPECT_EQ(s.anchor, 0);
  EXPECT_EQ(s.caret, 2);
  frame(drag(x0 + 45, 30), text, s);  // into "cd"
  EXPECT_EQ(s.anchor, 0);
  EXPECT_EQ(s.caret, 5);
  frame(release(x0 + 45, 30), text, s);
  frame(press(x0 + 5, 30, true, true), text, s);  // triple: everything
  EXPECT_EQ(s.anchor, 0);
  EXPECT_EQ(s.caret, 5);
}

TEST_F(TextFieldTest, PasswordShowsBulletsOnCodePointBoundaries) {
  std::string text = "a" + kZhong + "b";
  auto s = st(4);  // after 中
  frame(at(0, 0), text, s, true);
  EXPECT_EQ(glyphs.size(), 3u);
  const auto& bullet = atlas->glyph(0x2022, false, false);
  EXPECT_EQ(0, std::memcmp(glyphs[1].uv, bullet.uv, sizeof bullet.uv));
  EXPECT_FLOAT_EQ(caret_x(), x0 + 20 + 1);
  frame(press(x0 + 16, 30), text, s, true);  // nearer the edge after the second bullet
  EXPECT_EQ(s.caret, 4);
  frame(release(x0 + 16, 30), text, s, true);
  frame(press(x0 + 4, 30, true), text, s, true);  // a double click selects everything
  EXPECT_EQ(s.anchor, 0);
  EXPECT_EQ(s.caret, 5);
}

TEST_F(TextFieldTest, IndexAtX) {
  struct Case {
    std::string text;
    float x;
    std::size_t index;
  } cases[] = {
      {"abc", -1, 0},          {"abc", 0, 0},        {"abc", 4.9f, 0}, {"abc", 5, 1},
      {"abc", 14.9f, 1},       {"abc", 15, 2},       {"abc", 29, 3},   {"abc", 100, 3},
      {kZhong + "a", 7.9f, 0}, {kZhong + "a", 8, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_index_at_x(*atlas, c.text, c.x, false, false, 16), c.index)
        << c.text << " @" << c.x;
}

}  // namespace
