/*
 * Draws the path prompt for one frame and turns clicks into calls on the model. Panels, text and
 * hit areas go in from the backdrop up to the rows, then the wheel moves the scroll position, and
 * the buttons and the answer come last. The path, its edit state, the matches and the scroll
 * position live in model.path_prompt, so nothing is kept here between frames. A clicked match goes
 * to path_prompt_take_match; a file or Open goes on to submit_path_prompt, Cancel or the backdrop
 * to close_path_prompt.
 */
#include "ui/dialogs/path_prompt_sheet.h"

#include <algorithm>

#include "ui/dialogs/confirm_sheet.h"
#include "ui/screens/hosts_common.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_text_edit.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace hosts_ui;

namespace {

constexpr std::uint64_t kBase = 0x5054'4800'0000'0000ull;  // "PTH"
// kRow has to stay the highest id, because the match index is added to it without an upper limit.
constexpr std::uint64_t kBackdrop = kBase + 1, kSheet = kBase + 2, kCancel = kBase + 3,
                        kOpen = kBase + 4, kField = kBase + 5, kRow = kBase + 0x100;
constexpr float kWidth = 620, kRowHeight = 26;

}  // namespace

void draw_path_prompt_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs, bool enabled) {
  UiShellModel::PathPrompt& p = model.path_prompt;
  UiInput& input = model.input;
  UiInputEnabledGuard guard(input, enabled);
  const float list_h = kRowHeight * static_cast<float>(kPathPromptRows);
  // 212 for the title, hint, field and buttons plus 8 rows of 26 gives a sheet 420 high.
  const float height = 212 + list_h;
  // Comes before the sheet's first panel and glyph, so the break falls between what the lists
  // already hold and the sheet.
  push_layer_break(model.layer_breaks, panels, glyphs);
  panels.push_back(make_panel(window, 0, UiColor{0, 0, 0, 0.45f}));
  input.interact(kBackdrop, window, true, false, UiCursor::Arrow);
  const UiRect s{window.x + window.w / 2 - kWidth / 2, window.y + window.h / 2 - height / 2, kWidth,
                 height};
  // The sheet body gets an id of its own above the backdrop. Its clicks are read nowhere here: it
  // keeps a click between the controls from counting as one on the backdrop.
  input.interact(kSheet, s, false, false, UiCursor::Arrow);
  PanelInstance sheet = make_panel(s, 12, palette(UiRole::surface));
  apply_popup_style(sheet);
  panels.push_back(sheet);

  const float inner_w = kWidth - 48;
  draw_text_in_box(font, elide_text_end(font, p.title, inner_w, true, false, 0.64f), s.x + 24,
                   s.y + 18, inner_w, 28, palette(UiRole::text_primary), glyphs, TextAlign::Left, 0,
                   true, false, 0.64f);
  draw_text_in_box(font,
                   elide_text_end(font,
                                  tr("No file picker is available: type the file's path "
                                     "(Tab completes).",
                                     "没有可用的文件选择器：请输入文件路径（Tab 补全）。"),
                                  inner_w, false, false, 0.54f),
                   s.x + 24, s.y + 46, inner_w, 22, palette(UiRole::text_secondary), glyphs,
                   TextAlign::Left, 0, false, false, 0.54f);

  const UiRect field{s.x + 24, s.y + 76, inner_w, 40};
  input.interact(kField, field, true, false, UiCursor::IBeam);
  PanelInstance frame = make_panel(field, 7, grouped_bg());
  set_border(frame, 1, palette(UiRole::accent));
  panels.push_back(frame);
  draw_text_field(font, input, kField, field, p.text, p.edit, panels, glyphs, false, 0.58f);

  // The completions: a click takes one (a folder is entered at once).
  const UiRect list{s.x + 24, s.y + 124, inner_w, list_h};
  PanelInstance list_bg = make_panel(list, 7, grouped_bg());
  set_border(list_bg, 1, palette(UiRole::separator));
  panels.push_back(list_bg);
  // A negative scroll position counts as 0, since the cast to an unsigned type would otherwise
  // give a huge index.
  const std::size_t first = static_cast<std::size_t>(std::max(0, p.scroll));
  // The match count stands for "none clicked". With 3 matches the valid values are 0 to 2, and 3
  // fails the test at the end.
  std::size_t take = p.matches.size();
  for (std::size_t i = first; i < p.matches.size() && i < first + kPathPromptRows; ++i) {
    const UiRect row{list.x + 4, list.y + kRowHeight * static_cast<float>(i - first), list.w - 8,
                     kRowHeight};
    // The id follows the index in the whole match list, not the row on screen, so a match keeps
    // its id while the list scrolls.
    const UiWidgetState st = input.interact(kRow + i, row, false, false, UiCursor::Hand);
    if (hot(st)) panels.push_back(make_panel(row, 5, control_fill()));
    // A trailing slash marks a folder, which is drawn with the bold flag. The empty check has to
    // come first, as back() needs at least one character.
    const bool folder = !p.matches[i].empty() && p.matches[i].back() == '/';
    draw_text_in_box(font, elide_text_middle(font, p.matches[i], row.w - 16, folder, false, 0.56f),
                     row.x + 8, row.y, row.w - 16, row.h, palette(UiRole::text_primary), glyphs,
                     TextAlign::Left, 0, folder, false, 0.56f);
    if (input.clicked(kRow + i)) take = i;
  }
  if (p.matches.empty()) {
    draw_text_in_box(font, tr("Nothing here matches", "此处没有匹配的条目"), list.x + 12, list.y,
                     list.w - 24, kRowHeight, palette(UiRole::text_secondary), glyphs,
                     TextAlign::Left, 0, false, false, 0.54f);
  } else if (p.matches.size() > kPathPromptRows) {
    // Counts the whole list, not the rows hidden: 20 matches show "20 matches" beside 8 rows.
    const std::string more = std::to_string(p.matches.size()) + tr(" matches", " 项匹配");
    draw_text_in_box(font, more, list.x, list.y + list.h + 2, list.w, 20,
                     palette(UiRole::text_secondary), glyphs, TextAlign::Right, 0, false, false,
                     0.5f);
  }
  const UiFrameInput& f = input.frame_input;
  // wheel_units is used when it is not zero, otherwise wheel. Only the sign counts below, so a
  // frame scrolls by one row however large the value.
  const float wheel = f.wheel_units != 0 ? f.wheel_units : f.wheel;
  // The wheel is read straight from the frame input and not through a widget, so `enabled` has to
  // be tested here.
  if (enabled && wheel != 0 && contains_point(list, f.mouse_x, f.mouse_y)) {
    // The highest first row that still fills the list: 20 matches give 12. With 5 matches it is
    // -3, which the max below turns into 0, so a short list cannot scroll.
    const std::int32_t last =
        static_cast<std::int32_t>(p.matches.size()) - static_cast<std::int32_t>(kPathPromptRows);
    const std::int32_t step = wheel > 0 ? -1 : 1;
    p.scroll = std::clamp(p.scroll + step, 0, std::max(0, last));
  }

  const UiRect cancel{s.x + kWidth - 24 - 100 - 12 - 100, s.y + height - 58, 100, 38};
  const UiRect open{s.x + kWidth - 24 - 100, s.y + height - 58, 100, 38};
  secondary_button(font, input, panels, glyphs, kCancel, cancel, tr("Cancel", "取消"));
  const bool empty = p.text.empty();
  primary_button(font, input, panels, glyphs, kOpen, open, tr("Open", "打开"),
                 empty ? mix(palette(UiRole::accent), grouped_bg(), 0.6f) : palette(UiRole::accent),
                 !empty);
  if (take < p.matches.size()) {
    // Read before the call below, which works on the model that owns the matches and may replace
    // them.
    const bool folder = p.matches[take].back() == '/';
    // A clicked match comes before the buttons. A folder leaves the prompt open to go on from
    // there, while a file is submitted in the same frame.
    model.path_prompt_take_match(take);
    if (!folder) model.submit_path_prompt();
  } else if (!empty && input.clicked(kOpen)) {
    model.submit_path_prompt();
  } else if (input.clicked(kCancel) || input.backdrop_clicked(kBackdrop)) {
    model.close_path_prompt();
  }
}

}  // namespace korvel::ui
