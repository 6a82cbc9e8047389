#pragma once
// The password reveal's verification sheet (overlay 22) as the main view draws
// it: PAM's question from the model, the typed answer in the model's own
// field. OK leaves the answer for the reveal worker (password_reveal.h);
// Cancel, a click outside or Esc close the sheet, which the worker reads as a
// cancel.
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// `enabled`: the sheet is the top overlay and takes input.
void draw_password_prompt_overlay(UiShellModel& model, const UiRect& window,
                                  render::FontAtlas& font, PanelList& panels, GlyphList& glyphs,
                                  bool enabled);

}  // namespace korvel::ui
