#pragma once
// The file context menu of a file pane (overlay 5): transfer to the other side,
// rename, new folder, refresh, calculate size, permissions and delete. The menu
// only reports a choice; apply_file_menu_choice turns it into requests and
// sheets of the model. The entry it acts on is found by the name it was opened
// on in the pane's current listing, so a relist under the open menu never moves
// an action onto another entry.
//
// Threads: UI thread only.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

enum class FileMenuChoice : std::int32_t {
  None = 0,
  Transfer = 1,
  Rename = 2,
  Delete = 3,
  NewFolder = 4,
  Refresh = 5,
  CalculateSize = 6,
  Permissions = 7,
  Dismissed = 8,
};

// The menu's width for these labels: the widest at the item text size with the
// label's insets on both sides, and at least 196.
float file_menu_width(render::FontAtlas& font, std::initializer_list<std::string_view> labels);
// Items shown: 5, 6 with a target, 7 with a folder target; height items x 36 + 21.
float file_menu_height(bool has_target, bool folder_target);

FileMenuChoice draw_file_menu(std::vector<LayerBreak>& breaks, const UiRect& anchor,
                              const UiRect& bounds, bool local, bool has_target, std::int32_t n,
                              bool folder_target, render::FontAtlas& font, UiInput& input,
                              PanelList& panels, GlyphList& glyphs);

// The entries the menu acts on (indices into the pane's listing): the marked
// list when it holds the target, else the target alone; empty without one.
std::vector<std::int32_t> file_menu_acting_list(const UiShellModel& model);
// The target entry's index, or -1.
std::int32_t file_menu_target(const UiShellModel& model);

void apply_file_menu_choice(UiShellModel& model, FileMenuChoice choice);

// Draws the open menu with input when `has_input`, and applies its choice.
void draw_file_menu_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                            PanelList& panels, GlyphList& glyphs, bool has_input);

// "Delete " + the one entry's name or the count + a suffix saying whether a
// folder's contents go too, in the UI language.
std::string delete_files_message(const std::vector<app::DeleteFileItem>& entries);
// The delete-files confirmation (overlay 8) on the shared confirmation sheet;
// its first frame is never an answer. Returns 0, 1 (delete) or 2 (cancel).
std::int32_t draw_delete_files_confirm(UiShellModel& model, const UiRect& window,
                                       render::FontAtlas& font, PanelList& panels,
                                       GlyphList& glyphs, bool has_input);

}  // namespace korvel::ui
