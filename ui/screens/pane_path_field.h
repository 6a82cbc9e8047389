#pragma once
// The text field over a file pane's header: the path editor (a click on the
// free part of the path bar) with suggestions from the pane's recent folders,
// or the find field (Ctrl+F) that searches the pane's names; and the type-ahead
// letter typed on the page. Typing into the field is the frame loop's; this
// draws it, places the caret with the mouse and turns the texts into the
// search of the frame.
//
// Model fields: UiShellState::pane_path_popover, pane_field_text,
// pane_field_caret, pane_field_anchor; UiShellModel::pane_find_active (find
// mode), path_edit_touched (edited since opened), pane_find_submitted (Enter
// asked for the next match), pane_find_no_match, pane_find_text (last search),
// type_ahead_letter.
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "render/font_atlas.h"
#include "ui/screens/file_table.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

void open_pane_path_editor(UiShellModel& model, std::int32_t side);
// The search of this frame: fills queries[side] and returns that side, or -1.
std::int32_t build_pane_find_query(UiShellModel& model, PaneFindQuery (&queries)[2]);
// After both panes were drawn: remembers whether the find field's search matched.
void finish_pane_find(UiShellModel& model, std::int32_t query_side,
                      const FileTableResult (&results)[2]);
void draw_pane_path_field(UiShellModel& model, const UiRect& pane, render::FontAtlas& font,
                          PanelList& panels, GlyphList& glyphs);
// Up to six recent folders of the pane for the typed text.
std::vector<std::string> pane_path_suggestions(const UiShellModel& model, std::int32_t side);
void move_pane_field_caret(UiShellModel& model, std::int32_t offset, bool extend);

}  // namespace korvel::ui
