// The modal sheet frame shared by the small dialogs, and the confirmation,
// name-prompt and password-prompt sheets drawn in it.

#include "ui/dialogs/confirm_sheet.h"

#include "ui/screens/hosts_common.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace hosts_ui;

namespace {

constexpr std::uint64_t kConfirmBase = 0x4353'4800'0000'0000ull;  // "CSH"
constexpr std::uint64_t kPromptBase = 0x4e50'5200'0000'0000ull;  // "NPR"
constexpr std::uint64_t kPasswordBase = 0x5057'5000'0000'0000ull;  // "PWP"
constexpr std::uint64_t kWarningBase = 0x5757'4e00'0000'0000ull;  // "WWN"

// The room a button label keeps from its button's edges. Labels of the default
// text size fit; a larger interface text size shrinks a label that would spill
// out of its fixed-width button instead.
constexpr float kLabelInset = 4;

struct SheetIds {
  std::uint64_t backdrop, sheet, cancel, primary, field;
};

constexpr SheetIds ids_from(std::uint64_t base) {
  return {base + 1, base + 2, base + 3, base + 4, base + 5};
}

// The confirmation's message: one line when it fits. A longer one (the host or
// file name it names, or a sentence that is simply longer than the line, as
// "All records will be removed. This cannot be undone." is) runs on to three
// lines above the buttons, and only beyond those is it cut in the middle: cut
// to one line, a question would lose the name of what it deletes.
void draw_confirm_message(render::FontAtlas& font, std::string_view message, const UiRect& s,
                          GlyphList& glyphs) {
  constexpr float kWidth = 352, kScale = 0.58f;
  if (measure_text(font, message, false, false, kScale) <= kWidth) {
    draw_text_in_box(font, message, s.x + 24, s.y + 62, kWidth, 24, palette(UiRole::text_secondary),
                     glyphs, TextAlign::Left, 0, false, false, kScale);
    return;
  }
  // Wrapping leaves room at line ends: cut to a little under three full lines.
  const std::string shown = elide_text_middle(font, message, kWidth * 2.6f, false, false, kScale);
  const std::size_t before = glyphs.size();
  draw_wrapped_text(font, shown, s.x + 24, s.y + 58, kWidth, 20, palette(UiRole::text_secondary),
                    glyphs, kScale);
  clip_glyph_quads_to_band(glyphs, before, s.y + 54, s.y + 122);
}

// Backdrop, sheet panel and registration; returns the sheet rect.
UiRect sheet_frame(std::vector<LayerBreak>& breaks, const UiRect& window, float w, float h,
                   const SheetIds& ids, UiInput& input, PanelList& panels, GlyphList& glyphs) {
  push_layer_break(breaks, panels, glyphs);
  panels.push_back(make_panel(window, 0, UiColor{0, 0, 0, 0.45f}));
  input.interact(ids.backdrop, window, true, false, UiCursor::Arrow);
  const UiRect sheet{window.x + window.w / 2 - w / 2, window.y + window.h / 2 - h / 2, w, h};
  input.interact(ids.sheet, sheet, false, false, UiCursor::Arrow);
  PanelInstance p = make_panel(sheet, 12, palette(UiRole::surface));
  apply_popup_style(p);
  panels.push_back(p);
  return sheet;
}

// A pointer click whose press went on a quick series of clicks: the second
// click of a double click on the menu row or button that opened a sheet lands
// on the sheet's action button, which lies where that row was. It belongs to
// the gesture that asked, and must not answer the question for the user.
bool continues_click_series(const UiInput& input) {
  return input.frame_input.released && input.press_double;
}

// A prompt's answer field with its frame, "Cancel" and "OK" (the latter looks
// disabled and is ignored while the text is empty); the sheet's code.
int prompt_field_and_buttons(render::FontAtlas& font, UiInput& input, PanelList& panels,
                             GlyphList& glyphs, const SheetIds& ids, const UiRect& field,
                             std::string& text, TextEditState& edit, bool password,
                             const UiRect& cancel, const UiRect& ok) {
  input.interact(ids.field, field, true, false, UiCursor::IBeam);
  PanelInstance frame = make_panel(field, 7, grouped_bg());
  set_border(frame, 1, palette(UiRole::accent));
  panels.push_back(frame);
  draw_text_field(font, input, ids.field, field, text, edit, panels, glyphs, password, 0.58f);
  secondary_button(font, input, panels, glyphs, ids.cancel, cancel, tr("Cancel", "取消"));
  const bool empty = text.empty();
  const UiColor fill =
      empty ? mix(palette(UiRole::accent), grouped_bg(), 0.6f) : palette(UiRole::accent);
  primary_button(font, input, panels, glyphs, ids.primary, ok, tr("OK", "确定"), fill, !empty);
  if (!empty && input.clicked(ids.primary)) return 1;
  if (input.clicked(ids.cancel) || input.backdrop_clicked(ids.backdrop)) return 2;
  return 0;
}

}  // namespace

void secondary_button(render::FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs,
                      std::uint64_t id, const UiRect& r, const char* label) {
  const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
  PanelInstance p = make_panel(r, 7, st == UiWidgetState::Hover ? control_fill() : grouped_bg());
  set_border(p, 1, palette(UiRole::separator));
  panels.push_back(p);
  if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, r, 7);
  draw_text_in_box(font, label, r.x, r.y, r.w, r.h, palette(UiRole::text_primary), glyphs,
                   TextAlign::Centre, 0, false, false,
                   scale_to_fit(font, label, r.w - kLabelInset, false, false, 0.58f));
}

void primary_button(render::FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs,
                    std::uint64_t id, const UiRect& r, std::string_view label, UiColor fill,
                    bool hover_change) {
  const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
  if (hover_change && st == UiWidgetState::Hover) fill = mix_rgb(fill, UiColor{0, 0, 0, 1}, 0.08f);
  panels.push_back(make_panel(r, 7, fill));
  if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, r, 7);
  draw_text_in_box(font, label, r.x, r.y, r.w, r.h, palette(UiRole::text_on_accent), glyphs,
                   TextAlign::Centre, 0, true, false,
                   scale_to_fit(font, label, r.w - kLabelInset, true, false, 0.58f));
}

int draw_confirm_sheet(std::vector<LayerBreak>& breaks, const UiRect& window,
                       std::string_view title, std::string_view message,
                       std::string_view action_label, render::FontAtlas& font, UiInput& input,
                       PanelList& panels, GlyphList& glyphs) {
  constexpr SheetIds ids = ids_from(kConfirmBase);
  const UiRect s = sheet_frame(breaks, window, 400, 184, ids, input, panels, glyphs);
  draw_text_in_box(font, elide_text_end(font, title, 352, true, false, 1.0f), s.x + 24, s.y + 22,
                   352, 28, palette(UiRole::text_primary), glyphs, TextAlign::Left, 0, true, false,
                   1.0f);
  draw_confirm_message(font, message, s, glyphs);
  secondary_button(font, input, panels, glyphs, ids.cancel, {s.x + 180, s.y + 126, 92, 38},
                   tr("Cancel", "取消"));
  primary_button(font, input, panels, glyphs, ids.primary, {s.x + 284, s.y + 126, 92, 38},
                 action_label, palette(UiRole::danger), true);
  if (input.clicked(ids.primary) && !continues_click_series(input)) return 1;
  if (input.clicked(ids.cancel) || input.backdrop_clicked(ids.backdrop)) return 2;
  return 0;
}

int draw_warning_sheet(std::vector<LayerBreak>& breaks, const UiRect& window,
                       std::string_view title, std::string_view message,
                       std::string_view action_label, render::FontAtlas& font, UiInput& input,
                       PanelList& panels, GlyphList& glyphs) {
  constexpr SheetIds ids = ids_from(kWarningBase);
  constexpr float kW = 480, kH = 240, kInner = kW - 48;
  const UiRect s = sheet_frame(breaks, window, kW, kH, ids, input, panels, glyphs);
  draw_text_in_box(font, elide_text_end(font, title, kInner, true, false, 0.64f), s.x + 24,
                   s.y + 20, kInner, 28, palette(UiRole::text_primary), glyphs, TextAlign::Left, 0,
                   true, false, 0.64f);
  // Five lines fit above the buttons; a longer text runs on under them.
  const std::size_t glyphs_before = glyphs.size();
  draw_wrapped_text(font, message, s.x + 24, s.y + 58, kInner, 22, palette(UiRole::text_secondary),
                    glyphs, 0.56f);
  clip_glyph_quads_to_band(glyphs, glyphs_before, s.y + 52, s.y + kH - 66);
  secondary_button(font, input, panels, glyphs, ids.cancel, {s.x + kW - 220, s.y + kH - 58, 92, 38},
                   tr("Cancel", "取消"));
  primary_button(font, input, panels, glyphs, ids.primary, {s.x + kW - 116, s.y + kH - 58, 92, 38},
                 action_label, palette(UiRole::danger), true);
  if (input.clicked(ids.primary) && !continues_click_series(input)) return 1;
  if (input.clicked(ids.cancel) || input.backdrop_clicked(ids.backdrop)) return 2;
  return 0;
}

int draw_name_prompt(std::vector<LayerBreak>& breaks, const UiRect& window, std::string_view title,
                     std::string& text, TextEditState& edit, render::FontAtlas& font,
                     UiInput& input, PanelList& panels, GlyphList& glyphs) {
  constexpr SheetIds ids = ids_from(kPromptBase);
  const UiRect s = sheet_frame(breaks, window, 420, 196, ids, input, panels, glyphs);
  draw_text_in_box(font, elide_text_end(font, title, 372, true, false, 0.64f), s.x + 24, s.y + 22,
                   372, 28, palette(UiRole::text_primary), glyphs, TextAlign::Left, 0, true, false,
                   0.64f);
  return prompt_field_and_buttons(font, input, panels, glyphs, ids, {s.x + 24, s.y + 64, 372, 40},
                                  text, edit, false, {s.x + 200, s.y + 138, 92, 38},
                                  {s.x + 304, s.y + 138, 92, 38});
}

bool name_prompt_cancel_focused(const UiInput& input) {
  return focus_ring_visible && input.focused_id == ids_from(kPromptBase).cancel;
}

int draw_password_prompt(std::vector<LayerBreak>& breaks, const UiRect& window,
                         std::string_view message, std::string_view user, std::string_view pam_text,
                         bool echo, std::string& answer, TextEditState& edit,
                         render::FontAtlas& font, UiInput& input, PanelList& panels,
                         GlyphList& glyphs) {
  constexpr SheetIds ids = ids_from(kPasswordBase);
  constexpr float kW = 520, kInner = kW - 48;
  const UiRect s = sheet_frame(breaks, window, kW, 214, ids, input, panels, glyphs);
  draw_text_in_box(font, elide_text_end(font, message, kInner, true, false, 0.64f), s.x + 24,
                   s.y + 20, kInner, 28, palette(UiRole::text_primary), glyphs, TextAlign::Left, 0,
                   true, false, 0.64f);
  const std::string account = std::string(tr("User: ", "用户：")) + std::string(user);
  draw_text_in_box(font, elide_text_middle(font, account, kInner, false, false, 0.54f), s.x + 24,
                   s.y + 50, kInner, 22, palette(UiRole::text_secondary), glyphs, TextAlign::Left,
                   0, false, false, 0.54f);
  draw_text_in_box(font, elide_text_end(font, pam_text, kInner, false, false, 0.58f), s.x + 24,
                   s.y + 76, kInner, 24, palette(UiRole::text_primary), glyphs, TextAlign::Left, 0,
                   false, false, 0.58f);
  return prompt_field_and_buttons(
      font, input, panels, glyphs, ids, {s.x + 24, s.y + 102, kInner, 40}, answer, edit, !echo,
      {s.x + kW - 220, s.y + 156, 92, 38}, {s.x + kW - 116, s.y + 156, 92, 38});
}

}  // namespace korvel::ui
