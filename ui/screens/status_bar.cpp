#include "ui/screens/status_bar.h"

#include "app/core/ui_language.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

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
  float pen = x + 32.0f;
  pen += text(core::translate_ui_text(state_id), pen, 240.0f, connected ? secondary : tertiary,
              false) +
         22.0f;
  if (connected) {
    for (const std::string* fact :
         {&status.duration, &status.latency, &status.protocol, &status.user}) {
      if (fact->empty()) continue;
      pen += text(*fact, pen, 240.0f, secondary, false) + 22.0f;
    }
  }
  if (!host_text.empty()) text(host_text, pen, w, tertiary, false);
  if (recording) {
    const char* rec = zh ? "● 录制中" : "● REC";
    const float bw = measure_text(font, rec, true, false, 0.52f) + 16.0f;
    text(rec, x + w - 220.0f - bw, bw, palette(UiRole::danger), true);
  }
  if (connected && !status.download_rate.empty()) {
    text(status.download_rate, x + w - 220.0f, 100.0f, palette(UiRole::success), false);
    text(status.upload_rate, x + w - 110.0f, 100.0f, palette(UiRole::purple), false);
  }
}

}  // namespace korvel::ui
