#pragma once
// The Hosts page's search bar: a search field with a magnifier, the query or a
// placeholder, a caret and a "Ctrl+K" hint, and a Connect button. The query
// filters the hosts shown and chooses the host that Connect opens: the
// selected host while it passes the filter, else the first that does.
//
// The bar keeps no state; the frame loop edits the query while the field has
// the focus, and the main view moves the focus and acts on Connect.
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include "render/font_atlas.h"
#include "ui/shell/shell_state.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ui {

inline constexpr std::uint64_t kSearchFieldId = 0x7AB0902;
inline constexpr std::uint64_t kSearchConnectId = 0x7AB0900;

// The query with A to Z lowered; nothing else changes (accented and Chinese
// letters must match exactly).
std::string lower_ascii(std::string_view text);

// Whether a host passes: the lowered query is empty or a substring of its
// lowered title, subtitle, host or group; and the group filter is empty or
// equals its group exactly. `lowered_query` is lower_ascii of the query.
bool host_passes_search(const core::SessionItem& host, std::string_view lowered_query,
                        std::string_view group_filter);

// The selection rule before the bar is drawn: a selected host that passes
// stays, else the first host that passes, else -1.
std::int32_t search_selection(const std::vector<core::SessionItem>& hosts, std::int32_t selected,
                              std::string_view query, std::string_view group_filter);

// Draws the bar into `rect`; true when Connect was clicked (it is disabled
// without a selection).
bool draw_search_bar(const UiRect& rect, const std::string& query, bool focused, bool has_selection,
                     UiInput& input, render::FontAtlas& font, PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
