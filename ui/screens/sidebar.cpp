/*
 * Draws the navigation column from one table of rows and reports which row was clicked. The
 * table's order carries meaning: a row's index gives its place, its widget id and its icon, and
 * the label and the page come from the same entry. The highlight follows the page passed in, so a
 * click shows only once the caller has switched the page and draws again. The page titles are
 * looked up in the same table, which keeps them equal to the row labels.
 */
#include "ui/screens/sidebar.h"

#include "app/core/ui_language.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>

namespace korvel::ui {

namespace {

// Moving an entry also moves its icon and widget id, and the constants for the first activity row
// and the settings row must still point at the right entries.
constexpr SidebarRow kRows[kSidebarRowCount] = {
    {UiPage::Hosts, core::UiTextNavHosts},
    {UiPage::Keychain, core::UiTextNavKeychain},
    {UiPage::PortForwarding, core::UiTextNavPortForwarding},
    {UiPage::Snippets, core::UiTextNavSnippets},
    {UiPage::CommandHistory, core::UiTextNavHistory},
    {UiPage::KnownHosts, core::UiTextNavKnownHosts},
    {UiPage::ConnectionLog, core::UiTextNavConnectionHistory},
    {UiPage::Settings, core::UiTextNavSettings},
};

constexpr int kActivityFirstRow = 4;
// Extra space above the second group for its caption. The caption starts 22 px above the group's
// first row and is 18 high, which leaves 12 px over it and 4 px under it.
constexpr float kActivityGap = 32.0f;

void draw_sidebar_caption(render::FontAtlas& font, const char* caption, float x, float y, float w,
                          GlyphList& glyphs) {
  draw_text_in_box(font, caption, x + 20.0f, y, w - 40.0f, 18.0f, palette(UiRole::text_tertiary),
                   glyphs, TextAlign::Left, 0.0f, true, false, 0.4784f);
}

// A square panel whose corner radius is half its side comes out as a circle of diameter `d`
// centred on cx, cy.
void draw_logo_dot(PanelList& panels, float cx, float cy, float d, const UiColor& color) {
  panels.push_back(make_panel(cx - d * 0.5f, cy - d * 0.5f, d, d, d * 0.5f, color));
}

}  // namespace

// An index out of range gives the nearest end of the table instead of reading past it: -1 gives
// Hosts, 9 gives Settings.
const SidebarRow& sidebar_row(int row) { return kRows[std::clamp(row, 0, kSidebarRowCount - 1)]; }

bool sidebar_row_is_current(int row, UiPage page) {
  const UiPage own = sidebar_row(row).page;
  if (own == UiPage::Hosts)
    return page == UiPage::Hosts || page == UiPage::Terminal || page == UiPage::FileTransfer;
  return own == page;
}

std::string page_title(UiPage page) {
  for (int row = 0; row < kSidebarRowCount; ++row)
    if (sidebar_row_is_current(row, page)) return core::translate_ui_text(kRows[row].text_id);
  return {};
}

void draw_logo_mark(const UiRect& rect, PanelList& panels) {
  // Nearly all sizes below are fractions of this side, so the mark scales as a whole; only the
  // shadow's offset is in fixed pixels.
  const float s = std::min(rect.w, rect.h);
  const float x = rect.x, y = rect.y;
  const UiColor white{1, 1, 1, 1};
  const UiColor ink{0.086f, 0.22f, 0.365f, 1};
  panels.push_back(make_panel(x + 1.0f, y + 1.5f, s, s, 0.28f * s,
                              with_alpha(palette(UiRole::shadow_color), 0.3f)));
  PanelInstance plate = make_panel(x, y, s, s, 0.28f * s, UiColor{0.157f, 0.318f, 0.482f, 1});
  set_panel_color(plate.fill1, ink);
  plate.params[1] = 1.0f;
  set_panel_color(plate.border, UiColor{1, 1, 1, 0.22f});
  panels.push_back(plate);
  panels.push_back(
      make_panel(x + 0.14f * s, y + 0.52f * s, 0.72f * s, 0.28f * s, 0.14f * s, white));
  // The two circles overlap the white bar pushed before them, and the three merge into one white
  // shape. The dark strokes have to come after it to stay visible.
  draw_logo_dot(panels, x + 0.42f * s, y + 0.46f * s, 0.36f * s, white);
  draw_logo_dot(panels, x + 0.66f * s, y + 0.50f * s, 0.28f * s, white);
  PanelInstance upper =
      make_panel(x + 0.30f * s, y + 0.575f * s, 0.14f * s, 0.08f * s, 0.04f * s, ink);
  // The two short strokes get opposite values here, which makes them mirror each other as the two
  // halves of the prompt sign.
  upper.extra[1] = 0.5f;
  panels.push_back(upper);
  PanelInstance lower =
      make_panel(x + 0.30f * s, y + 0.665f * s, 0.14f * s, 0.08f * s, 0.04f * s, ink);
  lower.extra[1] = -0.5f;
  panels.push_back(lower);
  panels.push_back(make_panel(x + 0.48f * s, y + 0.675f * s, 0.15f * s, 0.08f * s, 0.04f * s, ink));
}

int draw_sidebar(const UiRect& rect, UiPage page, int host_count, bool hide_header,
                 render::FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs) {
  const float x = rect.x, y = rect.y, w = rect.w, h = rect.h;
  const bool zh = core::ui_language_is_chinese();
  const UiColor grouped = palette(UiRole::control);
  const UiColor& primary = palette(UiRole::text_primary);
  panels.push_back(make_panel(rect, 0, grouped));
  panels.push_back(make_panel(x + w - 1.0f, y, 1.0f, h, 0, palette(UiRole::separator)));

  if (!hide_header) {
    draw_logo_mark({x + 18.0f, y + 14.0f, 22.0f, 22.0f}, panels);
    draw_text_in_box(font, "Quillmere", x + 48.0f, y + 14.0f, w - 60.0f, 22.0f, primary, glyphs,
                     TextAlign::Left, 0.0f, true, false, 0.52f);
  }

  // A column lower than 500 px gets tighter rows: the pitch drops from 32 to 30.
  const float row_h = h < 500.0f ? 28.0f : 30.0f;
  const float base = y + 78.0f;
  const float pitch = row_h + 2.0f;
  draw_sidebar_caption(font, zh ? "工作空间" : "Workspace", x, base - 22.0f, w, glyphs);
  draw_sidebar_caption(font, zh ? "活动记录" : "Activity", x,
                       base + kActivityFirstRow * pitch + kActivityGap - 22.0f, w, glyphs);

  int result = -1;
  for (int i = 0; i < kSidebarRowCount; ++i) {
    float top = base + static_cast<float>(i) * pitch;
    if (i >= kActivityFirstRow) top += kActivityGap;
    if (i == kSidebarSettingsRow)
      top = std::max(y + h - row_h - 14.0f, base + 7.0f * pitch + kActivityGap);
    const UiRect row{x + 10.0f, top, w - 20.0f, row_h};
    const std::uint64_t id = sidebar_row_id(i);
    const UiWidgetState st = input.interact(id, row, true, false, UiCursor::Hand);
    // Tracks the colour that ends up behind the icon, which is handed to the icon drawing below.
    UiColor fill = grouped;
    if (sidebar_row_is_current(i, page)) {
      fill = mix(grouped, primary, 0.09f);
      panels.push_back(make_panel(row, 7.0f, fill));
    } else if (st == UiWidgetState::Hover || st == UiWidgetState::Pressed) {
      fill = mix(grouped, primary, 0.045f);
      panels.push_back(make_panel(row, 7.0f, fill));
    }
    if (input.focused_id == id) draw_focus_ring_if_visible(panels, row, 7.0f);

    // Remembers where the icon's panels begin, so that the scaling touches these alone and not the
    // row fill or earlier rows. It shrinks them about the icon's centre, x + 18 + 11 = x + 29.
    const std::size_t icon_start = panels.size();
    draw_sidebar_icon(panels, clamp_sidebar_icon(i),
                      {x + 18.0f, top + row_h * 0.5f - 11.0f, 22.0f, 22.0f},
                      palette(UiRole::accent), fill);
    scale_panels_about(panels, icon_start, x + 29.0f, top + row_h * 0.5f, 0.78f);

    // The first row gives up 30 px for the host count. At w = 220 its label box is 126 wide and
    // ends at x + 172, exactly where the count's box begins.
    const float label_w = (w - 20.0f) - 44.0f - (i == 0 ? 30.0f : 0.0f);
    const std::string label = elide_text_end(font, core::translate_ui_text(kRows[i].text_id),
                                             label_w, false, false, 0.58f);
    draw_text_in_box(font, label, x + 46.0f, top, label_w, row_h, primary, glyphs, TextAlign::Left,
                     0.0f, false, false, 0.58f);
    if (i == 0)
      draw_text_in_box(font, std::to_string(host_count), x + w - 48.0f, top, 28.0f, row_h,
                       palette(UiRole::text_tertiary), glyphs, TextAlign::Right, 0.0f, false, false,
                       0.52f);
    // No early return: the remaining rows must still be drawn and registered in this frame.
    if (input.clicked(id)) result = i;
  }
  return result;
}

}  // namespace korvel::ui
