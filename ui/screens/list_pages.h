#pragma once
// The list pages of the main window and their frames: Snippets (with the Shell
// history panel and the New snippet sheet on its right), Command history, Known
// hosts (with its row menu), Port forwarding (with the New port forward sheet)
// and the Connection log. The drawers (`draw_*_list`, `draw_*_page`) only draw
// from what they are given and return a result; the page functions at the end
// are what the main view calls from its page switch: they step the scroll
// state, call the drawer and turn its result into model changes and pending
// requests.
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include "app/core/connection_log.h"
#include "app/core/rows.h"
#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ui {

// [SECTION] Pure helpers

// Moves a scroll pair measured in rows by one frame. The wheel values are the
// input dispatch's (UiFrameInput::wheel_pixels and wheel_units), which count
// kWheelPixelsPerLine per line: each line is one row. The smooth wheel pixels
// move the target, the immediate pixels move both values; a wheel step leaves
// the target within two rows (or the step itself, when larger) of the shown
// value, which follows at 1440 px per second. `dt` is the frame time in
// seconds (capped at 0.05).
void step_list_scroll_by(float& target, float& shown, float wheel_pixels, float immediate_pixels,
                         float row_height, double dt);
// The same with dt measured by a process-wide steady clock (the first call
// counts as no time).
void step_list_scroll(float& target, float& shown, const UiFrameInput& input, float row_height);

// True when the query is empty or occurs in the row's host text, both with
// A to Z lowered; the key type is not searched.
bool filter_known_hosts_match(const core::ListItem& row, std::string_view query);
// Host and port of "Convert to host": "[addr]:port" gives addr and port,
// "[addr]" gives addr and "22", anything else the whole text and "22".
void known_host_address(const std::string& text, std::string& host, std::string& port);
// Tile colour of a key type: ed25519 green, ecdsa blue, rsa orange, else grey.
UiColor key_type_color(std::string_view key_type);
// A row of a public code-hosting service (never a "(hashed)" row).
bool is_code_hosting_host(const core::ListItem& row);

// Icon colour of a forward kind (anything but 1 and 2 reads as local).
UiColor forward_kind_color(std::int32_t kind);
// Title of a forward row: "8080 → db:5432", or "1080 (SOCKS5)" for kind 2.
std::string forward_item_title(std::int32_t kind, std::int32_t local_port,
                               const std::string& remote_host, std::int32_t remote_port);
// The command history tile: red when the first "exit " in the details is not
// followed by "0".
UiColor history_tile_color(std::string_view detail);

// "%H:%M - %H:%M (+Nm|+Nh|+Nd)" of a closed connection, "%H:%M - open" of an
// open one.
std::string format_connection_span(std::int64_t started_at, std::int64_t ended_at, bool chinese);
// The row's span as the log page shows it: format_connection_span, but a row
// that is not live and has no end time shows its end as "—", never as open.
std::string connection_row_span(const core::ConnectionLogEntry& e, bool chinese);
// "Local"/"本地" for "local", "SSH" for "ssh", "Session"/"会话" for an empty
// protocol, else the protocol itself.
std::string connection_protocol_label(const core::ConnectionLogEntry& entry, bool chinese);
// "%b %d, %Y" in local time with English month names whatever the locale; "—"
// for 0 or less.
std::string format_log_date(std::int64_t unix_seconds);

// [SECTION] Drawers

struct HistoryListResult {
  std::int32_t selected = -1;
  std::int32_t run = -1;
  std::int32_t first_row = 0;
};
HistoryListResult draw_history_list(const UiRect& rect, std::string_view title,
                                    const std::vector<core::ListItem>& rows, std::int32_t selected,
                                    render::FontAtlas& font, UiInput& input, PanelList& panels,
                                    GlyphList& glyphs, std::int32_t first_row, float fraction);

// Low 32 bits: the selection; high 32 bits: the row to run (-1 none).
std::uint64_t draw_snippet_list(const UiRect& rect, std::string_view title,
                                const std::vector<core::ListItem>& rows, std::int32_t selected,
                                render::FontAtlas& font, UiInput& input, PanelList& panels,
                                GlyphList& glyphs);

// The clicked row or -1; `close` set when the close button was clicked.
std::int32_t draw_shell_history_panel(const UiRect& rect, const std::vector<core::ListItem>& rows,
                                      render::FontAtlas& font, UiInput& input, PanelList& panels,
                                      GlyphList& glyphs, bool& close);

struct ConnectionLogPageResult {
  std::int32_t selected = -1;
  std::int32_t open = -1;
  std::int32_t detail = -1;  // row right-clicked this frame
  bool clear = false;
  std::int32_t first_row = 0;
};
ConnectionLogPageResult draw_connection_log(const UiRect& rect, std::string_view title,
                                            const std::vector<core::ConnectionLogEntry>& entries,
                                            std::int32_t selected, render::FontAtlas& font,
                                            UiInput& input, PanelList& panels, GlyphList& glyphs,
                                            std::int32_t first_row, float row_fraction);

struct ForwardPageResult {
  std::int32_t selected = -1;
  std::int32_t toggled = -1;
  std::int32_t first_row = 0;
};
ForwardPageResult draw_port_forwarding_page(const UiRect& area, std::string_view caption,
                                            const std::vector<core::ForwardListRow>& rows,
                                            std::int32_t selected, render::FontAtlas& font,
                                            UiInput& input, PanelList& panels, GlyphList& glyphs,
                                            std::int32_t first_row = 0, float fraction = 0.0f);

struct KnownHostsPageResult {
  std::int32_t selected = -1;
  std::int32_t first_row = 0;
  bool import_clicked = false;
  bool toggle_view = false;
  bool search_clicked = false;
  std::int32_t menu_row = -1;
  UiRect menu_anchor{};
};
KnownHostsPageResult draw_known_hosts_page(const UiRect& rect, std::string_view label,
                                           const std::vector<core::ListItem>& rows,
                                           std::int32_t selected, render::FontAtlas& font,
                                           UiInput& input, PanelList& panels, GlyphList& glyphs,
                                           std::int32_t first_row, float fraction,
                                           const std::string& search_text, bool search_focused,
                                           bool list_view);

// [SECTION] Pages, as the main view's page switch calls them

// `page_input` is the pointer input the page sees (neutral while anything
// modal is open); the inline popups of a page get input only while no
// numbered overlay is open.
void draw_snippets_page(UiShellModel& model, const UiRect& content, render::FontAtlas& font,
                        PanelList& panels, GlyphList& glyphs);
void draw_history_page(UiShellModel& model, const UiRect& content, const UiFrameInput& page_input,
                       render::FontAtlas& font, PanelList& panels, GlyphList& glyphs);
void draw_known_hosts_list_page(UiShellModel& model, const UiRect& content, const UiRect& window,
                                const UiFrameInput& page_input, render::FontAtlas& font,
                                PanelList& panels, GlyphList& glyphs);
void draw_port_forwarding_frame(UiShellModel& model, const UiRect& content,
                                const UiFrameInput& page_input, render::FontAtlas& font,
                                PanelList& panels, GlyphList& glyphs);
void draw_connection_log_page(UiShellModel& model, const UiRect& content,
                              const UiFrameInput& page_input, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs);

// Known hosts rows as the page gets them: all rows for an empty query, else
// the matching ones. Cached per query and list contents between frames.
const std::vector<core::ListItem>& filtered_known_hosts(const std::vector<core::ListItem>& rows,
                                                        const std::string& query);

}  // namespace korvel::ui
