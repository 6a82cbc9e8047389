#pragma once
// The hosts grid: the saved hosts of the Hosts page as cards or list rows, each
// with its protocol tile, name, address, group and latency status. Draws only
// and reports positions in the list it was given (-1 for none).
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/host_rows.h"
#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

struct HostGridResult {
  std::int32_t selected = -1;
  std::int32_t connect = -1;
  std::int32_t edit = -1;
  std::int32_t menu = -1;
};

HostGridResult draw_host_grid(const UiRect& rect, const std::vector<core::SessionItem>& hosts,
                              std::int32_t selected, bool list_view, render::FontAtlas& font,
                              UiInput& input, PanelList& panels, GlyphList& glyphs, float scroll);
// The same over entries all[order[0]], all[order[1]], ...: the page hands its
// filtered and sorted positions without copying the rows every frame.
HostGridResult draw_host_grid(const UiRect& rect, const std::vector<core::SessionItem>& all,
                              const std::vector<std::int32_t>& order, std::int32_t selected,
                              bool list_view, render::FontAtlas& font, UiInput& input,
                              PanelList& panels, GlyphList& glyphs, float scroll);

// The tile colour of a group (or of a title for an ungrouped host): FNV-1a of
// its bytes, AND 7, into eight fixed colours.
UiColor group_color(std::string_view key);
// "online", or digits followed by " ms".
bool host_is_online(const std::string& latency);
// The status text shown for a latency text.
std::string host_status_text(const std::string& latency);

void draw_host_card(PanelList& panels, const UiRect& rect, bool selected, UiWidgetState state);
void draw_protocol_tile(PanelList& panels, const UiRect& rect, std::string_view key,
                        const std::string& protocol);
void draw_group_chip(render::FontAtlas& font, PanelList& panels, GlyphList& glyphs,
                     const UiRect& rect, const std::string& group);
// Cut at the end with an ellipsis to the rect's width; nothing for an empty rect.
void draw_elided_text(render::FontAtlas& font, std::string_view text, const UiRect& rect,
                      const UiColor& color, GlyphList& glyphs, float scale, bool bold,
                      TextAlign align);

// The main view's handling of a grid result; `rows` maps positions to
// state.hosts indices; `pointer_x/y` is this frame's pointer.
void apply_host_grid_result(UiShellModel& model, const HostGridResult& result,
                            const std::vector<std::int32_t>& rows, float pointer_x,
                            float pointer_y);

}  // namespace korvel::ui
