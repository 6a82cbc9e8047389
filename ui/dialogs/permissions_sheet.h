#pragma once
// The permissions sheet (overlay 17): owner, group and other rows of read,
// write and execute toggles over the mode of one pane entry, the mode in octal
// and symbolic form, "Cancel" and "Apply". The toggles flip bits of `mode` in
// place; set-id and sticky bits stay as they are.
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// "0755    rwxr-xr-x" for 0755.
std::string permissions_mode_text(std::uint32_t mode);

// 0 nothing yet, 1 Apply, 2 Cancel or a click outside the sheet.
std::int32_t draw_permissions_sheet(std::vector<LayerBreak>& breaks, const UiRect& window,
                                    const std::string& name, std::uint32_t& mode,
                                    render::FontAtlas& font, UiInput& input, PanelList& panels,
                                    GlyphList& glyphs);

// Draws the open sheet; Apply leaves the chmod request, both answers close it.
void draw_permissions_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs, bool has_input);

}  // namespace korvel::ui
