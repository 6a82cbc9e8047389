/*
 * Asks what to do about a file name that already exists and turns the clicked button into a
 * number. The card is sized from the measured labels before anything on it is placed, because its
 * width depends on the language. draw_conflict_overlay feeds the dialog from the model's state
 * and, once an answer comes back, stores it as the pending choice and closes the dialog. Until
 * then the result is 0 and the dialog stays open.
 */
#include "ui/screens/conflict_dialog.h"

#include <algorithm>

#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

constexpr std::uint64_t kBackdrop = 0x7AB1000, kCard = 0x7AB0F9A, kCancel = 0x7AB1008;
// The answers use this id plus their array index, 0x7AB1001 to 0x7AB1005. Two more would still fit
// before the ids reach kCancel.
constexpr std::uint64_t kAnswer = 0x7AB1001;

bool dialog_button(render::FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs,
                   std::uint64_t id, const UiRect& r, const std::string& label, bool primary,
                   const UiColor& label_color) {
  const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
  const bool hot = st == UiWidgetState::Hover || st == UiWidgetState::Pressed;
  if (primary) {
    panels.push_back(make_panel(r, 7, hot ? mix_rgb(accent(), {0, 0, 0, 1}, 0.08f) : accent()));
  } else {
    push_bordered(panels, r, 7, hot ? control_fill() : grouped_bg(), 1, separator());
  }
  if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, r, 7);
  // `primary` also sets the label's text style here, so the width has to be measured with the same
  // flag, as the caller does.
  draw_text_in_box(font, label, r.x, r.y, r.w, r.h, label_color, glyphs, TextAlign::Centre, 0,
                   primary, false, 0.58f);
  return input.clicked(id);
}

}  // namespace

std::int32_t draw_conflict_dialog(std::vector<LayerBreak>& breaks, const UiRect& W,
                                  const std::string& name, std::int32_t remaining,
                                  render::FontAtlas& font, UiInput& input, PanelList& panels,
                                  GlyphList& glyphs) {
  const bool zh = core::ui_language_is_chinese();
  push_layer_break(breaks, panels, glyphs);
  panels.push_back(make_panel(W, 0, {0, 0, 0, 0.45f}));
  // The backdrop's clicks aren't read in this function, so clicking beside the card gives no
  // answer.
  input.interact(kBackdrop, W, true, false, UiCursor::Arrow);
  // Array position fixes a button's place and id, while `value` is what the caller gets: "Skip"
  // comes first but returns 3.
  struct Answer {
    const char* en;
    const char* cn;
    std::int32_t value;
    bool primary;
  };
  // Left to right as shown.
  const Answer answers[5] = {{"Skip", "跳过", 3, false},
                             {"Skip all", "全部跳过", 4, false},
                             {"Keep both", "保留两者", 5, false},
                             {"Overwrite", "覆盖", 1, true},
                             {"Overwrite all", "全部覆盖", 2, true}};
  const std::string cancel = zh ? "取消" : "Cancel";
  const float cancel_w = std::max(measure_text(font, cancel, false, false, 0.58f) + 32, 72.0f);
  float widths[5];
  float sum = 0;
  for (int i = 0; i < 5; ++i) {
    widths[i] = std::max(
        measure_text(font, zh ? answers[i].cn : answers[i].en, answers[i].primary, false, 0.58f) +
            32,
        72.0f);
    sum += widths[i] + 10;
  }
  // Margin, Cancel, gap, answers, margin. With every button at its 72 px minimum this is 72 + 24 +
  // 24 + 410 + 24 = 554, so the floor of 560 applies.
  const float L = std::max(cancel_w + 24 + 24 + sum + 24, 560.0f);
  // Centred in the window; 98 is half the fixed height of 196.
  const UiRect card{W.x + W.w / 2 - L / 2, W.y + W.h / 2 - 98, L, 196};
  input.interact(kCard, card, false, false, UiCursor::Arrow);
  PanelInstance p = make_panel(card, 12, surface());
  apply_popup_style(p);
  panels.push_back(p);
  draw_text_in_box(font, zh ? "目标已存在" : "Target already exists", card.x + 24, card.y + 20,
                   L - 48, 28, text_primary(), glyphs, TextAlign::Left, 0, true, false, 1.0f);
  const std::string same = (zh ? "同名文件：" : "Same name: ") + name;
  draw_text_in_box(font, elide_text_middle(font, same, L - 48, false, false, 0.58f), card.x + 24,
                   card.y + 58, L - 48, 24, text_secondary(), glyphs, TextAlign::Left, 0, false,
                   false, 0.58f);
  // At zero the line is left out but its space stays, so the buttons don't move between questions.
  if (remaining >= 1) {
    const std::string more = zh ? "其余 " + std::to_string(remaining) + " 项冲突将依次询问"
                                : std::to_string(remaining) + " more to resolve";
    draw_text_in_box(font, more, card.x + 24, card.y + 86, L - 48, 22, text_tertiary(), glyphs,
                     TextAlign::Left, 0, false, false, 0.52f);
  }
  std::int32_t result = 0;
  const float by = card.y + 138;
  // Cancel shares the value 4 with "Skip all", so the caller can't tell the two apart.
  if (dialog_button(font, input, panels, glyphs, kCancel, {card.x + 24, by, cancel_w, 38}, cancel,
                    false, text_secondary()))
    result = 4;
  // Laid out from the right edge leftwards; examined from "Overwrite all" down.
  float right = card.x + L - 24;
  // Each button is placed by its right edge, with 10 px between neighbours, so spare width gathers
  // between Cancel and "Skip". The dialog_button call must stay left of the `result == 0` test:
  // the other way round, a click on Cancel would leave the answers undrawn in that frame.
  for (int i = 4; i >= 0; --i) {
    const UiRect r{right - widths[i], by, widths[i], 38};
    right = r.x - 10;
    if (dialog_button(font, input, panels, glyphs, kAnswer + static_cast<std::uint64_t>(i), r,
                      zh ? answers[i].cn : answers[i].en, answers[i].primary,
                      answers[i].primary ? text_on_accent() : text_primary()) &&
        result == 0)
      result = answers[i].value;
  }
  return result;
}

void draw_conflict_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                           PanelList& panels, GlyphList& glyphs, bool has_input) {
  UiInputEnabledGuard guard(model.input, has_input);
  const std::int32_t choice =
      draw_conflict_dialog(model.layer_breaks, window, model.state.conflict_name,
                           model.state.conflict_remaining, font, model.input, panels, glyphs);
  // Zero means no answer yet; writing it would overwrite a choice still held in the model.
  if (choice != 0) {
    model.pending_conflict_choice = choice;
    model.state.conflict_dialog_open = false;
  }
}

}  // namespace korvel::ui
