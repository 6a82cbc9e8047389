#include "ui/screens/file_transfer_page.h"

namespace korvel::ui {

void draw_file_transfer_page(UiShellModel&, const UiRect&, const UiFrameInput&, render::FontAtlas&,
                             PanelList&, GlyphList&) {}

}  // namespace korvel::ui
