#pragma once
// Panels and basic widgets. Every widget is a free function called each frame
// in drawing order: it appends `PanelInstance` records to the panel list and
// `GlyphQuad` records to the glyph list, in call order, and takes every colour
// from the live palette at the moment of the call. Interactive widgets register
// with `UiInput::interact` and pick their colours from the state it returns.
// Geometry is in logical pixels (y down); text sizes are scales of the UI font.
//
// Threads: UI thread only. Process-wide state: `focus_ring_visible` (ui_input.h),
// `dark_mode` (ui_palette.h), `caret_rect` and `caret_shown` (here), and the
// blink clock (replaceable for tests).
// Ownership: the lists, the atlas and the input are the caller's, borrowed for
// the call.

#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace korvel::ui {

// [SECTION] Panel builder and geometry helpers

// A flat rounded rectangle: no border, no shadow, no rotation.
PanelInstance make_panel(float x, float y, float w, float h, float radius, const UiColor& color);
inline PanelInstance make_panel(const UiRect& r, float radius, const UiColor& color) {
  return make_panel(r.x, r.y, r.w, r.h, radius, color);
}

// Writes a colour into one of a panel's four-float colour groups.
void set_panel_color(float (&slot)[4], const UiColor& color);

UiRect inset_rect(const UiRect& r, float left, float top, float right, float bottom);
// 12 px off the left and the right.
UiRect text_box_content_rect(const UiRect& r);
// The 30 x 30 square at (x + w - 30, y + 7).
UiRect close_button_rect(const UiRect& r);

// An animated value moved toward its target once per frame.
struct SmoothedValue {
  float target = 0;
  float current = 0;
};
// current += (target - current) x factor, snapping to the target once closer than 0.4.
void step_smoothed_value(SmoothedValue& value, float factor);

// Scales the panels from `start` to the end about (px, py): size, position and
// radius; borders, shadows and rotation are left alone.
void scale_panels_about(PanelList& panels, std::size_t start, float px, float py, float factor);

// [SECTION] Primitives

// An outline only (transparent fill, border of the colour).
void draw_rect_outline(PanelList& panels, float x, float y, float w, float h, float radius,
                       float border_width, const UiColor& color);
// A pill centred on (cx, cy) turned clockwise by `angle` radians.
void draw_rotated_bar(PanelList& panels, float cx, float cy, float length, float thickness,
                      float angle, const UiColor& color);
// Two bars forming a v pointing down (or up).
void draw_chevron(PanelList& panels, float cx, float cy, float size, const UiColor& color, bool up);
// A disc in the ring colour with a disc of radius - thickness in the inner colour on it.
void draw_ring(PanelList& panels, float cx, float cy, float radius, float thickness,
               const UiColor& ring, const UiColor& inner);
// A 2 px accent ring 3 px around the rect; drawn before the widget it surrounds.
void draw_focus_ring(PanelList& panels, const UiRect& r, float radius);
void draw_focus_ring_if_visible(PanelList& panels, const UiRect& r, float radius);

// [SECTION] Surfaces

void draw_card(PanelList& panels, const UiRect& r);
void draw_small_card(PanelList& panels, const UiRect& r);
void apply_popup_style(PanelInstance& panel);
void draw_popup_background(PanelList& panels, const UiRect& r);
// The chrome of a side sheet: background, left hairline, title, subtitle and a
// round close button registered under `close_id` (ask `UiInput::clicked`).
void draw_sheet_frame(const UiRect& r, std::string_view title, std::string_view subtitle,
                      std::uint64_t close_id, FontAtlas& atlas, UiInput& input, PanelList& panels,
                      GlyphList& glyphs);

// [SECTION] Buttons

// The fill of a button in a state: hover and pressed lighten plain buttons in
// dark mode and darken everything else; disabled fades to alpha 0.4.
UiColor button_state_color(const UiColor& color, UiWidgetState state, bool primary);
void draw_button_background(PanelList& panels, const UiRect& r, UiWidgetState state, bool primary);
// A labelled button; returns true when it was clicked (never while disabled).
bool draw_push_button(FontAtlas& atlas, UiInput& input, PanelList& panels, GlyphList& glyphs,
                      std::uint64_t id, const UiRect& r, std::string_view label, bool primary,
                      bool enabled);
// The width a push button wants for its label: at least 88.
float push_button_size(FontAtlas& atlas, std::string_view label);
// The tint of a hovered or pressed row or chip, and its focus ring.
void draw_hover_fill(PanelList& panels, const UiRect& r, UiWidgetState state, float radius);
// A 30 px high chip with an optional leading plus and trailing chevron at (x, y);
// returns its width and, when `clicked` is given, whether it was clicked.
float draw_chip_button(FontAtlas& atlas, UiInput& input, PanelList& panels, GlyphList& glyphs,
                       std::uint64_t id, float x, float y, std::string_view label, bool with_plus,
                       bool with_chevron, bool* clicked = nullptr);

// [SECTION] Lists, menus and scrolling

void draw_list_row(PanelList& panels, const UiRect& r, bool first, bool selected,
                   UiWidgetState state, float inset);
// One menu item; returns the width of the last text drawn.
float draw_menu_item(FontAtlas& atlas, PanelList& panels, GlyphList& glyphs, std::string_view label,
                     const UiRect& r, float reserved_width, UiWidgetState state, bool checked);
void draw_menu_separator(PanelList& panels, float x, float y, float w);
// The width of a menu whose rows show these labels (regular, scale .58) with
// `chrome` pixels of insets, markers and key texts beside each: the widest
// label plus its chrome, rounded up, and never below `minimum`, so that long
// labels (another language, a larger interface text) stay inside the menu and
// short ones keep its usual width.
float menu_width_for_labels(FontAtlas& atlas, std::initializer_list<std::string_view> labels,
                            float chrome, float minimum);
// For a row of `count` items too wide for `room`: the width the widest items
// are cut down to so that the row fills `room`, items already narrower keeping
// theirs (short labels stay whole, long ones give up room first).
float widest_first_cap(const float* widths, int count, float room);
// A vertical scroll bar: `visible` is the shown fraction of the content,
// `position` the scroll offset as a fraction of the content height.
void draw_scrollbar(PanelList& panels, const UiRect& r, float visible, float position,
                    UiWidgetState state);

// [SECTION] Fields, carets and switches

// The rect of the last caret drawn this frame and whether one was drawn; the
// window resets both before a frame and places the IME area there after it.
extern UiRect caret_rect;
extern bool caret_shown;
// Where the input method's window goes when no caret and no terminal gives a
// place: a field that has no focus yet records its caret here (the first
// report of a frame counts). The window resets the flag before each frame.
extern UiRect fallback_ime_rect;
extern bool fallback_ime_set;

// Milliseconds of a steady clock; tests may substitute their own (nullptr
// restores the steady clock).
using UiClockMs = std::int64_t (*)();
void set_ui_clock(UiClockMs clock);
std::int64_t ui_clock_ms();
// Carets show for the first 530 ms of every 1060 ms of the clock.
bool caret_blink_visible();

void draw_text_field_frame(PanelList& panels, const UiRect& r, bool focused);
void draw_text_input_box(PanelList& panels, const UiRect& r, UiWidgetState state, bool show_caret,
                         float caret_x);
// Records the caret for the IME always, and draws it in the visible half of the blink.
void draw_text_caret(PanelList& panels, const UiRect& r, float radius);
void draw_toggle_switch(PanelList& panels, const UiRect& r, bool on, UiWidgetState state);

}  // namespace korvel::ui
