#include "ui/screens/main_view.h"

#include "ui/screens/file_overlays.h"
#include "ui/screens/file_transfer_page.h"
#include "ui/screens/hosts_page.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

namespace {

constexpr float kTopBarHeight = 44.0f;

}  // namespace

void draw_main_view(UiShellModel& model, int width, int height, const UiFrameInput& input,
                    UiNavKey nav, render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  model.layer_breaks.clear();
  model.input.begin_frame(input, nav);
  if (nav == UiNavKey::Escape) close_top_file_overlay(model);
  model.overlay_open = top_file_overlay(model) != 0;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  panels.push_back(make_panel(0, 0, w, h, 0, palette(UiRole::window_background)));
  panels.push_back(make_panel(0, 0, w, kTopBarHeight, 0, palette(UiRole::bar_background)));

  const float scale = 14.0f / 24.0f;
  const float baseline = kTopBarHeight * 0.5f + static_cast<float>(font.ascent()) * scale * 0.35f;
  const float pen = emit_text_quads(font, "Quillmere", 16.0f, baseline,
                                    palette(UiRole::text_primary), glyphs, true, false, scale);
  if (!model.state.status_text.empty())
    emit_text_quads(font, model.state.status_text, pen + 24.0f, baseline,
                    palette(UiRole::text_secondary), glyphs, false, false, scale);

  const UiRect content{0.0f, kTopBarHeight, w, h > kTopBarHeight ? h - kTopBarHeight : 0.0f};
  switch (model.state.page) {
    case UiPage::Hosts: draw_hosts_page(model, content, font, panels, glyphs); break;
    default: break;
  }
  if (static_cast<std::int32_t>(model.state.page) == 2)
    draw_file_transfer_page(model, content, input, font, panels, glyphs);

  model.base_layer_panels = panels.size();
  model.base_layer_glyphs = glyphs.size();

  // Overlays 5 (file menu), 8 (delete files), 9 (conflict), 13 (transfer
  // history) and 17 (permissions).
  draw_file_overlays(model, UiRect{0.0f, 0.0f, w, h}, content, font, panels, glyphs);
}

}  // namespace korvel::ui
