// The Hotkeys and Appearance sections of the settings window.

#include <algorithm>
#include <cmath>

#include "app/core/ui_language.h"
#include "render/terminal_theme.h"
#include "ui/dialogs/settings_window.h"
#include "ui/screens/context_menus.h"
#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr std::uint64_t kKeyBoxBase = 0x5E7110000000ull;
constexpr std::uint64_t kResetBase = 0x5E7111000000ull;
constexpr std::uint64_t kResetAllId = 0x5E7112000000ull;
constexpr std::uint64_t kThemeCardBase = 0x5E7113000000ull;

// Keyboard focus alone does not count as hot.
bool hot(UiWidgetState st) { return st == UiWidgetState::Hover || st == UiWidgetState::Pressed; }

}  // namespace

// Leaves the bindings alone: a click is reported through `result`, and the caller has to start the
// capture or do the reset. Rows are laid out from the top without scrolling.
void draw_hotkeys_section(const SettingsGeometry& g, UiShellModel& model, FontAtlas& font,
                          UiInput& input, PanelList& panels, GlyphList& glyphs,
                          SettingsWindowResult& result) {
  UiShellState& s = model.state;
  draw_text_in_box(font,
                   tr("Click a shortcut, then press the new keys (Esc cancels)",
                      "点击右侧按键框，然后按下新的快捷键（Esc 取消）"),
                   g.card_left, g.content_top, g.inner_width, 18, text_secondary(), glyphs,
                   TextAlign::Left, 0, false, false, 0.52f);
  const float rt = g.content_top + 44;
  // Counts the rows that fit whole, keeping 8 free at the bottom. With 200 from rt to
  // content_bottom, 4 rows need 176 and fit in 192, while a fifth would need 220. Later bindings
  // are not drawn and take no clicks.
  std::size_t shown = 0;
  while (shown < s.hotkeys.size() &&
         rt + 44.0f * static_cast<float>(shown + 1) <= g.content_bottom - 8)
    ++shown;
  if (shown > 0)
    draw_card(panels, {g.card_left, rt, g.card_width, 44.0f * static_cast<float>(shown)});
  for (std::size_t i = 0; i < shown; ++i) {
    const core::HotkeyBinding& b = s.hotkeys[i];
    const float ry = rt + 44.0f * static_cast<float>(i);
    // The line goes on top of each row but the first, so the card's upper edge stays clear.
    if (i > 0)
      panels.push_back(
          make_panel(g.inner_left, ry, g.card_right - g.inner_left, 1, 0, separator()));
    draw_text_in_box(font, b.label, g.inner_left, ry, g.inner_width - 200, 44, text_primary(),
                     glyphs, TextAlign::Left, 0, false, false, 0.58f);
    const bool capturing = s.hotkey_capture_row == static_cast<std::int32_t>(i);
    // Runs from 184 to 34 left of the inner edge. The reset cross starts at 28, so the two hit
    // areas stay 6 apart.
    const UiRect box{g.inner_right - 184, ry + 7, 150, 30};
    const std::uint64_t box_id = kKeyBoxBase + i;
    const UiWidgetState st = input.interact(box_id, box, true, false, UiCursor::Hand);
    push_bordered(panels, box, 5,
                  capturing ? accent_tint()
                  : hot(st) ? control_fill()
                            : surface(),
                  1, capturing ? accent() : separator());
    if (capturing)
      draw_text_in_box(font, tr("Press keys…", "按下快捷键…"), box.x, box.y, box.w, box.h, accent(),
                       glyphs, TextAlign::Centre, 0, false, false, 0.52f);
    else if (b.keys.empty())
      draw_text_in_box(font, tr("Unset", "未设置"), box.x, box.y, box.w, box.h, text_tertiary(),
                       glyphs, TextAlign::Centre, 0, true, false, 0.52f);
    else {  // stored as "⌘V", shown as the keys pressed on this platform ("Ctrl+Shift+V")
      const std::string keys = hotkey_display_text(b.keys);
      // The platform's names of a chord ("Ctrl+Alt+Shift+Space") can be wider
      // than the box: the text shrinks to it rather than lose the key's name.
      draw_text_in_box(font, keys, box.x, box.y, box.w, box.h, text_primary(), glyphs,
                       TextAlign::Centre, 0, true, false,
                       scale_to_fit(font, keys, box.w - 16, true, false, 0.52f));
    }
    // A click on the box that is already capturing reports -1, which asks for the capture to end;
    // on another box it reports that row.
    if (input.clicked(box_id)) result.capture_row = capturing ? -1 : static_cast<std::int32_t>(i);
    // The cross exists only while the keys differ from the default, so an unchanged row has no
    // reset id to click.
    if (b.keys != b.default_keys) {
      const UiRect r{g.inner_right - 28, ry + 10, 24, 24};
      const std::uint64_t id = kResetBase + i;
      const UiWidgetState rs = input.interact(id, r, true, false, UiCursor::Hand);
      if (hot(rs)) panels.push_back(make_panel(r, 5, control_fill()));
      const float cx = r.x + 12, cy = r.y + 12;
      // Two bars through the same centre, turned 45 degrees each way, make the cross.
      draw_rotated_bar(panels, cx, cy, 10, 1.6f, kPi / 4, text_secondary());
      draw_rotated_bar(panels, cx, cy, 10, 1.6f, -kPi / 4, text_secondary());
      if (input.clicked(id)) result.reset_row = static_cast<std::int32_t>(i);
    }
  }
  const std::string label = tr("Reset to defaults", "恢复默认");
  // The button is as wide as its translated label plus 14 on each side, and is placed from the
  // right edge of the card.
  const float bw = measure_text(font, label, false, false, 0.58f) + 28;
  const float top = shown > 0 ? rt + 44.0f * static_cast<float>(shown) + 12 : rt + 12;
  const UiRect button{g.card_right - bw, top, bw, 30};
  const UiWidgetState bs = input.interact(kResetAllId, button, true, false, UiCursor::Hand);
  draw_small_card(panels, button);
  draw_hover_fill(panels, button, bs, 7);
  draw_text_in_box(font, label, button.x, button.y, button.w, button.h, text_primary(), glyphs,
                   TextAlign::Centre, 0, false, false, 0.58f);
  // -2 stands for all rows. It cannot be mistaken for a single row, as those are reported from 0
  // up.
  if (input.clicked(kResetAllId)) result.reset_row = -2;
}

// Lays out the dark themes, the light themes and then the labels of the Appearance settings as one
// scrolling column. Positions are worked out as if the column were whole and moved up by the
// scroll offset; what sticks out of the band from vt to vb is cut off at the end.
void draw_appearance_section(const SettingsGeometry& g, UiShellModel& model, FontAtlas& font,
                             UiInput& input, PanelList& panels, GlyphList& glyphs,
                             SettingsWindowResult& result) {
  UiShellState& s = model.state;
  const auto& themes = render::terminal_themes();
  const std::int32_t selected = selected_theme_row_index(s.settings);
  draw_text_in_box(font, tr("Terminal theme", "终端主题"), g.inner_left, g.header_bottom + 4,
                   g.inner_width, 22, text_primary(), glyphs, TextAlign::Left, 0, true, false,
                   0.58f);
  const float vt = g.header_bottom + 38, vb = g.content_bottom;
  // At least 1, so a very small window does not give the band a zero or negative height.
  const float vh = std::max(vb - vt, 1.0f);
  const float cw = (g.inner_width - 12) / 2;
  // The order matters: the loop below uses `light` as the index, so dark has to be 0 and light 1.
  const std::vector<int> groups[2] = {render::theme_indices_by_lightness(false),
                                      render::theme_indices_by_lightness(true)};
  // Holds indices into s.settings, in their order there, so the labels are read from the original
  // entries.
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < s.settings.size(); ++i)
    if (s.settings[i].section == kSettingsAppearance) rows.push_back(i);
  float groups_height = 0;
  // Adding 1 before halving rounds up, so an odd last card gets its own row. Five themes take 3
  // rows: 28 + 3 * 66 = 226.
  for (const auto& group : groups)
    groups_height += 28 + 66.0f * static_cast<float>((group.size() + 1) / 2);
  float content = groups_height + 14;
  // The 14 above and this 20 make up the 34 that the label rows further down start with. Change
  // them together, or the scroll range no longer matches what is drawn.
  if (!rows.empty()) content += 20 + 56.0f * static_cast<float>(rows.size());
  const float max_scroll = std::max(0.0f, content - vh);
  // The offset used for the whole frame, worked out from the target and current scroll in the
  // state and the largest offset allowed.
  const float shown = ease_scroll_pair(s.settings_scroll_target, s.settings_scroll, max_scroll);

  // Marks where the scrolled part begins. The clipping below starts from here, so the fixed
  // heading and everything drawn earlier stay untouched.
  const std::size_t panel_start = panels.size(), glyph_start = glyphs.size();
  const std::uint32_t primary = ui_color_argb(text_primary()),
                      accent_argb = ui_color_argb(accent());
  float top = vt - shown;
  for (int light = 0; light < 2; ++light) {
    draw_text_in_box(font, light ? tr("Light", "浅色") : tr("Dark", "深色"), g.inner_left, top,
                     g.inner_width, 22, text_secondary(), glyphs, TextAlign::Left, 0, true, false,
                     0.52f);
    top += 28;
    const std::vector<int>& group = groups[light];
    for (std::size_t k = 0; k < group.size(); ++k) {
      const float ct = top + 66.0f * static_cast<float>(k / 2);
      const float cl = g.inner_left + (k % 2 ? cw + 12 : 0);
      // Cards entirely outside the band are skipped and get no hit area.
      if (!(ct + 58 > vt && ct < vb)) continue;
      const int index = group[k];
      const render::TerminalTheme& theme = themes[static_cast<std::size_t>(index)];
      // The hit area is cut to the band by hand, as the clipping below affects only what is drawn.
      // With vt at 100 and a card at 80, it starts at 100 and is 38 high, so the hidden part takes
      // no click.
      const float hit_top = std::max(vt, ct);
      const UiRect hit{cl, hit_top, cw, std::min(vb, ct + 58) - hit_top};
      // Uses the index in the whole theme list and not the place in the group, so a dark and a
      // light card never share an id.
      const std::uint64_t id = kThemeCardBase + static_cast<std::uint64_t>(index);
      const UiWidgetState st = input.interact(id, hit, true, false, UiCursor::Hand);
      if (hot(st)) panels.push_back(make_panel(cl, ct, cw, 58, 7, control_fill()));
      const bool is_selected = index == selected;
      render::draw_theme_preview(panels, cl + 8, ct + 8, 70, 42, theme, is_selected, primary,
                                 accent_argb);
      draw_text_in_box(
          font, elide_text_end(font, theme.display_name(), cw - 100, is_selected, false, 0.58f),
          cl + 92, ct + 8, cw - 100, 22, is_selected ? accent() : text_primary(), glyphs,
          TextAlign::Left, 0, is_selected, false, 0.58f);
      render::draw_theme_swatches(panels, cl + 93, ct + 39, theme, primary);
      if (input.clicked(id)) {
        // The choice is written to the settings at once, but `selected` was read earlier, so the
        // highlight moves on the next frame. The -3 tells the caller that a theme was picked and
        // not an ordinary row.
        write_theme_row(s.settings, index);
        result.toggled_row = -3;
      }
    }
    top += 66.0f * static_cast<float>((group.size() + 1) / 2);
  }
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const float rtop = vt - shown + groups_height + 34 + 56.0f * static_cast<float>(j);
    if (rtop < vb && rtop + 56 > vt)
      draw_setting_labels(g, s.settings[rows[j]], rtop, font, glyphs);
  }
  // Has to come after the last scrolled item and before the scrollbar, which lies in the band
  // already and is not meant to scroll.
  clip_panels_to_band(panels, panel_start, vt, vb);
  clip_glyph_quads_to_band(glyphs, glyph_start, vt, vb);
  if (max_scroll > 0) {
    // The thumb's share of the track. With a band of 300 and a content of 600 it is 0.5, and an
    // offset of 150 out of 300 puts the thumb 0.25 down. The test above keeps max_scroll from
    // being a zero divisor.
    const float visible = vh / content;
    draw_scrollbar(panels, {g.content_right - 16, vt + 4, 4, vh - 8}, visible,
                   shown / max_scroll * (1 - visible), UiWidgetState::Normal);
  }
}

}  // namespace korvel::ui
