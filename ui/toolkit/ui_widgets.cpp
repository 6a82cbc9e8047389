/*
 * Draws the toolkit's common widgets by appending rounded rectangles and glyph quads to the
 * caller's lists. Shapes start as make_panel records, which small helpers give a border, a shadow
 * or an angle, with colours read from the palette at each call. Within the panel list, order is
 * depth: what is appended later covers what came before, so backgrounds go in first. Clickable
 * widgets first register their rectangle with input.interact and draw from the state it returns.
 * Drawing a caret also records its place in shared variables, and its blinking follows a
 * replaceable clock.
 */
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

namespace korvel::ui {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
const UiColor kWhite{1, 1, 1, 1};
const UiColor kBlack{0, 0, 0, 1};

bool hot(UiWidgetState s) { return s == UiWidgetState::Hover || s == UiWidgetState::Pressed; }

// The record goes to the renderer as it is, so the slot numbers are a contract: params holds
// radius, border width and shadow blur in that order, extra the shadow's vertical offset and then
// the rotation angle.
void set_border(PanelInstance& p, float width, const UiColor& color) {
  p.params[1] = width;
  set_panel_color(p.border, color);
}

void set_shadow(PanelInstance& p, float blur, float offset_y, const UiColor& color) {
  p.params[2] = blur;
  p.extra[0] = offset_y;
  set_panel_color(p.shadow, color);
}

// The shadow colour with its strength scaled, at most 1.
UiColor scaled_shadow(float factor) {
  const UiColor& s = palette(UiRole::shadow_color);
  // Popups pass a factor of 2.5, which would take a palette alpha of 0.5 to 1.25; the cap keeps it
  // in the 0 to 1 range of a colour channel.
  return with_alpha(s, std::min(1.0f, s.a * factor));
}

std::int64_t steady_ms() {
  using namespace std::chrono;
  // The steady clock never jumps when the system time is set, and the blink needs only elapsed
  // time, not a date.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

UiClockMs g_clock = nullptr;

}  // namespace

// [SECTION] Panel builder and geometry helpers

void set_panel_color(float (&slot)[4], const UiColor& color) {
  slot[0] = color.r, slot[1] = color.g, slot[2] = color.b, slot[3] = color.a;
}

PanelInstance make_panel(float x, float y, float w, float h, float radius, const UiColor& color) {
  // The braces initialise the slots not written here, so a plain panel carries no stray border,
  // shadow or angle.
  PanelInstance p{};
  p.rect[0] = x, p.rect[1] = y, p.rect[2] = w, p.rect[3] = h;
  p.params[0] = radius;
  // Both fill colours start out the same; draw_button_background later changes fill0 alone for
  // primary buttons.
  set_panel_color(p.fill0, color);
  set_panel_color(p.fill1, color);
  return p;
}

UiRect inset_rect(const UiRect& r, float left, float top, float right, float bottom) {
  return {r.x + left, r.y + top, r.w - left - right, r.h - top - bottom};
}

// The 12 pixel margins equal those draw_text_field uses for its text, so change both together.
UiRect text_box_content_rect(const UiRect& r) { return {r.x + 12, r.y, r.w - 24, r.h}; }

UiRect close_button_rect(const UiRect& r) { return {r.x + r.w - 30, r.y + 7, 30, 30}; }

void step_smoothed_value(SmoothedValue& v, float factor) {
  v.current = v.current + (v.target - v.current) * factor;
  // The steps shrink with the distance, so the snap is what makes the value arrive. From 0 to 10
  // with factor 0.5 it goes 5, 7.5, 8.75, 9.375, and the fifth step, at 9.6875, lands on 10.
  if (std::fabs(v.target - v.current) < 0.4f) v.current = v.target;
}

// Scales only the panels appended from index start on, so a caller notes the list size, draws a
// group and then scales it. Glyphs are not touched, nor are border widths and shadows.
void scale_panels_about(PanelList& panels, std::size_t start, float px, float py, float s) {
  for (std::size_t i = start; i < panels.size(); ++i) {
    float* r = panels[i].rect;
    const float w = r[2] * s, h = r[3] * s;
    // Moves the panel's centre relative to the pivot, then steps back half the new size: x 10 and
    // width 20 about 0 at scale 0.5 give centre 10, width 10 and x 5. The old width and height are
    // needed here, so they are overwritten last.
    r[0] = (r[0] + r[2] / 2 - px) * s + px - w / 2;
    r[1] = (r[1] + r[3] / 2 - py) * s + py - h / 2;
    r[2] = w;
    r[3] = h;
    panels[i].params[0] *= s;
  }
}

// [SECTION] Primitives

void draw_rect_outline(PanelList& panels, float x, float y, float w, float h, float radius,
                       float border_width, const UiColor& color) {
  // A fill of zero alpha leaves the inside see-through, so only the border set next shows.
  PanelInstance p = make_panel(x, y, w, h, radius, with_alpha(color, 0));
  set_border(p, border_width, color);
  panels.push_back(p);
}

void draw_rotated_bar(PanelList& panels, float cx, float cy, float length, float thickness,
                      float angle, const UiColor& color) {
  // The rectangle is stored unrotated around the centre and the angle, in radians, travels beside
  // it. Half the thickness as radius rounds the ends.
  PanelInstance p =
      make_panel(cx - length / 2, cy - thickness / 2, length, thickness, thickness / 2, color);
  p.extra[1] = angle;
  panels.push_back(p);
}

void draw_chevron(PanelList& panels, float cx, float cy, float size, const UiColor& color,
                  bool up) {
  // Flipping the sign swaps the lean of both bars and so turns the chevron over. For size 6 each
  // bar is 4.32 long, with centres 1.92 to either side of cx.
  const float e = up ? -1.0f : 1.0f;
  draw_rotated_bar(panels, cx - 0.32f * size, cy, 0.72f * size, 1.5f, e * kPi / 4, color);
  draw_rotated_bar(panels, cx + 0.32f * size, cy, 0.72f * size, 1.5f, -e * kPi / 4, color);
}

void draw_ring(PanelList& panels, float cx, float cy, float r, float t, const UiColor& ring,
               const UiColor& inner) {
  panels.push_back(make_panel(cx - r, cy - r, 2 * r, 2 * r, r, ring));
  // The ring is a full disc with a smaller one painted over it: r 10 and t 2 leave an inner disc
  // of radius 8. The inner colour should be opaque, or the ring colour shows through the middle.
  const float ri = r - t;
  panels.push_back(make_panel(cx - ri, cy - ri, 2 * ri, 2 * ri, ri, inner));
}

void draw_focus_ring(PanelList& panels, const UiRect& r, float radius) {
  const UiColor& accent = palette(UiRole::accent);
  // The ring lies 3 pixels outside the widget, and its radius grows by the same 3 so the corners
  // stay concentric.
  PanelInstance p =
      make_panel(r.x - 3, r.y - 3, r.w + 6, r.h + 6, radius + 3, with_alpha(accent, 0));
  set_border(p, 2, with_alpha(accent, 0.52f));
  panels.push_back(p);
}

void draw_focus_ring_if_visible(PanelList& panels, const UiRect& r, float radius) {
  if (focus_ring_visible) draw_focus_ring(panels, r, radius);
}

// [SECTION] Surfaces

void draw_card(PanelList& panels, const UiRect& r) {
  PanelInstance p = make_panel(r, 12, palette(UiRole::surface));
  const UiColor& sep = palette(UiRole::separator);
  set_border(p, 1, with_alpha(sep, sep.a * 0.55f));
  set_shadow(p, 8, 1.5f, palette(UiRole::shadow_color));
  panels.push_back(p);
}

void draw_small_card(PanelList& panels, const UiRect& r) {
  PanelInstance p = make_panel(r, 7, palette(UiRole::surface));
  set_border(p, 1, palette(UiRole::separator));
  set_shadow(p, 2, 0.5f, scaled_shadow(1.6f));
  panels.push_back(p);
}

void apply_popup_style(PanelInstance& p) {
  // Only raises the radius: 7 becomes 10 while 14 stays. The fill is left as the caller set it.
  p.params[0] = std::max(10.0f, p.params[0]);
  set_border(p, 1, palette(UiRole::separator));
  set_shadow(p, 24, 6, scaled_shadow(2.5f));
}

void draw_popup_background(PanelList& panels, const UiRect& r) {
  PanelInstance p = make_panel(r, 10, palette(UiRole::surface));
  apply_popup_style(p);
  panels.push_back(p);
}

void draw_sheet_frame(const UiRect& r, std::string_view title, std::string_view subtitle,
                      std::uint64_t close_id, FontAtlas& atlas, UiInput& input, PanelList& panels,
                      GlyphList& glyphs) {
  const UiColor& background = palette(UiRole::window_background);
  const UiColor& primary = palette(UiRole::text_primary);
  panels.push_back(make_panel(r, 0, background));
  panels.push_back(make_panel(r.x, r.y, 1, r.h, 0, palette(UiRole::separator)));
  // The text box ends 50 pixels before the right edge, 10 short of the close button. Neither text
  // is elided here, so the caller passes ones that fit.
  draw_text_in_box(atlas, title, r.x + 20, r.y + 16, r.w - 70, 24, primary, glyphs, TextAlign::Left,
                   0, true, false, 0.64f);
  draw_text_in_box(atlas, subtitle, r.x + 20, r.y + 40, r.w - 70, 18,
                   palette(UiRole::text_secondary), glyphs, TextAlign::Left, 0, false, false,
                   0.52f);

  const UiRect close{r.x + r.w - 40, r.y + 18, 22, 22};
  // The click itself is not read here; the caller asks the input for close_id.
  const UiWidgetState state = input.interact(close_id, close, true, false, UiCursor::Hand);
  const bool is_hot = hot(state);
  panels.push_back(make_panel(close, 11, mix(background, primary, is_hot ? 0.16f : 0.08f)));
  const UiColor cross = is_hot ? primary : palette(UiRole::text_secondary);
  // The centre of the close button: 40 - 11 = 29 from the right edge and 18 + 11 = 29 from the
  // top.
  const float cx = r.x + r.w - 29, cy = r.y + 29;
  draw_rotated_bar(panels, cx, cy, 9, 1.6f, kPi / 4, cross);
  draw_rotated_bar(panels, cx, cy, 9, 1.6f, -kPi / 4, cross);
  // Unlike the buttons' rings this one goes on top: the round button would
  // otherwise hide it against the sheet's own background.
  if (state == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, close, 11);
}

// [SECTION] Buttons

UiColor button_state_color(const UiColor& color, UiWidgetState state, bool primary) {
  // Dark surfaces react by getting lighter; accent fills and everything in light mode get darker.
  // Focused falls to the default case and keeps its colour, as the ring marks it.
  const bool lighten = dark_mode == 1 && !primary;
  switch (state) {
    case UiWidgetState::Hover:
      return lighten ? mix_rgb(color, kWhite, 0.07f) : mix_rgb(color, kBlack, 0.045f);
    case UiWidgetState::Pressed:
      return lighten ? mix_rgb(color, kWhite, 0.12f) : mix_rgb(color, kBlack, 0.09f);
    case UiWidgetState::Disabled: return with_alpha(color, 0.4f);
    default: return color;
  }
}

void draw_button_background(PanelList& panels, const UiRect& r, UiWidgetState state, bool primary) {
  if (state == UiWidgetState::Focused && focus_ring_visible) draw_focus_ring(panels, r, 7);
  UiColor base = palette(primary ? UiRole::accent : UiRole::surface);
  // Dims the accent by a fifth before the state colour is worked out, so hover and press shade the
  // dimmed colour too. Alpha is left alone.
  if (primary && dark_mode == 1) base.r *= 0.8f, base.g *= 0.8f, base.b *= 0.8f;
  const UiColor fill = button_state_color(base, state, primary);
  PanelInstance p = make_panel(r, 7, fill);
  if (primary) {
    // Lightens one of the two fill colours; the other keeps the state's fill.
    set_panel_color(p.fill0, mix_rgb(fill, kWhite, 0.07f));
  } else {
    UiColor border = state == UiWidgetState::Hover
                         ? with_alpha(palette(UiRole::text_tertiary), 0.35f)
                         : palette(UiRole::separator);
    // Replaces the separator's own alpha, after the choice above, so it holds whatever the palette
    // says.
    if (state == UiWidgetState::Disabled) border.a = 0.3f;
    set_border(p, 1, border);
  }
  if (state != UiWidgetState::Disabled) set_shadow(p, 2, 0.5f, scaled_shadow(1.6f));
  panels.push_back(p);
}

bool draw_push_button(FontAtlas& atlas, UiInput& input, PanelList& panels, GlyphList& glyphs,
                      std::uint64_t id, const UiRect& r, std::string_view label, bool primary,
                      bool enabled) {
  const UiWidgetState state = input.interact(id, r, enabled, !enabled, UiCursor::Hand);
  draw_button_background(panels, r, state, primary);
  const UiColor& color = !enabled  ? palette(UiRole::text_tertiary)
                         : primary ? palette(UiRole::text_on_accent)
                                   : palette(UiRole::text_primary);
  draw_text_in_box(atlas, label, r.x, r.y, r.w, r.h, color, glyphs, TextAlign::Centre, 0, primary,
                   false, 0.58f);
  return enabled && input.clicked(id);
}

float push_button_size(FontAtlas& atlas, std::string_view label) {
  // Measured in bold, the style of primary labels, so a button keeps its width whether primary or
  // not. A label 40 wide gives the minimum of 88, one 100 wide gives 132.
  return std::max(88.0f, measure_text(atlas, label, true, false, 0.58f) + 32);
}

// The tints are mixed from the surface colour, so this suits widgets lying on a surface. Other
// states add no fill, and the focus ring comes on top of what is already drawn.
void draw_hover_fill(PanelList& panels, const UiRect& r, UiWidgetState state, float radius) {
  const UiColor& surface = palette(UiRole::surface);
  const UiColor& primary = palette(UiRole::text_primary);
  if (state == UiWidgetState::Hover)
    panels.push_back(make_panel(r, radius, mix(surface, primary, 0.04f)));
  else if (state == UiWidgetState::Pressed)
    panels.push_back(make_panel(r, radius, mix(surface, primary, 0.09f)));
  if (state == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, r, radius);
}

float draw_chip_button(FontAtlas& atlas, UiInput& input, PanelList& panels, GlyphList& glyphs,
                       std::uint64_t id, float x, float y, std::string_view label, bool with_plus,
                       bool with_chevron, bool* clicked) {
  const float tw = measure_text(atlas, label, false, false, 0.58f);
  const float left = with_plus ? 30.0f : 14.0f, right = with_chevron ? 32.0f : 14.0f;
  // The chip sizes itself: a label 50 wide with both icons takes 30 + 50 + 32 = 112. The width is
  // returned so that the caller can place what follows.
  const UiRect chip{x, y, left + tw + right, 30};
  const UiWidgetState state = input.interact(id, chip, true, false, UiCursor::Hand);
  draw_small_card(panels, chip);
  draw_hover_fill(panels, chip, state, 7);
  if (with_plus) {
    const UiColor& accent = palette(UiRole::accent);
    // Both bars of the plus share the centre (17, 15), 15 being half the chip's height.
    panels.push_back(make_panel(x + 11.5f, y + 14.15f, 11, 1.7f, 0.85f, accent));
    panels.push_back(make_panel(x + 16.15f, y + 9.5f, 1.7f, 11, 0.85f, accent));
  }
  draw_text_in_box(atlas, label, x + left, y, tw + 2, 30, palette(UiRole::text_primary), glyphs,
                   TextAlign::Left, 0, false, false, 0.58f);
  if (with_chevron)
    draw_chevron(panels, x + chip.w - 16, y + 16, 6, palette(UiRole::text_secondary), false);
  if (clicked) *clicked = input.clicked(id);
  return chip.w;
}

// [SECTION] Lists, menus and scrolling

void draw_list_row(PanelList& panels, const UiRect& r, bool first, bool selected,
                   UiWidgetState state, float inset) {
  if (!first)
    panels.push_back(make_panel(r.x + inset, r.y, r.w - inset, 1, 0, palette(UiRole::separator)));
  if (selected || hot(state)) {
    const UiColor& surface = palette(UiRole::surface);
    // Selected is tested first, so a selected row keeps its accent tint under the pointer.
    const UiColor fill = selected ? mix(surface, palette(UiRole::accent), 0.13f)
                                  : mix(surface, palette(UiRole::text_primary), 0.035f);
    panels.push_back(make_panel(r.x + 4, r.y + 3, r.w - 8, r.h - 6, 8, fill));
  }
  if (state == UiWidgetState::Focused && focus_ring_visible)
    draw_focus_ring(panels, {r.x + 2, r.y + 2, r.w - 4, r.h - 4}, 8);
}

float draw_menu_item(FontAtlas& atlas, PanelList& panels, GlyphList& glyphs, std::string_view label,
                     const UiRect& r, float reserved_width, UiWidgetState state, bool checked) {
  const bool highlighted = hot(state);
  if (highlighted) panels.push_back(make_panel(r, 5, palette(UiRole::accent)));
  // A reserve wider than the row gives 0, for which the elision returns an empty string. Eliding
  // is needed because drawing does not clip.
  const float avail = std::max(0.0f, r.w - reserved_width);
  const std::string shown = elide_text_end(atlas, label, avail, false, false, 0.58f);
  float width =
      draw_text_in_box(atlas, shown, r.x + 12, r.y, avail, r.h,
                       palette(highlighted ? UiRole::text_on_accent : UiRole::text_primary), glyphs,
                       TextAlign::Left, 0, false, false, 0.58f);
  if (checked)
    width = draw_text_in_box(atlas, "\xE2\x9C\x93", r.x + r.w - 26, r.y, 18, r.h,
                             palette(highlighted ? UiRole::text_on_accent : UiRole::accent), glyphs,
                             TextAlign::Centre, 0, true, false, 0.58f);
  return width;
}

void draw_menu_separator(PanelList& panels, float x, float y, float w) {
  // A whole y keeps the one pixel line from being smeared over two rows.
  panels.push_back(
      make_panel(x, std::round(y), w, 1, 0, with_alpha(palette(UiRole::text_primary), 0.1f)));
}

// Finds the cap that makes columns too wide for the room fit by cutting the widest first. Widths
// 50, 100 and 200 in 300 try shares of 100, 125 and 150; 150 is the first not above its own
// column, and 50 + 100 + 150 fills the room.
float widest_first_cap(const float* widths, int count, float room) {
  std::vector<float> sorted(widths, widths + count);
  std::sort(sorted.begin(), sorted.end());
  float below = 0;
  for (int k = 0; k < count; ++k) {
    // Columns narrower than the cap keep their width, so what they leave over is split among the
    // rest. This works only in ascending order.
    const float share = (room - below) / static_cast<float>(count - k);
    if (share <= sorted[static_cast<std::size_t>(k)]) return share;
    below += sorted[static_cast<std::size_t>(k)];
  }
  return count > 0 ? room / static_cast<float>(count) : room;
}

float menu_width_for_labels(FontAtlas& atlas, std::initializer_list<std::string_view> labels,
                            float chrome, float minimum) {
  float width = minimum;
  // Uses the style and scale draw_menu_item draws with, or labels would be elided in a menu sized
  // for them. Rounding up, 71.2 plus 40 of chrome gives 112.
  for (std::string_view label : labels)
    width = std::max(width, std::ceil(measure_text(atlas, label, false, false, 0.58f) + chrome));
  return width;
}

void draw_scrollbar(PanelList& panels, const UiRect& r, float visible, float position,
                    UiWidgetState state) {
  panels.push_back(make_panel(r, r.w / 2, with_alpha(palette(UiRole::separator), 0.16f)));
  // Sizes and positions are fractions of the content. The thumb never gets shorter than a
  // twentieth of the track, so a long list still leaves something to grab.
  const float v = std::clamp(visible, 0.05f, 1.0f);
  const float room = 1 - v;
  const float p = std::clamp(position, 0.0f, room);
  const float alpha = state == UiWidgetState::Hover     ? 0.65f
                      : state == UiWidgetState::Pressed ? 0.85f
                                                        : 0.45f;
  // Scales the position to the way the thumb can travel: visible 0.25 and position 0.375 on a
  // track of 200 give a thumb of 50 at 75. The 0.001 avoids dividing by zero when everything is
  // visible.
  panels.push_back(make_panel(r.x, r.y + p / std::max(room, 0.001f) * (r.h - r.h * v), r.w, r.h * v,
                              r.w / 2, with_alpha(palette(UiRole::text_secondary), alpha)));
}

// [SECTION] Fields, carets and switches

UiRect caret_rect;
// Turned on by draw_text_caret, which never turns it off; it stays true until a caller clears it.
bool caret_shown = false;
UiRect fallback_ime_rect;
bool fallback_ime_set = false;

// Passing null goes back to the steady clock.
void set_ui_clock(UiClockMs clock) { g_clock = clock; }

std::int64_t ui_clock_ms() { return g_clock ? g_clock() : steady_ms(); }

bool caret_blink_visible() {
  const std::int64_t t = ui_clock_ms();
  std::int64_t phase = t % 1060;
  // The remainder keeps the sign of t in C++, and a replaced clock may run below zero: -100
  // becomes 960, in the hidden half of the period.
  if (phase < 0) phase += 1060;
  return phase < 530;
}

void draw_text_field_frame(PanelList& panels, const UiRect& r, bool focused) {
  const UiColor& accent = palette(UiRole::accent);
  // The halo reaches 3 pixels out with radius 7 + 3, and goes in first so that the frame covers
  // its middle.
  if (focused)
    panels.push_back(make_panel(r.x - 3, r.y - 3, r.w + 6, r.h + 6, 10, with_alpha(accent, 0.25f)));
  PanelInstance p = make_panel(r, 7, palette(UiRole::surface));
  if (focused) set_border(p, 1.5f, with_alpha(accent, 0.9f));
  else set_border(p, 1, palette(UiRole::separator));
  panels.push_back(p);
}

void draw_text_input_box(PanelList& panels, const UiRect& r, UiWidgetState state, bool show_caret,
                         float caret_x) {
  const bool focused = state == UiWidgetState::Focused;
  // Calls the unconditional ring, so a focused box shows it whatever focus_ring_visible says.
  if (focused) draw_focus_ring(panels, r, 7);
  const UiColor& surface = palette(UiRole::surface);
  UiColor fill = surface;
  if (state == UiWidgetState::Hover) fill = mix(surface, palette(UiRole::accent), 0.025f);
  else if (state == UiWidgetState::Disabled) fill = with_alpha(surface, 0.4f);
  PanelInstance p = make_panel(r, 7, fill);
  if (focused) set_border(p, 1.5f, palette(UiRole::accent));
  else set_border(p, 1, palette(UiRole::separator));
  panels.push_back(p);
  if (show_caret) draw_text_caret(panels, {caret_x, r.y + 6, 2, r.h - 12}, 1);
}

void draw_text_caret(PanelList& panels, const UiRect& r, float radius) {
  // Recorded before the blink test, so the caret's place stays known during the half period in
  // which nothing is drawn.
  caret_rect = r;
  caret_shown = true;
  if (caret_blink_visible()) panels.push_back(make_panel(r, radius, palette(UiRole::accent)));
}

void draw_toggle_switch(PanelList& panels, const UiRect& r, bool on, UiWidgetState state) {
  if (state == UiWidgetState::Focused && focus_ring_visible) draw_focus_ring(panels, r, r.h / 2);
  UiColor track = on ? palette(UiRole::accent)
                     : mix(palette(UiRole::control_hover), palette(UiRole::text_tertiary), 0.24f);
  // Passing `on` as primary makes the accent track darken on hover in dark mode, as primary
  // buttons do, while the grey one lightens.
  track = button_state_color(track, state, on);
  panels.push_back(make_panel(r, r.h / 2, track));
  // The knob keeps a 3 pixel gap all round: a 44 by 26 switch has a knob of 20, at 3 when off and
  // at 21 when on.
  const float k = r.h - 6;
  const float knob_x = on ? r.x + r.w - 3 - k : r.x + 3;
  panels.push_back(make_panel(knob_x, r.y + 3, k, k, k / 2,
                              with_alpha(kWhite, state == UiWidgetState::Disabled ? 0.6f : 1.0f)));
}

}  // namespace korvel::ui
