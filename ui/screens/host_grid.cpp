// The hosts grid: geometry of cards and rows, their looks, and the gestures.

#include "ui/screens/host_grid.h"

#include <algorithm>
#include <cmath>

#include "ui/screens/hosts_common.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace hosts_ui;

namespace {

// The position is added to this base, so an id names a place in the drawn order, not a host: after
// a re-sort or filter the same id belongs to whichever host now sits there.
constexpr std::uint64_t kEntryBase = 0x4847'0000'0000'0000ull;  // "HG" + position
// Lies 0x4500'0000'0000 above kEntryBase, far more than a 32-bit position can add, so entry ids
// and edit ids never meet.
constexpr std::uint64_t kEditBase = 0x4847'4500'0000'0000ull;  // "HGE" + position
constexpr float kPi = 3.14159265358979f;

// Everything that should reveal the pencil; keyboard focus counts the same as the pointer.
bool entry_hot(UiWidgetState s) {
  return s == UiWidgetState::Hover || s == UiWidgetState::Pressed || s == UiWidgetState::Focused;
}

}  // namespace

// Hashes the key with 32-bit FNV-1a and lets the low three bits pick one of eight colours, so
// equal keys get equal colours on every run and different keys may share one. An empty key leaves
// the start value, whose low bits give index 5; "a" gives index 4. The mask relies on the table
// having exactly eight entries.
UiColor group_color(std::string_view key) {
  static constexpr std::uint32_t kColours[8] = {0x0A84FF, 0x5E5CE6, 0xBF5AF2, 0xFF375F,
                                                0xFF9F0A, 0x30B0C7, 0x34C759, 0x64748B};
  std::uint32_t h = 2166136261u;
  for (char c : key) {
    // Without the cast, a non-ASCII byte would be sign-extended where char is signed and give
    // another colour there.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return color_from_rgb(kColours[h & 7u], 1.0f);
}

// Accepts "online" or nothing but digits followed by " ms": "12 ms" passes, while "1.5 ms", " ms"
// alone and the empty string fail. The size test also keeps the subtraction in compare from
// wrapping on short strings.
bool host_is_online(const std::string& t) {
  if (t == "online") return true;
  if (t.size() <= 3 || t.compare(t.size() - 3, 3, " ms") != 0) return false;
  for (std::size_t i = 0; i + 3 < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// Only the three special values are translated; a measured time such as "12 ms" is shown as it
// came.
std::string host_status_text(const std::string& t) {
  if (t.empty()) return tr("Not checked", "待检测");
  if (t == "—") return tr("No response", "未响应");
  if (t == "online") return tr("Online", "在线");
  return t;
}

// Selection wins over hover for fill and border, but the shadow follows hover alone, so a selected
// card still lifts under the pointer. The focus ring is inset by 2 and its radius is 10 rather
// than 12, which keeps it concentric with the card's corners.
void draw_host_card(PanelList& panels, const UiRect& r, bool selected, UiWidgetState state) {
  const UiColor& surface = palette(UiRole::surface);
  const UiColor& sep = palette(UiRole::separator);
  const bool hover = state == UiWidgetState::Hover || state == UiWidgetState::Pressed;
  UiColor fill = surface;
  if (selected) fill = mix(surface, palette(UiRole::accent), 0.05f);
  else if (hover) fill = mix(surface, palette(UiRole::text_primary), 0.02f);
  PanelInstance p = make_panel(r, 12, fill);
  if (selected) set_border(p, 2, with_alpha(palette(UiRole::accent), 0.9f));
  else if (hover) set_border(p, 1, sep);
  else set_border(p, 1, with_alpha(sep, sep.a * 0.55f));
  if (hover) set_shadow(p, 14, 3, shadow_scaled(1.6f));
  else set_shadow(p, 8, 1.5f, palette(UiRole::shadow_color));
  panels.push_back(p);
  if (state == UiWidgetState::Focused && focus_ring_visible)
    draw_focus_ring(panels, {r.x + 2, r.y + 2, r.w - 4, r.h - 4}, 10);
}

// The key decides only the colour and the protocol only the icon. The comparison is exact, so an
// unlisted or differently cased protocol gets the terminal icon.
void draw_protocol_tile(PanelList& panels, const UiRect& rect, std::string_view key,
                        const std::string& protocol) {
  TileIcon icon = TileIcon::Terminal;
  if (protocol == "rdp" || protocol == "vnc") icon = TileIcon::Monitor;
  else if (protocol == "ftp" || protocol == "sftp" || protocol == "smb") icon = TileIcon::Folder;
  draw_icon_tile(panels, rect, group_color(key), icon);
}

void draw_elided_text(render::FontAtlas& font, std::string_view text, const UiRect& r,
                      const UiColor& color, GlyphList& glyphs, float scale, bool bold,
                      TextAlign align) {
  // Callers clamp leftover widths to zero and rely on this early return. Written as a negation so
  // that a NaN size is rejected too.
  if (!(r.w > 0) || !(r.h > 0)) return;
  const std::string cut = elide_text_end(font, text, r.w, bold, false, scale);
  draw_text_in_box(font, cut, r.x, r.y, r.w, r.h, color, glyphs, align, 0, bold, false, scale);
}

// The text has 9 units of padding on each side. Callers size the chip as measured text plus 20,
// which leaves 2 spare so that rounding does not elide a name that fits.
void draw_group_chip(render::FontAtlas& font, PanelList& panels, GlyphList& glyphs, const UiRect& r,
                     const std::string& group) {
  panels.push_back(
      make_panel(r, r.h / 2, mix(palette(UiRole::surface), palette(UiRole::text_primary), 0.06f)));
  draw_elided_text(font, group, {r.x + 9, r.y, r.w - 18, r.h}, palette(UiRole::text_secondary),
                   glyphs, 0.4992f, false, TextAlign::Left);
}

HostGridResult draw_host_grid(const UiRect& rect, const std::vector<core::SessionItem>& hosts,
                              std::int32_t selected, bool list_view, render::FontAtlas& font,
                              UiInput& input, PanelList& panels, GlyphList& glyphs, float scroll) {
  // Identity order: positions in the result are then also indices into hosts.
  std::vector<std::int32_t> order(hosts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i);
  return draw_host_grid(rect, hosts, order, selected, list_view, font, input, panels, glyphs,
                        scroll);
}

// Lays out, hit-tests and draws in one pass. Each value in order must be a valid index into all,
// as it is not checked; selected and the fields set in the result are positions in order, which
// apply_host_grid_result turns back into host indices.
HostGridResult draw_host_grid(const UiRect& rect, const std::vector<core::SessionItem>& all,
                              const std::vector<std::int32_t>& order, std::int32_t selected,
                              bool list_view, render::FontAtlas& font, UiInput& input,
                              PanelList& panels, GlyphList& glyphs, float scroll) {
  HostGridResult result;
  result.selected = selected;
  const float x = rect.x, y = rect.y, w = rect.w, h = rect.h;
  const auto n = static_cast<std::int32_t>(order.size());
  const float T = y + 38, B = y + h;

  draw_elided_text(font, std::string(tr("Hosts · ", "主机 · ")) + std::to_string(n),
                   {x + 2, y + 4, std::max(w - 4, 0.0f), 24}, palette(UiRole::text_secondary),
                   glyphs, 0.52f, true, TextAlign::Left);
  if (w >= 620)
    draw_elided_text(font,
                     tr("Double-click to connect · Right-click to manage", "双击连接 · 右键管理"),
                     {x + w - 370, y + 4, 368, 24}, palette(UiRole::text_tertiary), glyphs, 0.52f,
                     false, TextAlign::Right);
  // With no room below the 38-unit header nothing is registered for input, and the selection is
  // returned unchanged.
  if (T >= B) return result;

  int columns = 1;
  float cw = w;
  if (!list_view) {
    // Each column needs at least 300 units plus a 14 gap; the last has no gap, hence w + 14. For w
    // = 1000, 1014 / 314 gives 3 columns, each (1000 - 28) / 3 = 324 wide.
    columns = std::max(1, static_cast<int>((w + 14) / 314));
    cw = columns == 1 ? w
                      : (w - 14.0f * static_cast<float>(columns - 1)) / static_cast<float>(columns);
  }
  const float row_h = list_view ? 54.0f : 104.0f, gap = list_view ? 0.0f : 14.0f;
  // Rounds up so a partly filled last row counts: 7 hosts in 3 columns make 3 rows, and a content
  // height of 2 * 14 + 3 * 104 = 340.
  const std::int32_t rows = list_view ? n : (n + columns - 1) / columns;
  const float content =
      rows > 0 ? static_cast<float>(rows - 1) * gap + static_cast<float>(rows) * row_h : 0.0f;
  const float max_scroll = std::max(0.0f, content - std::max(h - 38, 0.0f));
  // Keeps a stale offset, for example after the list shrank, from scrolling past the end. Only
  // this local copy is clamped.
  const float s = std::clamp(scroll, 0.0f, max_scroll);

  // Remember where the scrolling content begins, so the clip at the end spares the header and
  // whatever the caller drew before.
  const std::size_t panel_start = panels.size(), glyph_start = glyphs.size();
  if (list_view && n >= 1) draw_card(panels, {x, T - s, w, 54.0f * static_cast<float>(n)});

  const UiColor& green = palette(UiRole::success);
  const UiColor& tertiary = palette(UiRole::text_tertiary);
  const UiColor& secondary = palette(UiRole::text_secondary);
  for (std::int32_t i = 0; i < n; ++i) {
    const core::SessionItem& item =
        all[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])];
    float xi, ti, wi, hi;
    if (list_view) {
      xi = x, ti = T + 54.0f * static_cast<float>(i) - s, wi = w, hi = 54;
    } else {
      xi = x + (cw + 14) * static_cast<float>(i % columns);
      // 118 is the card height plus the gap and must stay in step with row_h and gap above, or
      // scrolling would end at the wrong place; 54 in the list branch likewise.
      ti = T + 118.0f * static_cast<float>(i / columns) - s;
      wi = cw, hi = 104;
    }
    // Only the slice between T and B takes input, so an entry scrolled under the header cannot be
    // clicked there. Entries wholly outside are skipped before any registration.
    const float vt = std::max(ti, T), vb = std::min(ti + hi, B);
    if (vb - vt <= 0) continue;
    const std::uint64_t id = kEntryBase + static_cast<std::uint64_t>(i);
    const UiWidgetState st = input.interact(id, {xi, vt, wi, vb - vt}, true, false, UiCursor::Hand);
    const bool is_selected = i == selected;
    if (list_view) draw_list_row(panels, {x, ti, w, 54}, i == 0, is_selected, st, 60);
    else draw_host_card(panels, {xi, ti, cw, 104}, is_selected, st);

    const float tile = list_view ? 32.0f : 36.0f;
    // Hosts of one group share a tile colour; a host without a group is coloured by its title.
    const std::string& key = item.group.empty() ? item.title : item.group;
    draw_protocol_tile(
        panels,
        list_view ? UiRect{xi + 16, ti + 11, tile, tile} : UiRect{xi + 16, ti + 16, tile, tile},
        key, item.protocol);
    const float tx = xi + 16 + tile + 12;
    const float mid = ti + 27;
    const UiRect E =
        list_view ? UiRect{xi + w - 38, mid - 13, 26, 26} : UiRect{xi + cw - 34, ti + 10, 26, 26};
    const float et = std::max(E.y, T), eb = std::min(E.y + E.h, B);
    const std::uint64_t edit_id = kEditBase + static_cast<std::uint64_t>(i);
    // Stays false when the pencil's box is scrolled out of view, and then its click is not queried
    // below.
    bool edit_registered = false;
    UiWidgetState edit_state = UiWidgetState::Normal;
    if (eb - et > 0) {
      edit_state = input.interact(edit_id, {E.x, et, E.w, eb - et}, true, false, UiCursor::Hand);
      edit_registered = true;
    }

    std::string address;
    // The protocol is prefixed unless it is empty or "ssh": "rdp" with subtitle "lab" reads "rdp ·
    // lab", while ssh shows just "lab".
    if (item.subtitle.empty()) address = item.protocol;
    else if (!item.protocol.empty() && item.protocol != "ssh")
      address = item.protocol + " · " + item.subtitle;
    else address = item.subtitle;

    const bool online = host_is_online(item.latency);
    const std::string status = host_status_text(item.latency);
    const float sw = std::min(measure_text(font, status, false, false, 0.52f), 110.0f);
    const float right = list_view ? E.x - 14 : xi + cw - 16;
    const float ys = list_view ? mid - 10 : ti + 70;
    // 15 is the 13 from the dot's left edge to the text plus the 2 spare units in the text box, so
    // the box ends exactly at right.
    const float px = right - sw - 15;
    panels.push_back(make_panel(px, ys + 7, 6, 6, 3, online ? green : tertiary));
    draw_elided_text(font, status, {px + 13, ys, sw + 2, 20}, online ? secondary : tertiary, glyphs,
                     0.52f, false, TextAlign::Left);

    if (list_view) {
      float gw = 0, g = 0;
      // Narrow lists drop the chip to leave the title room. Its cap is a fifth of the width up to
      // 160: 140 at w = 700, and 160 from w = 800 on.
      const bool pill = !item.group.empty() && w >= 660;
      if (pill) {
        gw = std::min(measure_text(font, item.group, false, false, 0.4992f) + 20,
                      std::min(0.2f * w, 160.0f));
        g = gw + 16;
      }
      const float tw = std::max(px - 18 - g - tx, 0.0f);
      draw_elided_text(font, item.title, {tx, mid - 19, tw, 20}, palette(UiRole::text_primary),
                       glyphs, 0.58f, true, TextAlign::Left);
      draw_elided_text(font, address, {tx, mid + 1, tw, 18}, secondary, glyphs, 0.52f, false,
                       TextAlign::Left);
      if (pill) draw_group_chip(font, panels, glyphs, {px - 18 - gw, mid - 10, gw, 20}, item.group);
    } else {
      draw_elided_text(font, item.title, {tx, ti + 15, std::max(E.x - 6 - tx, 0.0f), 20},
                       palette(UiRole::text_primary), glyphs, 0.64f, true, TextAlign::Left);
      draw_elided_text(font, address, {tx, ti + 35, std::max(xi + cw - 16 - tx, 0.0f), 18},
                       secondary, glyphs, 0.52f, false, TextAlign::Left);
      // Space left of the status dot, less a 12 gap; a long group name is elided to it rather than
      // running into the status.
      const float a = std::max(px - 12 - (xi + 16), 0.0f);
      if (!item.group.empty())
        draw_group_chip(
            font, panels, glyphs,
            {xi + 16, ti + 70,
             std::min(measure_text(font, item.group, false, false, 0.4992f) + 20, a), 20},
            item.group);
      else
        draw_elided_text(font, tr("Ungrouped", "未分组"), {xi + 16, ti + 70, a, 20}, tertiary,
                         glyphs, 0.52f, false, TextAlign::Left);
    }

    // The pencil shows on the hovered, focused or selected entry.
    if (entry_hot(st) || entry_hot(edit_state) || is_selected) {
      if (entry_hot(edit_state)) panels.push_back(make_panel(E, 5, control_fill()));
      const float cx = E.x + 13, cy = E.y + 13;
      const UiColor pen =
          edit_state != UiWidgetState::Normal ? palette(UiRole::text_primary) : tertiary;
      // The bar and the tip, each turned by -45 degrees about its own centre.
      draw_rotated_bar(panels, cx - 7 + 6.5f, cy - 2.5f + 2.5f, 13, 5, -kPi / 4, pen);
      PanelInstance tip = make_panel(cx - 8.5f, cy + 5, 4, 4, 1, pen);
      tip.extra[1] = -kPi / 4;
      panels.push_back(tip);
    }

    // The pencil lies inside the entry, so its click is tested first and neither selects nor
    // connects. A double click does both.
    if (edit_registered && input.clicked(edit_id)) {
      result.edit = i;
    } else if (input.double_clicked_once(id)) {
      result.connect = i;
      result.selected = i;
    } else if (input.clicked(id)) {
      result.selected = i;
    }
    // Tested apart from the chain above, so a right click selects the host its menu is for.
    if (input.right_clicked(id)) {
      result.menu = i;
      result.selected = i;
    }
  }
  // Partly visible entries were drawn at full size; this cuts them to the band, and must run after
  // the loop has added them all.
  clip_panels_to_band(panels, panel_start, T, B);
  clip_glyph_quads_to_band(glyphs, glyph_start, T, B);
  return result;
}

// rows must be the order the grid was drawn with, and its values must index s.hosts, otherwise the
// action lands on another host.
void apply_host_grid_result(UiShellModel& model, const HostGridResult& r,
                            const std::vector<std::int32_t>& rows, float pointer_x,
                            float pointer_y) {
  UiShellState& s = model.state;
  // Yields -1 for a position outside rows, including a negative one, so each action below is
  // skipped when its field names no entry.
  auto host_of = [&](std::int32_t p) {
    return p >= 0 && p < static_cast<std::int32_t>(rows.size()) ? rows[static_cast<std::size_t>(p)]
                                                                : -1;
  };
  if (const std::int32_t h = host_of(r.selected); h >= 0) s.selected_host = h;
  if (const std::int32_t h = host_of(r.edit); h >= 0) {
    // Edit takes precedence over connect.
    model.begin_edit_host(h);
  } else if (const std::int32_t c = host_of(r.connect);
             c >= 0 && s.hosts[static_cast<std::size_t>(c)].saved) {
    // A demonstration row (no saved host behind it) is never connected.
    s.local_terminal_mode = false;
    s.serial_terminal_mode = false;
    // Leaves a request in the model; no connection is opened here.
    model.pending_connect_host = c;
    model.pending_connect_reuse_tab = true;
    s.page = static_cast<UiPage>(1);
  }
  if (const std::int32_t h = host_of(r.menu); h >= 0) {
    s.selected_host = h;
    s.host_menu_open = true;
    s.host_menu_host = h;
    // The id is kept beside the index because an index alone would name a different host once the
    // list is reordered.
    s.host_menu_host_id = s.hosts[static_cast<std::size_t>(h)].id;
    s.host_menu_x = pointer_x;
    s.host_menu_y = pointer_y;
  }
}

}  // namespace korvel::ui
