#include "ui/screens/tab_bar.h"

#include "app/core/ui_language.h"
#include "ui/screens/sidebar.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvel::ui {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

bool lit(UiWidgetState st) { return st == UiWidgetState::Hover || st == UiWidgetState::Pressed; }

struct Tints {
  UiColor bar, hover, pressed;
};

Tints tints() {
  const UiColor& bar = palette(UiRole::bar_background);
  const UiColor& primary = palette(UiRole::text_primary);
  return {bar, mix(bar, primary, 0.07f), mix(bar, primary, 0.12f)};
}

// The hover fill of an item; returns the colour now behind the item.
UiColor hover_fill(PanelList& panels, const UiRect& r, UiWidgetState st, const Tints& t) {
  if (st == UiWidgetState::Hover) {
    panels.push_back(make_panel(r, 7.0f, t.hover));
    return t.hover;
  }
  if (st == UiWidgetState::Pressed) {
    panels.push_back(make_panel(r, 7.0f, t.pressed));
    return t.pressed;
  }
  return t.bar;
}

void draw_bell_glyph(PanelList& panels, float cx, float cy, const UiColor& c) {
  panels.push_back(make_panel(cx - 7.0f, cy - 6.0f, 14.0f, 12.0f, 6.0f, c));
  panels.push_back(make_panel(cx - 9.0f, cy + 4.0f, 18.0f, 2.4f, 1.2f, c));
  panels.push_back(make_panel(cx - 1.6f, cy - 10.0f, 3.2f, 3.2f, 1.6f, c));
  panels.push_back(make_panel(cx - 1.8f, cy + 6.5f, 3.6f, 3.2f, 1.6f, c));
}

void draw_palette_glyph(PanelList& panels, float cx, float cy, const UiColor& c,
                        const UiColor& hole) {
  panels.push_back(make_panel(cx - 8.0f, cy - 7.0f, 16.0f, 14.0f, 6.0f, c));
  const float holes[4][2] = {{-5, -4}, {1, -5}, {3, 1}, {-4, 2}};
  for (const auto& h : holes) panels.push_back(make_panel(cx + h[0], cy + h[1], 3, 3, 1.5f, hole));
}

void draw_theme_glyph(PanelList& panels, float cx, float cy, const UiColor& c,
                      const UiColor& background, bool dark) {
  if (!dark) {
    panels.push_back(make_panel(cx - 7.0f, cy - 7.0f, 14.0f, 14.0f, 7.0f, c));
    panels.push_back(make_panel(cx - 2.5f, cy - 9.0f, 14.0f, 14.0f, 7.0f, background));
    return;
  }
  panels.push_back(make_panel(cx - 4.5f, cy - 4.5f, 9.0f, 9.0f, 4.5f, c));
  for (int k = 0; k < 8; ++k) {
    const float a = static_cast<float>(k) * kPi / 4.0f;
    draw_rotated_bar(panels, cx + 8.5f * std::cos(a), cy + 8.5f * std::sin(a), 4.5f, 1.8f, a, c);
  }
}

const char* rec_label(bool zh) { return zh ? "● 录制中" : "● REC"; }

std::string tab_title(const TabItem& tab, bool zh) {
  return tab.title.empty() ? (zh ? "会话" : "Session") : tab.title;
}

// Where the right-hand items begin: the language and theme toggles, the appearance button, the
// bell when due and the REC badge, placed as the drawing below places them.
float right_items_x(const TabBarInput& in, render::FontAtlas& font, float x, float w) {
  float left = x + w - 16.0f - 64.0f - 42.0f;
  if (in.show_tabs) left -= 42.0f;
  if (in.update_flag) left -= 42.0f;
  if (in.recording)
    left -= measure_text(font, rec_label(core::ui_language_is_chinese()), true, false, 0.52f) +
            22.0f + 12.0f;
  return left;
}

constexpr float kNarrowestTab = 52.0f;  // its dot and close glyph, its title gone

// The tabs that are drawn: rows [first, first + count) with their widths. Tabs keep their own
// width while they and the '+' fit before the right-hand items; past that they share the room
// down to their dot and close glyph (every tab stays in reach of the pointer for as long as
// possible), and when even that is too much the strip shows the page of as many as fit that
// holds the focused tab, or else the active one (none when the chips leave no room).
struct TabStrip {
  std::int32_t first = 0, count = 0;
  std::vector<float> widths;
};

TabStrip fit_tabs(render::FontAtlas& font, const std::vector<TabItem>& tabs, bool zh, float start,
                  float limit, std::int32_t active_row, std::uint64_t focused_id) {
  constexpr float kGap = 6.0f, kPlus = 28.0f, kWidest = 240.0f;
  constexpr float kDotAndClose = kNarrowestTab;
  TabStrip strip;
  const auto n = static_cast<std::int32_t>(tabs.size());
  strip.count = n;
  float total = 0.0f;
  for (const TabItem& tab : tabs) {
    strip.widths.push_back(
        std::min(measure_text(font, tab_title(tab, zh), true, false, 0.58f) + 76.0f, kWidest));
    total += strip.widths.back() + kGap;
  }
  const float room = limit - start - kPlus;
  if (n == 0 || total <= room) return strip;
  if (room < kDotAndClose + kGap) {  // the chips take the whole bar: no tab shows
    strip.count = 0;
    return strip;
  }

  strip.count = std::clamp(static_cast<std::int32_t>(room / (kDotAndClose + kGap)), 1, n);
  // Whole pixels: shares that add up to the room to the last bit would leave the '+' a rounding
  // error short of its place.
  const float share =
      std::max(std::floor(room / static_cast<float>(strip.count) - kGap), kDotAndClose);
  const std::vector<float> natural = strip.widths;
  for (float& width : strip.widths) width = std::min(width, share);
  // The strip shows whole pages of tabs, so that clicking a shown tab never moves it away.
  std::int32_t anchor = std::clamp(active_row, 0, n - 1);
  for (std::int32_t row = 0; row < n; ++row)
    if (focused_id == tab_row_id(row) || focused_id == tab_close_id(row)) anchor = row;
  strip.first = anchor / strip.count * strip.count;
  const std::int32_t on_page = std::min(strip.count, n - strip.first);
  if (on_page < strip.count) {
    // A last page with fewer tabs gives them back the room they need.
    const float wider =
        std::max(std::floor(room / static_cast<float>(on_page) - kGap), kDotAndClose);
    for (std::int32_t row = strip.first; row < n; ++row) {
      const auto i = static_cast<std::size_t>(row);
      strip.widths[i] = std::min(natural[i], wider);
    }
  }
  strip.count = on_page;
  return strip;
}

}  // namespace

TabBarResult draw_tab_bar(const TabBarInput& in, render::FontAtlas& font, UiInput& input,
                          PanelList& panels, GlyphList& glyphs) {
  TabBarResult out;
  const bool zh = core::ui_language_is_chinese();
  const float x = in.rect.x, y = in.rect.y, w = in.rect.w, h = in.rect.h;
  const float cy = y + h * 0.5f;
  const Tints t = tints();
  const UiColor& primary = palette(UiRole::text_primary);
  const UiColor& secondary = palette(UiRole::text_secondary);
  auto report = [&out](bool clicked, TabBarAction action, std::int32_t row = -1) {
    if (!clicked) return;
    out.action = action;
    out.row = row;
  };

  panels.push_back(make_panel(in.rect, 0, t.bar));
  panels.push_back(make_panel(x, y + h - 1.0f, w, 1.0f, 0, palette(UiRole::separator)));

  if (!in.show_tabs) {
    if (!in.page_title.empty()) {
      const std::string title = elide_text_end(font, in.page_title, w * 0.5f, true, false, 0.72f);
      draw_text_in_box(font, title, x + 24.0f, y, w * 0.5f, h, primary, glyphs, TextAlign::Left,
                       0.0f, true, false, 0.72f);
    }
  } else {
    float px = x + 16.0f + in.inset;
    draw_logo_mark({px, cy - 14.0f, 28.0f, 28.0f}, panels);
    px += 40.0f;

    // Group chip: the label part goes to the Hosts page, the chevron opens the menu.
    // A label that would push the File Transfer chip in under the right-hand items (a
    // long group name, a large text size in a narrow window) is shortened to the room
    // left; one that leaves no room for a narrowed tab and the '+' is shortened so far
    // when a few of its characters still show then.
    const char* files_label = core::translate_ui_text(core::UiTextTabFileTransfer);
    const float files_w = measure_text(font, files_label, true, false, 0.58f) + 24.0f;
    const float fewest = measure_text(font, "MMM…", false, false, 0.58f);
    const float right_limit = right_items_x(in, font, x, w) - 8.0f;
    const float chips_room = right_limit - px - 10.0f - files_w - 52.0f;
    const float tab_room = chips_room - 13.0f - kNarrowestTab - 6.0f - 28.0f;
    const float label_room = tab_room >= fewest ? tab_room : std::max(chips_room, fewest);
    const std::string group_label =
        elide_text_end(font, in.group_label, label_room, false, false, 0.58f);
    const float chip_w = measure_text(font, group_label, false, false, 0.58f) + 52.0f;
    const UiRect label_part{px, cy - 15.0f, chip_w - 24.0f, 30.0f};
    const UiRect chevron_part{px + chip_w - 24.0f, cy - 15.0f, 24.0f, 30.0f};
    const UiWidgetState ls =
        input.interact(kTabGroupLabelId, label_part, true, false, UiCursor::Hand);
    const UiWidgetState cs =
        input.interact(kTabGroupChevronId, chevron_part, true, false, UiCursor::Hand);
    if (lit(ls) || lit(cs))
      panels.push_back(make_panel(px, cy - 15.0f, chip_w, 30.0f, 7.0f, t.hover));
    if (lit(cs))
      panels.push_back(make_panel(px + chip_w - 24.0f, cy - 11.0f, 20.0f, 22.0f, 5.0f, t.pressed));
    if (input.focused_id == kTabGroupLabelId) draw_focus_ring_if_visible(panels, label_part, 7.0f);
    if (input.focused_id == kTabGroupChevronId)
      draw_focus_ring_if_visible(panels, chevron_part, 7.0f);
    draw_text_in_box(font, group_label, px + 14.0f, cy - 15.0f, chip_w - 42.0f, 30.0f, primary,
                     glyphs, TextAlign::Left, 0.0f, false, false, 0.58f);
    draw_chevron(panels, px + chip_w - 14.0f, cy + 1.0f, 6.0f, secondary, false);
    out.group_chip_rect = {px, cy - 15.0f, chip_w, 30.0f};
    if (input.clicked(kTabGroupChevronId)) report(true, TabBarAction::GroupMenu);
    else report(input.clicked(kTabGroupLabelId), TabBarAction::GroupLabel);

    // "File Transfer" chip.
    const float x2 = px + chip_w + 10.0f;
    const UiRect files_rect{x2, cy - 15.0f, files_w, 30.0f};
    const UiWidgetState fs =
        input.interact(kTabFileTransferId, files_rect, true, false, UiCursor::Hand);
    const bool on_files = in.page == UiPage::FileTransfer;
    if (on_files) draw_small_card(panels, files_rect);
    else hover_fill(panels, files_rect, fs, t);
    if (input.focused_id == kTabFileTransferId)
      draw_focus_ring_if_visible(panels, files_rect, 7.0f);
    draw_text_in_box(font, files_label, files_rect.x, files_rect.y, files_rect.w, files_rect.h,
                     on_files ? primary : secondary, glyphs, TextAlign::Centre, 0.0f, on_files,
                     false, 0.58f);
    report(input.clicked(kTabFileTransferId), TabBarAction::FileTransfer);

    panels.push_back(
        make_panel(x2 + files_w + 6.0f, cy - 9.0f, 1.0f, 18.0f, 0, palette(UiRole::separator)));
    float tx = x2 + files_w + 13.0f;

    // A remote desktop's tab is as much the shown tab as a terminal's.
    const bool session_page = in.page == UiPage::Terminal || in.page == UiPage::FileTransfer ||
                              in.page == UiPage::RemoteScreen;
    const std::vector<TabItem> none;
    const std::vector<TabItem>& tabs = in.tabs ? *in.tabs : none;
    const TabStrip strip =
        fit_tabs(font, tabs, zh, tx, right_limit, in.active_row, input.focused_id);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      const auto row = static_cast<std::int32_t>(i);
      const std::uint64_t tab_id = tab_row_id(row), close_id = tab_close_id(row);
      if (row < strip.first || row >= strip.first + strip.count) {
        // A tab scrolled out of the strip keeps its ids, so the keyboard still reaches it (the
        // strip then follows the focus), but takes no pointer.
        const UiRect hidden{tx, cy - 15.0f, 0.0f, 30.0f};
        input.interact(tab_id, hidden, true, false, UiCursor::Hand);
        input.interact(close_id, hidden, true, false, UiCursor::Hand);
        if (input.clicked(close_id)) report(true, TabBarAction::CloseTab, row);
        else report(input.clicked(tab_id), TabBarAction::SelectTab, row);
        continue;
      }
      const std::string title = tab_title(tabs[i], zh);
      const float tab_w = strip.widths[i];
      const UiRect tab{tx, cy - 15.0f, tab_w, 30.0f};
      const bool selected = row == in.active_row && session_page;
      const UiWidgetState tst = input.interact(tab_id, tab, true, false, UiCursor::Hand);
      UiColor base = t.hover;
      if (selected) {
        draw_small_card(panels, tab);
        base = palette(UiRole::surface);
      } else {
        hover_fill(panels, tab, tst, t);
      }
      if (input.focused_id == tab_id) draw_focus_ring_if_visible(panels, tab, 7.0f);
      panels.push_back(make_panel(
          tx + 12.0f, cy - 3.5f, 7.0f, 7.0f, 3.5f,
          tabs[i].connected ? palette(UiRole::success) : palette(UiRole::text_tertiary)));
      // A tab narrowed to its dot and close glyph shows no title: not even an
      // ellipsis fits, and one would run under the close glyph.
      const float title_w = tab_w - 52.0f;
      if (title_w >= measure_text(font, "…", selected, false, 0.58f)) {
        const std::string shown = elide_text_end(font, title, title_w, selected, false, 0.58f);
        draw_text_in_box(font, shown, tx + 26.0f, cy - 15.0f, title_w, 30.0f,
                         selected ? primary : secondary, glyphs, TextAlign::Left, 0.0f, selected,
                         false, 0.58f);
      }

      // The close glyph registers after the tab, so it wins under the pointer.
      const UiRect close{tx + tab_w - 26.0f, cy - 9.0f, 18.0f, 18.0f};
      const UiWidgetState xs = input.interact(close_id, close, true, false, UiCursor::Hand);
      const std::uint64_t hovered = input.hovered_id();
      if (selected || hovered == tab_id || hovered == close_id || input.focused_id == close_id) {
        if (lit(xs)) panels.push_back(make_panel(close, 9.0f, mix(base, primary, 0.12f)));
        const UiColor glyph = lit(xs) ? primary : secondary;
        draw_rotated_bar(panels, tx + tab_w - 17.0f, cy, 8.0f, 1.5f, kPi / 4.0f, glyph);
        draw_rotated_bar(panels, tx + tab_w - 17.0f, cy, 8.0f, 1.5f, -kPi / 4.0f, glyph);
        if (input.focused_id == close_id) draw_focus_ring_if_visible(panels, close, 9.0f);
      }
      if (input.clicked(close_id)) {
        report(true, TabBarAction::CloseTab, row);
      } else if (input.right_clicked(tab_id)) {
        report(true, TabBarAction::TabMenu, row);
        out.tab_rect = tab;
      } else {
        report(input.clicked(tab_id), TabBarAction::SelectTab, row);
      }
      tx += tab_w + 6.0f;
    }

    if (tx + 28.0f <= right_limit) {
      const UiRect plus{tx, cy - 14.0f, 28.0f, 28.0f};
      const UiWidgetState ps = input.interact(kTabPlusId, plus, true, false, UiCursor::Hand);
      hover_fill(panels, plus, ps, t);
      if (input.focused_id == kTabPlusId) draw_focus_ring_if_visible(panels, plus, 7.0f);
      panels.push_back(make_panel(tx + 8.5f, cy - 0.85f, 11.0f, 1.7f, 0.85f, secondary));
      panels.push_back(make_panel(tx + 13.15f, cy - 5.5f, 1.7f, 11.0f, 0.85f, secondary));
      report(input.clicked(kTabPlusId), TabBarAction::NewTab);
    }
  }

  // Right-hand items, from the right edge leftwards.
  auto button = [&](std::uint64_t id, float bx, float bw, UiColor& fill) {
    const UiRect r{bx, cy - 14.0f, bw, 28.0f};
    const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
    fill = hover_fill(panels, r, st, t);
    if (input.focused_id == id) draw_focus_ring_if_visible(panels, r, 7.0f);
    return r;
  };
  UiColor fill;
  const float lang_x = x + w - 16.0f - 64.0f;
  const UiRect lang = button(kTabLanguageId, lang_x, 64.0f, fill);
  draw_text_in_box(font, zh ? "中 / EN" : "EN / 中", lang.x, lang.y, lang.w, lang.h, secondary,
                   glyphs, TextAlign::Centre, 0.0f, false, false, 0.52f);
  report(input.clicked(kTabLanguageId), TabBarAction::Language);

  float last_x = lang_x - 42.0f;
  const UiRect theme = button(kTabThemeId, last_x, 30.0f, fill);
  const std::size_t glyph_start = panels.size();
  const float theme_cx = theme.x + theme.w * 0.5f, theme_cy = theme.y + theme.h * 0.5f;
  draw_theme_glyph(panels, theme_cx, theme_cy, secondary, fill, dark_mode != 0);
  scale_panels_about(panels, glyph_start, theme_cx, theme_cy, 0.86f);
  report(input.clicked(kTabThemeId), TabBarAction::Theme);

  if (in.show_tabs) {
    last_x -= 42.0f;
    const UiRect r = button(kTabAppearanceId, last_x, 30.0f, fill);
    draw_palette_glyph(panels, r.x + r.w * 0.5f, r.y + r.h * 0.5f, secondary, fill);
    out.appearance_rect = r;
    report(input.clicked(kTabAppearanceId), TabBarAction::Appearance);
  }
  if (in.update_flag) {
    last_x -= 42.0f;
    const UiRect r = button(kTabBellId, last_x, 30.0f, fill);
    draw_bell_glyph(panels, r.x + r.w * 0.5f, r.y + r.h * 0.5f, secondary);
    panels.push_back(
        make_panel(r.x + 19.0f, cy - 10.0f, 7.0f, 7.0f, 3.5f, palette(UiRole::danger)));
    out.bell_rect = r;
    report(input.clicked(kTabBellId), TabBarAction::UpdateBell);
  }
  if (in.recording) {
    const char* rec = rec_label(zh);
    const float bw = measure_text(font, rec, true, false, 0.52f) + 22.0f;
    const float bx = last_x - bw - 12.0f;
    const UiColor& red = palette(UiRole::danger);
    panels.push_back(make_panel(bx, cy - 14.0f, bw, 28.0f, 7.0f, with_alpha(red, 0.22f)));
    draw_text_in_box(font, rec, bx, cy - 14.0f, bw, 28.0f, red, glyphs, TextAlign::Centre, 0.0f,
                     true, false, 0.52f);
  }
  return out;
}

}  // namespace korvel::ui
