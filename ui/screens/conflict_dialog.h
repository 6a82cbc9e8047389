#pragma once
// The transfer conflict dialog (overlay 9): "Target already exists", the
// clashing name, how many more clashes wait, and Cancel plus five answers. It
// only returns the answer (ConflictChoice: 1 overwrite, 2 overwrite all, 3 skip,
// 4 skip all / Cancel / Esc, 5 keep both, 0 none).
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

std::int32_t draw_conflict_dialog(std::vector<LayerBreak>& breaks, const UiRect& window,
                                  const std::string& name, std::int32_t remaining,
                                  render::FontAtlas& font, UiInput& input, PanelList& panels,
                                  GlyphList& glyphs);

// Draws the open dialog and leaves a non-zero answer in the model (closing it).
void draw_conflict_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                           PanelList& panels, GlyphList& glyphs, bool has_input);

}  // namespace korvel::ui
