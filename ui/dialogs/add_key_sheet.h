#pragma once
// The Add key / Add certificate side sheet of the keychain page: a label and
// the pasted private key, public key and certificate (certificate mode: the
// label and the certificate only). It edits nothing but the focus; typing and
// pasting reach the texts through the model (UiShellModel::key_sheet_insert).
// Multi-line texts are shown as summarize_pasted_text (list_sheets.h).
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// 0 nothing, 1 Save, 2 Cancel or the close button, 3 Import from file.
int draw_add_key_sheet(const UiRect& sheet, UiShellModel& model, render::FontAtlas& font,
                       UiInput& input, PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
