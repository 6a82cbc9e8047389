/*
 * Draws the tab menu and the terminal's context menu, and reports the chosen action without
 * carrying it out. The terminal menu is rebuilt from its state on each call: the state selects
 * groups of numbered kinds, the kinds become labelled items, the items set the width, and the
 * placed rows are then drawn and tested for clicks. Measuring and drawing share the same item
 * builder and the same insets, so both must change together. Both menus sit over a backdrop whose
 * click is reported only when no row gave an action.
 */
#include "ui/screens/context_menus.h"

#include "app/core/ui_language.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace korvel::ui {

namespace {

constexpr std::uint64_t kTabMenuBackdropId = 0x7AB0FA0;
constexpr std::uint64_t kTabMenuId = 0x7AB0F94;
constexpr std::uint64_t kTabMenuCopyTitleId = 0x7AB0FA1;
constexpr std::uint64_t kTabMenuCopySessionId = 0x7AB0FA2;
constexpr std::uint64_t kTabMenuCloseId = 0x7AB0FA3;
constexpr std::uint64_t kTabMenuCloseOthersId = 0x7AB0FAE;
constexpr std::uint64_t kTabMenuCloseRightId = 0x7AB0FAF;
constexpr std::uint64_t kTerminalMenuBackdropId = 0x7AB0FC1;
constexpr std::uint64_t kTerminalMenuId = 0x7AB0F95;

constexpr float kRowH = 28.0f;
constexpr float kGroupGap = 9.0f;
// Reaches 5000 px from the origin in each direction, so it needs no window size.
constexpr UiRect kBackdrop{-5000.0f, -5000.0f, 10000.0f, 10000.0f};

// Pushes the layer, registers the backdrop and then the menu over it, and
// draws the menu's surface.
void begin_menu(std::uint64_t backdrop_id, std::uint64_t menu_id, const UiRect& menu,
                UiInput& input, PanelList& panels, GlyphList& glyphs,
                std::vector<LayerBreak>& layer_breaks) {
  push_layer_break(layer_breaks, panels, glyphs);
  input.interact(backdrop_id, kBackdrop, true, false, UiCursor::Arrow);
  input.interact(menu_id, menu, false, false, UiCursor::Arrow);
  draw_popup_background(panels, menu);
}

bool backdrop_clicked(const UiInput& input, std::uint64_t id) { return input.backdrop_clicked(id); }

// Gives the display text of the first binding with this id. No table, no match or empty keys all
// give an empty string, and the row then has no key column.
std::string hotkey_keys(const TerminalMenuState& state, const char* action) {
  if (!state.hotkeys) return {};
  for (const core::HotkeyBinding& b : *state.hotkeys)
    if (b.id == action) return hotkey_display_text(b.keys);
  return {};
}

// The kinds shown for the state, in groups.
std::vector<std::vector<int>> terminal_menu_groups(const TerminalMenuState& state) {
  // Cancel Recording (8) appears only while recording, and the horizontal split (13) only while
  // there is no split, since 12 then turns into Close Split. The plain state has 14 rows,
  // recording adds one and a split removes one.
  return {{0, 1, 2, 3},
          {4, 5},
          {6},
          state.recording ? std::vector<int>{7, 8, 9} : std::vector<int>{7, 9},
          {10, 11},
          state.split_kind != 0 ? std::vector<int>{12, 14} : std::vector<int>{12, 13, 14}};
}

}  // namespace

// Strips modifier glyphs from the front of the stored keys, collects them as flags and writes them
// out in the fixed order Ctrl, Alt, Shift before the rest. "⌃C" becomes "Ctrl+C", while "F5" comes
// back unchanged.
std::string hotkey_display_text(const std::string& keys) {
  bool ctrl = false, alt = false, shift = false, gui = false;
  std::string_view rest = keys;
  const std::pair<std::string_view, int> glyphs[] = {{"⌃", 0}, {"⌥", 1}, {"⇧", 2}, {"⌘", 3}};
  // Repeats until a whole pass finds nothing, so the glyphs may stand in any order. For "⌘⇧D" the
  // first pass takes ⌘, the second ⇧, and the third ends the loop with "D" left.
  for (bool found = true; found;) {
    found = false;
    for (const auto& [glyph, kind] : glyphs) {
      if (rest.substr(0, glyph.size()) != glyph) continue;
      // Removes the glyph's full byte length, as each one takes several bytes in UTF-8.
      rest.remove_prefix(glyph.size());
      found = true;
      if (kind == 0) ctrl = true;
      if (kind == 1) alt = true;
      if (kind == 2) shift = true;
      if (kind == 3) gui = true;
    }
  }
  // The window takes Ctrl+Shift for the system key and Ctrl+Alt+Shift for
  // Shift plus the system key, so "⌘D" reads Ctrl+Shift+D and "⇧⌘D"
  // Ctrl+Alt+Shift+D.
  if (gui) {
    // Must come before the next line, which sets `shift`; in the other order each shortcut with
    // the system key would gain Alt.
    alt = alt || shift;
    ctrl = shift = true;
  }
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (!rest.empty() && out.empty()) return keys;  // no modifier: shown as stored
  return out + std::string(rest);
}

// Builds the row for one kind from the current state, in the current interface language. An
// unknown kind gives a default-constructed item. Where a kind has two forms, such as 7 or 12, both
// use the same id, which is fine because only one of them is shown at a time.
TerminalMenuItem terminal_menu_item(int kind, const TerminalMenuState& state) {
  const bool zh = core::ui_language_is_chinese();
  auto text = [zh](const char* en, const char* cn) { return std::string(zh ? cn : en); };
  using A = TerminalMenuAction;
  TerminalMenuItem item;
  switch (kind) {
    case 0: item = {0x7AB0FC2, text("Copy", "复制"), hotkey_keys(state, "Copy"), A::Copy}; break;
    case 1: item = {0x7AB0FC3, text("Paste", "粘贴"), hotkey_keys(state, "Paste"), A::Paste}; break;
    case 2: item = {0x7AB0FF7, text("Copy & Paste", "复制并粘贴"), {}, A::CopyAndPaste}; break;
    case 3: item = {0x7AB0FCE, text("Select All", "全选"), {}, A::SelectAll}; break;
    case 4: item = {0x7AB0FC6, text("Find…", "查找…"), hotkey_keys(state, "Find"), A::Find}; break;
    case 5:
      item = {0x7AB0FC5, text("Clear Screen", "清屏"), hotkey_keys(state, "Clear"), A::ClearScreen};
      break;
    case 6: item = {0x7AB0FC4, text("Fill Password", "自动输入密码"), {}, A::FillPassword}; break;
    case 7:
      if (state.recording)
        item = {0x7AB0FC7,
                text("Stop Recording (Save Snippet)", "停止录制并存为片段"),
                {},
                A::StopMacro,
                true};
      else item = {0x7AB0FC7, text("Record Macro", "录制宏"), {}, A::StartMacro};
      break;
    case 8: item = {0x7AB0FC8, text("Cancel Recording", "取消录制"), {}, A::CancelMacro}; break;
    case 9:
      // Starting and stopping the log are one toggling action; only the label and the red dot
      // follow the state.
      item = {0x7AB0FC9,
              state.logging ? text("Stop Session Log", "停止记录日志")
                            : text("Log Session", "记录日志"),
              {},
              A::ToggleSessionLog,
              state.logging};
      break;
    case 10:
      item = {0x7AB0FCC, text("Upload File (ZMODEM)…", "上传文件 (ZMODEM)…"), {}, A::ZmodemUpload};
      break;
    case 11: item = {0x7AB0FCD, text("Quick Reconnect", "快速重连"), {}, A::QuickReconnect}; break;
    case 12:
      // The shortcut belongs to opening a split, so the Close Split form shows none.
      if (state.split_kind != 0)
        item = {0x7AB0FCA, text("Close Split", "关闭分屏"), {}, A::CloseSplit};
      else
        item = {0x7AB0FCA, text("Split Vertically", "垂直分屏"), hotkey_keys(state, "SplitV"),
                A::SplitVertical};
      break;
    case 13:
      item = {0x7AB0FCB, text("Split Horizontally", "水平分屏"), hotkey_keys(state, "SplitH"),
              A::SplitHorizontal};
      break;
    case 14:
      item = {0x7AB0FCF,
              state.files_split ? text("Close File Split", "关闭文件传输分屏")
                                : text("Terminal + File Split", "终端 + 文件传输分屏"),
              {},
              A::ToggleFileSplit};
      break;
    default: break;
  }
  return item;
}

// Finds the narrowest width at which no label needs shortening, but never less than
// kTerminalMenuWidth. A 150 px label with a 60 px shortcut needs 150 + 22 + 82 = 254; drawing
// later takes off the same 22 and 82 and has 150 left for the label.
float terminal_menu_width(render::FontAtlas& font, const TerminalMenuState& state) {
  float width = kTerminalMenuWidth;
  for (const auto& group : terminal_menu_groups(state)) {
    for (int kind : group) {
      const TerminalMenuItem item = terminal_menu_item(kind, state);
      // Row insets (5 each side), the label's left inset (12) and what sits
      // on its right: the key text and its gap, the red dot, or a margin.
      float right = 10.0f;
      if (!item.shortcut.empty())
        right = measure_text(font, item.shortcut, false, false, 0.58f) + 22.0f;
      else if (item.active) right = 28.0f;
      width = std::max(
          width, std::ceil(measure_text(font, item.label, false, false, 0.58f) + 22.0f + right));
    }
  }
  return width;
}

// Fills `rows` with the position of each item and returns the menu's rectangle, moved so that it
// fits in the bounds where possible. Old contents of `rows` are dropped.
UiRect place_terminal_menu(float px, float py, const UiRect& bounds, const TerminalMenuState& state,
                           std::vector<TerminalMenuRow>& rows, float width) {
  rows.clear();
  const auto groups = terminal_menu_groups(state);
  std::size_t n = 0;
  for (const auto& g : groups) n += g.size();
  // Five gaps of 9, 14 rows of 28 and 5 px of padding at top and bottom make 447 in the plain
  // state.
  const float h =
      static_cast<float>(groups.size() - 1) * kGroupGap + static_cast<float>(n) * kRowH + 10.0f;
  const float w = width;
  float x = px, y = py;
  // A menu that would cross the far edge is pushed back to leave 8 px. In bounds 600 high, a 447
  // px menu opened at 400 moves up to 145.
  if (x + w > bounds.x + bounds.w - 8.0f) x = bounds.x + bounds.w - w - 8.0f;
  if (y + h > bounds.y + bounds.h - 8.0f) y = bounds.y + bounds.h - h - 8.0f;
  // Done last so that the near edges win: a menu too big for the bounds keeps its top left corner
  // visible and runs over at the other side.
  x = std::max(x, bounds.x + 8.0f);
  y = std::max(y, bounds.y + 8.0f);
  float ry = y + 5.0f;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    if (gi > 0) ry += kGroupGap;
    for (std::size_t k = 0; k < groups[gi].size(); ++k) {
      // Only the first row of a group after the first one asks for a separator, so no line appears
      // at the top of the menu.
      rows.push_back({groups[gi][k], x + 5.0f, ry, w - 10.0f, kRowH, gi > 0 && k == 0});
      ry += kRowH;
    }
  }
  return {x, y, w, h};
}

TabMenuAction draw_tab_menu(const UiRect& anchor, render::FontAtlas& font, UiInput& input,
                            PanelList& panels, GlyphList& glyphs,
                            std::vector<LayerBreak>& layer_breaks) {
  const bool zh = core::ui_language_is_chinese();
  const char* copy_title_label = zh ? "复制标签标题" : "Copy tab title";
  const char* copy_session_label = zh ? "复制会话" : "Copy session";
  const char* close_label = zh ? "关闭标签" : "Close tab";
  const char* close_others_label = zh ? "关闭其他标签" : "Close other tabs";
  const char* close_right_label = zh ? "关闭右侧标签" : "Close tabs to the right";
  // A row is 6 in from each side and its label 14 further in.
  const float width = menu_width_for_labels(
      font,
      {copy_title_label, copy_session_label, close_label, close_others_label, close_right_label},
      40.0f, kTabMenuWidth);
  // The height is a constant, while the rows below add up to 6 + 72 + 9 + 108 = 195 px before the
  // bottom padding. Adding a row means changing kTabMenuHeight too.
  const UiRect menu{std::max(anchor.x, 8.0f), anchor.y + 4.0f, width, kTabMenuHeight};
  begin_menu(kTabMenuBackdropId, kTabMenuId, menu, input, panels, glyphs, layer_breaks);
  float y = menu.y + 6.0f;
  // Each call draws one row and moves `y` down by 36, so the order of the calls is the order on
  // screen. A disabled row is greyed, gets no highlight and returns false.
  auto item = [&](std::uint64_t id, const char* label, const UiColor& color, bool enabled) {
    const UiRect row{menu.x + 6.0f, y, menu.w - 12.0f, 36.0f};
    y += 36.0f;
    const UiWidgetState st = input.interact(id, row, true, !enabled, UiCursor::Hand);
    UiColor text = enabled ? color : palette(UiRole::text_tertiary);
    if (enabled && (st == UiWidgetState::Hover || st == UiWidgetState::Pressed)) {
      panels.push_back(make_panel(row, 5.0f, palette(UiRole::accent)));
      text = palette(UiRole::text_on_accent);
    }
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, row, 5.0f);
    draw_text_in_box(font, label, row.x + 14.0f, row.y, row.w - 28.0f, 36.0f, text, glyphs,
                     TextAlign::Left, 0.0f, false, false, 0.58f);
    return enabled && input.clicked(id);
  };
  const UiColor& primary = palette(UiRole::text_primary);
  // Results are kept rather than returned at once, so that the rows further down are still drawn
  // in the frame of the click.
  const bool copy_title = item(kTabMenuCopyTitleId, copy_title_label, primary, true);
  const bool copy_session = item(kTabMenuCopySessionId, copy_session_label, primary, true);
  // The line lies in the middle of the 9 px gap that the next statement skips.
  draw_menu_separator(panels, menu.x + 12.0f, y + 4.5f, menu.w - 24.0f);
  y += 9.0f;
  const bool close = item(kTabMenuCloseId, close_label, palette(UiRole::danger), true);
  item(kTabMenuCloseOthersId, close_others_label, primary, false);
  item(kTabMenuCloseRightId, close_right_label, primary, false);
  if (close) return TabMenuAction::CloseTab;
  if (copy_session) return TabMenuAction::CopySession;
  if (copy_title) return TabMenuAction::CopyTitle;
  if (backdrop_clicked(input, kTabMenuBackdropId)) return TabMenuAction::Backdrop;
  return TabMenuAction::None;
}

TerminalMenuAction draw_terminal_menu(float x, float y, const UiRect& bounds,
                                      const TerminalMenuState& state, render::FontAtlas& font,
                                      UiInput& input, PanelList& panels, GlyphList& glyphs,
                                      std::vector<LayerBreak>& layer_breaks) {
  std::vector<TerminalMenuRow> rows;
  // Width and placement must come from the same state, as it decides which rows exist and how long
  // their labels are.
  const UiRect menu =
      place_terminal_menu(x, y, bounds, state, rows, terminal_menu_width(font, state));
  begin_menu(kTerminalMenuBackdropId, kTerminalMenuId, menu, input, panels, glyphs, layer_breaks);
  const UiColor& on_accent = palette(UiRole::text_on_accent);
  TerminalMenuAction result = TerminalMenuAction::None;
  for (const TerminalMenuRow& row : rows) {
    // Half of kGroupGap above the row, which is the middle of the gap left by place_terminal_menu.
    if (row.separator_before)
      draw_menu_separator(panels, menu.x + 12.0f, row.y - 4.5f, menu.w - 24.0f);
    const TerminalMenuItem item = terminal_menu_item(row.kind, state);
    const UiRect r{row.x, row.y, row.w, row.h};
    const UiWidgetState st = input.interact(item.id, r, true, false, UiCursor::Hand);
    const bool lit = st == UiWidgetState::Hover || st == UiWidgetState::Pressed;
    if (lit) panels.push_back(make_panel(r, 5.0f, palette(UiRole::accent)));
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, r, 5.0f);
    // Space kept free at the right of the label. The three values, 10, shortcut width + 22 and 28,
    // have to match `right` in terminal_menu_width, or labels get shortened in a menu sized to fit
    // them.
    float reserve = 10.0f;
    if (!item.shortcut.empty()) {
      const float sw = measure_text(font, item.shortcut, false, false, 0.58f);
      // Ends 10 px from the row's right edge, which leaves 12 px between the label's space and the
      // keys.
      draw_text_in_box(font, item.shortcut, r.x + r.w - 10.0f - sw, r.y, sw, kRowH,
                       lit ? with_alpha(on_accent, 0.8f) : palette(UiRole::text_tertiary), glyphs,
                       TextAlign::Left, 0.0f, false, false, 0.58f);
      reserve = sw + 22.0f;
    } else if (item.active) {
      // A 7 px dot, centred in the 28 px row and starting 10 px after the label's space ends.
      panels.push_back(make_panel(r.x + r.w - 18.0f, r.y + 14.0f - 3.5f, 7.0f, 7.0f, 3.5f,
                                  lit ? on_accent : palette(UiRole::danger)));
      reserve = 28.0f;
    }
    const float label_w = r.w - 12.0f - reserve;
    draw_text_in_box(font, elide_text_end(font, item.label, label_w, false, false, 0.58f),
                     r.x + 12.0f, r.y, label_w, kRowH,
                     lit ? on_accent : palette(UiRole::text_primary), glyphs, TextAlign::Left, 0.0f,
                     false, false, 0.58f);
    // The loop goes on after a hit, so the remaining rows are still drawn.
    if (input.clicked(item.id)) result = item.action;
  }
  if (result == TerminalMenuAction::None && backdrop_clicked(input, kTerminalMenuBackdropId))
    return TerminalMenuAction::Backdrop;
  return result;
}

}  // namespace korvel::ui
