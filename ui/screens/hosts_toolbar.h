#pragma once
// The row of controls above the host cards: New Host, the four connection
// chips, the grid/list switch, the sort button and the filter, refresh and
// account buttons. Draws only; the main view applies the returned action.
//
// Threads: UI thread only.

#include <cstdint>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

enum class HostsToolbarAction : std::int32_t {
  None = 0,
  NewHost = 1,
  Terminal = 2,
  FileTransfer = 3,
  Serial = 4,
  Import = 5,
  GridView = 6,
  ListView = 7,
  Sort = 8,
  Filter = 9,
  Refresh = 10,
  Account = 11,
};

// The widget id of connection chip k (0 Terminal, 1 File Transfer, 2 Serial,
// 3 Import): what the pointer hovers over it.
inline constexpr std::uint64_t hosts_toolbar_chip_id(int k) {
  return 0x4854'4200'0000'0010ull + static_cast<std::uint64_t>(k);
}

HostsToolbarAction draw_hosts_toolbar(const UiRect& rect, bool list_view, bool refreshing,
                                      bool account_active, render::FontAtlas& font, UiInput& input,
                                      PanelList& panels, GlyphList& glyphs);

// The toolbar row's whole draw-and-apply step of the main view: draws into
// `rect` with the model's input and applies the action.
void run_hosts_toolbar(UiShellModel& model, const UiRect& rect, render::FontAtlas& font,
                       PanelList& panels, GlyphList& glyphs);

// What the main view does with an action (rect: the toolbar's rect, for the
// account sheet's anchor).
void apply_hosts_toolbar_action(UiShellModel& model, HostsToolbarAction action, const UiRect& rect);

// True when the account token row ("账号令牌") holds a value.
bool account_signed_in(const UiShellModel& model);

}  // namespace korvel::ui
