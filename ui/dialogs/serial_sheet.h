#pragma once
// The serial connection sheet (overlay 2): up to four listed ports, the baud
// rates as chips, "Cancel" and "Connect". It changes only the chosen port and
// rate in the state; the ports are listed by the frame loop when the sheet is
// asked for, and Connect leaves a serial-connect request in the model.
//
// Threads: UI thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// The rates offered, in the order the chips show them.
inline constexpr std::array<std::int32_t, 6> kSerialBauds = {9600,  19200,  38400,
                                                             57600, 115200, 230400};
// Rows of the port list; later ports are neither shown nor choosable here.
inline constexpr std::int32_t kSerialRowsShown = 4;

// Where the sheet's parts lie: the sheet centred in the window, port row i,
// baud chip i (its width follows the number's width in `font`), and the two
// buttons.
UiRect serial_sheet_rect(const UiRect& window);
UiRect serial_port_row_rect(const UiRect& sheet, std::size_t i);
UiRect serial_baud_chip_rect(render::FontAtlas& font, const UiRect& sheet, std::size_t i);
// The chips' label scale: .52, less when the row is shared out to fit the sheet.
float serial_baud_label_scale(render::FontAtlas& font, const UiRect& sheet);
UiRect serial_cancel_rect(const UiRect& sheet);
UiRect serial_connect_rect(const UiRect& sheet);

// Draws the 460 x 372 sheet centred in `window`. A click on a row or a chip
// changes `state.serial_port_index` or `state.serial_baud`. Returns 1 when
// Connect was clicked with at least one port listed, else 2 for Cancel, else 0
// (a click on the backdrop leaves the sheet open).
std::int32_t draw_serial_dialog(std::vector<LayerBreak>& breaks, const UiRect& window,
                                UiShellState& state, render::FontAtlas& font, UiInput& input,
                                PanelList& panels, GlyphList& glyphs);

// The main view's handling of the open sheet: Connect with a valid port index
// leaves the serial-connect request (port, rate), switches to serial mode and
// the Terminal page; Connect and Cancel close the sheet.
void draw_serial_dialog_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                                PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
