/*
 * Draws the appearance popover anew for each call and writes what the user picks into the shell
 * model. A layout step turns the window, the anchor and the number of themes into rectangles; the
 * drawing step then places font rows, size fields and the scrolling theme list, and puts an open
 * font list on top last. Open flags and scroll offsets live in the model's state, so they carry
 * over between frames. A snapshot of the two open flags, taken before any drawing, decides which
 * parts may react for the rest of the call.
 */
#include "ui/screens/appearance_popover.h"

#include <algorithm>
#include <cmath>

#include "render/font_catalogue.h"
#include "render/terminal_theme.h"
#include "ui/dialogs/settings_window.h"
#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

constexpr std::uint64_t kBackdrop = 0x5E7200000001ull;
constexpr std::uint64_t kTermFontButton = 0x5E7200000002ull;
constexpr std::uint64_t kUiFontButton = 0x5E7200000003ull;
constexpr std::uint64_t kTermMinus = 0x5E7200000004ull, kTermPlus = 0x5E7200000005ull;
constexpr std::uint64_t kUiMinus = 0x5E7200000006ull, kUiPlus = 0x5E7200000007ull;
constexpr std::uint64_t kTermPicker = 0x5E7200000008ull, kUiPicker = 0x5E7200000009ull;
// The three bases lie 0x1000000 apart, so an index added to one stays clear of the next up to
// 16,777,215. Theme index 5, for example, gets the id 0x5E7203000005.
constexpr std::uint64_t kTermEntries = 0x5E7201000000ull, kUiEntries = 0x5E7202000000ull;
constexpr std::uint64_t kThemeRows = 0x5E7203000000ull;
constexpr float kThemeRow = 42.0f, kHeaderRow = 26.0f;

// Caption, then the button that opens the list; returns the button's rect.
UiRect draw_font_picker_row(PopoverContext& ctx, float x, float& y, const std::string& caption,
                            const FontList& fonts, const std::string& current, std::uint64_t id,
                            bool& open, bool& other_open, float (&scroll)[2]) {
  draw_text_in_box(ctx.font, caption, x, y, 276, 16, text_secondary(), ctx.glyphs, TextAlign::Left,
                   0, false, false, 0.52f);
  const UiRect button{x, y + 22, 276, 34};
  const UiWidgetState st = ctx.input.interact(id, button, true, false, UiCursor::Hand);
  PanelInstance p = make_panel(
      button, 7,
      st == UiWidgetState::Hover || st == UiWidgetState::Pressed ? control_fill() : grouped_bg());
  p.params[1] = 1;
  set_panel_color(p.border, separator());
  ctx.panels.push_back(p);
  draw_text_in_box(
      ctx.font,
      elide_text_end(ctx.font, font_display_name(fonts, current), 236, false, false, 0.58f), x + 10,
      button.y, 236, 34, text_primary(), ctx.glyphs, TextAlign::Left, 0, false, false, 0.58f);
  draw_text_in_box(ctx.font, "▾", x + 276 - 22, button.y, 22, 34, text_secondary(), ctx.glyphs,
                   TextAlign::Centre, 0, false, false, 0.58f);
  // Toggling one list closes the other, so clicks here leave at most one open. Zeroing both scroll
  // values makes a reopened list start from the top.
  if (ctx.input.clicked(id)) {
    open = !open;
    other_open = false;
    scroll[0] = scroll[1] = 0;
  }
  // `y` is the caller's variable. The row takes 64 px in all: 22 down to the button, 34 for the
  // button and 8 of space after it.
  y = button.y + 34 + 8;
  return button;
}

}  // namespace

// Works from the anchor downwards: the row count comes from the height left in the window, and the
// popover's height from the row count. With a window from 0 to 800 and an anchor ending at 40, top
// is 46, room is 472, 11 rows fit (462 px) and the popover ends at 782.
AppearancePopoverLayout appearance_popover_layout(const UiRect& window, const UiRect& anchor,
                                                  std::size_t theme_count) {
  AppearancePopoverLayout out;
  const float top = anchor.y + anchor.h + 6;
  // The floor of 126 is exactly three rows of 42, so a low window still gives a usable list, even
  // if the popover then passes the window's lower edge.
  const float room = std::max(window.y + window.h - (top + 262) - 20, 126.0f);
  std::int32_t rows = static_cast<std::int32_t>(std::floor(room / kThemeRow));
  // The inner max keeps the upper bound from dropping below three, so two themes still give a list
  // three rows high.
  rows = std::min(std::max(rows, 3), std::max(static_cast<std::int32_t>(theme_count), 3));
  out.list_rows = rows;
  const float list_h = kThemeRow * static_cast<float>(rows);
  // Lines the popover's right edge up with the anchor's. Near the window's left side the 8 px
  // margin wins and the popover sticks out to the right instead.
  const float x = std::max(window.x + 8, anchor.x + anchor.w - 300);
  // 250 px above the list and 24 below it make the 274. The inner width of 276 is 300 less 12 on
  // each side, a figure the drawing code repeats as a literal.
  out.popover = {x, top, 300, list_h + 274};
  out.list = {x + 12, top + 250, 276, list_h};
  return out;
}

void draw_appearance_popover(UiShellModel& model, const UiRect& window, const UiFrameInput& frame,
                             bool has_input, const FontList& monospace_fonts,
                             const FontList& system_fonts, FontAtlas& font, PanelList& panels,
                             GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  const auto& themes = render::terminal_themes();
  const UiRect anchor{s.appearance_anchor.x, s.appearance_anchor.y, s.appearance_anchor.w,
                      s.appearance_anchor.h};
  const AppearancePopoverLayout layout = appearance_popover_layout(window, anchor, themes.size());
  PopoverContext ctx{input,
                     has_input,
                     window,
                     panels,
                     glyphs,
                     model.layer_breaks,
                     frame.wheel_pixels,
                     frame.wheel_units,
                     frame.mouse_x,
                     frame.mouse_y,
                     font};
  // Read once, before the buttons can change the flags. A click that opens or closes a font list
  // in this frame therefore doesn't change who may react until the next one.
  const bool list_open = s.terminal_font_picker_open || s.ui_font_picker_open;
  // Declared outside the block because the font lists, drawn after the guard's scope has ended,
  // hang from these buttons.
  UiRect term_button{}, ui_button{};
  {
    UiInputEnabledGuard guard(input, has_input && !list_open);
    input.interact(kBackdrop, {-5000, -5000, 10000, 10000}, true, false, UiCursor::Arrow);
    input.cover_backdrop(kBackdrop, layout.popover);
    push_layer_break(model.layer_breaks, panels, glyphs);
    PanelInstance bg = make_panel(layout.popover, 12, surface());
    apply_popup_style(bg);
    panels.push_back(bg);

    const float x0 = layout.popover.x + 12;
    float y = layout.popover.y + 12;
    term_button = draw_font_picker_row(ctx, x0, y, tr("Terminal font", "终端字体"), monospace_fonts,
                                       model.terminal_typeface(), kTermFontButton,
                                       s.terminal_font_picker_open, s.ui_font_picker_open,
                                       s.terminal_font_picker_scroll);
    RowCursor row{x0, y, 276, 30, 14};
    y = draw_terminal_font_size_field(ctx, row, model.terminal_font_size(), 8, 40, kTermMinus,
                                      kTermPlus, model);
    ui_button = draw_font_picker_row(ctx, x0, y, tr("UI font", "界面字体"), system_fonts,
                                     model.ui_typeface(), kUiFontButton, s.ui_font_picker_open,
                                     s.terminal_font_picker_open, s.ui_font_picker_scroll);
    // The font row in between moved `y` but not the cursor, so the cursor has to be brought down
    // before the second size field uses it.
    row.y = y;
    y = draw_ui_font_size_field(ctx, row, model.ui_text_size(), 11, 20, kUiMinus, kUiPlus, model);
    // This caption hangs from the list rather than from `y`. If the rows above grow, the 250 in
    // appearance_popover_layout has to grow with them, or they run into the caption.
    draw_text_in_box(font, tr("Theme", "主题"), x0, layout.list.y - 22, 276, 16, text_secondary(),
                     glyphs, TextAlign::Left, 0, false, false, 0.52f);

    // The theme list: dark header and rows, light header and rows.
    const UiRect& list = layout.list;
    const std::vector<int> groups[2] = {render::theme_indices_by_lightness(false),
                                        render::theme_indices_by_lightness(true)};
    // The two headers count here but not in the layout's row count. With 12 themes in a list 12
    // rows high, content is 556 against 504, which leaves 52 px to scroll.
    const float content =
        2 * kHeaderRow + kThemeRow * static_cast<float>(groups[0].size() + groups[1].size());
    float* scroll = s.appearance_scroll;
    const bool inside = frame.mouse_x >= list.x && frame.mouse_x < list.x + list.w &&
                        frame.mouse_y >= list.y && frame.mouse_y < list.y + list.h;
    // Pixel motion goes to the first value only, while unit motion goes to both. The list takes
    // the wheel only with the pointer inside it and no font list open.
    if (!list_open && input.enabled && inside) {
      scroll[0] -= frame.wheel_pixels + frame.wheel_units;
      scroll[1] -= frame.wheel_units;
    }
    const float max_scroll = std::max(content - list.h, 0.0f);
    const float shown = ease_scroll_pair(scroll[0], scroll[1], max_scroll);

    const std::int32_t current = model.terminal_theme_index();
    const std::uint32_t primary = ui_color_argb(text_primary()),
                        accent_argb = ui_color_argb(accent());
    // Taken after the "Theme" caption is drawn, so the clipping further down touches only the
    // list's own text.
    const std::size_t glyph_start = glyphs.size();
    const float vt = list.y, vb = list.y + list.h;
    float cy = list.y - shown;
    for (int light = 0; light < 2; ++light) {
      if (cy + kHeaderRow > vt && cy < vb)
        draw_text_in_box(font, light ? tr("Light", "浅色") : tr("Dark", "深色"), x0 + 6, cy + 4,
                         264, 22, text_secondary(), glyphs, TextAlign::Left, 0, true, false, 0.52f);
      cy += kHeaderRow;
      for (int index : groups[light]) {
        const float ry = cy;
        cy += kThemeRow;
        // `cy` has already moved on, so a skipped row still takes its 42 px and the rows after it
        // keep their places.
        if (!(ry + kThemeRow > vt && ry < vb)) continue;
        const render::TerminalTheme& theme = themes[static_cast<std::size_t>(index)];
        // The clickable area is cut to the visible part of the row, so a half-scrolled row doesn't
        // react above or below the list.
        const float band_top = std::max(ry, vt), band_bottom = std::min(ry + kThemeRow, vb);
        // The id follows the theme's index, not its place on screen, so it stays the same while
        // the list scrolls.
        const std::uint64_t id = kThemeRows + static_cast<std::uint64_t>(index);
        const UiWidgetState st = input.interact(id, {x0, band_top, 276, band_bottom - band_top},
                                                true, list_open, UiCursor::Hand);
        const bool selected = index == current;
        if (selected || st == UiWidgetState::Hover || st == UiWidgetState::Pressed) {
          UiRect r{x0, ry + 2, 276, 38};
          float radius = 7;
          if (clip_rect_to_band(r, radius, vt, vb))
            panels.push_back(make_panel(r, radius, selected ? accent_tint() : control_fill()));
        }
        // Starts after the highlight, which was clipped on its own above together with its corner
        // radius.
        const std::size_t panel_start = panels.size();
        // Columns within the 276 px row: preview 8 to 52, name 64 to 174, swatches from 178, tick
        // 254 to 270, scroll bar 272 to 275.
        render::draw_theme_preview(panels, x0 + 8, ry + 21 - 13, 44, 26, theme, false, primary,
                                   accent_argb);
        render::draw_theme_swatches(panels, x0 + 178, ry + 21, theme, primary);
        clip_panels_to_band(panels, panel_start, vt, vb);
        draw_text_in_box(font,
                         elide_text_end(font, theme.display_name(), 110, selected, false, 0.58f),
                         x0 + 64, ry, 110, kThemeRow, selected ? accent() : text_primary(), glyphs,
                         TextAlign::Left, 0, selected, false, 0.58f);
        if (selected)
          draw_text_in_box(font, "✓", x0 + 254, ry, 16, kThemeRow, accent(), glyphs,
                           TextAlign::Centre, 0, true, false, 0.58f);
        if (!list_open && input.clicked(id)) {
          if (write_theme_row(s.settings, index)) model.settings_dirty = true;
        }
      }
    }
    clip_glyph_quads_to_band(glyphs, glyph_start, vt, vb);
    if (max_scroll > 0) {
      // The thumb's share of the list equals the list's share of the content, but at least 24 px.
      // A 126 px list over 556 px gives about 28.6. Reaching max_scroll puts the thumb flush with
      // the list's lower end.
      const float t = std::max(list.h * list.h / content, 24.0f);
      panels.push_back(make_panel(x0 + 272, list.y + (list.h - t) * shown / max_scroll, 3, t, 1.5f,
                                  with_alpha(text_secondary(), 0.5f)));
    }
  }
  if (s.terminal_font_picker_open)
    draw_terminal_font_picker(ctx, term_button, monospace_fonts, model.terminal_typeface(),
                              kTermPicker, kTermEntries, s.terminal_font_picker_scroll,
                              s.terminal_font_picker_open, model);
  else if (s.ui_font_picker_open)
    draw_ui_font_picker(ctx, ui_button, system_fonts, model.ui_typeface(), kUiPicker, kUiEntries,
                        s.ui_font_picker_scroll, s.ui_font_picker_open, model);
  // Uses the snapshot, so the click that closes a font list can't close the popover in the same
  // frame.
  if (!list_open) {
    UiInputEnabledGuard guard(input, has_input);
    if (input.backdrop_clicked(kBackdrop)) s.appearance_open = false;
  }
}

void draw_appearance_overlay(UiShellModel& model, const UiRect& window, bool has_input,
                             FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  draw_appearance_popover(model, window, model.frame_input, has_input,
                          render::monospace_font_list(), render::system_font_list(), font, panels,
                          glyphs);
}

}  // namespace korvel::ui
