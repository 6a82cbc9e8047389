#include "ui/screens/main_view.h"

#include "ui/screens/file_transfer_page.h"
#include "ui/screens/hosts_page.h"
#include "ui/screens/hosts_toolbar.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>

namespace korvel::ui {

namespace {

constexpr float kTopBarHeight = 44.0f;

}  // namespace

void draw_main_view(UiShellModel& model, int width, int height, const UiFrameInput& input,
                    UiNavKey nav, render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  model.layer_breaks.clear();
  model.input.begin_frame(input, nav);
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
  const UiRect window{0.0f, 0.0f, w, h};
  // Overlays of the Hosts page in drawing order; only the top one takes input.
  UiShellState& st = model.state;
  const bool overlay_flags[5] = {st.host_editor_open, st.host_menu_open,
                                 st.delete_host_confirm_open, st.group_chip_menu_open,
                                 st.name_prompt_open};
  int top_overlay = -1;
  for (int i = 0; i < 5; ++i)
    if (overlay_flags[i]) top_overlay = i;
  model.overlay_open = top_overlay >= 0;
  switch (model.state.page) {
    case UiPage::Hosts: {
      UiInputEnabledGuard page_guard(model.input, top_overlay < 0);
      const UiRect toolbar{content.x + 20, content.y + 8, std::max(content.w - 40, 0.0f), 44};
      run_hosts_toolbar(model, toolbar, font, panels, glyphs);
      const UiRect hosts{toolbar.x, toolbar.y + toolbar.h + 8, toolbar.w,
                         std::max(content.y + content.h - (toolbar.y + toolbar.h + 8) - 12, 0.0f)};
      draw_hosts_page(model, hosts, font, panels, glyphs, &window);
      break;
    }
    default: break;
  }
  if (static_cast<std::int32_t>(model.state.page) == 2)
    draw_file_transfer_page(model, content, input, font, panels, glyphs);

  model.base_layer_panels = panels.size();
  model.base_layer_glyphs = glyphs.size();

  using OverlayDrawer =
      void (*)(UiShellModel&, const UiRect&, render::FontAtlas&, PanelList&, GlyphList&);
  static constexpr OverlayDrawer kHostOverlays[5] = {draw_host_editor_overlay,  // 1
                                                     draw_host_menu,  // 4
                                                     draw_delete_host_confirm,  // 10
                                                     draw_group_chip_menu,  // 11
                                                     draw_name_prompt_overlay};  // 16
  for (int i = 0; i < 5; ++i) {
    if (!overlay_flags[i]) continue;
    UiInputEnabledGuard guard(model.input, i == top_overlay);
    kHostOverlays[i](model, window, font, panels, glyphs);
  }
}

}  // namespace korvel::ui
