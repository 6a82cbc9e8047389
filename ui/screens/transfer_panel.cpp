/*
 * Turns a snapshot of transfer jobs into one frame of panels, glyphs and hit areas, and reports a
 * click as a kind plus a job id. The drawing pass clamps the scroll position, tallies the job
 * states, lays out the header buttons those tallies call for, and then draws the visible rows. The
 * jobs are never modified; the caller's first row index is the one value written back. If several
 * buttons report a click in one frame, the last one tested wins, and rows are tested after the
 * header. Size, duration and state text come from separate functions that need no drawing context.
 */
#include "ui/screens/transfer_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;
using files::TransferState;

namespace {

// The scrollbar and the "more" line below use 184, 736 and 216 as plain numbers that assume four
// rows of this height; change them together.
constexpr float kRowH = 46.0f;
// Each drawn row takes a block of 8 ids from here. At most five rows are drawn, so the highest id
// in use is 0x6100025, well below the header ids from 0x6100FFB up.
constexpr std::uint64_t kRowButtons = 0x6100000;
constexpr float kQuarter = 0.785398f;

// State shared by the header buttons of one frame. It holds references, so it must not outlive the
// draw call that builds it.
struct HeaderContext {
  render::FontAtlas& font;
  UiInput& input;
  PanelList& panels;
  GlyphList& glyphs;
  UiRect panel;
  // Right edge for the next button; each button drawn moves it left.
  float right;
};

// Sizes the button from its label and places it against `right`, then moves `right` to 6 px left
// of it. With `right` at 984 and a 60 px label, the button spans 904 to 984 and the next one ends
// at 898. The call order is therefore the order on screen, from right to left.
bool draw_transfer_header_button(HeaderContext& c, std::uint64_t id, const std::string& label,
                                 const UiColor& color) {
  const float w = measure_text(c.font, label, false, false, 0.52f) + 20;
  const UiRect r{c.right - w, c.panel.y + 5, w, 24};
  c.right = r.x - 6;
  const UiWidgetState st = c.input.interact(id, r, true, false, UiCursor::Hand);
  if (st == UiWidgetState::Hover || st == UiWidgetState::Pressed)
    c.panels.push_back(make_panel(r, 5, control_fill()));
  draw_text_in_box(c.font, label, r.x, r.y, r.w, r.h, color, c.glyphs, TextAlign::Centre, 0, false,
                   false, 0.52f);
  return c.input.clicked_own(id);
}

enum class Glyph { Pause, Resume, Folder, Cross, Bin };

// Builds the icons from plain and turned bars around the centre (cx, cy), so they need no font
// glyphs.
void draw_glyph(PanelList& panels, Glyph g, float cx, float cy, const UiColor& color) {
  switch (g) {
    case Glyph::Pause:
      panels.push_back(make_panel(cx - 4, cy - 5, 2.6f, 10, 1, color));
      panels.push_back(make_panel(cx + 1.4f, cy - 5, 2.6f, 10, 1, color));
      break;
    case Glyph::Resume:
      // Two bars turned opposite ways, 5 px apart in height, meet as a chevron pointing right.
      push_turned_bar(panels, cx - 3, cy - 1 - 2.5f, 8, 2, 1, kQuarter, color);
      push_turned_bar(panels, cx - 3, cy - 1 + 2.5f, 8, 2, 1, -kQuarter, color);
      break;
    case Glyph::Folder:
      panels.push_back(make_panel(cx - 6, cy - 5, 5, 3, 1.2f, color));
      panels.push_back(make_panel(cx - 6, cy - 3, 12, 8, 1.5f, color));
      break;
    case Glyph::Cross:
      push_turned_bar(panels, cx - 5, cy - 1, 10, 1.8f, 0.9f, kQuarter, color);
      push_turned_bar(panels, cx - 5, cy - 1, 10, 1.8f, 0.9f, -kQuarter, color);
      break;
    case Glyph::Bin:
      panels.push_back(make_panel(cx - 6, cy - 5, 12, 2, 1, color));
      panels.push_back(make_panel(cx - 2, cy - 8, 4, 2, 1, color));
      panels.push_back(make_panel(cx - 5, cy - 3, 10, 10, 1.5f, color));
      // Covers the middle of the body with the panel's background colour, leaving walls 2 px
      // thick. It must come after the body and match the colour behind the icon.
      panels.push_back(make_panel(cx - 3, cy - 1, 6, 6, 0, grouped_bg()));
      break;
  }
}

// A disabled button registers no hit area and cannot report a click, but its icon is still drawn.
// The offset of 13 centres the icon in the 26 px square the rows pass in.
bool draw_transfer_row_button(const UiRect& r, std::uint64_t id, UiInput& input, PanelList& panels,
                              bool enabled, Glyph glyph, const UiColor& color) {
  bool clicked = false;
  if (enabled) {
    const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
    if (st == UiWidgetState::Hover || st == UiWidgetState::Pressed)
      panels.push_back(make_panel(r, 5, control_fill()));
    clicked = input.clicked_own(id);
  }
  draw_glyph(panels, glyph, r.x + 13, r.y + 13, color);
  return clicked;
}

}  // namespace

// The 44 is the 34 px header plus 10 px below the rows. Two jobs give 136; four or more give 228.
float transfer_panel_height(std::int32_t rows) {
  if (rows <= 0) return 0;
  return static_cast<float>(std::min(rows, 4)) * kRowH + 44;
}

// Divides by 1024 until the value is below 1024 or the unit is T: 5242880 becomes 5120, then 5,
// and prints as "5.0M". Below 1024 the count is printed exactly, without a decimal.
std::string format_transfer_size(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + "B";
  static const char* units[] = {"K", "M", "G", "T"};
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f%s", v, units[u]);
  return buf;
}

std::string format_duration_short(std::int64_t s, bool chinese) {
  char buf[32];
  // `%lld` needs a long long, which `std::int64_t` is not on every platform.
  const long long v = s;
  if (s < 60) std::snprintf(buf, sizeof buf, chinese ? "%lld秒" : "%llds", v);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, chinese ? "%lld分%02lld秒" : "%lldm%02llds", v / 60, v % 60);
  else
    std::snprintf(buf, sizeof buf, chinese ? "%.1f小时" : "%.1fh", static_cast<double>(s) / 3600.0);
  return buf;
}

namespace {

// The state is checked before the byte counts: a queued job shows no progress, and a finished one
// is full even if its total is 0. An unknown total gives 0 and avoids the division; a count above
// the total is capped at 1.
double fraction_of(const files::TransferJobView& r) {
  if (r.state == TransferState::Queued) return 0;
  if (r.state == TransferState::Done) return 1;
  if (r.total <= 0) return 0;
  return std::min(static_cast<double>(r.transferred) / static_cast<double>(r.total), 1.0);
}

}  // namespace

std::string transfer_state_text(const files::TransferJobView& r, bool zh) {
  // Adding 0.5 rounds to the nearest percent: 1000 of 4096 bytes is 24.4 and shows as 24.
  const int pct = r.total > 0 ? static_cast<int>(fraction_of(r) * 100 + 0.5) : 0;
  std::string t;
  switch (r.state) {
    case TransferState::Queued:
      t = zh ? "排队中" : "Queued";
      if (r.total > 0) t += " · " + format_transfer_size(r.total);
      break;
    case TransferState::Running:
      t = std::to_string(pct) + "%";
      if (r.total > 0)
        t += " · " + format_transfer_size(r.transferred) + "/" + format_transfer_size(r.total);
      t += " · " + format_transfer_size(static_cast<std::int64_t>(r.speed)) + "/s";
      // The speed test keeps a stalled job from dividing by zero or showing a huge estimate. For
      // 3096 bytes left at 1024 per second the result is 3, cut down from 3.02. A job with a total
      // of 0 fails the second test and gets no estimate.
      if (r.speed > 1 && r.transferred < r.total) {
        const auto left =
            static_cast<std::int64_t>(static_cast<double>(r.total - r.transferred) / r.speed);
        t += zh ? " · 剩" + format_duration_short(left, true)
                : " · " + format_duration_short(left, false) + " left";
      }
      break;
    case TransferState::Paused:
      t = (zh ? "已暂停 · " : "Paused · ") + std::to_string(pct) + "%";
      if (r.total > 0)
        t += " · " + format_transfer_size(r.transferred) + "/" + format_transfer_size(r.total);
      break;
    case TransferState::Done:
      t = zh ? "已完成" : "Done";
      if (r.total > 0) t += " · " + format_transfer_size(r.total);
      break;
    case TransferState::Failed: t = zh ? "失败" : "Failed"; break;
    case TransferState::Cancelled: t = zh ? "已取消" : "Cancelled"; break;
  }
  return t;
}

TransferPanelAction draw_transfer_panel(const UiRect& P,
                                        const std::vector<files::TransferJobView>& rows,
                                        render::FontAtlas& font, UiInput& input, PanelList& panels,
                                        GlyphList& glyphs, std::int32_t* first_row,
                                        float row_offset) {
  TransferPanelAction action;
  const auto total = static_cast<std::int32_t>(rows.size());
  // With no jobs nothing is drawn and `*first_row` keeps its value.
  if (total == 0) return action;
  const bool zh = core::ui_language_is_chinese();
  // Keeps four rows in view whenever there are that many. With nine jobs the last valid first row
  // is 5, so a request for 7 becomes 5 and is written back for the caller's next frame.
  const std::int32_t max_first = std::max(0, total - 4);
  std::int32_t first = first_row && *first_row > 0 ? *first_row : 0;
  first = std::min(first, max_first);
  if (first_row) *first_row = first;
  // At the last position no further row can slide in from below, so a partial offset is dropped.
  if (row_offset < 0 || first == max_first) row_offset = 0;
  const float pixel_offset = row_offset * kRowH;

  // The tests are independent, so one job may raise more than one count.
  std::int32_t running = 0, queued = 0, paused = 0, finished = 0, failed = 0;
  double speed = 0;
  for (const auto& r : rows) {
    if (r.state == TransferState::Running) {
      ++running;
      speed += r.speed;
    }
    if (r.state == TransferState::Queued) ++queued;
    if (r.state == TransferState::Paused) ++paused;
    if (files::transfer_finished(r.state)) ++finished;
    if (r.state == TransferState::Failed) ++failed;
  }

  panels.push_back(make_panel(P, 0, grouped_bg()));
  panels.push_back(make_panel(P.x, P.y, P.w, 1, 0, separator()));
  const std::string title = (zh ? "传输队列 (" : "Transfers (") + std::to_string(total) + ")";
  draw_text_in_box(font, title, P.x + 16, P.y, 320, 34, text_primary(), glyphs, TextAlign::Left, 0,
                   true, false, 0.58f);
  if (running >= 1) {
    // Measured with the same bold style and size as the drawn title, so the summary starts 12 px
    // after its end.
    const float tw = measure_text(font, title, true, false, 0.58f);
    const std::string sub = std::to_string(running) + (zh ? " 进行中 · " : " active · ") +
                            format_transfer_size(static_cast<std::int64_t>(speed)) + "/s";
    draw_text_in_box(font, sub, P.x + 16 + tw + 12, P.y, 240, 34, text_secondary(), glyphs,
                     TextAlign::Left, 0, false, false, 0.52f);
  }
  // The first button below ends up furthest right. A button whose count is 0 is skipped before it
  // is laid out, so it leaves no gap. Bulk actions carry job id 0.
  HeaderContext hc{font, input, panels, glyphs, P, P.x + P.w - 16};
  if (finished >= 1 && draw_transfer_header_button(hc, 0x6100FFF, zh ? "清除已完成" : "Clear done",
                                                   text_secondary()))
    action = {6, 0};
  if (failed >= 1 &&
      draw_transfer_header_button(
          hc, 0x6100FFC, (zh ? "重试失败 (" : "Retry failed (") + std::to_string(failed) + ")",
          red()))
    action = {9, 0};
  if (paused >= 1 &&
      draw_transfer_header_button(hc, 0x6100FFD, zh ? "全部继续" : "Resume all", accent()))
    action = {8, 0};
  if (queued + running >= 1 &&
      draw_transfer_header_button(hc, 0x6100FFE, zh ? "全部暂停" : "Pause all", text_secondary()))
    action = {7, 0};
  if (draw_transfer_header_button(hc, 0x6100FFB, zh ? "历史" : "History", text_secondary()))
    action = {11, 0};

  const float T = P.y + 34;
  const float B = T + static_cast<float>(std::min(total, 4)) * kRowH;
  // A partly scrolled list needs a fifth row to fill the band. Half a row down, the rows start at
  // T - 23 and the fifth starts at T + 161, inside a band 184 high.
  const std::int32_t drawn = std::min(pixel_offset > 0 ? 5 : 4, total - first);
  const std::size_t p0 = panels.size(), g0 = glyphs.size();
  for (std::int32_t k = 0; k < drawn; ++k) {
    const files::TransferJobView& r = rows[static_cast<std::size_t>(first + k)];
    const float y = T + kRowH * k - pixel_offset;
    // Buttons work only on rows that lie fully in the band, with 2 px of tolerance. The clipping
    // further down cuts the quads but not the hit areas, which would otherwise reach into the
    // header or below the rows.
    const bool whole = y >= T - 2 && y + kRowH <= B + 2;
    const bool up = r.direction == files::TransferDirection::Upload;
    const float cx = P.x + 22, cy = y + 23;
    const UiColor arrow = up ? accent() : green();
    panels.push_back(make_panel(cx - 1, cy - 5, 2, 10, 1, arrow));
    const float by = up ? cy - 3 : cy + 1;
    push_turned_bar(panels, cx - 5, by, 8, 2, 1, up ? -kQuarter : kQuarter, arrow);
    push_turned_bar(panels, cx - 2, by, 8, 2, 1, up ? kQuarter : -kQuarter, arrow);

    // `slot` only makes the button's id distinct within its row and must stay below 8; `kind` is
    // the value returned to the caller.
    struct Button {
      std::int32_t slot, kind;
      Glyph glyph;
      UiColor color;
    };
    // Listed from left to right. A failed job reuses the Resume icon but returns a different kind.
    std::vector<Button> buttons;
    switch (r.state) {
      case TransferState::Queued:
      case TransferState::Running:
        buttons = {{1, 1, Glyph::Pause, text_secondary()}, {0, 3, Glyph::Cross, red()}};
        break;
      case TransferState::Paused:
        buttons = {{2, 2, Glyph::Resume, accent()}, {0, 3, Glyph::Cross, red()}};
        break;
      case TransferState::Done:
        buttons = {{5, 10, Glyph::Folder, accent()}, {3, 4, Glyph::Bin, text_secondary()}};
        break;
      case TransferState::Failed:
        buttons = {{4, 5, Glyph::Resume, accent()}, {3, 4, Glyph::Bin, text_secondary()}};
        break;
      case TransferState::Cancelled: buttons = {{3, 4, Glyph::Bin, text_secondary()}}; break;
    }
    const auto nb = static_cast<float>(buttons.size());
    // Right-aligned with a 16 px margin: two buttons of 26 px and one 4 px gap take 56, so in a
    // panel 1000 wide they start at 928.
    const float bx = P.x + P.w - 16 - (26 * nb + 4 * (nb - 1));
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      const UiRect br{bx + 30.0f * static_cast<float>(i), y + 10, 26, 26};
      // Built from the position on screen, not the job, so scrolling gives the same id to another
      // job; the job's own id is only taken for the action. Pause and Resume share a place but not
      // a slot, so the id changes with the state.
      const std::uint64_t id = kRowButtons + 8 * static_cast<std::uint64_t>(k) +
                               static_cast<std::uint64_t>(buttons[i].slot);
      if (draw_transfer_row_button(br, id, input, panels, whole, buttons[i].glyph,
                                   buttons[i].color))
        action = {buttons[i].kind, r.id};
    }
    std::string name = r.label;
    if (r.is_dir && r.file_count > 0) {
      if (files::transfer_finished(r.state))
        name += " (" + std::to_string(r.file_count) + (zh ? " 个文件)" : " files)");
      else name += " (" + std::to_string(r.file_index) + "/" + std::to_string(r.file_count) + ")";
    }
    // Reserves 250 px for the state text plus an 8 px gap. With the buttons at 928 and P.x at 0,
    // the name spans 40 to 658 and the state text 666 to 916. The minimum of 40 keeps the width
    // positive in a narrow panel.
    const float name_w = std::max(bx - 12 - (P.x + 40) - 258, 40.0f);
    draw_text_in_box(font, elide_text_end(font, name, name_w, false, false, 0.58f), P.x + 40, y + 4,
                     name_w, 20, text_primary(), glyphs, TextAlign::Left, 0, false, false, 0.58f);
    draw_text_in_box(
        font, elide_text_end(font, transfer_state_text(r, zh), 250, false, false, 0.52f), bx - 262,
        y + 4, 250, 20, text_secondary(), glyphs, TextAlign::Right, 0, false, false, 0.52f);
    const float bar_w = std::max(bx - 12 - (P.x + 40), 20.0f);
    // The error text takes the place of the bar. A failed job without a message keeps a red bar at
    // the point it reached.
    if (r.state == TransferState::Failed && !r.error.empty()) {
      draw_text_in_box(font, elide_text_end(font, r.error, bar_w, false, false, 0.52f), P.x + 40,
                       y + 24, bar_w, 18, red(), glyphs, TextAlign::Left, 0, false, false, 0.52f);
    } else {
      panels.push_back(make_panel(P.x + 40, y + 32, bar_w, 5, 2.5f, control_fill()));
      const float f = static_cast<float>(fraction_of(r)) * bar_w;
      // Stays in use for a cancelled job; a queued one has no filled part to colour.
      UiColor bar = text_tertiary();
      if (r.state == TransferState::Running) bar = accent();
      if (r.state == TransferState::Paused) bar = orange();
      if (r.state == TransferState::Done) bar = green();
      if (r.state == TransferState::Failed) bar = red();
      if (f > 1) panels.push_back(make_panel(P.x + 40, y + 32, f, 5, 2.5f, bar));
    }
  }
  // Without an offset the rows fill the band exactly and need no cutting.
  if (pixel_offset > 0) {
    clip_panels_to_band(panels, p0, T, B);
    clip_glyph_quads_to_band(glyphs, g0, T, B);
  }
  if (max_first > 0) {
    // 736 is 4 * 184, the visible share of the track: nine jobs give about 82 px, forty would give
    // 18 and are raised to 24. Adding `row_offset` moves the thumb smoothly between whole rows,
    // and at the last position it ends level with the fourth row.
    const float th = std::max(736.0f / static_cast<float>(total), 24.0f);
    const float at = std::min((static_cast<float>(first) + row_offset) / max_first, 1.0f);
    panels.push_back(make_panel(P.x + P.w - 7, T + at * (184 - th), 4, th, 2,
                                with_alpha(text_secondary(), 0.5f)));
  }
  // Counts only the rows below the last one drawn, and a partly visible fifth row counts as drawn.
  // With nine jobs and first = 2 this is 3, or 2 while scrolled between rows.
  const std::int32_t more = total - first - drawn;
  if (more > 0)
    draw_text_in_box(font, "+" + std::to_string(more) + (zh ? " 更多" : " more"), P.x + 16,
                     P.y + 216, 200, 12, text_tertiary(), glyphs, TextAlign::Left, 0, false, false,
                     0.52f);
  return action;
}

}  // namespace korvel::ui
