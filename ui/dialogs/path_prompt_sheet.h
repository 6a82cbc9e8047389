#pragma once
// The in-window path field (overlay 24): where no file picker can run, the
// window asks for the file to open itself. A title, the path field, the
// names of the folder typed so far that start with the last component (a
// click takes one, Tab completes the common start), Cancel and Open.
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// Rows of completions shown at once.
inline constexpr std::size_t kPathPromptRows = 8;

// `enabled`: the sheet is the top overlay and takes input.
void draw_path_prompt_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs, bool enabled);

}  // namespace korvel::ui
