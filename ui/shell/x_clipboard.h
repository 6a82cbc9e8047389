#pragma once
// The X clipboard's text read by a connection of our own, for text SDL2
// cannot read: an owner sends a large copy (above about a megabyte from
// common owners) in pieces, which SDL2's X11 clipboard does not take, so such
// a paste used to give nothing at all.

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel::ui {

// The CLIPBOARD selection as UTF-8 text, whole or in pieces, from the display
// named by DISPLAY. False when nothing owns it, the owner is a window of the
// client that made `own_window` (this process's window, whose owner answers
// only from the frame loop that is waiting here), the owner has no text,
// gives up or stays silent for `quiet_ms`, or the text is larger than `limit`.
bool read_x_clipboard(std::uint32_t own_window, std::string& out, int quiet_ms = 2000,
                      std::size_t limit = 64u << 20);

}  // namespace korvel::ui
