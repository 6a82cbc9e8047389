#pragma once
// Small drawing helpers shared by the list pages and their sheets: the text of
// the current language, fixed 0xAARRGGBB colours, the hover test and a text
// box drawn without padding.
//
// Threads: UI thread only.

#include "app/core/ui_language.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"

#include <cstdint>
#include <string_view>

namespace korvel::ui::list_draw {

inline const char* pick(const char* en, const char* zh) {
  return core::ui_language_is_chinese() ? zh : en;
}

inline UiColor argb(std::uint32_t v) { return color_from_rgb(v & 0xFFFFFFu, 1.0f); }

inline const UiColor& role(UiRole r) { return palette(r); }

inline bool hot(UiWidgetState st) {
  return st == UiWidgetState::Hover || st == UiWidgetState::Pressed;
}

inline void text(render::FontAtlas& font, std::string_view t, float x, float y, float w, float h,
                 const UiColor& c, GlyphList& glyphs, float scale, bool bold = false,
                 TextAlign align = TextAlign::Left) {
  draw_text_in_box(font, t, x, y, w, h, c, glyphs, align, 0.0f, bold, false, scale);
}

}  // namespace korvel::ui::list_draw
