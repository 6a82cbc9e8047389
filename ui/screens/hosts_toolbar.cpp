// The hosts toolbar: layout right to left for the icon buttons, left to right
// for New Host and the chips, which move to a second row when they do not fit.

#include "ui/screens/hosts_toolbar.h"

#include <algorithm>
#include <cmath>

#include "ui/screens/hosts_common.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace hosts_ui;

namespace {

// Ids are one base plus a small offset: the single controls take 1 to 7 (7 being the list half of
// the view switch) and the chips take 0x10 to 0x13. A new control needs an offset outside both
// ranges, or two widgets would answer to the same id.
constexpr std::uint64_t kBase = 0x4854'4200'0000'0000ull;  // "HTB"
constexpr std::uint64_t kNewHostId = kBase + 1;
constexpr std::uint64_t kAccountId = kBase + 2;
constexpr std::uint64_t kRefreshId = kBase + 3;
constexpr std::uint64_t kFilterId = kBase + 4;
constexpr std::uint64_t kSortId = kBase + 5;
constexpr std::uint64_t kGridId = kBase + 6;  // list = grid + 1
// The header spells the base out again, since kBase is local to this file; changing only one of
// the two stops the build here.
static_assert(hosts_toolbar_chip_id(0) == kBase + 0x10);

constexpr float kPi = 3.14159265358979f;

// One 30 x 30 icon button at the running right edge `c`, which it moves left.
bool toolbar_icon_button(std::uint64_t id, ToolbarIcon kind, bool active, float& c, float y0,
                         UiInput& input, PanelList& panels) {
  // The edge moves 30 for the button and 2 more for the gap after it, so from R the three calls
  // cover R-30..R, R-62..R-32 and R-94..R-64 and leave c at R-96.
  c -= 30;
  const UiRect r{c, y0, 30, 30};
  const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
  UiColor fill = window_bg();
  // Active wins over pressed and hover, so a lit button keeps its tint under the pointer. The fill
  // also goes to the icon drawing, and stays the window background when none of the three cases
  // applies.
  if (active) fill = mix(window_bg(), palette(UiRole::accent), 0.14f);
  else if (st == UiWidgetState::Pressed)
    fill = mix(window_bg(), palette(UiRole::text_primary), 0.12f);
  else if (st == UiWidgetState::Hover)
    fill = mix(window_bg(), palette(UiRole::text_primary), 0.07f);
  if (active || hot(st)) panels.push_back(make_panel(r, 7, fill));
  if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, r, 7);
  draw_toolbar_icon(panels, kind, r, palette(active ? UiRole::accent : UiRole::text_secondary),
                    fill);
  c -= 2;
  return input.clicked(id);
}

}  // namespace

// Hit testing and drawing happen in one pass, and the only result is the action returned; the
// model is not touched. If several clicks were reported in one pass, the control checked last
// would win, because each check overwrites the action.
HostsToolbarAction draw_hosts_toolbar(const UiRect& rect, bool list_view, bool refreshing,
                                      bool account_active, render::FontAtlas& font, UiInput& input,
                                      PanelList& panels, GlyphList& glyphs) {
  const float x0 = rect.x, R = rect.x + rect.w, y0 = rect.y + 7;
  const UiColor& primary = palette(UiRole::text_primary);
  panels.push_back(make_panel(rect, 0, window_bg()));

  // New Host.
  const char* new_label = tr("New Host", "新建主机");
  // The 44 is 30 for the plus and its margin before the label, and 14 after it.
  const float wN = measure_text(font, new_label, false, false, 0.58f) + 44;
  const UiRect nh{x0, y0, wN, 30};
  const UiWidgetState nh_state = input.interact(kNewHostId, nh, true, false, UiCursor::Hand);
  draw_small_card(panels, nh);
  draw_hover_fill(panels, nh, nh_state, 7);
  const UiColor& accent = palette(UiRole::accent);
  // Both bars of the plus are centred on (x0 + 17, y0 + 15): each is offset by half its length,
  // 5.5, and half its thickness, 0.85.
  panels.push_back(make_panel(x0 + 17 - 5.5f, y0 + 15 - 0.85f, 11, 1.7f, 0.85f, accent));
  panels.push_back(make_panel(x0 + 17 - 0.85f, y0 + 15 - 5.5f, 1.7f, 11, 0.85f, accent));
  draw_text_in_box(font, new_label, x0 + 30, y0, wN - 36, 30, primary, glyphs, TextAlign::Left, 0,
                   false, false, 0.58f);
  HostsToolbarAction action =
      input.clicked(kNewHostId) ? HostsToolbarAction::NewHost : HostsToolbarAction::None;

  // Icon buttons, right to left.
  float c = R;
  // Call order is screen order from the right. Account must stay first, because
  // apply_hosts_toolbar_action computes the sheet's anchor as the rightmost 30 x 30 square.
  if (toolbar_icon_button(kAccountId, ToolbarIcon::Account, account_active, c, y0, input, panels))
    action = HostsToolbarAction::Account;
  if (toolbar_icon_button(kRefreshId, ToolbarIcon::Refresh, refreshing, c, y0, input, panels))
    action = HostsToolbarAction::Refresh;
  if (toolbar_icon_button(kFilterId, ToolbarIcon::Narrowing, false, c, y0, input, panels))
    action = HostsToolbarAction::Filter;

  // Sort button.
  const char* sort_label = tr("Name", "名称");
  const float wS = measure_text(font, sort_label, false, false, 0.58f) + 38;
  const float xS = c - wS - 10;
  const UiRect sort{xS, y0, wS, 30};
  const UiWidgetState sort_state = input.interact(kSortId, sort, true, false, UiCursor::Hand);
  draw_small_card(panels, sort);
  draw_hover_fill(panels, sort, sort_state, 7);
  draw_text_in_box(font, sort_label, xS + 12, y0, wS - 30, 30, primary, glyphs, TextAlign::Left, 0,
                   false, false, 0.58f);
  const UiColor& secondary = palette(UiRole::text_secondary);
  draw_chevron(panels, xS + wS - 14, y0 + 15 - 3.2f, 6, secondary, true);
  draw_chevron(panels, xS + wS - 14, y0 + 15 + 3.2f, 6, secondary, false);
  if (input.clicked(kSortId)) action = HostsToolbarAction::Sort;

  // View switch.
  const float xV = xS - 78;
  panels.push_back(make_panel(xV, y0, 68, 30, 7, mix(window_bg(), primary, 0.06f)));
  for (int i = 0; i < 2; ++i) {
    const UiRect seg{xV + 34.0f * static_cast<float>(i), y0, 34, 30};
    const std::uint64_t id = kGridId + static_cast<std::uint64_t>(i);
    const UiWidgetState st = input.interact(id, seg, true, false, UiCursor::Hand);
    // Exactly one half is selected: with list_view false, i = 0 compares false with false and the
    // grid half matches.
    const bool selected = (i == 1) == list_view;
    const UiRect inner{seg.x + 2, y0 + 2, 30, 26};
    if (selected) draw_small_card(panels, inner);
    else if (hot(st)) panels.push_back(make_panel(inner, 6, mix(window_bg(), primary, 0.10f)));
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, seg, 7);
    draw_toolbar_icon(panels, i == 0 ? ToolbarIcon::Grid : ToolbarIcon::List, seg,
                      selected ? primary : secondary,
                      selected ? palette(UiRole::surface) : window_bg());
    if (input.clicked(id))
      action = i == 0 ? HostsToolbarAction::GridView : HostsToolbarAction::ListView;
  }

  // Chips.
  const char* chip_labels[4] = {tr("Terminal", "终端"), tr("File Transfer", "文件传输"),
                                tr("Serial", "串口"), tr("Import", "导入")};
  float widths[4];
  float W = 0;
  for (int k = 0; k < 4; ++k) {
    // 14 of padding on each side of the label; Import gets 42 more for its arrow.
    widths[k] = measure_text(font, chip_labels[k], false, false, 0.58f) + 28 + (k == 3 ? 42 : 0);
    W += widths[k];
  }
  // A rect taller than 60 forces the second row even if the chips would fit. Otherwise they stay
  // beside New Host only with a gap of at least 12 on both sides, an exact fit included.
  const bool second_row = rect.h > 60 || x0 + wN + 12 + W > xV - 12;
  const float cx0 = second_row ? x0 : x0 + wN + 12;
  const float cy = second_row ? y0 + 40 : y0;
  // A row of its own still wider than the toolbar (a large interface text size
  // in the narrowest window) ran past the toolbar's right edge: the widest chips
  // give up room, down to a common width, and their labels are shortened.
  if (second_row && W > rect.w) {
    const float cap = widest_first_cap(widths, 4, rect.w);
    W = 0;
    for (int k = 0; k < 4; ++k) {
      // The minimum wins over the cap, so every chip keeps some label room. With a cap of 90.6,
      // widths of 120 and 70.5 become 90 and 70. W is summed again because the card behind the
      // chips is drawn from it.
      widths[k] = std::floor(std::max(std::min(widths[k], cap), k == 3 ? 56.0f : 40.0f));
      W += widths[k];
    }
  }
  draw_small_card(panels, {cx0, cy, W, 30});
  float xk = cx0;
  for (int k = 0; k < 4; ++k) {
    const float wk = widths[k];
    const std::uint64_t id = hosts_toolbar_chip_id(k);
    const UiWidgetState st = input.interact(id, {xk, cy, wk, 30}, true, false, UiCursor::Hand);
    draw_hover_fill(panels, {xk + 1, cy + 1, wk - 2, 28}, st, (k == 0 || k == 3) ? 7.0f : 0.0f);
    if (k > 0) panels.push_back(make_panel(xk, cy + 7, 1, 16, 0, palette(UiRole::separator)));
    // The label box is 2 wider than a plain chip's measured text, which covers the fraction lost
    // to rounding down above, so a chip below the cap keeps its whole label.
    const float label_w = wk - (k == 3 ? 42 : 28) + 2;
    draw_text_in_box(font, elide_text_end(font, chip_labels[k], label_w, false, false, 0.58f),
                     xk + 14, cy, label_w, 30, primary, glyphs, TextAlign::Left, 0, false, false,
                     0.58f);
    if (k == 3) {
      const float mx = xk + wk - 16;
      draw_rotated_bar(panels, mx - 1.92f, cy + 16, 4.32f, 1.5f, kPi / 4, secondary);
      draw_rotated_bar(panels, mx + 1.92f, cy + 16, 4.32f, 1.5f, -kPi / 4, secondary);
    }
    // Relies on the enum values Terminal to Import being 2 to 5 in chip order: k = 2 gives 4,
    // Serial. Reordering either side would send clicks to the wrong action without a compile
    // error.
    if (input.clicked(id)) action = static_cast<HostsToolbarAction>(2 + k);
    xk += wk;
  }
  return action;
}

bool account_signed_in(const UiShellModel& model) { return !model.account_token().empty(); }

// Changes state directly for what the interface shows and sets pending flags for work to be done
// elsewhere.
void apply_hosts_toolbar_action(UiShellModel& model, HostsToolbarAction action,
                                const UiRect& rect) {
  UiShellState& s = model.state;
  switch (action) {
    case HostsToolbarAction::NewHost: model.begin_new_host(); break;
    case HostsToolbarAction::Terminal:
      s.local_terminal_mode = true;
      s.serial_terminal_mode = false;
      s.page = static_cast<UiPage>(1);
      model.pending_local_terminal = true;
      break;
    case HostsToolbarAction::FileTransfer:
      // A selected host takes precedence over a connected session; with neither, the click does
      // nothing.
      if (s.selected_host != -1) model.pending_open_files_tab = s.selected_host;
      else if (s.session_connected) s.page = static_cast<UiPage>(2);
      break;
    case HostsToolbarAction::Serial:
      s.serial_dialog_open = true;
      model.pending_refresh_serial_ports = true;
      break;
    case HostsToolbarAction::Import:
      s.import_menu_open = !s.import_menu_open;
      s.group_filter_menu_open = false;
      s.host_sort_menu_open = false;
      // Copied after the toggle, so a second click that closes the menu also clears the flag.
      model.host_popover_opened_by_toolbar = s.import_menu_open;
      break;
    case HostsToolbarAction::GridView: s.host_list_view = false; break;
    case HostsToolbarAction::ListView: s.host_list_view = true; break;
    case HostsToolbarAction::Sort:
      s.host_sort_menu_open = !s.host_sort_menu_open;
      s.group_filter_menu_open = false;
      model.host_popover_opened_by_toolbar = s.host_sort_menu_open;
      break;
    case HostsToolbarAction::Filter:
      s.group_filter_menu_open = !s.group_filter_menu_open;
      s.host_sort_menu_open = false;
      model.host_popover_opened_by_toolbar = s.group_filter_menu_open;
      break;
    case HostsToolbarAction::Refresh:
      model.pending_refresh_latency = true;
      // Passed back as `refreshing` by run_hosts_toolbar, which lights the Refresh button while it
      // stays set.
      s.latency_refreshing = true;
      model.clear_host_latency();
      model.set_status(tr("Refreshing host latency…", "正在刷新主机延迟…"));
      break;
    case HostsToolbarAction::Account:
      s.account_sheet_open = !s.account_sheet_open;
      // Reset on opening and on closing, so an armed delete does not carry over to the next time
      // the sheet is shown.
      s.account_delete_armed = false;
      // Repeats the Account button's geometry from the drawing code: a rect at x = 200 with w =
      // 800 puts both at x = 970. The two places must change together.
      s.account_sheet_anchor.x = rect.x + rect.w - 30;
      s.account_sheet_anchor.y = rect.y + 7;
      s.account_sheet_anchor.w = 30;
      s.account_sheet_anchor.h = 30;
      s.account_sheet_tab = 0;
      if (!account_signed_in(model)) s.account_sheet_message.clear();
      break;
    // None ends here, so a pass without a click changes nothing.
    default: break;
  }
}

// Drawing reads the state before the action is applied, so a click's effect on the toolbar itself,
// such as a switched view, appears the next time it is drawn.
void run_hosts_toolbar(UiShellModel& model, const UiRect& rect, render::FontAtlas& font,
                       PanelList& panels, GlyphList& glyphs) {
  const UiShellState& s = model.state;
  const HostsToolbarAction action = draw_hosts_toolbar(
      rect, s.host_list_view, s.latency_refreshing,
      s.account_sheet_open || account_signed_in(model), font, model.input, panels, glyphs);
  apply_hosts_toolbar_action(model, action, rect);
}

}  // namespace korvel::ui
