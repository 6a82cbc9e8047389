#pragma once
// The Hosts page: the saved hosts as cards or rows, filtered, sorted and
// scrolled, with their popovers and the empty state; and the overlays of the
// main view that belong to it: the host editor (1), the host menu (4), the
// delete-host confirmation (10), the group menu (11) and the name prompt (16).
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// Draws into `content` (the page's content rect below the toolbar). `window` is
// the window rect the popovers are kept inside; without it the content's right
// and bottom edges stand for the window's.
void draw_hosts_page(UiShellModel& model, const UiRect& content, render::FontAtlas& font,
                     PanelList& panels, GlyphList& glyphs, const UiRect* window = nullptr);

// The indices in state.hosts of the rows that pass the query and the group
// filter, in display order.
void filter_and_sort_hosts(const UiShellState& state, std::vector<std::int32_t>& rows);
float host_scroll_max(const UiRect& content, std::int32_t count, bool list_view);
std::string ascii_lower(std::string_view text);
// True for an empty needle, or when it occurs in the text with A-Z lower-cased.
bool contains_ignore_case(std::string_view text, std::string_view lower_needle);
// The distinct non-empty groups of all hosts, in stored order.
std::vector<std::string> host_groups(const UiShellState& state);

// Overlays, each drawn with the window rect while its flag is set; input is
// the model's, enabled by the main view only for the top overlay.
void draw_host_editor_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs);
void draw_host_menu(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                    PanelList& panels, GlyphList& glyphs);
void draw_delete_host_confirm(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs);
void draw_group_chip_menu(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                          PanelList& panels, GlyphList& glyphs);
void draw_name_prompt_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
