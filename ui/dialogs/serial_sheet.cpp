/*
 * Lets the user pick a serial port and a baud rate, then leaves a connect request in the model.
 * The rect functions fix where each part lies, and the drawing takes both hit areas and pictures
 * from them, so the two agree. draw_serial_dialog stores the choices in the state as they are
 * clicked and returns a code. draw_serial_dialog_overlay turns a Connect into the request and
 * closes the sheet on either button. The place of the chips and the scale of their labels both
 * hang on chip_row_width, so the two functions must go on using the same test.
 */
#include "ui/dialogs/serial_sheet.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {
constexpr std::uint64_t kBackdrop = 0x7C00000001ull;
constexpr std::uint64_t kCancel = 0x7C00000002ull, kConnect = 0x7C00000003ull;
// Row and chip indices are added to these two bases. They lie 16 apart, so more than 16 port rows
// would run into the chip ids.
constexpr std::uint64_t kPortRow = 0x7C00000010ull;
constexpr std::uint64_t kBaudChip = 0x7C00000020ull;

// A widget that merely has the keyboard focus does not count; it gets a focus ring instead of a
// fill.
bool hot(UiWidgetState st) { return st == UiWidgetState::Hover || st == UiWidgetState::Pressed; }
}  // namespace

UiRect serial_sheet_rect(const UiRect& W) {
  return {W.x + W.w / 2 - 230, W.y + W.h / 2 - 186, 460, 372};
}

// Rows are 34 high and 38 apart. The fourth ends at 90 + 3 * 38 + 34 = 238, just above the "Baud"
// label at 250.
UiRect serial_port_row_rect(const UiRect& sheet, std::size_t i) {
  return {sheet.x + 24, sheet.y + 90 + 38.0f * static_cast<float>(i), 412, 34};
}

namespace {

// The chips' room: the 412 px of the sheet's column.
constexpr float kChipRoom = 412;

// The width the row would need with chips at their labels' widths: each label plus 18 of padding,
// and a gap of 8 between neighbours, so 5 gaps for 6 rates.
float chip_row_width(render::FontAtlas& font) {
  float sum = 8.0f * static_cast<float>(kSerialBauds.size() - 1);
  for (const std::int32_t rate : kSerialBauds)
    sum += measure_text(font, std::to_string(rate), false, false, 0.52f) + 18;
  return sum;
}

}  // namespace

// At a large interface text size the chips at their labels' widths ran out of
// the sheet on the right. Then the row is shared out equally, 4 apart, and
// the labels shrink to fit (see serial_baud_label_scale).
UiRect serial_baud_chip_rect(render::FontAtlas& font, const UiRect& sheet, std::size_t i) {
  float x = sheet.x + 24;
  UiRect chip{x, sheet.y + 274, 0, 30};
  if (chip_row_width(font) > kChipRoom) {
    const auto n = static_cast<float>(kSerialBauds.size());
    // With 6 rates this is (412 - 20) / 6 = 65.3, rounded down to 65. Rounding down keeps the row
    // inside its room: 6 * 65 + 20 = 410.
    chip.w = std::floor((kChipRoom - 4 * (n - 1)) / n);
    // An index past the end gives the last chip, as the loop below does for the other layout.
    chip.x = x + static_cast<float>(std::min(i, kSerialBauds.size() - 1)) * (chip.w + 4);
    return chip;
  }
  // Each chip's place depends on the widths of those before it, so the loop adds them up as far as
  // chip i.
  for (std::size_t k = 0; k <= i && k < kSerialBauds.size(); ++k) {
    chip.x = x;
    chip.w = measure_text(font, std::to_string(kSerialBauds[k]), false, false, 0.52f) + 18;
    x += chip.w + 8;
  }
  return chip;
}

// One scale serves the whole row, so all rates are drawn at the same size. Chip 0 can stand for
// the others because the chips are equally wide whenever this gets past the first return.
float serial_baud_label_scale(render::FontAtlas& font, const UiRect& sheet) {
  if (chip_row_width(font) <= kChipRoom) return 0.52f;
  const float room = serial_baud_chip_rect(font, sheet, 0).w - 8;
  float widest = 0;
  // Measured with the flag that the chosen chip's label is drawn with, so a label still fits once
  // its chip is picked.
  for (const std::int32_t rate : kSerialBauds)
    widest = std::max(widest, measure_text(font, std::to_string(rate), true, false, 0.52f));
  // Shrinks in proportion: with 57 of room and a widest label of 76 the scale is 0.52 * 57 / 76 =
  // 0.39. No division happens when nothing was measured, as 0 is not above the room.
  return widest > room ? 0.52f * room / widest : 0.52f;
}

UiRect serial_cancel_rect(const UiRect& sheet) { return {sheet.x + 232, sheet.y + 314, 96, 38}; }
// Ends at 340 + 96 = 436, which leaves the sheet's margin of 24. Cancel ends 12 to its left.
UiRect serial_connect_rect(const UiRect& sheet) { return {sheet.x + 340, sheet.y + 314, 96, 38}; }

std::int32_t draw_serial_dialog(std::vector<LayerBreak>& breaks, const UiRect& W, UiShellState& s,
                                render::FontAtlas& font, UiInput& input, PanelList& panels,
                                GlyphList& glyphs) {
  const UiRect sheet = serial_sheet_rect(W);
  draw_modal_card(breaks, input, panels, glyphs, W, sheet, kBackdrop);
  const float sx = sheet.x, sy = sheet.y, x0 = sx + 24;
  draw_text_in_box(font, tr("Serial connection", "串口连接"), x0, sy + 22, 412, 28, text_primary(),
                   glyphs, TextAlign::Left, 0, true, false, 1.0f);
  draw_text_in_box(font, tr("Pick a serial port and baud", "选择串口设备和波特率"), x0, sy + 56,
                   412, 20, text_secondary(), glyphs, TextAlign::Left, 0, false, false, 0.52f);

  const bool have_ports = !s.serial_ports.empty();
  if (!have_ports) {
    draw_text_in_box(font,
                     tr("No serial ports detected (plug in a USB-serial adapter)",
                        "未检测到串口设备(请插入 USB 串口适配器)"),
                     x0, sy + 114, 412, 22, text_tertiary(), glyphs, TextAlign::Left, 0, false,
                     false, 0.58f);
  }
  // Rows and their hit areas stop at the same count, so ports beyond it get no id.
  const auto shown = std::min<std::size_t>(s.serial_ports.size(), kSerialRowsShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const UiRect row = serial_port_row_rect(sheet, i);
    const std::uint64_t id = kPortRow + i;
    const UiWidgetState st = input.interact(id, row, true, false, UiCursor::Hand);
    // An index of -1, or one past the rows shown, highlights nothing.
    const bool chosen = s.serial_port_index == static_cast<std::int32_t>(i);
    if (chosen) panels.push_back(make_panel(row, 5, accent_tint()));
    else if (hot(st)) panels.push_back(make_panel(row, 5, with_alpha(control_fill(), 0.7f)));
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, row, 5);
    draw_text_in_box(font, elide_text_middle(font, s.serial_ports[i], 388, chosen, false, 0.58f),
                     row.x + 12, row.y, 388, 34, chosen ? accent() : text_primary(), glyphs,
                     TextAlign::Left, 0, chosen, false, 0.58f);
    if (input.clicked(id)) s.serial_port_index = static_cast<std::int32_t>(i);
  }

  draw_text_in_box(font, tr("Baud", "波特率"), x0, sy + 250, 100, 18, text_secondary(), glyphs,
                   TextAlign::Left, 0, false, false, 0.52f);
  const float baud_scale = serial_baud_label_scale(font, sheet);
  for (std::size_t i = 0; i < kSerialBauds.size(); ++i) {
    const std::int32_t rate = kSerialBauds[i];
    const std::string label = std::to_string(rate);
    const UiRect chip = serial_baud_chip_rect(font, sheet, i);
    const std::uint64_t id = kBaudChip + i;
    const UiWidgetState st = input.interact(id, chip, true, false, UiCursor::Hand);
    // Compared by rate, not by position. A stored rate that is not in kSerialBauds leaves all
    // chips unchosen.
    const bool chosen = s.serial_baud == rate;
    const UiColor fill = chosen ? accent_tint() : hot(st) ? control_fill() : grouped_bg();
    push_bordered(panels, chip, 5, fill, 1, separator());
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, chip, 5);
    draw_text_in_box(font, label, chip.x, chip.y, chip.w, chip.h,
                     chosen ? accent() : text_secondary(), glyphs, TextAlign::Centre, 0, chosen,
                     false, baud_scale);
    if (input.clicked(id)) s.serial_baud = rate;
  }

  // Neither button changes on hover.
  const UiRect cancel = serial_cancel_rect(sheet);
  const UiWidgetState cancel_state = input.interact(kCancel, cancel, true, false, UiCursor::Hand);
  push_bordered(panels, cancel, 7, grouped_bg(), 1, separator());
  if (cancel_state == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, cancel, 7);
  draw_text_in_box(font, tr("Cancel", "取消"), cancel.x, cancel.y, cancel.w, cancel.h,
                   text_primary(), glyphs, TextAlign::Centre, 0, false, false, 0.58f);
  const UiRect connect = serial_connect_rect(sheet);
  // An empty port list is passed on to the widget here and also dims the button. The return below
  // tests have_ports again, so Connect cannot be answered without a port.
  const UiWidgetState connect_state =
      input.interact(kConnect, connect, true, !have_ports, UiCursor::Hand);
  panels.push_back(make_panel(connect, 7, have_ports ? accent() : with_alpha(accent(), 0.4f)));
  if (connect_state == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, connect, 7);
  draw_text_in_box(font, tr("Connect", "连接"), connect.x, connect.y, connect.w, connect.h,
                   text_on_accent(), glyphs, TextAlign::Centre, 0, true, false, 0.58f);

  if (have_ports && input.clicked(kConnect)) return 1;
  if (input.clicked(kCancel)) return 2;
  return 0;
}

void draw_serial_dialog_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                                PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  const std::int32_t code =
      draw_serial_dialog(model.layer_breaks, window, s, font, model.input, panels, glyphs);
  // Connect needs only a list that is not empty, so the index is checked here before it is used.
  // With an index of -1 the sheet closes and no request is left.
  if (code == 1 && s.serial_port_index >= 0 &&
      s.serial_port_index < static_cast<std::int32_t>(s.serial_ports.size())) {
    model.pending_serial_connect = true;
    // The request carries the port's name and not its index, so it does not depend on the list
    // staying the same.
    model.serial_port_name = s.serial_ports[static_cast<std::size_t>(s.serial_port_index)];
    model.serial_baud = s.serial_baud;
    // The two mode flags are set together so that serial and local mode are not both on when the
    // Terminal page opens.
    s.serial_terminal_mode = true;
    s.local_terminal_mode = false;
    s.page = UiPage::Terminal;
  }
  if (code != 0) s.serial_dialog_open = false;
}

}  // namespace korvel::ui
