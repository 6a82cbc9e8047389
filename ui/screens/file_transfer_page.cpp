/*
 * Draws the file transfer page, with two file panes, a splitter, a transfer panel and a status
 * line, and turns the frame's input into model changes. Wheel input and easing settle the scroll
 * positions first, then each pane is drawn as a table and its result written back to that pane's
 * fields. Work such as changing folder, copying files or switching source is not done here but
 * left in the model's pending fields. Popups and the drag label come late, behind layer breaks, so
 * that they lie on top. The shared UiInput is switched off for the page while a popup or overlay
 * is open.
 */
#include "ui/screens/file_transfer_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/core/paths.h"
#include "files/file_text.h"
#include "ui/screens/file_page_style.h"
#include "ui/screens/file_table.h"
#include "ui/screens/pane_path_field.h"
#include "ui/screens/transfer_panel.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

constexpr std::uint64_t kSplitter = 0x7300000001ull;
constexpr std::uint64_t kMessageButton = 0x7300000002ull;
constexpr std::uint64_t kSourceBackdrop = 0x7300000010ull;
// Menu items add their place in the list to this id, so it has to stay the highest of the four.
constexpr std::uint64_t kSourceItem = 0x7300000100ull;

// A steady clock isn't moved by changes of the system time, which would otherwise show up as jumps
// in the scroll easing.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Called without a null check on every frame, so it must always hold a function.
FilePageClockNs g_clock = steady_ns;

// Resolves a pane's source to its tab: -1 is the local side and has none, -2 follows the active
// tab, and other values index the tabs. An index out of range, as after a tab was closed, gives
// null. The pointer is good until the tab list changes.
const TabItem* source_row(const UiShellModel& model, std::int32_t side) {
  std::int32_t source = model.state.pane_source[side];
  if (source == -1) return nullptr;
  if (source == -2) source = model.state.active_tab;
  if (source < 0 || source >= static_cast<std::int32_t>(model.state.tabs.size())) return nullptr;
  return &model.state.tabs[static_cast<std::size_t>(source)];
}

// Left and top edges count as inside, right and bottom don't, so rectangles that touch never both
// claim a point.
bool inside(const UiRect& r, float x, float y) {
  return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

// The empty right pane's message and its button.
void draw_pane_message(UiShellModel& model, const UiRect& pane, float page_y, float H,
                       render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  const std::string& message = model.state.remote_pane_message;
  const std::string& action = model.state.remote_pane_action;
  const float ax = pane.x + 24, T = std::max(0.0f, pane.w - 48);
  const float top = page_y + 88, bottom = page_y + H - 16;
  const float area_h = bottom - top;
  // The button's 36 plus the gap of 12 above it.
  const float reserve = action.empty() ? 0.0f : 48.0f;
  // Lines are 22 high. An area of 200 with a button leaves 152 / 22, so 6 lines; a tall pane stops
  // at 10 and a very low one gets none.
  const auto max_lines =
      std::clamp(static_cast<std::int32_t>(std::floor((area_h - reserve) / 22)), 0, 10);
  struct Line {
    std::string text;
    bool first;
  };
  std::vector<Line> lines;
  std::size_t start = 0;
  bool first_paragraph = true;
  bool cut = false;
  // The end of the text counts as a paragraph end, after which start passes the size and the loop
  // stops. An empty paragraph adds no line, so blank lines in the message take no room.
  while (start <= message.size() && !cut) {
    const std::size_t end = std::min(message.find('\n', start), message.size());
    const std::string para = message.substr(start, end - start);
    const float scale = first_paragraph ? 0.58f : 0.52f;
    std::string line;
    std::size_t i = 0;
    while (i < para.size()) {
      std::uint32_t cp = 0;
      const std::size_t n = next_code_point(para, i, cp);
      const std::string next = line + para.substr(i, n);
      // Breaks between code points rather than words, which suits text without spaces and never
      // splits a UTF-8 sequence. A code point on an empty line is accepted whatever its width;
      // without that a very narrow pane would loop forever.
      if (!line.empty() && measure_text(font, next, first_paragraph, false, scale) > T) {
        lines.push_back({line, first_paragraph});
        line.clear();
        // One line more than fits is enough to know that the text must be cut, so wrapping stops
        // there.
        if (static_cast<std::int32_t>(lines.size()) > max_lines) {
          cut = true;
          break;
        }
        // The index hasn't moved, so the same code point is tried again on the new line.
        continue;
      }
      line = next;
      i += n;
    }
    if (!cut && !line.empty()) lines.push_back({line, first_paragraph});
    if (static_cast<std::int32_t>(lines.size()) > max_lines) cut = true;
    first_paragraph = false;
    start = end + 1;
  }
  if (static_cast<std::int32_t>(lines.size()) > max_lines) {
    lines.resize(static_cast<std::size_t>(max_lines));
    // The added ellipsis may push the line past the width, which is why the drawing loop shortens
    // lines once more.
    if (!lines.empty()) lines.back().text += "…";
  }
  const float block = static_cast<float>(lines.size()) * 22 + reserve;
  // Centres text and button as one block: in an area of 200, two lines and a button take 92 and
  // start 54 down. A block taller than the area starts at its top.
  float y = std::max(top, top + (area_h - block) / 2);
  for (const Line& l : lines) {
    const float scale = l.first ? 0.58f : 0.52f;
    draw_text_in_box(font, elide_text_end(font, l.text, T, l.first, false, scale), ax, y, T, 22,
                     l.first ? text_secondary() : text_tertiary(), glyphs, TextAlign::Centre, 0,
                     l.first, false, scale);
    y += 22;
  }
  if (!action.empty() && T > 0 && area_h >= 36) {
    const float bw = std::min(measure_text(font, action, true, false, 0.58f) + 44, T);
    // Sits 12 below the last line, but moves up if needed to stay inside the pane.
    const UiRect r{pane.x + pane.w / 2 - bw / 2, std::min(bottom - 36, y + 12), bw, 36};
    const UiWidgetState st = model.input.interact(kMessageButton, r, true, false, UiCursor::Hand);
    const UiColor fill = st == UiWidgetState::Hover || st == UiWidgetState::Pressed
                             ? mix_rgb(accent(), {1, 1, 1, 1}, 0.1f)
                             : accent();
    panels.push_back(make_panel(r, 7, fill));
    draw_text_in_box(font, elide_text_end(font, action, bw - 16, true, false, 0.58f), r.x, r.y, r.w,
                     r.h, text_on_accent(), glyphs, TextAlign::Centre, 0, true, false, 0.58f);
    if (model.input.clicked(kMessageButton)) model.pending_add_ssh_host_for_tab = true;
  }
}

// Applies a table's result to the pane's model fields.
void apply_table_result(UiShellModel& model, std::int32_t side, const FileTableResult& r,
                        float shown) {
  UiShellState& s = model.state;
  // Side 0 always uses the local_ fields and side 1 the remote_ fields, whatever source each pane
  // is showing.
  const bool left = side == 0;
  std::int32_t& current = left ? s.selected_local_entry : s.selected_remote_entry;
  float& target = left ? s.local_scroll_target : s.remote_scroll_target;
  float& pos = left ? s.local_scroll : s.remote_scroll;
  const std::vector<files::FileEntry>& entries = left ? s.local_entries : s.remote_entries;
  current = r.current;
  // Truncated the same way as the first row handed to the table, so a difference means that the
  // table clamped or moved it.
  const std::int32_t shown_row = std::max(0, static_cast<std::int32_t>(shown));
  // Snaps target and position together, or the easing would pull the list back. An unchanged row
  // keeps its fraction: 12.4 stays 12.4 when the table returns 12, and becomes 9 when it returns
  // 9. A position above the top is reset to 0.
  if (r.found || r.first_row != shown_row) target = pos = static_cast<float>(r.first_row);
  else if (pos < 0) target = pos = 0;
  if (!r.navigate_to.empty())
    (left ? model.pending_left_pane_path : model.pending_right_pane_path) = r.navigate_to;
  if (r.edit_path) open_pane_path_editor(model, side);
  // The field holds the side whose menu is open, or -1, so a second click on the same title closes
  // it.
  if (r.toggle_source_menu) s.pane_source_menu = s.pane_source_menu == side ? -1 : side;
  if (r.menu_on_background || r.menu_entry >= 0) {
    s.file_menu_open = true;
    s.file_menu_local = left;
    // An empty name tells the menu that it was opened on the background and not on an entry.
    s.file_menu_name = r.menu_entry >= 0 && r.menu_entry < static_cast<std::int32_t>(entries.size())
                           ? entries[static_cast<std::size_t>(r.menu_entry)].name
                           : std::string();
    s.file_menu_x = model.input.frame_input.mouse_x;
    s.file_menu_y = model.input.frame_input.mouse_y;
  }
  if (r.activated >= 0 && r.activated < static_cast<std::int32_t>(entries.size())) {
    // Opening a folder navigates the same pane, while opening a file queues a transfer to the
    // other side. In a queued transfer the source path comes first, then the destination; the
    // first flag is true from left to right and the second marks a folder.
    const files::FileEntry& e = entries[static_cast<std::size_t>(r.activated)];
    const std::string& dir = left ? s.local_path : s.remote_path;
    if (e.is_dir) {
      (left ? model.pending_left_pane_path : model.pending_right_pane_path) =
          files::join_remote_path(dir, e.name);
    } else if (left) {
      // Without a connected right pane, opening a file on the left does nothing.
      if (s.remote_pane_connected)
        model.pending_transfers.push_back({files::join_remote_path(s.local_path, e.name),
                                           files::join_remote_path(s.remote_path, e.name), true,
                                           false});
    } else {
      // A download from a pane with no local folder goes to the download folder.
      const std::string local = s.local_path.empty() ? core::resolve_download_dir() : s.local_path;
      model.pending_transfers.push_back({files::join_remote_path(s.remote_path, e.name),
                                         files::join_remote_path(local, e.name), false, false});
    }
  }
}

void draw_source_menu(UiShellModel& model, std::int32_t side, const UiRect& pane,
                      render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  // The page's own guard has input switched off while this menu is open, so it is switched on
  // again here, unless an overlay lies above.
  UiInputEnabledGuard guard(model.input, !model.overlay_open);
  push_layer_break(model.layer_breaks, panels, glyphs);
  struct Item {
    std::string label;
    std::int32_t value;
  };
  // Disconnected tabs are skipped, so a row's place in the menu differs from its tab index and the
  // index is carried along. With tab 0 offline and tab 1 online, the second row has value 1.
  std::vector<Item> items{{tr("Local", "本地"), -1}};
  for (std::size_t i = 0; i < s.tabs.size(); ++i)
    if (s.tabs[i].connected) items.push_back({s.tabs[i].title, static_cast<std::int32_t>(i)});
  const UiRect menu{pane.x + 12, pane.y + 40, 220, static_cast<float>(items.size()) * 34 + 8};
  // The oversized rectangle catches clicks anywhere outside the menu, and the next call takes the
  // menu's own area out of it.
  model.input.interact(kSourceBackdrop, {-5000, -5000, 10000, 10000}, false, false,
                       UiCursor::Arrow);
  model.input.cover_backdrop(kSourceBackdrop, menu);
  draw_popup_background(panels, menu);
  bool chosen = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const UiRect hit{menu.x + 4, menu.y + 4 + 34.0f * static_cast<float>(i), 212, 34};
    const std::uint64_t id = kSourceItem + i;
    const UiWidgetState st = model.input.interact(id, hit, true, false, UiCursor::Hand);
    if (st == UiWidgetState::Hover || st == UiWidgetState::Pressed)
      panels.push_back(make_panel(hit, 5, control_fill()));
    // A pane that follows the active tab has -2 stored, which equals no item's value, so that
    // tab's row is matched separately.
    const bool current = items[i].value == s.pane_source[side] ||
                         (s.pane_source[side] == -2 && items[i].value == s.active_tab);
    draw_text_in_box(font, elide_text_end(font, items[i].label, 172, current, false, 0.58f),
                     menu.x + 16, hit.y, 172, 34, current ? accent() : text_primary(), glyphs,
                     TextAlign::Left, 0, current, false, 0.58f);
    if (model.input.clicked(id)) {
      // The choice is stored at once, so that the title follows it, and also left pending together
      // with its side for the model's owner to act on.
      model.pending_pane_source_side = side;
      model.pending_pane_source = items[i].value;
      s.pane_source[side] = items[i].value;
      s.pane_source_menu = -1;
      chosen = true;
    }
  }
  // Once an item was chosen the menu is already closed, and the same click must not be taken as
  // one outside it.
  if (!chosen && model.input.backdrop_clicked(kSourceBackdrop)) s.pane_source_menu = -1;
}

}  // namespace

// Null brings back the steady clock, which keeps g_clock callable.
void set_file_page_clock(FilePageClockNs clock) { g_clock = clock ? clock : steady_ns; }

std::string pane_title(const UiShellModel& model, std::int32_t side) {
  if (model.state.pane_source[side] == -1) return tr("Local", "本地");
  const TabItem* row = source_row(model, side);
  return row ? row->title : tr("Remote", "远端");
}

std::string pane_source_subtitle(const UiShellModel& model, std::int32_t side) {
  const TabItem* row = source_row(model, side);
  return row ? row->subtitle : std::string();
}

// Green needs both the session and its file channel to be up. The local side and a missing tab
// give -1, for which the table draws no dot.
std::int32_t pane_source_connected(const UiShellModel& model, std::int32_t side) {
  const TabItem* row = source_row(model, side);
  return row ? (row->connected && row->file_channel_connected ? 1 : 0) : -1;
}

// Writes the folder sizes found so far into the listing itself. Results are looked up by side and
// full path, so folders of the same name in different directories don't mix.
void apply_folder_sizes(const UiShellModel& model, std::int32_t side,
                        std::vector<files::FileEntry>& listing, const std::string& directory) {
  if (model.background_results.empty()) return;
  for (files::FileEntry& e : listing) {
    if (!e.is_dir || e.name == "..") continue;
    const auto it = model.background_results.find(
        UiShellModel::folder_size_key(side, files::join_remote_path(directory, e.name)));
    if (it == model.background_results.end()) continue;
    // -2 means still counting and -3 failed. Both change the text alone, and e.size keeps its
    // earlier value for sorting until a real size of 0 or more arrives.
    if (it->second == -2) {
      e.size_text = tr("…", "计算中…");
    } else if (it->second == -3) {
      e.size_text = "?";
    } else if (it->second >= 0) {
      e.size_text = files::format_file_size(it->second);
      e.size = it->second;
    }
  }
}

// Moves the shown position towards the target at up to 48 rows a second. The target is first
// pulled to within 2 rows, so fast wheel turns don't build up a long glide. With target 10, shown
// 5 and a frame of 1/60 s, the target becomes 7 and shown 5.8. Capping the time at 0.05 s limits
// the step after a stall to 2.4 rows.
void step_pane_scroll(float& target, float& shown, double frame_seconds) {
  target = std::clamp(target, shown - 2, shown + 2);
  const float step = static_cast<float>(std::min(frame_seconds, 0.05) * 48.0);
  shown += std::clamp(target - shown, -step, step);
}

void draw_file_transfer_page(UiShellModel& model, const UiRect& page, const UiFrameInput& input,
                             render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  const float x = page.x, y = page.y, w = page.w, h = page.h;
  UiInput& in = model.input;
  // Read before the panes are drawn, so a popup opened during this frame blocks the page from the
  // next one on.
  const bool popup_open = s.pane_source_menu >= 0 || s.pane_path_popover >= 0;
  // While an overlay or a popup of this page is open the page takes no input.
  UiInputEnabledGuard page_guard(in, in.enabled && !model.overlay_open && !popup_open);
  const UiFrameInput& fi = in.enabled ? input : in.frame_input;
  // Recorded even while the page takes no input; the drag distance further down is measured from
  // here.
  if (input.pressed) {
    model.press_x = input.mouse_x;
    model.press_y = input.mouse_y;
  }

  // Status line.
  panels.push_back(make_panel(x, y + h - 24, w, 1, 0, with_alpha(separator(), 0.8f)));
  if (!s.status_text.empty())
    draw_text_in_box(font, elide_text_end(font, s.status_text, w - 24, false, false, 0.52f), x + 12,
                     y + h - 24, w - 24, 24, text_secondary(), glyphs, TextAlign::Left, 0, false,
                     false, 0.52f);

  const float P = transfer_panel_height(static_cast<std::int32_t>(model.transfer_rows.size()));
  const float H = std::max(0.0f, h - P - 24);
  // Clamping lets NaN through, since every comparison with it is false, so it is replaced first.
  s.sftp_split = std::clamp(std::isnan(s.sftp_split) ? 0.82f : s.sftp_split, 0.18f, 0.82f);
  const float r = s.sftp_split;
  // Each pane stops 3 short of the split line, which leaves 6 for the splitter. A width of 1000
  // split at 0.5 gives a left pane from 0 to 497 and a right one from 503 to 1000.
  const UiRect left{x, y, r * w - 3, H};
  const UiRect right{x + r * w + 3, y, w - r * w - 3, H};
  if (in.enabled && input.pressed) {
    if (inside(left, input.mouse_x, input.mouse_y)) s.active_pane = 0;
    if (inside(right, input.mouse_x, input.mouse_y)) s.active_pane = 1;
  }

  // Wheel.
  const float eased = in.enabled ? input.wheel * 54.0f * 3.0f : 0.0f;
  const float immediate = in.enabled ? input.wheel_pixels : 0.0f;
  if (!s.transfer_history_open && (eased != 0 || immediate != 0)) {
    float* target = nullptr;
    float* shown = nullptr;
    float per = 30;
    if (inside(left, input.mouse_x, input.mouse_y)) {
      target = &s.local_scroll_target;
      shown = &s.local_scroll;
    } else if (inside(right, input.mouse_x, input.mouse_y)) {
      target = &s.remote_scroll_target;
      shown = &s.remote_scroll;
    } else if (P > 0 && input.mouse_y >= y + H) {
      target = &s.transfer_scroll_target;
      shown = &s.transfer_scroll;
      per = 46;
    }
    // Stays null over the splitter gap, where the wheel does nothing.
    if (target) {
      *target -= eased / 54;
      *target -= immediate / per * 0.45f;
      *shown -= immediate / per * 0.45f;
    }
  }
  const std::int64_t now = g_clock();
  // The first frame has no earlier time to subtract, so it counts as zero and nothing moves.
  const double dt =
      model.page_clock_ns > 0 ? static_cast<double>(now - model.page_clock_ns) / 1e9 : 0.0;
  model.page_clock_ns = now;
  step_pane_scroll(s.local_scroll_target, s.local_scroll, dt);
  step_pane_scroll(s.remote_scroll_target, s.remote_scroll, dt);
  step_pane_scroll(s.transfer_scroll_target, s.transfer_scroll, dt);
  // While this is set the tables leave out the hover fill, so it doesn't flicker over rows passing
  // under the pointer.
  const bool scrolling = eased != 0 || immediate != 0 ||
                         std::fabs(s.local_scroll_target - s.local_scroll) > 0.001f ||
                         std::fabs(s.remote_scroll_target - s.remote_scroll) > 0.001f;

  // Has to run before the tables are drawn, since they show the size texts and sort by the sizes
  // written here.
  apply_folder_sizes(model, 1, s.remote_entries, s.remote_path);
  apply_folder_sizes(model, 0, s.local_entries, s.local_path);

  PaneFindQuery queries[2];
  const std::int32_t query_side = build_pane_find_query(model, queries);

  FileTableResult results[2];
  for (std::int32_t side = 0; side < 2; ++side) {
    const bool is_left = side == 0;
    FileTableInput t;
    t.rect = is_left ? left : right;
    t.directory = is_left ? s.local_path : s.remote_path;
    t.entries = is_left ? &s.local_entries : &s.remote_entries;
    t.current = is_left ? s.selected_local_entry : s.selected_remote_entry;
    t.title = pane_title(model, side);
    t.subtitle = pane_source_subtitle(model, side);
    t.connected = pane_source_connected(model, side);
    const float shown = is_left ? s.local_scroll : s.remote_scroll;
    // Splits the position into a whole row and a remainder: 12.4 gives 12 and 0.4. A position of
    // -0.5 gives row 0 and a negative remainder, which the table treats as 0.
    t.first_row = std::max(0, static_cast<std::int32_t>(shown));
    t.fraction = shown - static_cast<float>(t.first_row);
    t.sort_key = is_left ? &s.local_sort_key : &s.remote_sort_key;
    t.ascending = is_left ? &s.local_sort_ascending : &s.remote_sort_ascending;
    t.marked = is_left ? &s.local_selection : &s.remote_selection;
    t.scrolling = scrolling;
    t.active = s.active_pane == side;
    if (query_side == side) t.query = queries[side];
    t.id_base = is_left ? kLeftPaneIds : kRightPaneIds;
    t.cache = &model.sort_cache[side];
    // Folder sizes feed the size sort, so their counter goes into the value too. If either counter
    // advances on its own the value changes, and the table sorts again.
    t.generation = model.pane_generation[side] * 1000003ull + model.folder_size_generation;
    results[side] = draw_file_table(t, font, in, panels, glyphs);
    // Drawn after the table so that it lies on the empty list, and for the right pane alone.
    if (!is_left && s.remote_entries.empty() && !s.remote_pane_message.empty())
      draw_pane_message(model, right, y, H, font, panels, glyphs);
    apply_table_result(model, side, results[side], shown);
  }
  finish_pane_find(model, query_side, results);

  // Splitter.
  {
    const float sx = x + r * w;
    const UiWidgetState st =
        in.interact(kSplitter, {sx - 5, y, 10, H}, false, false, UiCursor::ResizeHorizontal);
    // Held, not pressed under the pointer: the hit strip is 10 pixels wide,
    // and a drag that moves further within one frame, or past either bound,
    // would leave it and let go of the splitter.
    const bool held = in.held_id() == kSplitter;
    const bool hot = st == UiWidgetState::Hover || st == UiWidgetState::Pressed || held;
    const UiColor c = hot ? accent() : separator();
    panels.push_back(make_panel(sx - 1, y, 2, H, 0, c));
    for (int k = -1; k <= 1; ++k)
      panels.push_back(make_panel(sx - 1.5f, y + H / 2 + 7.0f * k - 1.5f, 3, 3, 1.5f, c));
    // The new split takes effect on the next frame, because both panes were already laid out with
    // r. The width test keeps a collapsed page from dividing by zero.
    if (held && fi.down && w > 1) s.sftp_split = std::clamp((input.mouse_x - x) / w, 0.18f, 0.82f);
  }

  // Transfer panel.
  if (P > 0) {
    push_layer_break(model.layer_breaks, panels, glyphs);
    std::int32_t first = std::max(0, static_cast<std::int32_t>(s.transfer_scroll));
    // The panel may change first through the pointer, and comparing with this copy shows whether
    // it did. Only then is the position snapped, so ordinary easing keeps its fraction.
    const std::int32_t before = first;
    const TransferPanelAction action =
        draw_transfer_panel({x, y + H, w, P}, model.transfer_rows, font, in, panels, glyphs, &first,
                            s.transfer_scroll - static_cast<float>(before));
    // Kind 0 means that nothing was clicked, and an action still waiting is then left in place.
    if (action.kind != 0) model.pending_transfer_panel_action = action;
    if (first != before) s.transfer_scroll = s.transfer_scroll_target = static_cast<float>(first);
    else if (s.transfer_scroll < 0) s.transfer_scroll = s.transfer_scroll_target = 0;
  }

  // The path editor or find field, with its suggestions.
  if (s.pane_path_popover >= 0)
    draw_pane_path_field(model, s.pane_path_popover == 0 ? left : right, font, panels, glyphs);

  // Drag from the left pane to the right pane.
  const std::int32_t n_left = static_cast<std::int32_t>(s.local_entries.size());
  if (in.enabled && input.down && !model.dragging) {
    const std::uint64_t held = in.active_id;
    // These are the row ids that file_table.cpp makes from its row base of 0x10000. Taking the
    // offsets off gives the entry index, which a later sort doesn't alter.
    if (held >= kLeftPaneIds + 0x10000 && held < kLeftPaneIds + 0x10000 + 0x1000000ull) {
      const auto e = static_cast<std::int32_t>(held - kLeftPaneIds - 0x10000);
      const float dx = input.mouse_x - model.press_x, dy = input.mouse_y - model.press_y;
      // The pointer must travel more than 6 pixels, compared here as a square, so a slightly
      // unsteady click doesn't start a drag. A move of 5 by 4 gives 41 and does. The parent entry
      // can't be dragged.
      if (e < n_left && s.local_entries[static_cast<std::size_t>(e)].name != ".." &&
          dx * dx + dy * dy > 36) {
        model.dragging = true;
        model.drag_row = e;
      }
    }
  }
  if (model.dragging) {
    // The listing may have become shorter since the drag began, in which case the drag is dropped
    // below without a transfer.
    const bool valid = model.drag_row >= 0 && model.drag_row < n_left;
    if (input.down && valid) {
      if (inside(right, input.mouse_x, input.mouse_y))
        push_bordered(panels, {right.x + 2, y + 2, right.w - 4, H - 4}, 7,
                      with_alpha(accent(), 0.06f), 2, accent());
      push_layer_break(model.layer_breaks, panels, glyphs);
      const std::string label =
          elide_text_end(font, s.local_entries[static_cast<std::size_t>(model.drag_row)].name, 180,
                         false, false, 0.52f);
      const float lw = measure_text(font, label, false, false, 0.52f);
      draw_popup_background(panels, {input.mouse_x + 14, input.mouse_y + 12, lw + 24, 26});
      draw_text_in_box(font, label, input.mouse_x + 26, input.mouse_y + 12, lw + 4, 26,
                       text_primary(), glyphs, TextAlign::Left, 0, false, false, 0.52f);
    } else {
      if (input.released && valid && inside(right, input.mouse_x, input.mouse_y)) {
        const auto& marked = s.local_selection;
        std::vector<std::int32_t> dragged;
        // Dragging a marked row takes the whole set along, while an unmarked row goes alone. With
        // 2, 5 and 7 marked, dragging 5 queues three transfers and dragging 4 queues one.
        if (std::find(marked.begin(), marked.end(), model.drag_row) != marked.end())
          dragged = marked;
        else dragged = {model.drag_row};
        for (std::int32_t e : dragged) {
          // Marks are plain indices that may date from a longer listing, so each is checked before
          // use.
          if (e < 0 || e >= n_left) continue;
          const files::FileEntry& entry = s.local_entries[static_cast<std::size_t>(e)];
          if (entry.name == "..") continue;
          model.pending_transfers.push_back({files::join_remote_path(s.local_path, entry.name),
                                             files::join_remote_path(s.remote_path, entry.name),
                                             true, entry.is_dir});
        }
      }
      // Cleared wherever the button was let go, so a release outside the right pane simply cancels
      // the drag.
      model.dragging = false;
      model.drag_row = -1;
    }
  }

  // Comes last because the menu must cover everything else, and it also shows in the very frame
  // whose click opened it.
  if (s.pane_source_menu >= 0)
    draw_source_menu(model, s.pane_source_menu, s.pane_source_menu == 0 ? left : right, font,
                     panels, glyphs);
}

}  // namespace korvel::ui
