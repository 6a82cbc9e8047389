#include "ui/dialogs/confirm_sheet.h"

#include "app/core/ui_language.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <cstdint>
#include <string>

namespace korvel::ui {

namespace {

constexpr std::uint64_t kBackdropId = 0x7AB3100;
constexpr std::uint64_t kSheetId = 0x7AB3101;
constexpr std::uint64_t kCancelId = 0x7AB3102;
constexpr std::uint64_t kActionId = 0x7AB3103;

bool sheet_button(std::uint64_t id, const UiRect& r, std::string_view label, bool primary,
                  render::FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs) {
  const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
  const bool hovered = st == UiWidgetState::Hover || st == UiWidgetState::Pressed;
  if (primary) {
    UiColor fill = palette(UiRole::danger);
    if (hovered) fill = mix_rgb(fill, UiColor{0, 0, 0, fill.a}, 0.08f);
    panels.push_back(make_panel(r, 7.0f, fill));
  } else {
    PanelInstance p =
        make_panel(r, 7.0f, hovered ? palette(UiRole::control_hover) : palette(UiRole::control));
    p.params[1] = 1.0f;
    set_panel_color(p.border, palette(UiRole::separator));
    panels.push_back(p);
  }
  if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, r, 7.0f);
  draw_text_in_box(font, label, r.x, r.y, r.w, r.h,
                   primary ? palette(UiRole::text_on_accent) : palette(UiRole::text_primary),
                   glyphs, TextAlign::Centre, 0.0f, primary, false, 0.58f);
  return input.clicked(id);
}

}  // namespace

int draw_confirm_sheet(std::vector<LayerBreak>& layer_breaks, const UiRect& window,
                       std::string_view title, std::string_view message,
                       std::string_view action_label, render::FontAtlas& font, UiInput& input,
                       PanelList& panels, GlyphList& glyphs) {
  push_layer_break(layer_breaks, panels, glyphs);
  panels.push_back(make_panel(window, 0, UiColor{0, 0, 0, 0.45f}));
  input.interact(kBackdropId, window, true, false, UiCursor::Arrow);
  const float sx = window.x + window.w * 0.5f - 200.0f;
  const float sy = window.y + window.h * 0.5f - 92.0f;
  const UiRect sheet{sx, sy, 400.0f, 184.0f};
  input.interact(kSheetId, sheet, false, false, UiCursor::Arrow);
  PanelInstance panel = make_panel(sheet, 12.0f, palette(UiRole::surface));
  apply_popup_style(panel);
  panels.push_back(panel);

  draw_text_in_box(font, elide_text_end(font, title, 352.0f, true, false, 1.0f), sx + 24.0f,
                   sy + 22.0f, 352.0f, 28.0f, palette(UiRole::text_primary), glyphs,
                   TextAlign::Left, 0.0f, true, false, 1.0f);
  draw_text_in_box(font, elide_text_middle(font, message, 352.0f, false, false, 0.58f), sx + 24.0f,
                   sy + 62.0f, 352.0f, 24.0f, palette(UiRole::text_secondary), glyphs,
                   TextAlign::Left, 0.0f, false, false, 0.58f);
  const bool cancel =
      sheet_button(kCancelId, {sx + 180.0f, sy + 126.0f, 92.0f, 38.0f},
                   core::translate_ui_text(core::UiTextCancel), false, font, input, panels, glyphs);
  const bool action = sheet_button(kActionId, {sx + 284.0f, sy + 126.0f, 92.0f, 38.0f},
                                   action_label, true, font, input, panels, glyphs);
  if (action) return 1;
  if (cancel || input.backdrop_clicked(kBackdropId)) return 2;
  return 0;
}

}  // namespace korvel::ui
