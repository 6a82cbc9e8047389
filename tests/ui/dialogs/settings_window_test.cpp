// The settings window without a window: the row editor's filters and limits,
// the hotkey capture and chord texts, the slider snapping and formats, the rows
// card's scrolling, the result application, the Hotkeys and Appearance sections
// frame by frame with scripted pointer input, and the size setters.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "app/core/settings_store.h"
#include "app/host/shell_state.h"
#include "render/font_discovery.h"
#include "render/terminal_theme.h"
#include "tests/ui/screens/hosts_test_util.h"
#include "ui/dialogs/font_pickers.h"
#include "ui/dialogs/settings_window.h"
#include "ui/shell/input_dispatch.h"
#include "ui/shell/settings_host.h"

namespace {

using namespace korvel::ui;
using korvel::core::SettingKind;
using korvel::core::SettingRow;

// The literal click positions in the fixture's tests hold only for this size: the close button,
// for one, is hit at x 960 - 30. Changing it means working out the coordinates again.
constexpr UiRect kWindow{0, 0, 960, 680};

// Labels are compared byte for byte and the first match wins. Tests that subscript with the result
// rely on the label being in the table, since a miss gives -1.
std::int32_t row_index(const UiShellModel& m, const std::string& label) {
  for (std::size_t i = 0; i < m.state.settings.size(); ++i)
    if (m.state.settings[i].label == label) return static_cast<std::int32_t>(i);
  return -1;
}

// The tables are built anew on each call, so edits made through one model never reach another.
UiShellState settings_state() {
  UiShellState s;
  s.settings = korvel::app::make_settings_table();
  s.hotkeys = korvel::core::make_default_hotkeys();
  return s;
}

// The UI font as the window makes it: 24 px, base size 1.
std::unique_ptr<korvel::render::FontAtlas> window_font() {
  auto atlas = std::make_unique<korvel::render::FontAtlas>();
  std::string error;
  // A function that returns a value cannot use ASSERT_TRUE, so a failed init is reported with its
  // error text and the atlas is returned all the same.
  EXPECT_TRUE(atlas->init(korvel::render::default_ui_font_path(),
                          korvel::render::fallback_font_paths(), 24, error))
      << error;
  atlas->set_base_size(1.0f);
  return atlas;
}

// The member order matters: frames refers to model and its callback draws with font, so both must
// be built first. GoogleTest makes a new fixture for each test, so changed rows, scroll positions
// and font sizes do not carry over.
class SettingsWindow : public uitest::ToolkitState {
 protected:
  std::unique_ptr<korvel::render::FontAtlas> font = window_font();
  hoststest::English english;
  UiShellModel model{settings_state()};
  bool closed = false;
  // Both wheel deltas are zero here; a test that scrolls by wheel has to call the draw function
  // itself. closed is overwritten by each frame, so it tells only what the latest one returned.
  hoststest::Frames frames{model, [this](UiShellModel& m, PanelList& p, GlyphList& g) {
                             closed = draw_settings_window(m, kWindow, 0, 0, *font, m.input, p, g);
                           }};

  // Focuses a row without a click. The caret is taken from the value's byte length at this moment,
  // so a test must set the value first. Clearing setting_edit also drops a selection left by an
  // earlier case.
  void focus(const std::string& label) {
    model.focused_setting_row = row_index(model, label);
    model.setting_edit = {};
    model.setting_edit.caret =
        static_cast<std::int32_t>(model.state.settings[model.focused_setting_row].value.size());
  }
};

// [SECTION] Row editor

TEST_F(SettingsWindow, InsertFiltersAndLimitsByRowKind) {
  // start is the row's value before the insert, with the caret at its end, and typed goes in as
  // one piece of text.
  struct Case {
    const char* name;
    const char* label;
    const char* start;
    const char* typed;
    const char* want;
  };
  // Filtering comes first: "1.2.3" after "2" keeps its first point and loses the second, giving
  // "21.23". The length limit then takes or refuses the text as a whole: "22" after "2222" would
  // make 6 bytes where 5 are allowed, so nothing is added, rather than one digit.
  const Case cases[] = {
      {"slider keeps one point", "最短步长", "2", "1.2.3", "21.23"},
      {"slider with a point takes none", "最短步长", "1.5", ".", "1.5"},
      {"slider drops letters", "最短步长", "", "a1b", "1"},
      {"slider refuses a seventh byte", "最短步长", "", "1234567", ""},
      {"numeric row drops letters", "默认端口", "22", "x", "22"},
      {"numeric row takes digits", "默认端口", "22", "0", "220"},
      {"numeric row at most 5 bytes", "默认端口", "2222", "22", "2222"},
      {"absolute path replaces an untouched row", "会话日志目录", "/var/log/old", "/tmp/logs",
       "/tmp/logs"},
      {"relative text appends", "默认用户", "root", "x", "rootx"},
      {"control characters dropped", "默认用户", "ro", "\tot\n", "root"},
  };
  for (const Case& c : cases) {
    // The value has to be in place before focus() reads its length for the caret.
    model.state.settings[row_index(model, c.label)].value = c.start;
    focus(c.label);
    model.settings_dirty = false;
    model.setting_insert(c.typed);
    EXPECT_EQ(model.state.settings[row_index(model, c.label)].value, c.want) << c.name;
    // This holds for the refused inserts too: "x" typed into "22" leaves the value alone and still
    // marks the settings as changed.
    EXPECT_TRUE(model.settings_dirty) << c.name;
  }
}

TEST_F(SettingsWindow, EditingNeedsAFocusedTextOrSliderRow) {
  // The three ways to have nothing to edit: no focus, an index past the table, and a row that is
  // neither text nor slider. The edit calls must all tolerate them, since they get no check from
  // the caller.
  for (std::int32_t row : {-1, 999, row_index(model, "自动补全")}) {
    model.focused_setting_row = row;
    model.settings_dirty = false;
    EXPECT_FALSE(model.setting_row_editable());
    model.setting_insert("x");
    model.setting_backspace();
    EXPECT_FALSE(model.settings_dirty) << row;
    EXPECT_EQ(model.setting_cut(), "");
  }
}

TEST_F(SettingsWindow, SelectCopyCutAndBackspace) {
  model.state.settings[row_index(model, "默认用户")].value = "admin";
  focus("默认用户");
  // The caret starts at 5, behind "admin". The first selecting move fixes the anchor there and the
  // second brings the caret to 3, so bytes 3 to 5, "in", are selected.
  model.setting_move_caret(-1, true);
  model.setting_move_caret(-1, true);
  EXPECT_EQ(model.setting_selected_text(), "in");
  model.settings_dirty = false;
  EXPECT_EQ(model.setting_cut(), "in");
  EXPECT_EQ(model.state.settings[row_index(model, "默认用户")].value, "adm");
  EXPECT_TRUE(model.settings_dirty);  // a cut alone is saved
  model.setting_select_all();
  EXPECT_EQ(model.setting_selected_text(), "adm");
  // With a selection, one backspace removes all of it and not just the byte before the caret.
  model.setting_backspace();
  EXPECT_EQ(model.state.settings[row_index(model, "默认用户")].value, "");
}

// [SECTION] Hotkeys

TEST_F(SettingsWindow, AssignHotkeyMovesAChordAndEndsTheCapture) {
  // copy and paste are the chords expected in rows 0 and 1 after the call, capture is the row
  // waiting for a chord.
  struct Case {
    const char* name;
    std::int32_t capture;
    const char* keys;
    const char* copy;
    const char* paste;
    bool dirty;
  };
  // A chord belongs to one row at most. Giving ⌘V to row 0 therefore empties row 1, while ⌥⇧K,
  // which no row holds, leaves row 1 at ⌘V. A refused assignment keeps both defaults and does not
  // ask for a save.
  const Case cases[] = {
      {"taken from Paste", 0, "⌘V", "⌘V", "", true},
      {"new chord", 0, "⌥⇧K", "⌥⇧K", "⌘V", true},
      {"empty chord changes nothing", 0, "", "⌘C", "⌘V", false},
      {"no capture", -1, "⌘X", "⌘C", "⌘V", false},
      {"capture beyond the table", 99, "⌘X", "⌘C", "⌘V", false},
  };
  for (const Case& c : cases) {
    model.state.hotkeys = korvel::core::make_default_hotkeys();
    model.state.hotkey_capture_row = c.capture;
    model.hotkeys_dirty = false;
    model.assign_hotkey(c.keys);
    // The capture ends in every case, also when the chord was empty or the row index was out of
    // range.
    EXPECT_EQ(model.state.hotkey_capture_row, -1) << c.name;
    EXPECT_EQ(model.state.hotkeys[0].keys, c.copy) << c.name;
    EXPECT_EQ(model.state.hotkeys[1].keys, c.paste) << c.name;
    EXPECT_EQ(model.hotkeys_dirty, c.dirty) << c.name;
  }
  // A row that lost its chord holds an empty string. Looking up "" must not match such a row, or a
  // key press without a chord would run its action.
  model.state.hotkeys[2].keys.clear();
  EXPECT_EQ(model.hotkey_action_for(""), "");
}

TEST(KeyChordText, SdlKeysAndModifiers) {
  struct Case {
    SDL_Keycode key;
    std::uint16_t mods;
    const char* want;
  };
  // Ctrl+Shift together become ⌘ and the Shift is used up by it; with Alt added, ⇧ is written as
  // well. Ctrl alone is ⌃, and left and right modifiers count alike. An empty result means no
  // chord: no modifier held, a modifier key by itself, or a key with no chord text, such as F5 or
  // minus.
  const Case cases[] = {
      {SDLK_v, KMOD_LCTRL | KMOD_LSHIFT, "⌘V"},
      {SDLK_c, KMOD_NONE, ""},
      {SDLK_LSHIFT, KMOD_LSHIFT, ""},
      {SDLK_F5, KMOD_LCTRL, ""},
      {SDLK_MINUS, KMOD_LCTRL | KMOD_LSHIFT, ""},
      {SDLK_k, KMOD_LALT | KMOD_RSHIFT, "⌥⇧K"},
      {SDLK_k, KMOD_RCTRL, "⌃K"},
      {SDLK_RETURN, KMOD_LCTRL | KMOD_LSHIFT, "⌘⏎"},
      {SDLK_KP_ENTER, KMOD_LALT, "⌥⏎"},
      {SDLK_c, KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT, "⇧⌘C"},
      {SDLK_SPACE, KMOD_LGUI, "⌘Space"},
      {SDLK_COMMA, KMOD_LCTRL, "⌃,"},
      {SDLK_7, KMOD_LALT, "⌥7"},
  };
  for (const Case& c : cases) EXPECT_EQ(hotkey_label(c.key, c.mods), c.want) << c.key;
}

TEST_F(SettingsWindow, HotkeySectionCapturesResetsAndShowsPlatformKeys) {
  model.show_settings_section(kSettingsHotkeys);
  // Rows from y 121, 44 high; key boxes at x 740..890, reset buttons at 896.
  frames.click(800, 121 + 22);
  EXPECT_EQ(model.state.hotkey_capture_row, 0);
  frames.click(800, 121 + 44 + 22);  // another box moves the capture
  EXPECT_EQ(model.state.hotkey_capture_row, 1);
  frames.click(800, 121 + 44 + 22);  // the same box again stops it
  EXPECT_EQ(model.state.hotkey_capture_row, -1);

  // The capture is set directly, and the chord then goes from SDL key to label to assignment.
  model.state.hotkey_capture_row = 0;
  model.assign_hotkey(hotkey_label(SDLK_v, KMOD_LCTRL | KMOD_LSHIFT));
  EXPECT_EQ(model.state.hotkeys[0].keys, "⌘V");
  EXPECT_EQ(model.state.hotkeys[1].keys, "");
  frames.frame(uitest::at(0, 0));
  // Lays the text out on its own in a box as wide as a key box and tells whether the font gave any
  // glyphs for it.
  auto drawn = [&](const std::string& text) {
    PanelList p;
    GlyphList g;
    draw_text_in_box(*font, text, 0, 0, 150, 30, {0, 0, 0, 1}, g, TextAlign::Left, 0, true, false,
                     0.52f);
    return !g.empty();
  };
  ASSERT_TRUE(drawn("Ctrl+Shift+V"));

  // Reset of one row, then of all.
  frames.click(908, 121 + 22);
  // Only the row whose button was hit is reset. x 908 lies in the reset column that starts at 896.
  EXPECT_EQ(model.state.hotkeys[0].keys, "⌘C");
  EXPECT_TRUE(model.hotkeys_dirty);
  // Copy's default given to Paste, then Copy reset: the chord comes back to
  // Copy alone, as a capture would move it (two rows showing ⌘C, of which
  // only Copy acted).
  model.state.hotkey_capture_row = 1;
  model.assign_hotkey(hotkey_label(SDLK_c, KMOD_LCTRL | KMOD_LSHIFT));
  EXPECT_EQ(model.state.hotkeys[0].keys, "");
  frames.click(908, 121 + 22);
  EXPECT_EQ(model.state.hotkeys[0].keys, "⌘C");
  EXPECT_EQ(model.state.hotkeys[1].keys, "");
  EXPECT_EQ(model.hotkey_action_for("⌘C"), "Copy");
  // Row 3 gets a foreign chord and row 2 a running capture, so the full reset has both something
  // to restore and something to stop.
  model.state.hotkeys[3].keys = "⌃Q";
  model.state.hotkey_capture_row = 2;
  // "Reset to defaults": 12 px below the six rows, right edge at 936.
  frames.click(900, 121 + 6 * 44 + 12 + 15);
  for (const auto& b : model.state.hotkeys) EXPECT_EQ(b.keys, b.default_keys) << b.id;
  EXPECT_EQ(model.state.hotkey_capture_row, -1);
}

TEST_F(SettingsWindow, LongChordStaysInsideItsKeyBox) {
  // The key boxes are 150 wide (x 740..890) whatever the interface text size;
  // the platform names of a chord ("Ctrl+Alt+Shift+Space") are much longer than
  // its glyphs and must not run over the box's border.
  model.show_settings_section(kSettingsHotkeys);
  // Both font sizes are paired with long and short chords, because a long text has to be fitted to
  // the box while a short one may fit as it is.
  const struct {
    std::int32_t font_px;  // 24 is interface text size 14, 34 is size 20
    const char* keys;
  } cases[] = {{24, "⇧⌘Space"}, {24, "⇧⌘D"}, {34, "⇧⌘Space"}, {34, "⇧⌘D"}, {34, "⌥⇧⏎"}};
  for (const auto& c : cases) {
    // The base size is set again after each change of pixel size, in the same order as in
    // window_font().
    font->set_pixel_size(c.font_px);
    font->set_base_size(1.0f);
    model.state.hotkeys[5].keys = c.keys;
    frames.frame(uitest::at(0, 0));
    // The chord under test is in row 5, the last of six, whose top is 121 + 220 = 341.
    const float row_top = 121 + 5 * 44;
    int inside = 0;
    for (const auto& q : frames.glyphs) {
      // Keeps the glyphs that lie wholly within this row and right of x 600, which leaves out the
      // action's name at the left.
      if (q.dest[1] < row_top || q.dest[1] + q.dest[3] > row_top + 44 || q.dest[0] < 600) continue;
      // The text must also stay 4 px clear of the border on both sides, so between x 744 and 886.
      EXPECT_GE(q.dest[0], 740 + 4) << c.font_px << " " << c.keys;
      EXPECT_LE(q.dest[0] + q.dest[2], 890 - 4) << c.font_px << " " << c.keys;
      ++inside;
    }
    // Without a minimum count the loop would pass when no glyph at all was drawn in the box.
    EXPECT_GE(inside, 5) << c.font_px << " " << c.keys;
  }
}

TEST_F(SettingsWindow, LeavingTheHotkeysSectionEndsACapture) {
  model.show_settings_section(kSettingsHotkeys);
  model.state.hotkey_capture_row = 2;
  // Sidebar entries start at y 67 and are 34 high, so 67 + 15 falls in the first one.
  frames.click(100, 67 + 15);  // sidebar: Terminal
  EXPECT_EQ(model.state.settings_section, kSettingsTerminal);
  EXPECT_EQ(model.state.hotkey_capture_row, -1);
  model.state.hotkey_capture_row = 2;
  model.open_settings_at(kSettingsAbout);
  EXPECT_EQ(model.state.hotkey_capture_row, -1);
  // The section is written directly, as show_settings_section() might touch the capture that the
  // next call is meant to keep.
  model.state.settings_section = kSettingsHotkeys;
  model.state.hotkey_capture_row = 2;
  model.open_settings();  // same section: the capture goes on
  EXPECT_EQ(model.state.hotkey_capture_row, 2);
}

// [SECTION] Rows card

TEST_F(SettingsWindow, TerminalSectionShowsTenOfThirteenRowsAndScrollsByWholeRows) {
  frames.frame(uitest::at(0, 0));
  // Row 9 ("终端仿真类型") is the tenth and last shown; its text box is clickable.
  frames.click(700, 77 + 56 * 9 + 20);
  EXPECT_EQ(model.focused_setting_row, 9);
  // The frame limits the target to what is hidden: 13 rows less the 10 shown leave 3 rows of 56
  // px, so 1000 becomes 168.
  model.state.settings_scroll_target = 1000;
  frames.frame(uitest::at(0, 0));
  EXPECT_FLOAT_EQ(model.state.settings_scroll_target, 168);
  // Scroll and target are set together because each frame eases the scroll towards its target. The
  // top row is the scroll divided by 56, rounded down: 55 still gives row 0 and 56 gives row 1.
  model.state.settings_scroll = 55;
  model.state.settings_scroll_target = 55;
  frames.frame(uitest::at(0, 0));
  // Still the first row on top: a click on the top row's toggle flips row 0.
  const bool before = model.state.settings[0].toggle;
  frames.click(900, 77 + 28);
  EXPECT_NE(model.state.settings[0].toggle, before);
  EXPECT_TRUE(model.settings_dirty);
  model.state.settings_scroll = model.state.settings_scroll_target = 56;
  frames.click(900, 77 + 28);  // now row 1
  EXPECT_NE(model.state.settings[1].toggle, true);
}

// Every section that scrolls shows a scroll bar whose thumb follows the scroll: the 4 px wide
// track and the shorter thumb on it, lower once scrolled to the end.
TEST_F(SettingsWindow, ScrollingSectionsShowAScrollBar) {
  // Finds the bar by its shape: panels exactly 4 px wide and over 20 px high. They come in drawing
  // order, track first and thumb second. On a wrong count it returns an empty rectangle, so the
  // bars are never indexed out of range.
  const auto thumb = [this](const char* section) {
    std::vector<UiRect> bars;
    for (const PanelInstance& p : frames.panels)
      if (p.rect[2] == 4 && p.rect[3] > 20) bars.push_back({p.rect[0], p.rect[1], 4, p.rect[3]});
    EXPECT_EQ(bars.size(), 2u) << section;
    if (bars.size() != 2) return UiRect{};
    EXPECT_LT(bars[1].h, bars[0].h) << section;
    return bars[1];
  };
  for (const std::int32_t section : {kSettingsTerminal, kSettingsAppearance}) {
    const char* name = section == kSettingsTerminal ? "terminal" : "appearance";
    model.show_settings_section(section);
    model.state.settings_scroll = model.state.settings_scroll_target = 0;
    frames.frame(uitest::at(0, 0));
    const UiRect top = thumb(name);
    // Far past any section's end; the frame pulls the target back to the section's own limit, so
    // the test needs no content height.
    model.state.settings_scroll = model.state.settings_scroll_target = 100000;
    frames.frame(uitest::at(0, 0));
    frames.frame(uitest::at(0, 0));
    EXPECT_GT(thumb(name).y, top.y) << name;
  }
}

TEST_F(SettingsWindow, WheelDeltasMoveTargetOrBoth) {
  PanelList p;
  GlyphList g;
  // 100 lies well inside the Terminal section's range of 0 to 168, so the limits do not interfere
  // with the sums below.
  model.state.settings_scroll_target = model.state.settings_scroll = 100;
  // Input must begin a frame before each direct draw, which frames otherwise does for the test.
  model.input.begin_frame(uitest::at(0, 0), UiNavKey::None);
  // The first delta moves the target alone: 100 - 40 = 60. The scroll then covers a quarter of the
  // 40 px between them and lands on 90.
  draw_settings_window(model, kWindow, 40, 0, *font, model.input, p, g);
  EXPECT_FLOAT_EQ(model.state.settings_scroll_target, 60);
  EXPECT_FLOAT_EQ(model.state.settings_scroll, 90);  // eased a quarter of the way
  model.input.begin_frame(uitest::at(0, 0), UiNavKey::None);
  // The second delta is subtracted from the target as well: 60 + 30 = 90.
  draw_settings_window(model, kWindow, 0, -30, *font, model.input, p, g);
  EXPECT_FLOAT_EQ(model.state.settings_scroll_target, 90);
}

TEST_F(SettingsWindow, SliderSnapsAndFormats) {
  const SettingRow& min_step = model.state.settings[row_index(model, "最短步长")];
  const SettingRow& gain = model.state.settings[row_index(model, "速度增益")];
  struct Case {
    const SettingRow* row;
    float x;
    const char* want;
  };
  // The track runs from x 0 to 100, and positions beyond it count as its ends. For the first
  // slider, 1 to 10, x 51.2 is 1 + 9 * 0.512 = 5.608, snapped to 5.6. For the gain, 1 to 5, x 26.2
  // is 2.048 and goes to 2.05, while 25.4 is 2.016 and goes back to 2.00, so it snaps more
  // coarsely than its two decimals.
  const Case cases[] = {
      {&min_step, -50, "1.0"},  {&min_step, 0, "1.0"},  {&min_step, 100, "10.0"},
      {&min_step, 200, "10.0"}, {&min_step, 50, "5.5"}, {&min_step, 51.2f, "5.6"},
      {&gain, 0, "1.00"},       {&gain, 100, "5.00"},   {&gain, 26.2f, "2.05"},
      {&gain, 25.4f, "2.00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_slider_value(*c.row, slider_value_at(*c.row, c.x, 0, 100)), c.want) << c.x;
  // A copy, so that changing the decimals and the value leaves the model's row alone.
  SettingRow plain = min_step;
  plain.decimals = 0;
  EXPECT_EQ(format_slider_value(plain, 2.6), "3");
  // Text that is no number reads as the slider's minimum, and a number past the range as the
  // nearest end.
  plain.value = "abc";
  EXPECT_DOUBLE_EQ(slider_value(plain), 1.0);
  plain.value = "99";
  EXPECT_DOUBLE_EQ(slider_value(plain), 10.0);
}

TEST_F(SettingsWindow, SliderDragWritesEndsAndStepperSteps) {
  model.show_settings_section(kSettingsScrolling);
  const std::int32_t row = row_index(model, "最短步长");
  // Third row of Scrolling; track: inner width 687, TRW 219.84, TX 906 - 78 - TRW.
  const float ry = 77 + 56 * 2;
  // The track's left end comes to 906 - 78 - 219.84 = 608.16.
  const float tx = 906 - 78 - 219.84f;
  // The pointer rests on the track for a frame before the press, and the press comes before any
  // drag: the slider must own the pointer for the moves outside its track to count.
  frames.frame(uitest::at(tx + 100, ry + 28));
  frames.frame(uitest::press(tx + 100, ry + 28));
  // 40 px left of the track and, further down, far to the right of it: the drag goes on outside
  // and writes the end values.
  frames.frame(uitest::drag(tx - 40, ry + 28));
  EXPECT_EQ(model.state.settings[row].value, "1.0");
  frames.frame(uitest::drag(tx + 400, ry + 28));
  EXPECT_EQ(model.state.settings[row].value, "10.0");
  frames.frame(uitest::release(tx + 400, ry + 28));
  // Cleared after the drag, so that the flag checked below can only come from the stepper.
  model.settings_dirty = false;
  // One step down from 10.0 is 9.9.
  frames.click(915, ry + 35);  // lower stepper half
  EXPECT_EQ(model.state.settings[row].value, "9.9");
  EXPECT_TRUE(model.settings_dirty);
  model.state.settings[row].value = "abc";
  frames.frame(uitest::at(0, 0));
  EXPECT_EQ(model.state.settings[row].value, "abc");  // shown as 1.0, kept until changed
}

// [SECTION] Result application

TEST_F(SettingsWindow, ResultApplication) {
  // The result's numbers are, in order, the row to flip, the row to focus, the capture row and the
  // hotkey to reset, followed by the two update flags. {-1, -1, -3, -3} asks for nothing. Of the
  // other negative values, -3 in the first place reports a value already changed in place, -2 in
  // the second drops the focus, and -2 in the last resets every hotkey.
  struct Case {
    const char* name;
    SettingsWindowResult result;
    std::function<void(UiShellModel&)> check;
  };
  const std::int32_t user = row_index(model, "默认用户");
  const std::vector<Case> cases = {
      {"flip a toggle",
       {0, -1, -3, -3},
       [](UiShellModel& m) {
         EXPECT_TRUE(m.state.settings[0].toggle);
         EXPECT_TRUE(m.settings_dirty);
       }},
      {"value changed in place",
       {-3, -1, -3, -3},
       [](UiShellModel& m) { EXPECT_TRUE(m.settings_dirty); }},
      {"flip beyond the table",
       {999, -1, -3, -3},
       [](UiShellModel& m) { EXPECT_FALSE(m.settings_dirty); }},
      {"focus puts the caret at the end",
       {-1, user, -3, -3},
       [user](UiShellModel& m) {
         EXPECT_EQ(m.focused_setting_row, user);
         // The default value "root" is 4 bytes long, and the old caret 1 and anchor 0 must both be
         // gone.
         EXPECT_EQ(m.setting_edit.caret, 4);
         EXPECT_EQ(m.setting_edit.anchor, -1);
       }},
      {"drop the focus",
       {-1, -2, -3, -3},
       [](UiShellModel& m) { EXPECT_EQ(m.focused_setting_row, -1); }},
      {"capture a row",
       {-1, -1, 3, -3},
       [](UiShellModel& m) { EXPECT_EQ(m.state.hotkey_capture_row, 3); }},
      {"invalid capture stops",
       {-1, -1, 77, -3},
       [](UiShellModel& m) { EXPECT_EQ(m.state.hotkey_capture_row, -1); }},
      {"reset one",
       {-1, -1, -3, 1},
       [](UiShellModel& m) {
         EXPECT_EQ(m.state.hotkeys[1].keys, "⌘V");
         // Row 0 keeps its changed chord, which shows that resetting row 1 touches no other row.
         EXPECT_EQ(m.state.hotkeys[0].keys, "⌃Z");
         EXPECT_TRUE(m.hotkeys_dirty);
       }},
      {"reset all",
       {-1, -1, -3, -2},
       [](UiShellModel& m) {
         EXPECT_EQ(m.state.hotkeys[0].keys, "⌘C");
         EXPECT_EQ(m.state.hotkey_capture_row, -1);
       }},
      {"updates",
       {-1, -1, -3, -3, true, true},
       [](UiShellModel& m) {
         EXPECT_TRUE(m.take_check_updates());
         EXPECT_TRUE(m.take_download_update());
       }},
  };
  for (const Case& c : cases) {
    // Each case gets its own model with hotkeys, capture, focus and selection all moved off their
    // defaults. A result that changes too much or too little then shows up, and no case depends on
    // the one before.
    UiShellModel m(settings_state());
    m.state.hotkeys[0].keys = "⌃Z";
    m.state.hotkeys[1].keys = "⌃Y";
    m.state.hotkey_capture_row = 2;
    m.focused_setting_row = 3;
    m.setting_edit.caret = 1;
    m.setting_edit.anchor = 0;
    SCOPED_TRACE(c.name);
    apply_settings_result(m, c.result);
    c.check(m);
  }
}

TEST_F(SettingsWindow, FocusClicksKeepOrMoveTheCaret) {
  // Four bytes, so that the caret expected for row 10 differs from both the 14 of row 9 and the 1
  // set by hand.
  model.state.settings[10].value = "2222";
  frames.click(700, 77 + 56 * 9 + 20);  // row 9's box
  EXPECT_EQ(model.focused_setting_row, 9);
  EXPECT_EQ(model.setting_edit.caret, 14);  // "xterm-256color"
  // Stands for a caret the user has moved. A repeated focus on the same row must keep it, while a
  // focus on another row starts at the end of that row's value.
  model.setting_edit.caret = 1;
  apply_settings_result(model, {-1, 9, -3, -3});  // the same box again
  EXPECT_EQ(model.setting_edit.caret, 1);
  apply_settings_result(model, {-1, 10, -3, -3});  // another row's box
  EXPECT_EQ(model.setting_edit.caret, 4);
  EXPECT_EQ(model.setting_edit.anchor, -1);
  frames.click(100, 67 + 34 * 0 + 15);  // a section click drops the focus
  EXPECT_EQ(model.focused_setting_row, -1);
}

TEST_F(SettingsWindow, CloseButtonAndUnknownSection) {
  frames.click(960 - 30, 26);
  EXPECT_TRUE(closed);
  // An unknown section number is looked up as position 0 but has no rows of its own. The click
  // below lands where Terminal has its first toggle and must change nothing.
  model.state.settings_section = 42;
  EXPECT_EQ(settings_section_position(42), 0);
  EXPECT_EQ(settings_section_name(0), "Terminal");
  frames.frame(uitest::at(0, 0));  // no rows, no crash
  frames.click(900, 77 + 28);
  EXPECT_FALSE(model.settings_dirty);
}

// [SECTION] Appearance section

TEST_F(SettingsWindow, ThemeCardWritesTheRowAndGridScrolls) {
  model.show_settings_section(kSettingsAppearance);
  frames.frame(uitest::at(0, 0));
  // Dark group: heading at 91, first card at 119; second column starts at
  // inner left 237 + (687 - 12) / 2 + 12.
  const std::vector<int> dark = korvel::render::theme_indices_by_lightness(false);
  // The point is x 626.5, y 139: second column, first line of the dark group, so the second dark
  // card.
  frames.click(237 + 337.5f + 12 + 40, 91 + 28 + 20);
  // Has to stop the test, since dark[1] is read next.
  ASSERT_GE(dark.size(), 2u);
  // The cards follow the order of the lightness list, but the row stores the theme's index in the
  // full table, hence dark[1] and not 1.
  EXPECT_EQ(selected_theme_row_index(model.state.settings), dark[1]);
  EXPECT_TRUE(model.settings_dirty);

  const std::size_t themes = korvel::render::terminal_themes().size();
  const std::vector<int> light = korvel::render::theme_indices_by_lightness(true);
  EXPECT_EQ(dark.size() + light.size(), themes);
  // Cards stand two to a line, 66 px each, with an odd last card taking a line of its own: 5 cards
  // need (5 + 1) / 2 = 3 lines. Each group has a 28 px heading, and three setting rows of 56 px
  // follow. The view is 664 - 91 = 573 px high, and the rest is the scroll limit.
  const float content = 28 + 66.0f * ((dark.size() + 1) / 2) + 28 +
                        66.0f * ((light.size() + 1) / 2) + 14 + 20 + 56 * 3;
  model.state.settings_scroll_target = 100000;
  frames.frame(uitest::at(0, 0));
  EXPECT_FLOAT_EQ(model.state.settings_scroll_target, content - (664 - 91));

  // A stored index naming no theme selects nothing; the next click writes a valid one.
  model.state.settings[row_index(model, "终端主题")].value = "999";
  EXPECT_EQ(selected_theme_row_index(model.state.settings), 999);
}

// A hand-edited index past the int range names no theme, as the terminal reads
// it (which then draws theme 0); it must not wrap round to some card's index.
TEST_F(SettingsWindow, HandEditedThemeIndexOutOfRangeSelectsNoCard) {
  const auto themes = static_cast<std::int32_t>(korvel::render::terminal_themes().size());
  // Cut to 32 bits, the first would become 10 and the second 6, both looking like real cards. The
  // third does not even fit in 64 bits.
  for (const char* stored : {"4294967306", "-4294967290", "99999999999999999999"}) {
    model.state.settings[row_index(model, "终端主题")].value = stored;
    const std::int32_t index = selected_theme_row_index(model.state.settings);
    EXPECT_TRUE(index < 0 || index >= themes) << stored << " selects card " << index;
    EXPECT_EQ(model.terminal_theme_index(), 0) << stored;
  }
}

// [SECTION] Saving

TEST_F(SettingsWindow, SavingAndSignOutOnAnotherSyncServer) {
  std::vector<SettingRow> saved;
  std::vector<korvel::core::HotkeyBinding> saved_keys;
  UiShellWindowOptions options;
  // The callbacks copy the rows they are given, so the checks see what was handed over for saving
  // and not the model's later state.
  options.on_save_settings = [&](const std::vector<SettingRow>& rows) { saved = rows; };
  options.on_save_hotkeys = [&](const std::vector<korvel::core::HotkeyBinding>& rows) {
    saved_keys = rows;
  };
  model.set_account_rows("a@example.com", "secret-token");
  // The same object serves all the saves below, so a change of server is judged against the saves
  // before it.
  SettingsPersistence persistence;
  persistence.save_changed(model, options);
  EXPECT_EQ(row_index(model, "账号令牌") >= 0, true);
  EXPECT_EQ(saved[row_index(model, "账号令牌")].value, "secret-token");

  // Another row: the account stays.
  model.state.settings[row_index(model, "默认用户")].value = "admin";
  model.settings_dirty = true;
  persistence.save_changed(model, options);
  EXPECT_EQ(saved[row_index(model, "账号令牌")].value, "secret-token");
  EXPECT_FALSE(model.settings_dirty);

  // Another sync server: signed out before the save.
  model.state.settings[row_index(model, "同步服务器")].value = "https://sync.example.org";
  model.settings_dirty = true;
  persistence.save_changed(model, options);
  // Checked in the saved rows: the account must be cleared before the callback runs, or the old
  // token would be stored beside the new server.
  EXPECT_EQ(saved[row_index(model, "账号令牌")].value, "");
  EXPECT_EQ(saved[row_index(model, "账号邮箱")].value, "");
  EXPECT_EQ(model.state.status_text, "Sync server changed: signed out");

  model.hotkeys_dirty = true;
  persistence.save_changed(model, options);
  EXPECT_EQ(saved_keys.size(), model.state.hotkeys.size());
  EXPECT_FALSE(model.hotkeys_dirty);
}

// [SECTION] Size setters

TEST(SizeSetters, ClampAndFindTheirRow) {
  struct Case {
    bool terminal;
    const char* label;
    std::int32_t size;
    const char* want;
  };
  // Terminal sizes are held to 8..40 and interface sizes to 11..20, so 41 is written as "40" and
  // 10 as "11". The setters find their row under its Chinese or its English label.
  const Case cases[] = {
      {true, "终端字体大小", 7, "8"},         {true, "终端字体大小", 41, "40"},
      {true, "终端字体大小", 20, "20"},       {true, "Terminal font size", 9, "9"},
      {false, "界面字号", 10, "11"},          {false, "界面字号", 21, "20"},
      {false, "UI text size (px)", 12, "12"},
  };
  for (const Case& c : cases) {
    UiShellState s;
    SettingRow row;
    row.kind = SettingKind::Text;
    row.label = c.label;
    row.value = "14";
    // The row to change comes second, behind one for the terminal font itself whose label begins
    // with the same characters. A setter that took the first row or a partial match would write
    // there.
    s.settings = {SettingRow{}, row};
    s.settings[0].label = "终端字型";
    UiShellModel m(std::move(s));
    if (c.terminal) set_terminal_font_size_row(m, c.size);
    else set_ui_text_size_row(m, c.size);
    EXPECT_EQ(m.state.settings[1].value, c.want) << c.label;
    EXPECT_EQ(m.state.settings[0].value, "") << c.label;
    EXPECT_TRUE(m.settings_dirty);
  }
  // With no row to write to, the setters change nothing and must not ask for a save.
  UiShellModel none{UiShellState{}};
  set_terminal_font_size_row(none, 12);
  set_ui_text_size_row(none, 12);
  EXPECT_FALSE(none.settings_dirty);
}

}  // namespace
