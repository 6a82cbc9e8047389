#pragma once
// The 45 built-in terminal colour themes: background, foreground and the 16 ANSI
// colours of each, the contrast helpers the terminal pane derives its selection
// colour with, and the small preview card and swatches the settings show.
//
// Threads: the table is built once under the runtime's one-time initialisation
// and never changes; reading it is safe from any thread (in practice the UI
// thread). Colours are 0xAARRGGBB, every table colour opaque.

#include "render/ui_renderer.h"

#include <cstdint>
#include <vector>

namespace korvel::render {

struct TerminalTheme {
  const char* name;  // English, UTF-8
  std::uint32_t background;
  std::uint32_t foreground;
  const char* chinese_name;  // UTF-8, or null
  std::uint32_t
      ansi[16];  // black, red, green, yellow, blue, magenta, cyan, white, then the bright ones

  // The Chinese name in a Chinese interface (get_ui_language) when there is one,
  // else the English name.
  const char* display_name() const;
  // 0.2126 R + 0.7152 G + 0.0722 B of the background (channels / 255, not
  // linearised) above 0.5.
  bool is_light() const;
  // The selection background: the background mixed towards ANSI blue, as far
  // as needed (from 0.24 for a light theme, 0.4 for a dark one, down in steps of
  // 0.04 while above 0.14) to keep a contrast ratio of 4.5 with the foreground;
  // the mix at 0.14 when none does. Opaque.
  std::uint32_t highlight_color() const;
  // The interface's fixed accents (0xFF3DD68C green, 0xFF52A9FF blue,
  // 0xFFE5484D red, 0xFFF5A623 orange) as this theme's ANSI 2, 4, 1 and 3; any
  // other colour unchanged.
  std::uint32_t map_accent_color(std::uint32_t color) const;
};

// The table, in index order (45 themes). An index outside it means theme 0.
const std::vector<TerminalTheme>& terminal_themes();

// Per channel a + (b - a) * t + 0.5, truncated; alpha FF.
std::uint32_t mix_rgb(std::uint32_t a, std::uint32_t b, float t);

// Relative luminance (WCAG definition), 0 to 1.
float relative_luminance(std::uint32_t color);

// The indices of the light (or the dark) themes, in table order.
std::vector<int> theme_indices_by_lightness(bool light);

// Appends six 8 x 8 circles for ANSI colours 1 to 6, 12 pixels apart from
// (x, y - 4), with a 1-pixel ring in `text_primary` (the palette's primary text
// colour) at alpha 0.1.
void draw_theme_swatches(std::vector<PanelInstance>& panels, float x, float y,
                         const TerminalTheme& theme, std::uint32_t text_primary);

// Appends a preview card at (x, y, w, h): the theme's background with three lines
// of rounded bars in its colours; when `selected`, a 2-pixel ring in `accent`
// 3 pixels outside the card first. `text_primary` (at alpha 0.14) is the card's
// border colour.
void draw_theme_preview(std::vector<PanelInstance>& panels, float x, float y, float w, float h,
                        const TerminalTheme& theme, bool selected, std::uint32_t text_primary,
                        std::uint32_t accent);

}  // namespace korvel::render
