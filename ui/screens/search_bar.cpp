/*
 * Filters the hosts by a typed query and a group, settles which one is selected, and draws the
 * search field with the Connect button. The query is lowered once, then tested against the fields
 * of each host without copying them. The drawing does no filtering of its own: it gets the outcome
 * as has_selection, so the selection has to be settled before the call. Panels are appended from
 * back to front, since later ones cover earlier ones.
 */
#include "ui/screens/search_bar.h"

#include "app/core/ui_language.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>
#include <numbers>

namespace korvel::ui {

namespace {

bool contains_lowered(std::string_view text, std::string_view lowered_query) {
  // A query longer than the text cannot occur in it, so the scan is skipped.
  if (lowered_query.size() > text.size()) return false;
  // Compares byte by byte with A to Z lowered on the fly: no copy per host and
  // frame.
  const auto eq = [](char a, char b) {
    // Only `a`, the character from the text, is lowered, because std::search passes the text's
    // element first. The query must arrive lowered: a capital left in it would match nothing.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    return a == b;
  };
  return std::search(text.begin(), text.end(), lowered_query.begin(), lowered_query.end(), eq) !=
         text.end();
}

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Works on bytes. In UTF-8 the bytes of a multi-byte character are all outside A to Z, so such
  // characters pass through whole and the length stays the same.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool host_passes_search(const core::SessionItem& host, std::string_view lowered_query,
                        std::string_view group_filter) {
  // The group filter is compared as it is, case included, so it must not be lowered along with the
  // query.
  if (!group_filter.empty() && host.group != group_filter) return false;
  // The empty query needs its own test: std::search finds it at the start of a text, which for an
  // empty text is also the end and would read as no match.
  return lowered_query.empty() || contains_lowered(host.title, lowered_query) ||
         contains_lowered(host.subtitle, lowered_query) ||
         contains_lowered(host.host, lowered_query) || contains_lowered(host.group, lowered_query);
}

std::int32_t search_selection(const std::vector<core::SessionItem>& hosts, std::int32_t selected,
                              std::string_view query, std::string_view group_filter) {
  const std::string q = lower_ascii(query);
  // `selected` may be -1 or past the end of a list that has shrunk. With 3 hosts and selected = 5
  // the bounds test fails and the scan below chooses instead.
  if (selected >= 0 && static_cast<std::size_t>(selected) < hosts.size() &&
      host_passes_search(hosts[static_cast<std::size_t>(selected)], q, group_filter))
    return selected;
  for (std::size_t i = 0; i < hosts.size(); ++i)
    if (host_passes_search(hosts[i], q, group_filter)) return static_cast<std::int32_t>(i);
  return -1;
}

bool draw_search_bar(const UiRect& rect, const std::string& query, bool focused, bool has_selection,
                     UiInput& input, render::FontAtlas& font, PanelList& panels,
                     GlyphList& glyphs) {
  const bool zh = core::ui_language_is_chinese();
  const float x = rect.x, w = rect.w;
  const float cy = rect.y + rect.h * 0.5f;
  // 76 is the width of Connect and 10 the gap before it: with w = 600 the field is 514 wide and
  // the button starts at x + 524.
  const float fw = w - 76.0f - 10.0f;
  const UiRect field{x, cy - 17.0f, fw, 34.0f};
  const UiColor& surface = palette(UiRole::surface);
  const UiColor& accent = palette(UiRole::accent);

  const UiWidgetState st = input.interact(kSearchFieldId, field, true, false, UiCursor::IBeam);
  const bool hovered = st == UiWidgetState::Hover || st == UiWidgetState::Pressed;
  // The focus halo reaches 3 px past the field on each side, and its radius of 11 is the field's 8
  // plus those 3. It goes in before the frame, which then covers its middle.
  if (focused)
    panels.push_back(
        make_panel(x - 3.0f, cy - 20.0f, fw + 6.0f, 40.0f, 11.0f, with_alpha(accent, 0.28f)));
  PanelInstance frame = make_panel(field, 8.0f, surface);
  frame.params[1] = 1.0f;
  frame.params[2] = 2.0f;
  frame.extra[0] = 0.5f;
  set_panel_color(frame.shadow, palette(UiRole::shadow_color));
  set_panel_color(frame.border, focused   ? with_alpha(accent, 0.85f)
                                : hovered ? with_alpha(palette(UiRole::text_primary), 0.22f)
                                          : palette(UiRole::separator));
  panels.push_back(frame);

  const UiColor glass =
      focused || !query.empty() ? palette(UiRole::text_secondary) : palette(UiRole::text_tertiary);
  draw_ring(panels, x + 18.0f, cy - 1.5f, 5.5f, 1.6f, glass, surface);
  draw_rotated_bar(panels, x + 23.2f, cy + 3.7f, 5.0f, 1.8f, std::numbers::pi_v<float> / 4.0f,
                   glass);

  // The hint only: the bar itself reacts to no key.
  const char* hint = "Ctrl+K";
  // At least 34 px wide, growing with the measured hint, so a larger text size does not spill out
  // of the badge.
  const float badge = std::max(measure_text(font, hint, false, false, 0.468f) + 14.0f, 34.0f);
  const UiRect badge_rect{x + fw - 10.0f - badge, cy - 10.0f, badge, 20.0f};
  PanelInstance badge_panel = make_panel(badge_rect, 5.0f, surface);
  badge_panel.params[1] = 1.0f;
  set_panel_color(badge_panel.border, palette(UiRole::separator));
  panels.push_back(badge_panel);
  draw_text_in_box(font, hint, badge_rect.x, badge_rect.y, badge_rect.w, badge_rect.h,
                   palette(UiRole::text_tertiary), glyphs, TextAlign::Centre, 0.0f, false, false,
                   0.468f);

  const float tx = x + 34.0f;
  // Leaves 34 px for the magnifier and ends the text 8 px before the badge, which itself sits 10
  // px inside the field.
  const float tw = fw - 34.0f - (badge + 18.0f);
  float caret_x = tx;
  if (!query.empty()) {
    const std::string shown = elide_text_end(font, query, tw, false, false, 0.58f);
    // The caret follows the text as drawn, so for a shortened query it stands after the ellipsis.
    // With an empty query it stays at tx, in front of the placeholder.
    caret_x =
        tx +
        draw_text_in_box(font, shown, tx, cy - 17.0f, tw, 34.0f, palette(UiRole::text_primary),
                         glyphs, TextAlign::Left, 0.0f, false, false, 0.58f) +
        1.0f;
  } else {
    const std::string placeholder = elide_text_end(
        font, zh ? "搜索主机名称、地址或分组" : "Search host names, addresses or groups", tw, false,
        false, 0.58f);
    draw_text_in_box(font, placeholder, tx, cy - 17.0f, tw, 34.0f, palette(UiRole::text_tertiary),
                     glyphs, TextAlign::Left, 0.0f, false, false, 0.58f);
  }
  const UiRect caret{caret_x, cy - 8.0f, 1.5f, 16.0f};
  if (focused) {
    draw_text_caret(panels, caret, 0.75f);
  } else if (!fallback_ime_set) {
    // Without the focus no caret is drawn. Its place is only offered as the fallback, and a rect
    // that was set earlier is kept.
    fallback_ime_rect = caret;
    fallback_ime_set = true;
  }

  const UiRect button{x + w - 76.0f, cy - 17.0f, 76.0f, 34.0f};
  const UiWidgetState bst =
      input.interact(kSearchConnectId, button, true, !has_selection, UiCursor::Hand);
  draw_button_background(panels, button, bst, true);
  // A larger interface text size shrinks the label rather than spill it out of
  // the fixed-width button.
  const char* label = core::translate_ui_text(core::UiTextConnect);
  draw_text_in_box(font, label, button.x, button.y, button.w, button.h,
                   palette(UiRole::text_on_accent), glyphs, TextAlign::Centre, 0.0f, true, false,
                   scale_to_fit(font, label, button.w - 4.0f, true, false, 0.58f));
  // Without a selection this is false whatever the input reports, so the caller can rely on having
  // a host to open.
  return has_selection && input.clicked(kSearchConnectId);
}

}  // namespace korvel::ui
