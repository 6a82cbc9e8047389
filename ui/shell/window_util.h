#pragma once
// Small operations the window's parts share: geometry and scrolling arithmetic,
// UTF-8 measures, a trimmed file reader, the timestamped debug log, numbers
// read from the environment or the settings without undefined behaviour, and
// the process's end when its display is lost.
//
// Threads: UI thread (the debug log has no lock; only the UI thread writes it).

#include "app/core/text_util.h"
#include "ui/toolkit/ui_types.h"

#include <cstdint>
#include <string>
#include <utility>

namespace korvel::ui {

// x in [left, left + w) and y in [top, top + h).
bool point_in_rect(float x, float y, const UiRect& rect);
// value += delta, then clamped to [-limit, limit].
void clamp_add(float& value, float delta, float limit);
// True when a comes after b: a.first > b.first, or equal firsts and a.second > b.second.
bool position_after(std::pair<std::int32_t, std::int32_t> a,
                    std::pair<std::int32_t, std::int32_t> b);

// Appends the UTF-8 encoding of a code point (no surrogate or range check).
using core::append_utf8;
// Width in terminal columns: wide code points count 2, everything else 1; a cut
// sequence counts as one step and its stray bytes as steps of their own.
int display_columns(const std::string& text);
// At most 100 bytes unchanged; longer cut at a character boundary plus "…".
std::string shorten_to_100_bytes(const std::string& text);
// The whole file with trailing CR/LF removed; empty when it cannot be opened.
std::string read_file_trimmed(const std::string& path);

// Ends the process at once when the connection to the X server is lost (a
// closed desktop session, a server that crashed or was killed). Xlib's own
// answer is exit(), whose teardown of the libraries (OpenSSL's among them)
// ran under session threads still using them and crashed the program; through
// a display that is gone nothing can be shown or asked any more. Call once the
// window is open.
void end_process_on_display_loss();

// One line "%F %T message" appended to debug.log in the configuration directory
// (created when missing); skipped silently when the file cannot be opened.
void append_debug_log(const std::string& message);

// Decimal integer as atoi reads it (leading blanks, sign, digits; text without a
// leading number reads 0), saturated to the int32 range instead of overflowing.
std::int32_t parse_int_saturating(const char* text);
// Floating-point number as atof reads it; false for text that is no number, not
// finite, or overflows.
bool parse_finite_float(const char* text, double& out);

}  // namespace korvel::ui
