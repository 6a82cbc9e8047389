/*
 * Sizes, scrolls and draws the terminal panes of a window, one or two side by side or stacked, and
 * the find bar over them. Each frame fits the sessions to their rectangles, reads every emulator
 * under its session's lock, builds the cells after the lock is released, and then draws what was
 * built. Drawing also updates shared state on the window and its tabs: scroll positions, find
 * matches and the metrics of the active pane. Separate queries tell a caller whether a new frame
 * is needed, by comparing content counters, a hash of the view state and the scroll easing.
 */
#include "ui/shell/terminal/terminal_pane.h"

#include <algorithm>
#include <cmath>

#include "app/core/fnv_hash.h"
#include "render/terminal_theme.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/shell/window_util.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

// Whole cells only: a pane 600 high at scale 2 with cells 34 high gives 1200 / 34 = 35 rows. A
// cell size below 1 falls back to 8 by 16, so the division never meets zero, and the result is at
// least 1 by 1.
void pane_grid_size(const UiRect& pane, std::int32_t term_scale, std::int32_t cell_w,
                    std::int32_t cell_h, int& rows, int& cols) {
  const std::int32_t cw = cell_w >= 1 ? cell_w : 8, ch = cell_h >= 1 ? cell_h : 16;
  const double h = std::max(0.0, static_cast<double>(term_scale) * pane.h);
  const double w = std::max(0.0, static_cast<double>(term_scale) * pane.w);
  // The cap at 1e6 comes before the cast because converting a double too large for int is
  // undefined behaviour.
  rows = std::max(1, static_cast<int>(std::min(h, 1e6)) / ch);
  cols = std::max(1, static_cast<int>(std::min(w, 1e6)) / cw);
}

// Called for every prepared frame, so the session is resized only when the whole-cell count really
// changes.
void resize_session_to_pane(terminal::ShellTerminalSession& session, const UiRect& pane,
                            std::int32_t term_scale, std::int32_t cell_w, std::int32_t cell_h) {
  int rows = 1, cols = 1;
  pane_grid_size(pane, term_scale, cell_w, cell_h, rows, cols);
  if (rows != session.rows() || cols != session.cols()) session.resize(rows, cols);
}

// Moves by a fraction of the remaining way, limited to max_step, which must not be negative. From
// 0 to 100 with factor 0.32 and a large limit the steps reach 32, then 53.76. Within half a unit
// it lands exactly on target, which lets terminal_scroll_easing compare for equality.
float ease_scroll(float position, float target, float factor, float max_step) {
  const float step = std::clamp((target - position) * factor, -max_step, max_step);
  position += step;
  if (std::fabs(target - position) < 0.5f) position = target;
  return position;
}

// Until the model holds a rectangle with a real size, the page is taken as the layout below a
// strip 44 high.
UiRect terminal_page_rect(const TerminalWindow& term) {
  const UiRect& r = term.model.terminal_rect;
  if (r.w > 0 && r.h > 0) return r;
  return {0.0f, 44.0f, term.layout_w, std::max(0.0f, term.layout_h - 44.0f)};
}

// Hangs 10 below the top of the content with its right edge 16 from the content's right: content
// 1000 wide at x 0 puts the bar from 564 to 984.
UiRect find_bar_rect(const UiRect& c) { return {c.x + c.w - 436.0f, c.y + 10.0f, 420.0f, 40.0f}; }

// An index outside 0 to 2 is clamped to the nearest button. Drawing and the cursor test both take
// the rectangles from here, so they stay in step.
UiRect find_bar_button(const UiRect& c, int which) {
  const UiRect bar = find_bar_rect(c);
  static constexpr float kOffsets[3] = {328.0f, 356.0f, 386.0f};
  return {bar.x + kOffsets[std::clamp(which, 0, 2)], bar.y + 8.0f, 26.0f, 24.0f};
}

// Buttons are tested before the rest of the bar, which counts as text input; a point off the bar
// keeps the caller's cursor.
UiCursor find_bar_cursor(const UiRect& content, float x, float y, UiCursor outside) {
  if (!point_in_rect(x, y, find_bar_rect(content))) return outside;
  for (int i = 0; i < 3; ++i)
    if (point_in_rect(x, y, find_bar_button(content, i))) return UiCursor::Hand;
  return UiCursor::IBeam;
}

namespace {

// The pane rectangles of the frame: the active pane and, when split, the other.
struct PaneRects {
  UiRect active;
  UiRect other;
  // Index into the window's tabs, or -1 without a split; other then equals the active rectangle
  // and must not be drawn.
  std::int32_t other_tab = -1;
};

// Kind 1 places the halves side by side, kind 2 one above the other, with a gap of 6 between them.
// A width of 1006 at ratio 0.5 gives two halves of 500, the second starting at 506. For any other
// kind both results are the whole rectangle.
void split_rect(const UiRect& c, std::int32_t kind, float ratio, UiRect& first, UiRect& second) {
  ratio = std::clamp(ratio, 0.15f, 0.85f);
  if (kind == 1) {
    const float w = (c.w - 6.0f) * ratio;
    first = {c.x, c.y, w, c.h};
    second = {c.x + w + 6.0f, c.y, c.w - w - 6.0f, c.h};
  } else if (kind == 2) {
    const float h = (c.h - 6.0f) * ratio;
    first = {c.x, c.y, c.w, h};
    second = {c.x, c.y + h + 6.0f, c.w, c.h - h - 6.0f};
  } else {
    first = second = c;
  }
}

// Maps the fixed first and second halves to active and other, so switching focus swaps the roles
// while the tabs keep their places on screen.
PaneRects pane_rects(const TerminalWindow& term) {
  const UiRect c = terminal_page_rect(term);
  PaneRects out{c, c, -1};
  const SplitState& s = term.split;
  if (term.split_shown()) {
    UiRect a, b;
    split_rect(c, s.kind, s.ratio, a, b);
    const bool first_active = term.active == s.first;
    out.active = first_active ? a : b;
    out.other = first_active ? b : a;
    out.other_tab = first_active ? s.second : s.first;
  }
  return out;
}

// The cursor row and up to five rows above it, trailing blanks removed, while
// the typing hints ask for them.
void fill_recent_lines(TerminalPaneMetrics& m, const KorvelSnapshot& view) {
  // Cleared before the checks, so lines from an earlier frame do not linger once the hints stop
  // asking or the cursor row is out of range.
  m.recent_lines.clear();
  if (!m.want_recent_lines || view.cursor_row < 0 || view.cursor_row >= view.rows) return;
  // With the cursor on row 10 this takes rows 5 to 10; on row 3 it takes 0 to 3.
  for (int row = std::max(0, view.cursor_row - 5); row <= view.cursor_row; ++row) {
    std::string line = snapshot_row_text(view, row, 0, view.cols);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    m.recent_lines.push_back(std::move(line));
  }
}

// Draws one pane under the session's lock; the active one also searches,
// shows the selection and writes the metrics.
void draw_pane(TerminalWindow& term, TerminalTab& tab, const UiRect& rect,
               render::TextGridPass& pass, const PaneTarget& t, bool is_active,
               PreparedPanes::Pane* prepared) {
  UiShellModel& model = term.model;
  const render::TerminalTheme& theme =
      render::terminal_themes()[static_cast<std::size_t>(model.terminal_theme_index())];
  const bool keywords = model.keyword_highlight_enabled();
  const bool smooth = model.smooth_scroll();
  const float duration = model.scroll_duration();
  const int screen_rows = std::max(tab.session.rows(), 1);
  const float cell_h = static_cast<float>(term.cell_h);
  // The grid is drawn down to its last screen row only. At a fractional UI
  // scale the session's rows cover less than the pane (they are counted with
  // the whole terminal scale), and below them a view scrolled back would show
  // later rows that no click can reach: a press there selects the last screen
  // row. The rest of the pane is the page's.
  const float grid_h = std::min(rect.h * t.sy, static_cast<float>(screen_rows) * cell_h);
  std::vector<render::CellHighlight> highlights;
  bool taken = false;

  // Everything that needs the emulator happens in this callback. The code after it relies on taken
  // and highlights, so the callback must have finished when with_emulator returns.
  tab.session.with_emulator([&](KorvelTerminal* emu, int total) {
    // The offset counts rows up from the bottom view: 1000 rows in total on a screen of 40 allow 0
    // to 960.
    const int max_offset = std::max(total - screen_rows, 0);
    // A view scrolled back stays on its lines while output arrives: by the
    // rows added, and by the lines a full scroll-back gave up for the new ones
    // (its row count no longer grows, yet every line moved up).
    const std::uint64_t dropped = korvel_dropped_lines(emu);
    // A resize that wrapped the lines anew (or left the oldest out) since the
    // last draw: the rows added or lost are no new output, and a view
    // scrolled back keeps the text at its bottom.
    const std::uint64_t relayouts = korvel_relayouts(emu);
    // Must run before the new output is counted: resetting rows_seen and dropped_seen makes that
    // count zero for this draw. The offset is translated only after exactly one relayout;
    // otherwise it keeps its value and is just clamped below.
    if (relayouts != tab.relayouts_seen) {
      if (relayouts == tab.relayouts_seen + 1 && tab.scrollback_offset > 0)
        tab.scrollback_offset = korvel_offset_after_relayout(emu, tab.scrollback_offset);
      tab.relayouts_seen = relayouts;
      tab.rows_seen = total;
      tab.dropped_seen = dropped;
    }
    // (A session put in this tab's place counts from zero again.)
    const std::uint64_t gone = dropped >= tab.dropped_seen ? dropped - tab.dropped_seen : 0;
    tab.dropped_seen = dropped;
    // An offset of 0 stays 0 and so follows new output. Scrolled back by 10, three added rows give
    // 13, and so do three dropped lines when the total no longer grows. The sum is made in 64 bits
    // so that it cannot overflow before the clamp.
    if (tab.scrollback_offset > 0) {
      const std::int64_t moved =
          std::max(total - tab.rows_seen, 0) +
          static_cast<std::int64_t>(std::min<std::uint64_t>(gone, INT32_MAX));
      tab.scrollback_offset = static_cast<std::int32_t>(
          std::min<std::int64_t>(tab.scrollback_offset + moved, max_offset));
    }
    tab.rows_seen = total;
    // Also brings the offset back in range when the total shrank or the screen grew.
    tab.scrollback_offset = std::max(std::min(tab.scrollback_offset, max_offset), 0);
    if (is_active) selection_follow_emulator(term.selection, emu);

    // The bottom view: the cursor and the grid's width.
    KorvelSnapshot view = korvel_view(emu, 0);
    const int columns = view.cols;
    // Turns the screen row into a row counted from the oldest line: total 1000, 40 rows in view
    // and cursor row 39 give 999. Highlights and matches use the same count.
    const int cursor_row = view.cursor_row + (total - view.rows);
    const int cursor_col = view.cursor_col;
    std::string cursor_line;
    if (is_active) cursor_line = snapshot_row_text(view, view.cursor_row, 0, cursor_col);
    if (is_active) fill_recent_lines(term.metrics, view);

    if (is_active && term.selection.active && view.cells) {
      // Selection rows are counted over the whole scroll-back, so the height must be the total.
      // The cells still belong to the bottom view alone and must not be read through this copy.
      KorvelSnapshot dims = view;  // only the size is read
      dims.rows = total;
      const SelectionRange r = selection_range(dims, term.selection.anchor, term.selection.end);
      if (!r.empty) {
        // The range ends just past its last cell, while a highlight includes its last cell. In 80
        // columns an end at row 5, column 0 becomes row 4, column 79.
        CellPos end = r.end;
        if (end.col > 0) {
          end.col -= 1;
        } else {
          end.row -= 1;
          end.col = columns - 1;
        }
        if (end.row > r.start.row || (end.row == r.start.row && end.col >= r.start.col))
          highlights.push_back(
              {r.start.row, r.start.col, end.row, end.col, theme.highlight_color(), 0});
      }
    }
    if (is_active) {
      FindBar& find = term.find;
      if (find.open && !find.query.empty()) {
        // Matches are kept while the tab, the query and the content stay the
        // same: a full snapshot copies every scroll-back row.
        const std::uint64_t generation = tab.session.content_generation();
        if (find.cache_tab != tab.id || find.cache_generation != generation ||
            find.cache_query != find.query) {
          // The new matches wait in a local because match_index_after_dropped still needs the old
          // list; storing them first would lose the text the current index stands for.
          std::vector<TerminalMatch> found = find_matches_in_emulator(emu, total, find.query);
          // A full scroll-back gives up its oldest lines for new output, and
          // the matches on them leave the front of the list: the current one
          // stays on its text instead of sliding on to a later line.
          if (find.cache_tab == tab.id && find.cache_query == find.query &&
              dropped > find.cache_dropped)
            find.index = match_index_after_dropped(find.cache_matches, find.index,
                                                   dropped - find.cache_dropped);
          find.cache_matches = std::move(found);
          find.cache_dropped = dropped;
          find.cache_tab = tab.id;
          find.cache_generation = generation;
          find.cache_query = find.query;
        }
        const std::vector<TerminalMatch>& matches = find.cache_matches;
        find.count = static_cast<std::int32_t>(matches.size());
        if (!matches.empty()) {
          // Stepping past either end wraps here: with 5 matches, index 5 becomes 0 and -1 becomes
          // 4. Code that moves the index need not know the count.
          if (find.index >= find.count) find.index = 0;
          if (find.index < 0) find.index = find.count - 1;
          const TerminalMatch& m = matches[static_cast<std::size_t>(find.index)];
          if (find.jump) {
            // Places the match about half way down. With max_offset 960, 40 rows and a match on
            // row 500 the offset is 480, so the view starts at row 480 and the match is 20 rows
            // below. Matches near either end are clamped. The request is used once, and waits
            // while there are no matches.
            tab.scrollback_offset = std::clamp(max_offset + screen_rows / 2 - m.row, 0, max_offset);
            find.jump = false;
          }
          highlights.push_back({m.row, m.col, m.row, m.last_col, 0xFFE08A1Eu, 0});
        }
      } else {
        find.count = 0;
      }
    }
    if (keywords) {
      // Taken again because the find jump may have moved the offset. This replaces the bottom
      // view, whose cursor and width were copied out above.
      view = korvel_view(emu, tab.scrollback_offset);
      // Row of the first visible line: total 1000, 40 rows and offset 100 give 860, so a span on
      // view row 3 is highlighted on row 863.
      const int base = total - view.rows - std::clamp(tab.scrollback_offset, 0, total - view.rows);
      for (const KeywordSpan& span : keyword_spans(view, 0, view.rows))
        highlights.push_back({span.row + base, span.first_col, span.row + base, span.last_col, 0,
                              theme.map_accent_color(span.color)});
    }

    // Pixels from the oldest line to the top of the view: 960 - 480 rows of height 20 give 9600.
    const float target = static_cast<float>(max_offset - tab.scrollback_offset) * cell_h;
    tab.scroll_target = target;
    const bool eases = is_active ? smooth : true;
    // Goes straight to the target on a negative position, which marks a tab not placed yet, and at
    // the bottom, so new output is not trailed. The smooth scrolling setting governs the active
    // pane only; the other one eases regardless.
    if (tab.smooth_scroll < 0.0f || tab.scrollback_offset == 0 || !eases) {
      tab.smooth_scroll = target;
    } else {
      // A duration of 4 moves a quarter of the remaining way per draw. One draw never moves more
      // than five rows.
      const float factor = is_active ? std::clamp(1.0f / duration, 0.1f, 1.0f) : 0.32f;
      tab.smooth_scroll = ease_scroll(tab.smooth_scroll, target, factor, 5.0f * cell_h);
    }
    pass.scroll_y = tab.smooth_scroll;

    // Only the rows the pane shows are copied while the session is held; the
    // cells are built and drawn once the reader may feed again.
    if (t.target && pass.renderer)
      taken = render::TextGridRenderer::take_view(pass, t.pixel_w, t.pixel_h, emu, total,
                                                  rect.x * t.sx, rect.y * t.sy, rect.w * t.sx,
                                                  grid_h, t.pixel_w, t.pixel_h);

    // Written under the same lock as the view, so totals, offset and cursor describe one moment.
    // Cell sizes are divided by the pixel scale to match the pane's units: 16 pixels at scale 2
    // become 8.
    if (is_active) {
      TerminalPaneMetrics& m = term.metrics;
      m.tab_id = tab.id;
      m.pane = {rect.x,
                rect.y,
                rect.w,
                rect.h,
                total,
                screen_rows,
                columns,
                t.sx > 0 ? static_cast<float>(term.cell_w) / t.sx : 0.0f,
                t.sy > 0 ? cell_h / t.sy : 0.0f,
                tab.scrollback_offset};
      m.cursor_row = cursor_row;
      m.cursor_col = cursor_col;
      m.cursor_line = std::move(cursor_line);
      m.alternate = korvel_alternate_screen(emu) != 0;
    }
  });
  bool built = false;
  // Uses the same rectangle as take_view and works on the rows copied there, so the session is no
  // longer held.
  if (taken)
    built = render::TextGridRenderer::build_taken(
        pass, t.pixel_w, t.pixel_h, rect.x * t.sx, rect.y * t.sy, rect.w * t.sx, grid_h, t.pixel_w,
        t.pixel_h, highlights.empty() ? nullptr : &highlights, theme.foreground, theme.background,
        t.serial, t.previous_serial);
  // Only a pointer to the pass is kept, so the pass must outlive the prepared panes.
  if (prepared) {
    prepared->pass = &pass;
    prepared->built = built;
  } else if (built) {
    render::TextGridRenderer::draw_built(pass, t.target, true);
  }
}

}  // namespace

void draw_terminal_panes(TerminalWindow& term, const PaneTarget& t) {
  PreparedPanes panes;
  prepare_terminal_panes(term, t, panes);
  draw_prepared_panes(panes, t);
}

// Goes in the order of preparation, which puts the active pane last. Panes that were not built are
// skipped.
void draw_prepared_panes(const PreparedPanes& panes, const PaneTarget& t) {
  for (int i = 0; i < panes.count; ++i)
    if (panes.panes[i].built && panes.panes[i].pass)
      render::TextGridRenderer::draw_built(*panes.panes[i].pass, t.target, true);
}

// True with an empty rectangle means that nothing changed. False means the extent is unknown, as
// for a pane that was not built; changed may then hold a partial result and must not be used.
bool prepared_panes_changed(const PreparedPanes& panes, render::ScissorRect& changed) {
  changed = render::ScissorRect{0, 0, 0, 0};
  if (panes.count <= 0) return false;
  for (int i = 0; i < panes.count; ++i) {
    const PreparedPanes::Pane& p = panes.panes[i];
    render::ScissorRect rows{0, 0, 0, 0};
    if (!p.built || !p.pass || !render::TextGridRenderer::changed_pixels(*p.pass, rows))
      return false;
    // An unchanged pane must stay out of the union, or its zeros would stretch the rectangle to
    // the top left corner.
    if (rows.right <= rows.left || rows.bottom <= rows.top) continue;
    if (changed.right <= changed.left) changed = rows;
    else
      changed = {std::min(changed.left, rows.left), std::min(changed.top, rows.top),
                 std::max(changed.right, rows.right), std::max(changed.bottom, rows.bottom)};
  }
  return true;
}

// One pane has to hide the whole rectangle by itself; two that cover it only together do not
// count.
bool prepared_panes_hide(const PreparedPanes& panes, const render::ScissorRect& rect) {
  for (int i = 0; i < panes.count; ++i) {
    const PreparedPanes::Pane& p = panes.panes[i];
    if (p.built && p.pass && render::TextGridRenderer::hides(*p.pass, rect)) return true;
  }
  return false;
}

void prepare_terminal_panes(TerminalWindow& term, const PaneTarget& t, PreparedPanes& out) {
  out = PreparedPanes{};
  if (term.page() != kPageTerminal) return;
  TerminalTab* active = term.active_tab();
  if (!active) return;
  const PaneRects rects = pane_rects(term);
  // Resizing precedes drawing because draw_pane reads the session's row count for its offsets and
  // grid height.
  resize_session_to_pane(active->session, rects.active, term.terminal_scale, term.cell_w,
                         term.cell_h);
  if (rects.other_tab >= 0) {
    TerminalTab& other = *term.tabs[static_cast<std::size_t>(rects.other_tab)];
    resize_session_to_pane(other.session, rects.other, term.terminal_scale, term.cell_w,
                           term.cell_h);
    if (t.secondary)
      draw_pane(term, other, rects.other, *t.secondary, t, false, &out.panes[out.count++]);
  }
  if (t.primary)
    draw_pane(term, *active, rects.active, *t.primary, t, true, &out.panes[out.count++]);
}

// The sum moves when either visible session has new content; 0 means no terminal is shown. Which
// tabs are visible is not part of it, but terminal_view_key covers that.
std::uint64_t visible_content_generation(const TerminalWindow& term) {
  if (term.page() != kPageTerminal) return 0;
  const TerminalTab* active = term.active_tab();
  if (!active) return 0;
  std::uint64_t generation = active->session.content_generation();
  const PaneRects rects = pane_rects(term);
  if (rects.other_tab >= 0)
    generation +=
        term.tabs[static_cast<std::size_t>(rects.other_tab)]->session.content_generation();
  return generation;
}

void set_visible_sessions_wake(TerminalWindow& term) {
  const TerminalTab* active = term.page() == kPageTerminal ? term.active_tab() : nullptr;
  const TerminalTab* other = nullptr;
  if (active) {
    const PaneRects rects = pane_rects(term);
    if (rects.other_tab >= 0 && rects.other_tab < static_cast<std::int32_t>(term.tabs.size()))
      other = term.tabs[static_cast<std::size_t>(rects.other_tab)].get();
  }
  // Sets the flag on every tab, so one that has just been hidden is switched off as well. On
  // another page both pointers are null and no tab matches.
  for (const auto& tab : term.tabs)
    if (tab) tab->session.set_wakes_frame(tab.get() == active || tab.get() == other);
}

// Each draw moves the position by one step, so frames must go on while this is true. A negative
// position has not been drawn yet and does not count as easing.
bool terminal_scroll_easing(const TerminalWindow& term) {
  if (term.page() != kPageTerminal) return false;
  const TerminalTab* active = term.active_tab();
  if (!active) return false;
  auto easing = [](const TerminalTab& tab) {
    return tab.smooth_scroll >= 0.0f && tab.smooth_scroll != tab.scroll_target;
  };
  if (easing(*active)) return true;
  const PaneRects rects = pane_rects(term);
  return rects.other_tab >= 0 && easing(*term.tabs[static_cast<std::size_t>(rects.other_tab)]);
}

namespace {

// The template hashes raw bytes, so a type with padding or pointers needs its own overload.
// Strings put their length first, which keeps "ab" then "c" apart from "a" then "bc".
struct KeyMixer : core::Fnv1a {
  template <typename T>
  void add(const T& v) {
    bytes(&v, sizeof v);
  }
  void add(const std::string& s) {
    add(s.size());
    bytes(s.data(), s.size());
  }
  void add(const UiRect& r) {
    add(r.x);
    add(r.y);
    add(r.w);
    add(r.h);
  }
  void add(const CellPos& p) {
    add(p.row);
    add(p.col);
  }
};

// The eased position is included, so the key differs on each step of a running scroll.
void add_tab(KeyMixer& k, TerminalTab& tab) {
  k.add(tab.id);
  k.add(tab.scrollback_offset);
  k.add(tab.smooth_scroll);
  k.add(tab.rows_seen);
  k.add(tab.session.rows());
  k.add(tab.session.cols());
}

}  // namespace

// State that changes what the panes show belongs in this key, or a caller comparing keys would
// miss the change. Selection ends and find details count only while they are in use. New text in a
// session is tracked by visible_content_generation instead.
std::uint64_t terminal_view_key(const TerminalWindow& term) {
  if (term.page() != kPageTerminal) return 0;
  TerminalTab* active = term.active_tab();
  if (!active) return 0;
  KeyMixer k;
  const PaneRects rects = pane_rects(term);
  k.add(term.active);
  k.add(rects.active);
  k.add(rects.other);
  k.add(rects.other_tab);
  add_tab(k, *active);
  if (rects.other_tab >= 0) add_tab(k, *term.tabs[static_cast<std::size_t>(rects.other_tab)]);
  const TerminalSelection& sel = term.selection;
  k.add(sel.active);
  if (sel.active) {
    k.add(sel.anchor);
    k.add(sel.end);
  }
  const FindBar& find = term.find;
  k.add(find.open);
  if (find.open) {
    k.add(find.query);
    k.add(find.index);
    k.add(find.count);
    k.add(find.jump);
  }
  k.add(term.model.terminal_theme_index());
  k.add(term.model.keyword_highlight_enabled());
  k.add(render::terminal_palette_stamp());
  k.add(term.metrics.want_recent_lines);
  k.add(term.terminal_scale);
  k.add(term.cell_w);
  k.add(term.cell_h);
  k.add(term.pixel_ratio_x);
  k.add(term.pixel_ratio_y);
  // 0 is kept for no terminal view, so a hash that happens to be 0 becomes 1.
  return k.h == 0 ? 1 : k.h;
}

void draw_terminal_overlays(TerminalWindow& term, const UiFrameInput& input,
                            render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  FindBar& find = term.find;
  // Switched off first so that every early return leaves it off; only an open bar without a modal
  // turns it on at the end.
  find.accepts_mouse = false;
  if (term.page() != kPageTerminal) return;
  const PaneRects rects = pane_rects(term);
  const UiRect c = terminal_page_rect(term);
  if (rects.other_tab >= 0) {
    const UiRect& a = rects.active;
    const UiColor accent = palette(UiRole::accent);
    // The frame lies just outside the pane. In the gap of 6 it takes the 2 nearest the active pane
    // and the separator the middle 2, so they never overlap whichever side is active.
    panels.push_back(make_panel(a.x - 2, a.y - 2, a.w + 4, 2, 0, accent));
    panels.push_back(make_panel(a.x - 2, a.y + a.h, a.w + 4, 2, 0, accent));
    panels.push_back(make_panel(a.x - 2, a.y, 2, a.h, 0, accent));
    panels.push_back(make_panel(a.x + a.w, a.y, 2, a.h, 0, accent));
    UiColor sep = palette(UiRole::separator);
    sep.a *= 0.9f;
    UiRect first, second;
    // Split again because the separator needs the first half, and pane_rects returns the halves by
    // focus.
    split_rect(c, term.split.kind, term.split.ratio, first, second);
    if (term.split.kind == 1)
      panels.push_back(make_panel(first.x + first.w + 2, c.y, 2, c.h, 1, sep));
    else panels.push_back(make_panel(c.x, first.y + first.h + 2, c.w, 2, 1, sep));
  }
  if (!find.open) return;
  const bool zh = term.chinese();
  const UiRect bar = find_bar_rect(c);
  PanelInstance p = make_panel(bar, 10, palette(UiRole::surface));
  const UiColor border = palette(UiRole::accent);
  p.params[1] = 1.5f;
  p.params[2] = 24.0f;
  p.extra[0] = 6.0f;
  p.border[0] = border.r;
  p.border[1] = border.g;
  p.border[2] = border.b;
  p.border[3] = border.a;
  panels.push_back(p);
  const UiColor secondary = palette(UiRole::text_secondary);
  panels.push_back(make_panel(bar.x + 16, bar.y + 14, 10, 10, 5, secondary));
  // A smaller disc in the surface colour over the first one leaves a ring, so it has to be pushed
  // after it.
  panels.push_back(make_panel(bar.x + 18, bar.y + 16, 6, 6, 3, palette(UiRole::surface)));
  panels.push_back(make_panel(bar.x + 24, bar.y + 23, 5, 2, 1, secondary));
  UiColor sep = palette(UiRole::separator);
  sep.a *= 0.9f;
  panels.push_back(make_panel(bar.x + 318, bar.y + 11, 1, 18, 0, sep));
  for (int i = 0; i < 3; ++i) {
    const UiRect b = find_bar_button(c, i);
    if (!term.model.modal_open && point_in_rect(input.mouse_x, input.mouse_y, b))
      panels.push_back(make_panel(b, 6, palette(UiRole::control_hover)));
    const float cx = b.x + 13, cy = bar.y + 20;
    // Each stroke spans 4 across and 6 down, centred 2 to either side of cx, so the two meet in
    // the middle as an arrowhead. Swapping the tilts turns it over for the second button; the
    // third is a cross at 45 degrees.
    const float len = std::sqrt(4.0f * 4.0f + 6.0f * 6.0f);
    const float tilt = std::atan2(6.0f, 4.0f);
    if (i == 0) {
      push_rotated_bar(panels, cx - 2, cy, len, 1.8f, -tilt, secondary);
      push_rotated_bar(panels, cx + 2, cy, len, 1.8f, tilt, secondary);
    } else if (i == 1) {
      push_rotated_bar(panels, cx - 2, cy, len, 1.8f, tilt, secondary);
      push_rotated_bar(panels, cx + 2, cy, len, 1.8f, -tilt, secondary);
    } else {
      push_rotated_bar(panels, cx, cy, 12, 1.8f, 0.785398f, secondary);
      push_rotated_bar(panels, cx, cy, 12, 1.8f, -0.785398f, secondary);
    }
  }
  std::string count_text;
  // Index and count are those draw_pane left behind, so panes should be drawn before the overlays.
  // Index 0 of 5 reads "1/5".
  if (!find.query.empty())
    count_text = find.count >= 1 ? std::to_string(find.index + 1) + "/" + std::to_string(find.count)
                                 : std::string(zh ? "无结果" : "0");
  draw_text_in_box(font, count_text, bar.x + 248, bar.y, 62, 40,
                   find.count >= 1 ? secondary : palette(UiRole::danger), glyphs, TextAlign::Right,
                   0, false, false, 0.52f);
  if (find.query.empty())
    draw_text_in_box(font, zh ? "查找…  (Esc 关闭)" : "Find…  (Esc to close)", bar.x + 38, bar.y,
                     200, 40, secondary, glyphs, TextAlign::Left, 0, false, false, 0.58f);
  else
    draw_text_in_box(font, find.query, bar.x + 38, bar.y, 200, 40, palette(UiRole::text_primary),
                     glyphs, TextAlign::Left, 0, false, false, 0.58f);
  // Measured with the same 0.58 size as the query text, or the caret would drift from its end. It
  // is left out once the text fills the box 200 wide.
  const float caret = bar.x + 38 + measure_text(font, find.query, false, false, 0.58f);
  if (caret < bar.x + 238)
    panels.push_back(make_panel(caret + 2, bar.y + 11, 2, 18, 0, palette(UiRole::text_primary)));
  find.accepts_mouse = !term.model.modal_open;
}

}  // namespace korvel::ui
