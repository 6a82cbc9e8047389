/*
 * Draws the status line as two groups that must not meet. The speeds and the REC badge have fixed
 * places counted from the right edge, and from them comes a limit for the rest. A pen then runs
 * from the left through the state, the session's facts and the host, and what no longer fits
 * before the limit is shortened or left out.
 */
#include "ui/screens/status_bar.h"

#include "app/core/ui_language.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>

namespace korvel::ui {

void draw_status_bar(const UiRect& rect, bool connected, const std::string& host_text,
                     bool recording, const SessionStatusInfo& status, render::FontAtlas& font,
                     PanelList& panels, GlyphList& glyphs) {
  const float x = rect.x, y = rect.y, w = rect.w, h = rect.h;
  const bool zh = core::ui_language_is_chinese();
  const UiColor& secondary = palette(UiRole::text_secondary);
  const UiColor& tertiary = palette(UiRole::text_tertiary);
  auto text = [&](const std::string& s, float at, float box_w, const UiColor& color, bool bold) {
    return draw_text_in_box(font, s, at, y, box_w, h, color, glyphs, TextAlign::Left, 0.0f, bold,
                            false, 0.52f);
  };

  panels.push_back(make_panel(rect, 0, palette(UiRole::bar_background)));
  panels.push_back(make_panel(x, y, w, 1.0f, 0, palette(UiRole::separator)));
  panels.push_back(make_panel(x + 16.0f, y + h * 0.5f - 4.0f, 8.0f, 8.0f, 4.0f,
                              connected ? palette(UiRole::success) : with_alpha(secondary, 0.6f)));
  const int state_id = connected ? core::UiTextConnected : core::UiTextNotConnected;
  // Rates left over from a closed connection stay hidden, and the download rate alone decides for
  // both.
  const bool speeds = connected && !status.download_rate.empty();
  const char* rec = zh ? "● 录制中" : "● REC";
  const float rec_w = measure_text(font, rec, true, false, 0.52f) + 16.0f;
  // The facts and the host end before the badge and the speeds at the right, shortened on a
  // narrow window rather than written over them.
  float limit = x + w;
  if (speeds) limit = x + w - 220.0f;
  // Replaces the limit above rather than adding to it. The 220 px stay reserved even without
  // speeds, so the badge does not jump when they appear. With w = 1000 and rec_w = 80 the limit is
  // x + 700, less the 12 px margin.
  if (recording) limit = x + w - 220.0f - rec_w;
  limit -= 12.0f;
  auto fitted = [&](const std::string& s, float at, const UiColor& color) {
    const float room = std::min(limit - at, 240.0f);
    // Under 24 px nothing is drawn, and -1 tells the caller so, since a drawn width is not
    // negative.
    if (room < 24.0f) return -1.0f;
    return text(elide_text_end(font, s, room, false, false, 0.52f), at, room, color, false);
  };
  float pen = x + 32.0f;
  pen += text(core::translate_ui_text(state_id), pen, 240.0f, connected ? secondary : tertiary,
              false) +
         22.0f;
  if (connected) {
    for (const std::string* fact :
         {&status.duration, &status.latency, &status.protocol, &status.user}) {
      if (fact->empty()) continue;
      const float width = fitted(*fact, pen, secondary);
      // The pen has not moved, so later facts would find the same lack of room, and so does the
      // host below.
      if (width < 0.0f) break;
      pen += width + 22.0f;
    }
  }
  // Shown without a connection too, and not held to the 240 px of a fact.
  if (!host_text.empty() && limit - pen >= 24.0f)
    text(elide_text_end(font, host_text, limit - pen, false, false, 0.52f), pen, limit - pen,
         tertiary, false);
  if (recording) text(rec, x + w - 220.0f - rec_w, rec_w, palette(UiRole::danger), true);
  if (speeds) {
    text(status.download_rate, x + w - 220.0f, 100.0f, palette(UiRole::success), false);
    text(status.upload_rate, x + w - 110.0f, 100.0f, palette(UiRole::purple), false);
  }
}

}  // namespace korvel::ui
