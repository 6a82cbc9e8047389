#pragma once
// Drawing the terminal page: every visible pane's session sized to its
// rectangle, the scroll-back position anchored while output arrives and eased
// towards its target, the selection, the current search match and the keyword
// colours laid over the cells, and the rows the pane shows copied from the
// emulator's view under the session's lock and drawn with the grid renderer
// once the lock is released (the reader never waits for the GPU work).
// Also the find bar and the split frame, appended to the window's draw lists.
//
// Threads: UI thread, with the window's GL context current for the grid draw.

#include <cstdint>

#include "render/font_atlas.h"
#include "render/text_grid_renderer.h"
#include "terminal/session.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

struct TerminalWindow;

// Rows and columns of a pane of this logical size, at least 1 each.
void pane_grid_size(const UiRect& pane, std::int32_t term_scale, std::int32_t cell_w,
                    std::int32_t cell_h, int& rows, int& cols);
// Resizes the session when its size differs from the pane's.
void resize_session_to_pane(terminal::ShellTerminalSession& session, const UiRect& pane,
                            std::int32_t term_scale, std::int32_t cell_w, std::int32_t cell_h);

// The next smooth-scroll position towards `target` (pixels): a step of
// (target - position) x factor, at most `max_step` either way, snapping once
// less than half a pixel remains.
float ease_scroll(float position, float target, float factor, float max_step);

// The content rectangle of the terminal page: the model's terminal_rect when
// the main view set one, else the window below the 44-pixel top bar.
UiRect terminal_page_rect(const TerminalWindow& term);

struct PaneTarget {
  const render::GpuTarget* target = nullptr;
  int pixel_w = 0, pixel_h = 0;  // the window's pixels
  float sx = 1, sy = 1;  // pixels per logical pixel
  render::TextGridPass* primary = nullptr;
  render::TextGridPass* secondary = nullptr;
  // Non-zero: the frame's number, and that of the frame on screen, so that
  // the grids tell which of their rows this frame changes.
  std::uint64_t serial = 0, previous_serial = 0;
};

// Sizes and draws the panes of the terminal page (nothing on other pages) and
// writes the active pane's metrics.
void draw_terminal_panes(TerminalWindow& term, const PaneTarget& target);

// draw_terminal_panes in two steps, for a frame that wants to know what the
// panes change before it draws anything: prepare does all but the drawing
// (sizing, scroll state, metrics, the rows taken under the sessions' locks and
// their cells built); draw draws them, in the same order.
struct PreparedPanes {
  struct Pane {
    render::TextGridPass* pass = nullptr;
    bool built = false;  // there are cells to draw
  };
  Pane panes[2];
  int count = 0;
};
void prepare_terminal_panes(TerminalWindow& term, const PaneTarget& target, PreparedPanes& out);
void draw_prepared_panes(const PreparedPanes& panes, const PaneTarget& target);
// After prepare_terminal_panes with serials: true when every pane compared
// its rows with the picture on screen, `changed` then covering the pixels of
// the rows that differ (empty when none does); false when some pane could not
// tell (none drawn on this page, or not comparable).
bool prepared_panes_changed(const PreparedPanes& panes, render::ScissorRect& changed);
// After prepare_terminal_panes: true when one pane's cells paint every pixel
// of `rect` opaque, so that nothing drawn beneath the panes shows there.
bool prepared_panes_hide(const PreparedPanes& panes, const render::ScissorRect& rect);

// The content generations of the visible panes' sessions summed (0 off the
// terminal page): a change means new content (output above all) to draw.
// Any call on the UI thread; the generations are read without locks.
std::uint64_t visible_content_generation(const TerminalWindow& term);

// Lets the output of the visible panes' sessions wake the frame loop, and
// no other session's (none off the terminal page). UI thread, before the
// loop sleeps.
void set_visible_sessions_wake(TerminalWindow& term);

// Everything besides the draw lists and the sessions' content that the
// terminal page's grids depend on, folded into one value (0 off the terminal
// page): the page, the panes and their tabs, sizes and scroll positions, the
// selection, the search, the theme and its colours, the cell metrics. Equal
// keys and equal content generations draw equal grids, so a window whose key,
// generations and lists did not change since its last present need not draw.
// An easing scroll moves the key after every draw until it lands.
std::uint64_t terminal_view_key(const TerminalWindow& term);

// Whether a visible pane's view is still easing towards its scroll position
// (off the terminal page: false). The key only moves when a frame eases it,
// so such a frame must come without any input or output asking for it.
bool terminal_scroll_easing(const TerminalWindow& term);

// The find bar (while open on the terminal page) and the split frame, on top
// of the panes.
void draw_terminal_overlays(TerminalWindow& term, const UiFrameInput& input,
                            render::FontAtlas& font, PanelList& panels, GlyphList& glyphs);

// Find-bar geometry from the terminal rectangle (logical pixels).
UiRect find_bar_rect(const UiRect& content);
UiRect find_bar_button(const UiRect& content, int which);  // 0 previous, 1 next, 2 close
// The pointer over the open find bar: the hand over its buttons, the text
// cursor over the rest of it; elsewhere `outside`.
UiCursor find_bar_cursor(const UiRect& content, float x, float y, UiCursor outside);

}  // namespace korvel::ui
