#include "ui/screens/hosts_page.h"

namespace korvel::ui {

void draw_hosts_page(UiShellModel&, const UiRect&, render::FontAtlas&, PanelList&, GlyphList&) {}

}  // namespace korvel::ui
