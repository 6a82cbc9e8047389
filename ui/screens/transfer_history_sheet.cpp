/*
 * Lays out, draws and handles one frame of the sheet in a single top-to-bottom pass, keeping the
 * open flag and scroll position in the shell state between frames. The header and close button
 * come first, then the wheel input, then the rows that fall inside the scrolling band. Scrolling
 * uses two values: a target that input moves and a shown position that eases towards it, both
 * clamped before any row is placed. Rows are drawn whole and cut to the band afterwards, so the
 * scrollbar must be added after that cut.
 */
#include "ui/screens/transfer_history_sheet.h"

#include <algorithm>
#include <cmath>

#include "files/file_text.h"
#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {
// The sheet's background uses this id with bit 0x100 flipped, so the two must stay distinct from
// each other and from other widgets' ids.
constexpr std::uint64_t kClose = 0x7600000001ull;
constexpr float kRowH = 46.0f;
}  // namespace

void draw_transfer_history_sheet(UiShellModel& model, const UiRect& content,
                                 render::FontAtlas& font, PanelList& panels, GlyphList& glyphs,
                                 bool has_input) {
  UiShellState& s = model.state;
  UiInputEnabledGuard guard(model.input, has_input);
  UiInput& in = model.input;
  const bool zh = core::ui_language_is_chinese();
  const float x = content.x + content.w - 380, y = content.y, h = content.h;
  push_layer_break(model.layer_breaks, panels, glyphs);
  panels.push_back(make_panel(x, y, 380, h, 0, grouped_bg()));
  panels.push_back(make_panel(x, y, 1, h, 0, separator()));
  // Registers the whole sheet under its own id with an arrow cursor; the returned state is not
  // needed.
  in.interact(kClose ^ 0x100, {x, y, 380, h}, false, false, UiCursor::Arrow);
  draw_text_in_box(font, zh ? "传输历史" : "Transfer history", x + 20, y + 16, 290, 24,
                   text_primary(), glyphs, TextAlign::Left, 0, true, false, 0.64f);
  const auto count = static_cast<std::int32_t>(s.transfer_history.size());
  draw_text_in_box(font, std::to_string(count) + (zh ? " 条记录" : " records"), x + 20, y + 42, 332,
                   16, text_secondary(), glyphs, TextAlign::Left, 0, false, false, 0.52f);
  const UiRect close{x + 340, y + 14, 28, 28};
  const UiWidgetState cs = in.interact(kClose, close, true, false, UiCursor::Hand);
  if (cs == UiWidgetState::Hover || cs == UiWidgetState::Pressed)
    panels.push_back(make_panel(close, 5, control_fill()));
  draw_text_in_box(font, "✕", close.x, close.y, close.w, close.h, text_secondary(), glyphs,
                   TextAlign::Centre, 0, false, false, 0.58f);
  // Only the flag changes here; the rest of the sheet is still drawn for this frame.
  if (in.clicked(kClose)) s.transfer_history_open = false;

  // The band starts below the 68 px header and stops 10 px above the bottom edge. With h = 478 it
  // is 400 high; ten records need 460, so `max` is 60.
  const float top = y + 68, bottom = y + h - 10, band = std::max(0.0f, bottom - top);
  const float total = static_cast<float>(count) * kRowH;
  const float max = std::max(0.0f, total - band);
  const UiFrameInput& fi = in.frame_input;
  // The wheel is read straight from the frame input and not through a widget id, so `has_input`
  // has to be tested here as well.
  if (has_input && fi.mouse_x >= x && fi.mouse_y >= y && fi.mouse_y < y + h) {
    // Wheel steps move only the target, so the list glides there; pixel deltas move target and
    // position together, so the list follows them at once.
    s.transfer_history_scroll_target -= fi.wheel * 54.0f;
    s.transfer_history_scroll_target -= fi.wheel_pixels;
    s.transfer_history_scroll -= fi.wheel_pixels;
  }
  // Clamped on every call, input or not, because the record count or the sheet height may have
  // changed since the last one. When everything fits, `max` is 0 and both values return to the
  // top.
  s.transfer_history_scroll_target = std::clamp(s.transfer_history_scroll_target, 0.0f, max);
  s.transfer_history_scroll = std::clamp(s.transfer_history_scroll, 0.0f, max);
  SmoothedValue v{s.transfer_history_scroll_target, s.transfer_history_scroll};
  step_smoothed_value(v, 0.25f);
  s.transfer_history_scroll = v.current;
  const float shown = s.transfer_history_scroll;

  // Leaves only after the header, close button and scroll clamp have run, so an empty sheet can
  // still be closed.
  if (count == 0) {
    draw_text_in_box(font, zh ? "暂无记录 — 完成的传输会出现在这里" : "No records yet", x + 20,
                     y + 76, 340, 40, text_secondary(), glyphs, TextAlign::Left, 0, false, false,
                     0.52f);
    return;
  }
  // Marks where the row quads begin, so that the clip below leaves the header untouched.
  const std::size_t p0 = panels.size(), g0 = glyphs.size();
  // Starts at the row that crosses the band's top edge: at a scroll of 100 that is row 2, placed 8
  // px above `top`. The loop stops at the first row below the band, so a long history costs no
  // more to draw than a short one.
  const auto first = static_cast<std::int32_t>(std::floor(shown / kRowH));
  for (std::int32_t i = std::max(0, first); i < count; ++i) {
    const float ry = top + static_cast<float>(i) * kRowH - shown;
    if (ry >= bottom) break;
    const core::TransferHistoryEntry& e = s.transfer_history[static_cast<std::size_t>(i)];
    const UiColor c = e.upload ? accent() : green();
    panels.push_back(make_panel(x + 25, ry + 18, 2, 10, 1, c));
    // The arrowhead sits near the top of the stem for an upload and near its foot for a download;
    // swapping the signs of the two angles turns it over.
    const float b = e.upload ? ry + 20 : ry + 24;
    const float a = 0.785f;
    push_turned_bar(panels, x + 21 - 2, b, 8, 2, 1, e.upload ? -a : a, c);
    push_turned_bar(panels, x + 24 + 2 - 2, b, 8, 2, 1, e.upload ? a : -a, c);
    draw_text_in_box(font, elide_text_end(font, e.label, 310, false, false, 0.58f), x + 44, ry + 4,
                     310, 20, text_primary(), glyphs, TextAlign::Left, 0, false, false, 0.58f);
    const std::string detail =
        files::format_file_size(e.bytes) + " · " + files::format_file_time(e.finished_at) + " · ";
    // The drawn width places the outcome word directly after the detail text, in its own colour.
    const float dw = draw_text_in_box(font, detail, x + 44, ry + 24, 310, 16, text_secondary(),
                                      glyphs, TextAlign::Left, 0, false, false, 0.52f);
    draw_text_in_box(font, e.ok ? (zh ? "成功" : "ok") : (zh ? "失败" : "failed"), x + 44 + dw,
                     ry + 24, 60, 16, e.ok ? green() : red(), glyphs, TextAlign::Left, 0, false,
                     false, 0.52f);
  }
  clip_panels_to_band(panels, p0, top, bottom);
  clip_glyph_quads_to_band(glyphs, g0, top, bottom);
  if (max > 0) {
    // The thumb takes the same share of the band as the band takes of the list, but at least 24
    // px: 400 * 400 / 460 gives about 348. It travels `band - t`, so it touches the bottom when
    // `shown` reaches `max`. A positive `max` also means `total` is not zero.
    const float t = std::max(band * band / total, 24.0f);
    panels.push_back(make_panel(x + 375, top + (band - t) * shown / max, 3, t, 1.5f,
                                with_alpha(text_secondary(), 0.5f)));
  }
}

}  // namespace korvel::ui
