/*
 * Draws the typeface list and the minus/plus size control, and writes what the user picks straight
 * into the settings table. Two private routines do the drawing; the public picker and size-field
 * functions bind them to a row label or a setter. Widgets are laid out anew on each call, and a
 * click is answered in the same pass that draws the widget. A write finds its row by label,
 * changes the first match and marks the settings dirty; without a match it changes nothing. The
 * open flag and the scroll pair belong to the caller and are updated through references.
 */
#include "ui/dialogs/font_pickers.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "ui/dialogs/settings_window.h"
#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

constexpr float kEntryHeight = 30.0f;

// A label shorter than the prefix compares unequal, so no length check is needed.
bool label_begins(const std::string& label, std::string_view prefix) {
  return label.compare(0, prefix.size(), prefix) == 0;
}

// Needs the exact label, unlike the size setters, which also accept a prefix.
void write_font_row(UiShellModel& model, const char* label, const std::string& value) {
  for (core::SettingRow& row : model.state.settings) {
    if (row.label == label) {
      row.value = value;
      model.settings_dirty = true;
      return;
    }
  }
}

void draw_font_picker(PopoverContext& ctx, const UiRect& anchor, const FontList& fonts,
                      const std::string& current, std::uint64_t picker_id, std::uint64_t entry_base,
                      float (&scroll)[2], bool& open, UiShellModel& model, const char* row_label) {
  UiInput& input = ctx.input;
  // The guard lives until the function returns, so the entries and the backdrop query below run
  // under it as well.
  UiInputEnabledGuard guard(input, ctx.takes_input);
  input.interact(picker_id, {-5000, -5000, 10000, 10000}, true, false, UiCursor::Arrow);

  // One more than the fonts, because entry 0 is "System default"; entry k is fonts[k - 1].
  const std::size_t n = fonts.size() + 1;
  const float x = anchor.x, y = anchor.y + anchor.h + 4, w = anchor.w;
  const float below = ctx.window.y + ctx.window.h - y - 8;
  // Whole entries between the list's top and 8 px above the window's bottom, at least 3. With y =
  // 404 and the bottom at 600, below is 188, so 6 fit and a longer list gets h = 6 * 30 + 8 = 188.
  const std::size_t fit = std::max<std::size_t>(
      3, static_cast<std::size_t>(std::floor(std::max(below, 90.0f) / kEntryHeight)));
  const float h = static_cast<float>(std::min(n, fit)) * kEntryHeight + 8;
  const UiRect list{x, y, w, h};
  input.cover_backdrop(picker_id, list);

  push_layer_break(ctx.breaks, ctx.panels, ctx.glyphs);
  PanelInstance bg = make_panel(list, 10, surface());
  apply_popup_style(bg);
  ctx.panels.push_back(bg);

  const float vt = y + 4, vb = y + h - 4, vh = vb - vt;
  const float content = static_cast<float>(n) * kEntryHeight;
  const float max_scroll = std::max(0.0f, content - vh);
  const bool inside =
      ctx.mouse_x >= x && ctx.mouse_x < x + w && ctx.mouse_y >= y && ctx.mouse_y < y + h;
  if (inside && input.enabled) {
    // Eased wheel motion moves only the target, which the shown offset follows; immediate motion
    // moves both, so it takes effect without easing.
    scroll[0] -= ctx.eased_delta;
    scroll[0] -= ctx.immediate_delta;
    scroll[1] -= ctx.immediate_delta;
  }
  const float shown = ease_scroll_pair(scroll[0], scroll[1], max_scroll);

  const std::size_t glyph_start = ctx.glyphs.size();
  // Starts at the entry cut by the top edge, so those above it are skipped. At shown = 75, first
  // is 2 and its top lies 15 px above vt.
  const std::size_t first = static_cast<std::size_t>(std::floor(shown / kEntryHeight));
  const std::string system_default = tr("System default", "系统默认");
  for (std::size_t k = first; k < n; ++k) {
    const float top = vt - (shown - static_cast<float>(first) * kEntryHeight) +
                      kEntryHeight * static_cast<float>(k - first);
    if (!(top < vb)) break;
    // The conditional yields a temporary string, which the const reference keeps alive until the
    // end of this iteration.
    const std::string& value = k == 0 ? std::string() : fonts[k - 1].path;
    const std::string& label = k == 0 ? system_default : fonts[k - 1].display_name;
    // The hit area is cut to the visible band, so the hidden part of an entry takes no clicks:
    // with its top 15 px above vt, only the lower 15 px respond.
    const float band_top = std::max(top, vt), band_bottom = std::min(top + kEntryHeight, vb);
    const std::uint64_t id = entry_base + k;
    const UiWidgetState st = input.interact(id, {x + 4, band_top, w - 8, band_bottom - band_top},
                                            true, false, UiCursor::Hand);
    // An empty current matches entry 0. A path that is in no entry highlights nothing, although
    // font_display_name then says "System default".
    const bool selected = value == current;
    if (selected || st == UiWidgetState::Hover || st == UiWidgetState::Pressed) {
      UiRect r{x + 4, top + 1, w - 8, 28};
      float radius = 5;
      if (clip_rect_to_band(r, radius, vt, vb))
        ctx.panels.push_back(make_panel(r, radius, selected ? accent_tint() : control_fill()));
    }
    draw_text_in_box(ctx.font, elide_text_end(ctx.font, label, w - 28, selected, false, 0.58f),
                     x + 12, top, w - 28, kEntryHeight, selected ? accent() : text_primary(),
                     ctx.glyphs, TextAlign::Left, 0, selected, false, 0.58f);
    if (input.clicked(id)) {
      write_font_row(model, row_label, value);
      open = false;
    }
  }
  // Cuts only the glyphs added since glyph_start, so text drawn earlier by the popover stays
  // whole. The highlight panels were cut one by one above.
  clip_glyph_quads_to_band(ctx.glyphs, glyph_start, vt, vb);
  if (max_scroll > 0) {
    // The thumb is to the band as the band is to the content, but at least 24 px. With vh = 180
    // and content = 600 it is 54 px, and at half of max_scroll it sits 63 px down.
    const float th = std::max(vh * vh / content, 24.0f);
    ctx.panels.push_back(make_panel(x + w - 4, vt + (vh - th) * shown / max_scroll, 3, th, 1.5f,
                                    with_alpha(text_secondary(), 0.5f)));
  }
  if (input.backdrop_clicked(picker_id)) open = false;
}

// From the right edge: 28 px plus, 40 px value, 28 px minus, together the 96 px offset. The limits
// only enable the buttons; the setter clamps again by its own range. The number drawn is the one
// passed in, so a click shows once the caller passes the new size.
float draw_size_field(PopoverContext& ctx, RowCursor& row, std::int32_t size, std::int32_t min,
                      std::int32_t max, std::uint64_t minus_id, std::uint64_t plus_id,
                      UiShellModel& model, void (*setter)(UiShellModel&, std::int32_t)) {
  const float x = row.x, y = row.y, w = row.width, h = row.height;
  draw_text_in_box(ctx.font, tr("Size", "字体大小"), x, y, w / 2, h, text_primary(), ctx.glyphs,
                   TextAlign::Left, 0, false, false, 0.58f);
  const float top = y + h / 2 - 14;
  const bool minus =
      draw_option_button(ctx, {x + w - 96, top, 28, 28}, minus_id, "\u2212", min < size);
  const UiRect value{x + w - 68, top, 40, 28};
  ctx.panels.push_back(make_panel(value, 5, grouped_bg()));
  draw_text_in_box(ctx.font, std::to_string(size), value.x, value.y, value.w, value.h,
                   text_primary(), ctx.glyphs, TextAlign::Centre, 0, false, false, 0.58f);
  const bool plus = draw_option_button(ctx, {x + w - 28, top, 28, 28}, plus_id, "+", size < max);
  if (minus) setter(model, size - 1);
  if (plus) setter(model, size + 1);
  row.y = y + h + row.gap;
  return row.y;
}

}  // namespace

std::string font_display_name(const FontList& fonts, const std::string& current) {
  if (!current.empty())
    for (const auto& entry : fonts)
      if (entry.path == current) return entry.display_name;
  return tr("System default", "系统默认");
}

void draw_terminal_font_picker(PopoverContext& ctx, const UiRect& anchor, const FontList& fonts,
                               const std::string& current, std::uint64_t picker_id,
                               std::uint64_t entry_base, float (&scroll)[2], bool& open,
                               UiShellModel& model) {
  draw_font_picker(ctx, anchor, fonts, current, picker_id, entry_base, scroll, open, model,
                   "终端字型");
}

void draw_ui_font_picker(PopoverContext& ctx, const UiRect& anchor, const FontList& fonts,
                         const std::string& current, std::uint64_t picker_id,
                         std::uint64_t entry_base, float (&scroll)[2], bool& open,
                         UiShellModel& model) {
  draw_font_picker(ctx, anchor, fonts, current, picker_id, entry_base, scroll, open, model,
                   "界面字型");
}

float draw_terminal_font_size_field(PopoverContext& ctx, RowCursor& row, std::int32_t size,
                                    std::int32_t min, std::int32_t max, std::uint64_t minus_id,
                                    std::uint64_t plus_id, UiShellModel& model) {
  return draw_size_field(ctx, row, size, min, max, minus_id, plus_id, model,
                         &set_terminal_font_size_row);
}

float draw_ui_font_size_field(PopoverContext& ctx, RowCursor& row, std::int32_t size,
                              std::int32_t min, std::int32_t max, std::uint64_t minus_id,
                              std::uint64_t plus_id, UiShellModel& model) {
  return draw_size_field(ctx, row, size, min, max, minus_id, plus_id, model, &set_ui_text_size_row);
}

// A pressed button keeps the normal fill; only hover tints it. The result tests enabled again, so
// a disabled button never reports a click.
bool draw_option_button(PopoverContext& ctx, const UiRect& rect, std::uint64_t id,
                        const std::string& label, bool enabled) {
  const UiWidgetState st = ctx.input.interact(id, rect, enabled, !enabled, UiCursor::Hand);
  const UiColor fill = !enabled                     ? grouped_bg()
                       : st == UiWidgetState::Hover ? accent_tint()
                                                    : control_fill();
  ctx.panels.push_back(make_panel(rect, 5, fill));
  draw_text_in_box(ctx.font, label, rect.x, rect.y, rect.w, rect.h,
                   enabled ? text_primary() : text_secondary(), ctx.glyphs, TextAlign::Centre, 0,
                   true, false, 0.58f);
  return enabled && ctx.input.clicked(id);
}

// Clamps first: 7 becomes 8 and 41 becomes 40. The typeface row "终端字型" differs from the prefix in
// its last character, so it is not matched.
void set_terminal_font_size_row(UiShellModel& model, std::int32_t size) {
  size = size <= 7 ? 8 : size > 40 ? 40 : size;
  for (core::SettingRow& row : model.state.settings) {
    if (label_begins(row.label, "终端字体") || label_begins(row.label, "Terminal font")) {
      row.value = std::to_string(size);
      model.settings_dirty = true;
      return;
    }
  }
}

void set_ui_text_size_row(UiShellModel& model, std::int32_t size) {
  size = size <= 10 ? 11 : size > 20 ? 20 : size;
  for (core::SettingRow& row : model.state.settings) {
    if (row.label == "界面字号" || label_begins(row.label, "UI text size")) {
      row.value = std::to_string(size);
      model.settings_dirty = true;
      return;
    }
  }
}

}  // namespace korvel::ui
