// The Hosts page frame: filter, sort and scroll the host list, the three
// toolbar popovers, the empty state, and the page's overlays.

#include "ui/screens/hosts_page.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/core/fnv_hash.h"
#include "ui/dialogs/confirm_sheet.h"
#include "ui/dialogs/host_editor.h"
#include "ui/screens/host_grid.h"
#include "ui/screens/hosts_common.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace hosts_ui;

namespace {

// Each frame turns state.hosts into a list of indices that pass the filters, settles the scroll
// position, and then takes one of three paths: the grid on inert input under an open popover, the
// empty state, or the live grid. Popovers and overlays write the user's choice into the shared
// model, either as plain state or as a pending_ value, so the next frame's filter and sort pick it
// up. Overlays are separate entry points that use the same state and close themselves by clearing
// their own flag. Widget ids are offsets from this base.
constexpr std::uint64_t kBase = 0x4850'4700'0000'0000ull;  // "HPG"
constexpr std::uint64_t kPopoverBackdrop = kBase + 1;
constexpr std::uint64_t kPopoverRect = kBase + 2;
constexpr std::uint64_t kEmptyButton = kBase + 3;
constexpr std::uint64_t kPopoverRowBase = kBase + 0x100;
constexpr std::uint64_t kMenuBackdrop = kBase + 0x200;
constexpr std::uint64_t kMenuRowBase = kBase + 0x210;
constexpr std::uint64_t kGroupMenuBackdrop = kBase + 0x300;
constexpr std::uint64_t kGroupMenuRowBase = kBase + 0x310;

// Both values are clamped because the list can shrink between frames; clamping the target alone
// would leave the shown offset past the end until it eased back. max must not be negative, since
// std::clamp needs ordered bounds.
void clamp_pair(float& target, float& shown, float max) {
  target = std::clamp(target, 0.0f, max);
  shown = std::clamp(shown, 0.0f, max);
}

// One step per call, so it belongs once in a frame and after clamp_pair, when the target is known
// to be in range.
void ease(float& shown, float target) {
  SmoothedValue v{target, shown};
  step_smoothed_value(v, 0.25f);
  shown = v.current;
}

// The frame's wheel: the eased part moves the target; the precise part (smooth
// notches in wheel_pixels, plain notches and touchpad motion in wheel_units)
// moves target and shown alike.
void scroll_by_wheel(const UiFrameInput& f, float& target, float& shown) {
  // A positive wheel lowers the offset, towards the top. From target and shown 100, wheel 30 and
  // wheel_units 10 give target 60 and shown 90: the 10 is applied at once and the other 30 is left
  // for ease.
  target -= f.wheel;
  const float precise = f.wheel_pixels + f.wheel_units;
  if (precise != 0) {
    target -= precise;
    shown -= precise;
  }
}

// Bytes outside A-Z pass unchanged, so the multi-byte UTF-8 characters of Chinese text are never
// altered, and the result does not depend on the locale.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool popover_open(const UiShellState& s) {
  return s.import_menu_open || s.host_sort_menu_open || s.group_filter_menu_open;
}

// Sizes are cut before positions are derived from them. With a window 1000 wide at 0 and content
// from 200 to 1000, a right-aligned popover 200 wide wants x 788; the limit is 792, so it stays at
// 788.
UiRect place_host_popover(float w, float h, bool left, const UiRect& content, const UiRect& W) {
  h = std::min(h, std::max(W.h - 60, 0.0f));
  w = std::min(w, std::max(W.w - 16, 0.0f));
  const float x0 = left ? content.x + 12 : content.x + content.w - w - 12;
  const float right = W.x + W.w - 8 - w;
  // Written as a choice instead of std::clamp because the bounds can cross: in a window under 16
  // wide, right lies left of W.x + 8.
  const float x = x0 > right ? right : std::max(x0, W.x + 8);
  const float y0 = content.y + 6, top = W.y + 52;
  // The height limit of W.h - 60 is the 52 kept above plus the 8 kept below. In a window 400 high
  // a tall popover is cut to 340, bottom becomes 52, and it spans 52 to 392.
  const float bottom = std::max(W.y + W.h - 8 - h, top);
  const float y = y0 > bottom ? bottom : std::max(y0, top);
  return {x, y, w, h};
}

// The open popover; `input` is the real input or a private inert one.
void draw_popover(UiShellModel& model, const UiRect& content, const UiRect& W, UiInput& input,
                  render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  input.interact(kPopoverBackdrop, W, false, false, UiCursor::Arrow);
  // The order is tied to the click handling below, which turns the row number into the import
  // request.
  const char* const import_rows[7] = {
      tr("Automatically find and import", "自动查找并导入"),
      tr("OpenSSH config (~/.ssh/config)", "OpenSSH 配置 (~/.ssh/config)"),
      tr("PuTTY sessions (.reg export)", "PuTTY 会话 (.reg 导出)"),
      tr("Xshell session (.xsh)", "Xshell 会话 (.xsh)"),
      tr("SecureCRT session (.ini)", "SecureCRT 会话 (.ini)"),
      "MobaXterm (MobaXterm.ini)",
      tr("Quillmere sessions (sessions.json)", "Quillmere 会话 (sessions.json)")};
  UiRect r;
  // The rows below are chosen by the same import, sort, group order of tests; if the two chains
  // differed, one menu's rows would be laid out in another's rectangle.
  if (s.import_menu_open) {
    // Rows are 5 in from each side and keep 28 beside their labels: at a large
    // interface text size the menu grows so that its file names are not cut
    // (the window still bounds it).
    const float w =
        menu_width_for_labels(font,
                              {import_rows[0], import_rows[1], import_rows[2], import_rows[3],
                               import_rows[4], import_rows[5], import_rows[6]},
                              38, 300);
    // Heights are 30 for each row plus 5 above and 5 below: 7 rows need 220, the 4 sort rows 130,
    // and the groups one row more than their number for "All hosts".
    r = place_host_popover(w, 220, true, content, W);
  } else if (s.host_sort_menu_open) r = place_host_popover(200, 130, false, content, W);
  else
    r = place_host_popover(200, static_cast<float>(host_groups(s).size() + 1) * 30 + 10, false,
                           content, W);
  // Must come before the background is pushed, so that the break falls between the page's panels
  // and glyphs and those of the popover.
  push_layer_break(model.layer_breaks, panels, glyphs);
  draw_popup_background(panels, r);
  input.interact(kPopoverRect, r, false, false, UiCursor::Arrow);

  auto row_rect = [&](int i) {
    return UiRect{r.x + 5, r.y + 5 + 30.0f * static_cast<float>(i), r.w - 10, 30};
  };
  if (s.import_menu_open) {
    for (int i = 0; i < 7; ++i) {
      const UiRect rr = row_rect(i);
      // This menu does not scroll, so a row that would cross the lower edge is neither drawn nor
      // clickable. In a window 200 high the menu is cut to 140; the fourth row ends at 125 and the
      // fifth would end at 155, so four remain.
      if (rr.y + rr.h > r.y + r.h) break;
      const std::uint64_t id = kPopoverRowBase + static_cast<std::uint64_t>(i);
      const UiWidgetState st = input.interact(id, rr, true, false, UiCursor::Hand);
      draw_menu_item(font, panels, glyphs, import_rows[i], rr, 28, st, false);
      if (input.clicked(id)) {
        // The first row maps to 6 and the others move down by one: the PuTTY row, i = 2, requests
        // 1.
        model.pending_import_sessions = i == 0 ? 6 : i - 1;
        s.import_menu_open = false;
      }
    }
  } else if (s.host_sort_menu_open) {
    const char* rows[4] = {tr("Name A → Z", "名称 A → Z"), tr("Name Z → A", "名称 Z → A"),
                           tr("Newest first", "最新添加"), tr("Oldest first", "最早添加")};
    for (int i = 0; i < 4; ++i) {
      const UiRect rr = row_rect(i);
      const std::uint64_t id = kPopoverRowBase + static_cast<std::uint64_t>(i);
      const UiWidgetState st = input.interact(id, rr, true, false, UiCursor::Hand);
      // The row number is the stored sort mode, so these labels must keep the order of the cases
      // in sort_hosts; the last row, 3, falls to its default and keeps stored order.
      draw_menu_item(font, panels, glyphs, rows[i], rr, 44, st, s.host_sort_mode == i);
      if (input.clicked(id)) {
        s.host_sort_mode = i;
        s.host_sort_menu_open = false;
      }
    }
  } else {
    std::vector<std::string> values = host_groups(s);
    // The empty string stands for "All hosts": filter_hosts lets every group pass for an empty
    // filter, so the tick and the assignment below need no special case. host_groups never returns
    // an empty name, so the entry is unique.
    values.insert(values.begin(), std::string());
    const float band_top = r.y + 5, band_bottom = r.y + r.h - 5;
    const float band = std::max(band_bottom - band_top, 0.0f);
    const float content_h = static_cast<float>(values.size()) * 30;
    // With 10 groups there are 11 rows, 330 high. A window 300 high cuts the panel to 240 and the
    // band to 230, leaving 100 to scroll.
    const float max = std::max(content_h - band, 0.0f);
    const UiFrameInput& f = input.frame_input;
    // The page ignores the wheel while a popover is open, so one notch never moves both lists.
    if (contains_point(r, f.mouse_x, f.mouse_y) && input.enabled)
      scroll_by_wheel(f, s.group_menu_scroll_target, s.group_menu_scroll);
    clamp_pair(s.group_menu_scroll_target, s.group_menu_scroll, max);
    ease(s.group_menu_scroll, s.group_menu_scroll_target);
    // Marks where the rows begin, so that the clipping after the loop leaves the popover
    // background and the grid alone.
    const std::size_t p0 = panels.size(), g0 = glyphs.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
      UiRect rr{r.x + 5, band_top + 30.0f * static_cast<float>(i) - s.group_menu_scroll, r.w - 10,
                30};
      // Only the visible part of a row takes the pointer, while the row is drawn whole and clipped
      // later. At scroll 40 the first row is skipped and the second, starting 10 above the band,
      // gets a hit area 20 high. Rows above the band come first, so the loop must continue, not
      // break.
      const float vt = std::max(rr.y, band_top), vb = std::min(rr.y + rr.h, band_bottom);
      if (vb - vt <= 0) continue;
      const std::uint64_t id = kPopoverRowBase + i;
      const UiWidgetState st =
          input.interact(id, {rr.x, vt, rr.w, vb - vt}, true, false, UiCursor::Hand);
      const char* label = i == 0 ? tr("All hosts", "全部主机") : values[i].c_str();
      draw_menu_item(font, panels, glyphs, label, rr, 48, st, values[i] == s.group_filter);
      if (input.clicked(id)) {
        s.group_filter = values[i];
        s.group_filter_menu_open = false;
      }
    }
    clip_panels_to_band(panels, p0, band_top, band_bottom);
    clip_glyph_quads_to_band(glyphs, g0, band_top, band_bottom);
    // Length and offset are both fractions of the content: a band of 230 in 330 gives about 0.70,
    // and the largest scroll, 100, about 0.30, so the thumb ends exactly at the track's end.
    if (max > 0 && content_h > 0)
      draw_scrollbar(panels, {r.x + r.w - 6, band_top + 4, 3, band - 8}, band / content_h,
                     s.group_menu_scroll / content_h, UiWidgetState::Normal);
  }
  // The backdrop spans the window including the popover, so the position test keeps a click on the
  // menu's own padding from closing it.
  if (input.backdrop_clicked(kPopoverBackdrop) &&
      !contains_point(r, input.frame_input.mouse_x, input.frame_input.mouse_y)) {
    s.import_menu_open = s.host_sort_menu_open = s.group_filter_menu_open = false;
  }
}

void draw_empty_state(UiShellModel& model, const UiRect& c, render::FontAtlas& font,
                      PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  // Tells an empty list from one that is merely filtered out; it picks the texts, the button style
  // and what the shared button does.
  const bool none = s.hosts.empty();
  const float cx = c.x + c.w / 2;
  // The icon tile starts 72 above the title, so the minimum of 82 keeps it 10 below the content's
  // top. A content 400 high gives 120; one 200 high would give 40 and is raised to 82.
  const float ty = c.y + std::max((c.h - 100) * 0.4f, 82.0f);
  const UiColor& accent = palette(UiRole::accent);
  const UiColor tile = mix(window_bg(), accent, 0.08f);
  panels.push_back(make_panel(cx - 28, ty - 72, 56, 56, 16, tile));
  draw_sidebar_icon(panels, SidebarIcon::Hosts, {cx - 28 + 15, ty - 72 + 15, 26, 26}, accent, tile);
  draw_text_in_box(font,
                   none ? tr("Start with your first host", "从第一台主机开始")
                        : tr("No matching hosts", "没有找到匹配的主机"),
                   c.x, ty, c.w, 30, palette(UiRole::text_primary), glyphs, TextAlign::Centre, 0,
                   true, false, 0.64f);
  draw_text_in_box(font,
                   none ? tr("Add connection details, or import an existing configuration.",
                             "添加连接信息，或从现有配置导入。")
                        : tr("Try another name or address, or clear the current filters.",
                             "试试其他名称、地址，或清除当前筛选。"),
                   c.x, ty + 36, c.w, 24, palette(UiRole::text_secondary), glyphs,
                   TextAlign::Centre, 0, false, false, 0.52f);
  const UiRect b{cx - 78, ty + 78, 156, 38};
  const UiWidgetState st = model.input.interact(kEmptyButton, b, true, false, UiCursor::Hand);
  draw_button_background(panels, b, st, none);
  draw_text_in_box(font, none ? tr("+ Add host", "+ 添加主机") : tr("Clear filters", "清除筛选"),
                   b.x, b.y, b.w, b.h,
                   palette(none ? UiRole::text_on_accent : UiRole::text_primary), glyphs,
                   TextAlign::Centre, 0, false, false, 0.58f);
  if (model.input.clicked(kEmptyButton)) {
    if (none) {
      model.begin_new_host();
    } else {
      // This branch implies that hosts exist, so both filters must go: clearing only one could
      // leave the list empty.
      s.host_query.clear();
      s.group_filter.clear();
      s.host_scroll = s.host_scroll_target = 0;
    }
  }
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// Only the text is folded here, so the caller must pass the needle through ascii_lower first:
// "web" is found in "MyWeb01" at offset 2, but "Web" would never match.
bool contains_ignore_case(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    for (; k < needle.size(); ++k) {
      if (lower_ascii(text[i + k]) != needle[k]) break;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

// Groups appear in the order of their first host: B, none, A, B gives B, A. The names are copies,
// so callers can assign one to the filter or add an entry without touching the hosts.
std::vector<std::string> host_groups(const UiShellState& state) {
  std::vector<std::string> groups;
  for (const core::SessionItem& h : state.hosts)
    if (!h.group.empty() && std::find(groups.begin(), groups.end(), h.group) == groups.end())
      groups.push_back(h.group);
  return groups;
}

namespace {

// The query may match in any of four fields and ignores ASCII case, while the group must be equal
// byte for byte. Rows come out in ascending index order, which sort_hosts relies on.
void filter_hosts(const UiShellState& s, std::vector<std::int32_t>& rows) {
  rows.clear();
  const std::string needle = ascii_lower(s.host_query);
  for (std::size_t i = 0; i < s.hosts.size(); ++i) {
    const core::SessionItem& h = s.hosts[i];
    const bool query_ok = s.host_query.empty() || contains_ignore_case(h.title, needle) ||
                          contains_ignore_case(h.subtitle, needle) ||
                          contains_ignore_case(h.host, needle) ||
                          contains_ignore_case(h.group, needle);
    if (query_ok && (s.group_filter.empty() || s.group_filter == h.group))
      rows.push_back(static_cast<std::int32_t>(i));
  }
}

// Expects the rows fresh from filter_hosts: mode 2 merely reverses them, so on an already reversed
// list it would restore stored order.
void sort_hosts(const UiShellState& s, std::vector<std::int32_t>& rows) {
  switch (s.host_sort_mode) {
    case 0:
    case 1: {
      // Titles compared byte by byte after A-Z are lower-cased, without copies.
      auto less = [&](std::int32_t a, std::int32_t b) {
        const std::string& ta = s.hosts[static_cast<std::size_t>(a)].title;
        const std::string& tb = s.hosts[static_cast<std::size_t>(b)].title;
        const std::size_t n = std::min(ta.size(), tb.size());
        for (std::size_t i = 0; i < n; ++i) {
          // The unsigned cast puts UTF-8 bytes of 0x80 and up after ASCII whether or not plain
          // char is signed.
          const auto ca = static_cast<unsigned char>(lower_ascii(ta[i]));
          const auto cb = static_cast<unsigned char>(lower_ascii(tb[i]));
          if (ca != cb) return ca < cb;
        }
        // When one title is a prefix of the other the shorter goes first, so "web" precedes
        // "web1".
        return ta.size() < tb.size();
      };
      // "Web" and "web" compare equal, and the stable sort keeps them in stored order. Descending
      // swaps the arguments instead of reversing the result, so such ties keep stored order there
      // too.
      if (s.host_sort_mode == 0) std::stable_sort(rows.begin(), rows.end(), less);
      else
        std::stable_sort(rows.begin(), rows.end(),
                         [&](std::int32_t a, std::int32_t b) { return less(b, a); });
      break;
    }
    case 2: std::reverse(rows.begin(), rows.end()); break;
    default: break;
  }
}

// FNV-1a over the sort mode, the passing rows and their titles: the order only
// changes when this does.
std::uint64_t order_key(const UiShellState& s, const std::vector<std::int32_t>& rows) {
  core::Fnv1a fnv;
  auto mix = [&fnv](const void* data, std::size_t size) { fnv.bytes(data, size); };
  mix(&s.host_sort_mode, sizeof s.host_sort_mode);
  for (std::int32_t r : rows) {
    const std::string& title = s.hosts[static_cast<std::size_t>(r)].title;
    // The length goes in before the bytes so that the end of one title cannot be taken for the
    // start of the next entry.
    const std::uint64_t header[2] = {static_cast<std::uint64_t>(r), title.size()};
    mix(header, sizeof header);
    mix(title.data(), title.size());
  }
  return fnv.h;
}

// The page's rows: filtered every frame, sorted again only when the fingerprint
// changed (sorting thousands of titles every frame would cost milliseconds).
void page_rows(UiShellModel& model, std::vector<std::int32_t>& rows) {
  filter_hosts(model.state, rows);
  // Taken before sorting, while the rows are in index order, so that it compares with the cached
  // key, which was taken at the same point. The cached rows themselves are in display order.
  const std::uint64_t key = order_key(model.state, rows);
  UiShellModel::HostOrderCache& cache = model.host_order_cache;
  if (cache.key == key && cache.rows.size() == rows.size()) {
    rows = cache.rows;
    return;
  }
  sort_hosts(model.state, rows);
  cache.key = key;
  cache.rows = rows;
}

}  // namespace

// Does the full sort on each call and leaves the model's order cache alone, as it only has the
// state.
void filter_and_sort_hosts(const UiShellState& s, std::vector<std::int32_t>& rows) {
  filter_hosts(s, rows);
  sort_hosts(s, rows);
}

float host_scroll_max(const UiRect& content, std::int32_t count, bool list_view) {
  if (count <= 0) return 0;
  float height, gap;
  std::int32_t rows;
  if (list_view) {
    rows = count, height = 54, gap = 0;
  } else {
    // Counts the columns of 300 with gaps of 14 that fit; the added 14 makes up for the last
    // column having no gap. At width 942, 956 / 314 gives 3 columns, so 7 hosts take 3 rows and 3
    // * 104 + 2 * 14 = 340. With a content height of 238, 200 is visible and the maximum is 140.
    const std::int32_t columns = std::max(1, static_cast<std::int32_t>((content.w + 14) / 314));
    rows = (count + columns - 1) / columns, height = 104, gap = 14;
  }
  const float total = static_cast<float>(rows) * height + static_cast<float>(rows - 1) * gap;
  return std::max(0.0f, total - std::max(content.h - 38, 0.0f));
}

void draw_hosts_page(UiShellModel& model, const UiRect& content, render::FontAtlas& font,
                     PanelList& panels, GlyphList& glyphs, const UiRect* window) {
  UiShellState& s = model.state;
  const UiRect W = window ? *window : UiRect{0, 0, content.x + content.w, content.y + content.h};
  std::vector<std::int32_t> rows;
  page_rows(model, rows);
  // Read and cleared on every frame, ahead of the early returns, so the mark cannot linger and
  // make a later frame's popover inert.
  const bool opened_now = std::exchange(model.host_popover_opened_by_toolbar, false);

  // A new query, group or view starts again from the top. The sort mode is not part of the key, so
  // sorting anew keeps the scroll offset.
  std::string key = s.host_query + "\n" + s.group_filter;
  if (key != s.host_list_key || s.host_list_view != s.host_list_key_view) {
    s.host_scroll = s.host_scroll_target = 0;
    s.host_list_key = std::move(key);
    s.host_list_key_view = s.host_list_view;
  }

  const auto count = static_cast<std::int32_t>(rows.size());
  const float max = host_scroll_max(content, count, s.host_list_view);
  const UiFrameInput& f = model.input.frame_input;
  const bool popup = popover_open(s);
  if (!popup && !s.host_menu_open && !s.account_sheet_open && model.input.enabled &&
      contains_point(content, f.mouse_x, f.mouse_y)) {
    scroll_by_wheel(f, s.host_scroll_target, s.host_scroll);
  }
  // Runs even without wheel motion, since a deleted host or a resized window can lower max.
  clamp_pair(s.host_scroll_target, s.host_scroll, max);
  ease(s.host_scroll, s.host_scroll_target);

  // selected_host is an index into state.hosts, while the grid wants a position in rows; a
  // selected host that is filtered out gives -1.
  auto selected_position = [&] {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i] == s.selected_host) return static_cast<std::int32_t>(i);
    return -1;
  };

  if (popup) {
    // The page under an open popover sees no pointer.
    UiInput inert;
    inert.begin_frame(UiFrameInput::outside(), UiNavKey::None);
    // The result is dropped on purpose: under a popover the grid is only a picture.
    draw_host_grid(content, s.hosts, rows, selected_position(), s.host_list_view, font, inert,
                   panels, glyphs, s.host_scroll);
    if (opened_now) {
      // A tap read in one frame has clicked the toolbar already: it must not
      // also choose the row that a tall popover now puts under the pointer.
      draw_popover(model, content, W, inert, font, panels, glyphs);
      return;
    }
    // An overlay above the page takes precedence, so the popover stays visible but gets no live
    // input while one is open.
    UiInputEnabledGuard guard(model.input, !model.overlay_open);
    draw_popover(model, content, W, model.input, font, panels, glyphs);
    return;
  }
  // Tested after the popover branch, so the empty state's button never competes with popover rows
  // for a click.
  if (rows.empty()) {
    draw_empty_state(model, content, font, panels, glyphs);
    return;
  }
  const HostGridResult result =
      draw_host_grid(content, s.hosts, rows, selected_position(), s.host_list_view, font,
                     model.input, panels, glyphs, s.host_scroll);
  // Must get the same rows the grid was drawn from, because the result holds positions in that
  // order.
  apply_host_grid_result(model, result, rows, f.mouse_x, f.mouse_y);
  if (max > 0) {
    // With content 446 high, hh is 400; if max is also 400 the thumb takes half the track and at
    // full scroll starts at 0.5.
    const float hh = std::max(content.h - 46, 1.0f);
    draw_scrollbar(panels, {content.x + content.w + 10, content.y + 46, 3, hh - 8}, hh / (hh + max),
                   s.host_scroll / (hh + max), UiWidgetState::Normal);
  }
}

// [SECTION] Overlays

void draw_host_editor_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs) {
  const HostEditorAction action =
      draw_host_editor(window, model, model.field_edit, font, model.input, panels, glyphs);
  apply_host_editor_action(model, action);
}

void draw_host_menu(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                    PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  const std::int32_t h = s.host_menu_host;
  // The list may have changed since the menu was opened; a stale index closes the menu before
  // anything is drawn or indexed.
  if (h < 0 || h >= static_cast<std::int32_t>(s.hosts.size())) {
    s.host_menu_open = false;
    return;
  }
  UiInput& input = model.input;
  push_layer_break(model.layer_breaks, panels, glyphs);
  input.interact(kMenuBackdrop, {-5000, -5000, 10000, 10000}, true, false, UiCursor::Arrow);
  const char* labels[6] = {
      tr("Connect terminal", "连接终端"), tr("Open file-transfer tab", "打开文件传输标签"),
      tr("Edit host", "编辑主机"),        tr("Duplicate host", "复制主机"),
      tr("Copy address", "复制地址"),     tr("Delete host…", "删除主机…")};
  // Rows are 4 in from each side and their labels 18; a label never runs past
  // the row.
  const float w = menu_width_for_labels(
      font, {labels[0], labels[1], labels[2], labels[3], labels[4], labels[5]}, 32, 210);
  // Pulls the menu back from the right and lower edges by 8. In a window 800 wide, a menu 210 wide
  // opened at 700 moves to 582. The height of 236 is 6 rows of 38 plus 4 above and below.
  const float x = std::min(s.host_menu_x, window.x + window.w - 8 - w);
  const float y = std::min(s.host_menu_y, window.y + window.h - 8 - 236);
  const UiRect menu{x, y, w, 236};
  input.cover_backdrop(kMenuBackdrop, menu);
  PanelInstance p = make_panel(menu, 7, palette(UiRole::surface));
  apply_popup_style(p);
  panels.push_back(p);
  // The choice is only noted here and carried out after the loop, so the whole menu is drawn
  // before the model changes.
  int clicked = -1;
  for (int i = 0; i < 6; ++i) {
    const UiRect r{x + 4, y + 4 + 38.0f * static_cast<float>(i), w - 8, 38};
    const std::uint64_t id = kMenuRowBase + static_cast<std::uint64_t>(i);
    const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
    if (st == UiWidgetState::Hover)
      panels.push_back(make_panel(r, 5, palette(UiRole::accent_tint)));
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, r, 5);
    draw_text_in_box(font, labels[i], x + 18, r.y, w - 32, r.h,
                     palette(i == 5 ? UiRole::danger : UiRole::text_primary), glyphs,
                     TextAlign::Left, 0, false, false, 0.58f);
    if (input.clicked(id)) clicked = i;
  }
  // A reference into s.hosts: it must not be read after a call that may change the list, such as
  // duplicate_host.
  const core::SessionItem& item = s.hosts[static_cast<std::size_t>(h)];
  const bool saved = item.saved;
  // Connecting, opening files and deleting do nothing for an unsaved host, while editing,
  // duplicating and copying work for both.
  switch (clicked) {
    case 0:
      if (saved) {
        s.local_terminal_mode = false;
        s.serial_terminal_mode = false;
        model.pending_connect_host = h;
        model.pending_connect_reuse_tab = false;
        s.page = static_cast<UiPage>(1);
      }
      break;
    case 1:
      if (saved) model.pending_open_files_tab = h;
      break;
    case 2: model.begin_edit_host(h); break;
    case 3: model.duplicate_host(h); break;
    // The subtitle is preferred and the bare host is used only when it is empty.
    case 4: model.pending_copy_text = item.subtitle.empty() ? item.host : item.subtitle; break;
    case 5:
      if (saved) {
        s.delete_host_index = h;
        s.delete_host_id = item.id;
        s.delete_host_confirm_open = true;
        // Makes the confirmation discard its first result, so the click that chose this row cannot
        // also answer the sheet.
        model.confirm_armed = false;
      }
      break;
    default: break;
  }
  // Choosing a row closes the menu even when the action was skipped for an unsaved host.
  if (clicked >= 0 || input.backdrop_clicked(kMenuBackdrop)) s.host_menu_open = false;
}

void draw_delete_host_confirm(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  const std::int32_t h = s.delete_host_index;
  const std::string name = h >= 0 && h < static_cast<std::int32_t>(s.hosts.size())
                               ? s.hosts[static_cast<std::size_t>(h)].title
                               : std::string();
  const std::string message = core::ui_language_is_chinese()
                                  ? "确定删除 " + name + "？此操作不可撤销。"
                                  : "Delete " + name + "? This cannot be undone.";
  const int code =
      draw_confirm_sheet(model.layer_breaks, window, tr("Delete host?", "删除主机？"), message,
                         tr("Delete", "删除"), font, model.input, panels, glyphs);
  // The first frame only draws the sheet and arms it; its code is thrown away, and answers count
  // from the next frame on.
  if (!model.confirm_armed) {
    model.confirm_armed = true;
    return;
  }
  // 1 hands the index on through pending_delete_host and closes, 2 only closes, and any other code
  // leaves the sheet open.
  if (code == 1) {
    // A host that is gone by now is not deleted: the index could name another one.
    if (h >= 0 && h < static_cast<std::int32_t>(s.hosts.size())) model.pending_delete_host = h;
    s.delete_host_confirm_open = false;
  } else if (code == 2) {
    s.delete_host_confirm_open = false;
  }
}

void draw_group_chip_menu(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                          PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  std::vector<std::string> values = host_groups(s);
  values.insert(values.begin(), std::string());
  const ViewRect& a = s.group_chip_menu_anchor;
  const float x = std::min(a.x, window.x + window.w - 8 - 220);
  const float y = a.y + a.h + 6;
  // Rows of 40 plus 4 above and below; three groups and the "All hosts" row make 168.
  const UiRect menu{x, y, 220, static_cast<float>(values.size()) * 40 + 8};
  push_layer_break(model.layer_breaks, panels, glyphs);
  input.interact(kGroupMenuBackdrop, {-5000, -5000, 10000, 10000}, true, false, UiCursor::Arrow);
  input.cover_backdrop(kGroupMenuBackdrop, menu);
  PanelInstance p = make_panel(menu, 7, palette(UiRole::surface));
  apply_popup_style(p);
  panels.push_back(p);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const UiRect r{x + 4, y + 4 + 40.0f * static_cast<float>(i), 212, 40};
    const std::uint64_t id = kGroupMenuRowBase + i;
    const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
    if (st == UiWidgetState::Hover)
      panels.push_back(make_panel(r, 5, palette(UiRole::accent_tint)));
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, r, 5);
    draw_elided_text(font, i == 0 ? tr("All hosts", "全部主机") : values[i].c_str(),
                     {x + 18, r.y, 168, r.h}, palette(UiRole::text_primary), glyphs, 0.58f, false,
                     TextAlign::Left);
    if (values[i] == s.group_filter)
      draw_text_in_box(font, "\xE2\x9C\x93", x + 188, r.y, 20, 40, palette(UiRole::accent), glyphs,
                       TextAlign::Centre, 0, true, false, 0.58f);
    if (input.clicked(id)) {
      // Changing the page as well shows the filtered list at once, even if another page was
      // current.
      s.group_filter = values[i];
      s.group_chip_menu_open = false;
      s.page = UiPage::Hosts;
    }
  }
  if (input.backdrop_clicked(kGroupMenuBackdrop)) s.group_chip_menu_open = false;
}

void draw_name_prompt_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  const int code =
      draw_name_prompt(model.layer_breaks, window, s.name_prompt_title, s.name_prompt_text,
                       model.field_edit, font, model.input, panels, glyphs);
  // Only 1 submits, but both 1 and 2 close the prompt; any other code keeps it open for the next
  // frame.
  if (code == 1) model.submit_name_prompt();
  if (code == 1 || code == 2) s.name_prompt_open = false;
}

}  // namespace korvel::ui
