/*
 * Draws the snippet, port forwarding, command history, known hosts and connection log pages, and
 * turns their clicks into changes of UiShellState or requests left in the model. The list drawers
 * take a rectangle, rows and input, and hand back row indexes; the page functions at the end check
 * those indexes against their lists before acting on them. On the four scrolling pages the order
 * matters: the scroll pair is stepped first, the drawer clamps the first row to what the list
 * allows, and settle_scroll writes that row back. The scroll pairs count rows, not pixels, so each
 * page must step with the row height its drawer uses. Popup menus come last in a frame, over the
 * rows.
 */
#include "ui/screens/list_pages.h"

#include "app/core/text_util.h"
#include "app/core/ui_language.h"
#include "ui/dialogs/list_sheets.h"
#include "ui/screens/list_draw.h"
#include "ui/shell/input_dispatch.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace korvel::ui {

namespace {

// Widget ids of the list pages, one block per page.
constexpr std::uint64_t kSnippetRowBase = 0x5E1B0000;
constexpr std::uint64_t kHistoryRowBase = 0x5E12C000;
constexpr std::uint64_t kShellHistoryCloseId = 0x7AB1220C;
// Row ids are a base plus the row's index. The panel lists only the rows that fit, counted from
// the first, so few ids are used above this base.
constexpr std::uint64_t kShellHistoryRowBase = 0x7AB12210;
constexpr std::uint64_t kLogClearId = 0x7AB13000;
constexpr std::uint64_t kLogRowBase = 0x7AB14000;
constexpr std::uint64_t kForwardRowBase = 0x7AB15000;
constexpr std::uint64_t kKnownImportId = 0x7AB16000;
constexpr std::uint64_t kKnownSearchId = 0x7AB16001;
constexpr std::uint64_t kKnownGridSegId = 0x7AB16002;
constexpr std::uint64_t kKnownListSegId = 0x7AB16003;
constexpr std::uint64_t kKnownMenuBackdropId = 0x7AB16004;
constexpr std::uint64_t kKnownMenuRowBase = 0x7AB16010;
// Lies above the other ids here, so a known hosts file with many thousands of rows counts upward
// without running into another widget's id.
constexpr std::uint64_t kKnownRowBase = 0x7AB20000;
// The split button and its menu serve both the Snippets and the Port forwarding page with the same
// ids, so the two pages must not be drawn in one frame.
constexpr std::uint64_t kSplitMainId = 0x7AB17000;
constexpr std::uint64_t kSplitChevronId = 0x7AB17001;
constexpr std::uint64_t kShellHistoryChipId = 0x7AB17002;
constexpr std::uint64_t kSplitMenuBackdropId = 0x7AB17003;
constexpr std::uint64_t kSplitMenuRowBase = 0x7AB17010;

using namespace list_draw;

// A click on a row that runs a command. The second click of a double click on
// the same row only repeats the first: a person double-clicking a row (as the
// host grid asks for) means one run, not two. Enter on a focused row reports a
// double click too, and runs.
bool run_click(const UiInput& input, std::uint64_t id) {
  return input.clicked(id) && (input.nav == UiNavKey::Enter || !input.double_clicked(id));
}

// Joins a title and a row count for a list heading: "Snippets" with 3 rows gives "Snippets · 3".
std::string with_count(std::string_view title, std::size_t n) {
  return std::string(title) + " · " + std::to_string(n);
}

// The centred empty state shared by the lists: tile, title and one line.
void draw_empty_state(const UiRect& r, TileIcon icon, const UiColor& tile, const char* title,
                      const char* line, render::FontAtlas& font, PanelList& panels,
                      GlyphList& glyphs) {
  // The tile starts 28% down the area but at least 40 px from its top: a height of 500 gives 140,
  // a height of 100 gives 40 instead of 28. Title and line hang off this value, so the group moves
  // as one.
  const float ty = r.y + std::max(r.h * 0.28f, 40.0f);
  draw_icon_tile(panels, {r.x + r.w / 2 - 28.0f, ty, 56.0f, 56.0f}, tile, icon);
  text(font, title, r.x, ty + 72.0f, r.w, 24.0f, role(UiRole::text_primary), glyphs, 0.64f, true,
       TextAlign::Centre);
  text(font, line, r.x, ty + 100.0f, r.w, 20.0f, role(UiRole::text_secondary), glyphs, 0.52f, false,
       TextAlign::Centre);
}

// Changes only the letters A to Z and does not consult the locale, so the bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string user_part_of_address(const std::string& subtitle) {
  const std::size_t at = subtitle.find('@');
  return at == std::string::npos ? std::string() : subtitle.substr(0, at);
}

// Where a scrolled list stands: its first row, the pixel offset of that row
// and the rows that fit.
struct ListWindow {
  // Index of the topmost row drawn, already clamped to 0..last_first.
  std::int32_t first = 0;
  // Pixels of the first row hidden above the band; it is 0 at the end of the list.
  float offset = 0.0f;
  // Whole rows that fit in the band, at least 1 even when the band is shorter than a row.
  std::int32_t visible = 1;
  // The largest first row the list may scroll to; 0 means that every row fits and no scrollbar is
  // drawn.
  std::int32_t last_first = 0;
};

// Turns a wanted scroll position into one the list can show. With 20 rows of 54 px in a band of
// 300 px, 5 rows fit and last_first is 15, so a wanted row 17 becomes 15. Row counts of 0 give a
// first row of 0. Callers return `first` to their page, so that settle_scroll can correct the
// stored position.
ListWindow list_window(std::int32_t count, float band, float row_h, std::int32_t first_row,
                       float fraction) {
  ListWindow w;
  w.visible = std::max(static_cast<std::int32_t>(band / row_h), 1);
  w.last_first = std::max(count - w.visible, 0);
  w.first = std::clamp(first_row, 0, w.last_first);
  // At the last position the remaining rows already fit, so a further offset would only open a gap
  // below them. The fraction of a row beyond the end is dropped here too, as is the negative one
  // that a scroll above the top leaves.
  if (fraction < 0.0f || w.first == w.last_first) fraction = 0.0f;
  w.offset = fraction * row_h;
  return w;
}

// Cuts what was appended since p0 and g0 to the band. Rows are emitted at full height even when
// they are partly scrolled out, so the caller notes both list sizes before its rows and calls this
// after the last of them; whatever it appends in between is cut as well.
void clip_rows(PanelList& panels, GlyphList& glyphs, std::size_t p0, std::size_t g0, float top,
               float bottom) {
  clip_panels_to_band(panels, p0, top, bottom);
  clip_glyph_quads_to_band(glyphs, g0, top, bottom);
}

// The thin bar at the right edge `right` of a scrolled list between `top` and
// `bottom`; nothing when every row fits.
void draw_list_scrollbar(PanelList& panels, const ListWindow& lw, float row_h, float right,
                         float top, float bottom) {
  // With 20 rows of which 5 fit, the thumb covers 5 / 20 of the track. At row 3 with half a row
  // hidden it stands at 3.5 / 15, about 0.23 of its way. last_first is a divisor below, so the
  // return for 0 also keeps the division valid.
  if (lw.last_first <= 0) return;
  const float frac = lw.offset / row_h;
  draw_scrollbar(panels, {right - 8, top + 4, 4, std::max(bottom - top - 8, 24.0f)},
                 static_cast<float>(lw.visible) / static_cast<float>(lw.last_first + lw.visible),
                 std::min((lw.first + frac) / static_cast<float>(lw.last_first), 1.0f),
                 UiWidgetState::Normal);
}

// Writes a drawer's settled first row back into a scroll pair.
void settle_scroll(float& target, float& shown, std::int32_t first_row) {
  // Rounds exactly as step_page_scroll does, so a difference from first_row means that the drawer
  // had to clamp. A pair at 17.4 in a list that ends at row 15 is set to 15 at once, rather than
  // easing back through positions that do not exist. When the rows agree, the pair keeps its
  // fraction and its running ease.
  const std::int32_t whole = shown > 0.0f ? static_cast<std::int32_t>(shown) : 0;
  if (first_row != whole) {
    target = shown = static_cast<float>(first_row);
  } else if (shown < 0.0f) {
    // Between -1 and 0 the whole row is 0 and matches first_row, so a small overshoot above the
    // top has to be caught separately.
    target = shown = 0.0f;
  }
}

// Steps a list page's scroll pair and splits the shown value into the first
// row and the fraction scrolled out of view.
struct ScrollPos {
  // Whole rows scrolled past; 0 while the shown value is at or above the top.
  std::int32_t first = 0;
  // The part of a row beyond `first`, in rows. It is negative while the shown value is, and
  // list_window then treats it as 0.
  float fraction = 0.0f;
};
// Advances the pair by one frame and splits it for the drawer: a shown value of 3.4 gives row 3
// and fraction 0.4, which list_window turns into 21.6 px for 54 px rows. Nothing here knows the
// number of rows, so the result may lie past the end until the drawer clamps it.
ScrollPos step_page_scroll(float& target, float& shown, const UiFrameInput& input,
                           float row_height) {
  step_list_scroll(target, shown, input, row_height);
  ScrollPos p;
  p.first = shown > 0.0f ? static_cast<std::int32_t>(shown) : 0;
  p.fraction = shown - static_cast<float>(p.first);
  return p;
}

}  // namespace

// [SECTION] Pure helpers

void step_list_scroll_by(float& target, float& shown, float wheel_pixels, float immediate_pixels,
                         float row_height, double dt) {
  // Target and shown count rows. The step below divides by the row height, so a height of 0 or
  // less leaves the pair as it is. No upper or lower end is applied here; settle_scroll does that
  // once the drawer has counted its rows.
  if (row_height <= 0.0f) return;
  // Limits a single step after a long pause between frames: 0.05 s moves the view at most 72 px,
  // so the ease does not jump to its end when the page has not been drawn for a while.
  dt = std::clamp(dt, 0.0, 0.05);
  // The dispatch's wheel pixels count lines (a notch is kWheelPixelsPerLine x
  // the wheel speed), not pixels of this list: a line is a row here, as it is
  // in the terminal, so a notch moves as many rows as it scrolls lines there.
  const float wheel_rows = wheel_pixels / kWheelPixelsPerLine;
  // Immediate movement shifts target and shown by the same amount, so it shows in this frame
  // without an ease and leaves the distance of an ease already running unchanged.
  if (immediate_pixels != 0.0f) {
    const float d = -immediate_pixels / kWheelPixelsPerLine;
    target += d;
    shown += d;
  }
  if (wheel_rows != 0.0f) {
    // A turn runs the eased target at most two rows ahead of the view, or
    // this frame's own step when larger, so that a fast spin does not pile up.
    target -= wheel_rows;
    // With the view resting at row 10, two quick turns of one row put the target at 11 and 12; a
    // third is held at two rows ahead of wherever the view has got to. One event of 5 rows raises
    // the limit to 5 and so still arrives whole.
    const float ahead = std::max(2.0f, std::fabs(wheel_rows));
    target = std::clamp(target, shown - ahead, shown + ahead);
  }
  // The view moves at 1440 px per second whatever the row height: with 54 px rows a frame of 16 ms
  // moves about 0.43 rows. The min and max below stop it exactly on the target, so it cannot swing
  // past and back.
  const float step = static_cast<float>(1440.0 / row_height * dt);
  if (target > shown) shown = std::min(target, shown + step);
  else shown = std::max(target, shown - step);
}

// Measures the time since the previous call and steps the pair with it. The clock is static and
// shared by all lists that scroll through here, so a second call in the same frame would see
// almost no elapsed time and its list would hardly ease.
void step_list_scroll(float& target, float& shown, const UiFrameInput& input, float row_height) {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point last{};
  static bool started = false;
  const Clock::time_point now = Clock::now();
  // The first call has no earlier time to compare with, so it counts as 0 seconds: wheel input
  // still moves the target, but the ease starts with the next frame.
  const double dt = started ? std::chrono::duration<double>(now - last).count() : 0.0;
  started = true;
  last = now;
  step_list_scroll_by(target, shown, input.wheel_pixels, input.wheel_units, row_height, dt);
}

// Tests the title only, without regard to ASCII case; the key type in `detail` is not searched. An
// empty query matches every row.
bool filter_known_hosts_match(const core::ListItem& row, std::string_view query) {
  if (query.empty()) return true;
  return lower_ascii(row.title).find(lower_ascii(query)) != std::string::npos;
}

// Splits the bracketed form that known hosts files use for ports: "[example.com]:2222" gives host
// "example.com" and port "2222". A plain "example.com" is kept whole with port 22, and so is a
// text whose bracket is never closed. "[example.com]" with nothing after it loses its brackets and
// keeps port 22.
void known_host_address(const std::string& text, std::string& host, std::string& port) {
  port = "22";
  host = text;
  if (text.empty() || text[0] != '[') return;
  const std::size_t close = text.find(']');
  if (close == std::string::npos) return;
  host = text.substr(1, close - 1);
  if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
}

// Looks for the algorithm anywhere in the name, so "ssh-ed25519" and a longer name containing
// "ed25519" get the same green. The comparison is case-sensitive, and a type with none of the
// three names becomes grey.
UiColor key_type_color(std::string_view key_type) {
  if (key_type.find("ed25519") != std::string_view::npos) return argb(0xFF34C759);
  if (key_type.find("ecdsa") != std::string_view::npos) return argb(0xFF0A84FF);
  if (key_type.find("rsa") != std::string_view::npos) return argb(0xFFFF9F0A);
  return argb(0xFF8E8E93);
}

// Decides whether a row gets the Git badge; nothing else depends on it here. The names are looked
// for anywhere in the title, so "ssh.github.com" matches, and "gitee." ends at its dot to accept
// any ending after it.
bool is_code_hosting_host(const core::ListItem& row) {
  if (row.title == "(hashed)") return false;
  static constexpr std::string_view kHosts[] = {"github.com", "gitlab.com", "bitbucket.org",
                                                "codeberg.org", "gitee."};
  for (std::string_view h : kHosts)
    if (row.title.find(h) != std::string::npos) return true;
  return false;
}

// Uses the kind numbers of the forward dialog and of the list: 1 is remote, 2 is dynamic, and
// local, 0, shares the blue with any other value.
UiColor forward_kind_color(std::int32_t kind) {
  if (kind == 1) return argb(0xFFBF5AF2);
  if (kind == 2) return argb(0xFF30B0C7);
  return argb(0xFF0A84FF);
}

// Kinds 0 and 1 name both ends, for example local port 8080, an arrow and the remote pair as
// core::host_and_port writes it. Any other kind has no fixed remote end, so the remote arguments
// are ignored: port 1080 gives "1080 (SOCKS5)".
std::string forward_item_title(std::int32_t kind, std::int32_t local_port,
                               const std::string& remote_host, std::int32_t remote_port) {
  if (kind != 0 && kind != 1) return std::to_string(local_port) + " (SOCKS5)";
  return std::to_string(local_port) + " → " + core::host_and_port(remote_host, remote_port);
}

// Compares the six characters from the first "exit " onwards. "exit 0" stays teal; "exit 127" is
// cut to "exit 1", differs and turns red. A detail without an exit code is not taken as a failure
// and stays teal.
UiColor history_tile_color(std::string_view detail) {
  const std::size_t p = detail.find("exit ");
  if (p != std::string_view::npos && detail.substr(p).substr(0, 6) != "exit 0")
    return argb(0xFFFF453A);
  return argb(0xFF30B0C7);
}

namespace {

// Formats a Unix time in the local time zone. localtime_r fills the caller's own struct instead of
// a shared static one. A dash stands in when the conversion fails or strftime returns 0, which it
// does when the text does not fit the buffer.
std::string local_time_text(std::int64_t t, const char* format) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return "—";
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return n ? std::string(buf, n) : std::string("—");
}

}  // namespace

// Gives the start, the end and the rounded-down length of a session: 09:05 to 10:35 is 5400 s and
// reads "09:05 - 10:35 (+1h)". An end of 0 or less means that the session is still running and
// puts the word for open in place of the end.
std::string format_connection_span(std::int64_t started_at, std::int64_t ended_at, bool chinese) {
  const std::string start = local_time_text(started_at, "%H:%M");
  if (ended_at > 0) {
    const std::string end = local_time_text(ended_at, "%H:%M");
    // An end before the start, as after the system clock was set back, counts as a length of 0 and
    // reads "+0m" rather than a negative number.
    const long long d = std::max<long long>(ended_at - started_at, 0);
    char suffix[32];
    // One unit is shown, the largest that fits: 86400 s and up in days, below 3600 s in minutes,
    // and hours between them. 45 s therefore reads "+0m" and 90000 s reads "+1d".
    if (d >= 86400) std::snprintf(suffix, sizeof suffix, "+%lldd", d / 86400);
    else if (d < 3600) std::snprintf(suffix, sizeof suffix, "+%lldm", d / 60);
    else std::snprintf(suffix, sizeof suffix, "+%lldh", d / 3600);
    return start + " - " + end + " (" + suffix + ")";
  }
  return start + " - " + (chinese ? "进行中" : "open");
}

// Chooses by status before looking at the times, because format_connection_span alone would call
// any row without an end time open. Only a Live row may get that word; another one reads like
// "09:05 - —".
std::string connection_row_span(const core::ConnectionLogEntry& e, bool chinese) {
  // A row that ended without an end time (left live by a crashed run) is not open.
  if (e.status != core::ConnectionStatus::Live && e.ended_at <= 0)
    return local_time_text(e.started_at, "%H:%M") + " - —";
  return format_connection_span(e.started_at, e.ended_at, chinese);
}

// Translates the two cases that are ordinary words and leaves protocol names alone: a value other
// than "local" and "ssh" is shown as it was logged, and an entry without one is called a session.
std::string connection_protocol_label(const core::ConnectionLogEntry& entry, bool chinese) {
  if (entry.protocol == "local") return chinese ? "本地" : "Local";
  if (entry.protocol == "ssh") return "SSH";
  if (entry.protocol.empty()) return chinese ? "会话" : "Session";
  return entry.protocol;
}

// Writes a date such as "Mar 05, 2024". The month names come from the table and not from strftime,
// so the text is the same under any locale and interface language. A time of 0 or less counts as
// not set and gives a dash.
std::string format_log_date(std::int64_t unix_seconds) {
  if (unix_seconds <= 0) return "—";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // tm_mon is used as an index into the twelve names, so it is checked before the table is read.
  if (!localtime_r(&tt, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return "—";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s %02d, %d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
  return buf;
}

// [SECTION] Command history list

HistoryListResult draw_history_list(const UiRect& r, std::string_view title,
                                    const std::vector<core::ListItem>& rows, std::int32_t selected,
                                    render::FontAtlas& font, UiInput& input, PanelList& panels,
                                    GlyphList& glyphs, std::int32_t first_row, float fraction) {
  // A run of -1 means that no row was run. An empty list returns first row 0, which makes
  // settle_scroll bring a position left over from a longer list back to the top.
  HistoryListResult result{selected, -1, 0};
  if (rows.empty()) {
    draw_empty_state(r, TileIcon::Terminal, argb(0xFF30B0C7),
                     pick("No command history yet", "还没有命令历史"),
                     pick("Commands you run appear here — click one to run it again.",
                          "在终端里执行过的命令会出现在这里，点一下即可重新运行。"),
                     font, panels, glyphs);
    return result;
  }
  const auto n = static_cast<std::int32_t>(rows.size());
  text(font, with_count(title, rows.size()), r.x + 2, r.y + 2, r.w - 4, 22,
       role(UiRole::text_secondary), glyphs, 0.52f, true);
  // The band for the rows: 30 px below the top for the heading and 14 px clear at the bottom.
  // Layout, pointer areas and the clip all have to use these two values.
  const float top = r.y + 30, bottom = r.y + r.h - 14;
  const ListWindow lw = list_window(n, bottom - top, 54.0f, first_row, fraction);
  const float u = std::min(r.w, 880.0f);
  // Taken after the heading and before the card, so clip_rows cuts the card and the rows but
  // leaves the heading whole.
  const std::size_t p0 = panels.size(), g0 = glyphs.size();
  draw_card(panels, {r.x, top, u, std::min((n - lw.first) * 54.0f, bottom - top)});
  const char* again = pick("Run again", "重新运行");
  for (std::int32_t i = lw.first; i < n; ++i) {
    // With row 3 first and 21.6 px of it hidden, row 3 starts 21.6 px above the band and row 4
    // starts 32.4 px inside it.
    const float ry = top + (i - lw.first) * 54.0f - lw.offset;
    if (ry >= bottom) break;
    // Only the part of the row inside the band takes the pointer. With the full 54 px, the hidden
    // part of the first row would react under the heading above it.
    const float vt = std::max(ry, top), vb = std::min(ry + 54.0f, bottom);
    if (vb <= vt) continue;
    const auto& row = rows[static_cast<std::size_t>(i)];
    const UiWidgetState st = input.interact(kHistoryRowBase + static_cast<std::uint64_t>(i),
                                            {r.x, vt, u, vb - vt}, true, false, UiCursor::Hand);
    draw_list_row(panels, {r.x, ry, u, 54}, i == lw.first, i == selected, st, 58);
    draw_icon_tile(panels, {r.x + 16, ry + 12, 30, 30}, history_tile_color(row.detail),
                   TileIcon::Terminal);
    // The "Run again" label shows only while the row is hovered or pressed. Its width and 16 px of
    // space are then taken from the text column, so that a long command is shortened before it
    // instead of running beneath it.
    const float p = hot(st) ? measure_text(font, again, false, false, 0.52f) + 16 : 0.0f;
    const float tw = std::max((r.x + u - 16 - p) - (r.x + 58), 0.0f);
    text(font, elide_text_end(font, row.title, tw, false, false, 0.54f), r.x + 58, ry + 8, tw, 20,
         role(UiRole::text_primary), glyphs, 0.54f);
    text(font, elide_text_end(font, row.detail, tw, false, false, 0.52f), r.x + 58, ry + 28, tw, 18,
         role(UiRole::text_secondary), glyphs, 0.52f);
    if (hot(st))
      text(font, again, r.x + u - 16 - p, ry, p, 54, role(UiRole::accent), glyphs, 0.52f, false,
           TextAlign::Right);
    // The highlight above is drawn from the `selected` argument, so a newly clicked row appears
    // selected from the next frame on, after the page has stored the result.
    if (run_click(input, kHistoryRowBase + static_cast<std::uint64_t>(i)))
      result.selected = result.run = i;
  }
  clip_rows(panels, glyphs, p0, g0, top, bottom);
  result.first_row = lw.first;
  return result;
}

// [SECTION] Snippet list and the Shell history panel

std::uint64_t draw_snippet_list(const UiRect& r, std::string_view title,
                                const std::vector<core::ListItem>& rows, std::int32_t selected,
                                render::FontAtlas& font, UiInput& input, PanelList& panels,
                                GlyphList& glyphs) {
  // The list returns two row numbers in one value: the row to run in the upper 32 bits, or -1, and
  // the selected row in the lower 32. draw_snippets_page takes them apart again.
  std::int32_t run = -1;
  const auto pack = [&] {
    // Both numbers pass through uint32_t first; otherwise a selection of -1 would be sign-extended
    // and overwrite the upper half. Run 2 with selection 2 packs to 0x0000000200000002, and no run
    // with selection 0 to 0xFFFFFFFF00000000.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(run)) << 32) |
           static_cast<std::uint32_t>(selected);
  };
  if (rows.empty()) {
    draw_empty_state(r, TileIcon::Terminal, argb(0xFF30B0C7),
                     pick("No snippets yet", "还没有代码片段"),
                     pick("Save frequent commands and run them in one click.",
                          "保存常用命令，点一下就能在当前终端运行。"),
                     font, panels, glyphs);
    return pack();
  }
  text(font, with_count(title, rows.size()), r.x + 2, r.y + 2, r.w - 4, 22,
       role(UiRole::text_secondary), glyphs, 0.52f, true);
  const float top = r.y + 30, bottom = r.y + r.h - 8;
  // Counts the rows that fit whole, since this list neither scrolls nor clips: a band of 300 px
  // gives 5 rows of 54 px.
  std::int32_t k = 0;
  while (k < static_cast<std::int32_t>(rows.size()) && top + (k + 1) * 54.0f <= bottom) ++k;
  if (k == 0) return pack();
  const float u = std::min(r.w, 880.0f);
  draw_card(panels, {r.x, top, u, k * 54.0f});
  const char* run_label = pick("Run", "运行");
  // `selected` changes inside the loop when a row is clicked. Comparing with the value passed in
  // keeps the highlight on one and the same row for the whole frame.
  const std::int32_t passed = selected;
  for (std::int32_t i = 0; i < k; ++i) {
    const float ry = top + i * 54.0f;
    const auto& row = rows[static_cast<std::size_t>(i)];
    const std::uint64_t id = kSnippetRowBase + static_cast<std::uint64_t>(i);
    const UiWidgetState st = input.interact(id, {r.x, ry, u, 54}, true, false, UiCursor::Hand);
    draw_list_row(panels, {r.x, ry, u, 54}, i == 0, i == passed, st, 60);
    draw_icon_tile(panels, {r.x + 16, ry + 11, 32, 32}, argb(0xFF30B0C7), TileIcon::Terminal);
    const float p = hot(st) ? measure_text(font, run_label, false, false, 0.52f) + 16 : 0.0f;
    const float tw = std::max((r.x + u - 16 - p) - (r.x + 60), 0.0f);
    text(font, elide_text_end(font, row.title, tw, true, false, 0.58f), r.x + 60, ry + 8, tw, 20,
         role(UiRole::text_primary), glyphs, 0.58f, true);
    // The "$ " belongs to the drawing only; the page runs the row's `detail` without it.
    text(font, elide_text_end(font, "$ " + row.detail, tw, false, false, 0.5076f), r.x + 60,
         ry + 28, tw, 18, role(UiRole::text_secondary), glyphs, 0.5076f);
    if (hot(st))
      text(font, run_label, r.x + u - 16 - p, ry, p, 54, role(UiRole::accent), glyphs, 0.52f, false,
           TextAlign::Right);
    if (run_click(input, id)) selected = run = i;
  }
  return pack();
}

// Returns the clicked row or -1. A click here only saves the command as a snippet and does not run
// it, so it needs no run_click test against double clicks.
std::int32_t draw_shell_history_panel(const UiRect& r, const std::vector<core::ListItem>& rows,
                                      render::FontAtlas& font, UiInput& input, PanelList& panels,
                                      GlyphList& glyphs, bool& close) {
  panels.push_back(make_panel(r, 0, role(UiRole::control)));
  panels.push_back(make_panel(r.x, r.y, 1, r.h, 0, role(UiRole::separator)));
  text(font, pick("Shell history", "Shell 历史"), r.x + 24, r.y + 18, r.w - 90, 24,
       role(UiRole::text_primary), glyphs, 0.64f, true);
  text(font, pick("Click a command to save it", "点击任意命令即可存为代码片段"), r.x + 24, r.y + 44,
       r.w - 48, 16, role(UiRole::text_secondary), glyphs, 0.52f);
  const UiRect close_rect{r.x + r.w - 42, r.y + 16, 28, 28};
  const UiWidgetState cs =
      input.interact(kShellHistoryCloseId, close_rect, true, false, UiCursor::Hand);
  if (cs == UiWidgetState::Hover)
    panels.push_back(make_panel(close_rect, 5, role(UiRole::control_hover)));
  text(font, "✕", close_rect.x, close_rect.y, close_rect.w, close_rect.h,
       role(UiRole::text_secondary), glyphs, 0.58f, false, TextAlign::Centre);
  // `close` is only ever set to true here, so the caller has to pass it in as false.
  if (input.clicked(kShellHistoryCloseId)) close = true;
  panels.push_back(
      make_panel(r.x + 16, r.y + 72, r.w - 32, 1, 0, with_alpha(role(UiRole::separator), 0.7f)));
  std::int32_t result = -1;
  float ry = r.y + 82;
  // Draws rows as long as a whole one ends at least 12 px above the panel's bottom: a panel 400 px
  // high shows 7, the last ending at 376. The panel does not scroll.
  for (std::size_t i = 0; i < rows.size() && ry + 42 <= r.y + r.h - 12; ++i, ry += 42) {
    const std::uint64_t id = kShellHistoryRowBase + i;
    const UiWidgetState st =
        input.interact(id, {r.x + 12, ry, r.w - 24, 42}, true, false, UiCursor::Hand);
    const bool h = hot(st);
    if (h)
      panels.push_back(make_panel(r.x + 12, ry + 3, r.w - 24, 36, 7, role(UiRole::accent_tint)));
    text(font, "$", r.x + 24, ry, 16, 42, h ? role(UiRole::accent) : role(UiRole::text_secondary),
         glyphs, 0.54f, true);
    const UiColor& tp = role(UiRole::text_primary);
    // The text starts 46 px in and is 88 px narrower than the panel, so it ends 42 px from the
    // right edge. The plus sign of a hovered row begins 40 px from that edge and stays clear of
    // the longest command.
    text(font, elide_text_end(font, rows[i].title, r.w - 88, false, false, 0.54f), r.x + 46, ry,
         r.w - 88, 42, h ? tp : with_alpha(tp, 0.82f), glyphs, 0.54f);
    if (h) {
      const float cx = r.x + r.w - 34, cy = ry + 21;
      // Two crossed bars, 12 by 2 and 2 by 12, make the plus sign around (cx, cy).
      panels.push_back(make_panel(cx - 6, cy - 1, 12, 2, 1, role(UiRole::accent)));
      panels.push_back(make_panel(cx - 1, cy - 6, 2, 12, 1, role(UiRole::accent)));
    }
    if (input.clicked(id)) result = static_cast<std::int32_t>(i);
  }
  return result;
}

// [SECTION] Connection log

ConnectionLogPageResult draw_connection_log(const UiRect& r, std::string_view title,
                                            const std::vector<core::ConnectionLogEntry>& entries,
                                            std::int32_t selected, render::FontAtlas& font,
                                            UiInput& input, PanelList& panels, GlyphList& glyphs,
                                            std::int32_t first_row, float row_fraction) {
  // The result keeps three actions apart: a click on a row opens it, a right-click asks for its
  // details, and Clear is reported as a flag. Nothing in the log is changed here.
  ConnectionLogPageResult result;
  result.selected = selected;
  const bool zh = core::ui_language_is_chinese();
  if (entries.empty()) {
    draw_empty_state(
        r, TileIcon::Document, argb(0xFF64748B), pick("No connections yet", "暂无连接记录"),
        pick("Sessions are logged here once you connect.", "连接一台主机后，会话会记录在这里。"),
        font, panels, glyphs);
    // Returns before the header is drawn, so an empty log offers no Clear button.
    return result;
  }
  const auto n = static_cast<std::int32_t>(entries.size());
  std::int32_t live = 0;
  for (const auto& e : entries)
    if (e.status == core::ConnectionStatus::Live) ++live;
  std::string header = with_count(title, entries.size());
  if (live > 0) header += " · " + std::to_string(live) + (zh ? " 个进行中" : " live");
  text(font, header, r.x + 2, r.y + 14, 0.6f * r.w, 28, role(UiRole::text_secondary), glyphs, 0.52f,
       true);
  const char* clear_label = pick("Clear…", "清空…");
  const float bw = measure_text(font, clear_label, false, false, 0.58f) + 28;
  const UiRect clear_rect{r.x + r.w - bw, r.y + 13, bw, 30};
  const UiWidgetState cst = input.interact(kLogClearId, clear_rect, true, false, UiCursor::Hand);
  draw_small_card(panels, clear_rect);
  draw_hover_fill(panels, clear_rect, cst, 7);
  text(font, clear_label, clear_rect.x, clear_rect.y, bw, 30, role(UiRole::text_primary), glyphs,
       0.58f, false, TextAlign::Centre);
  if (input.clicked(kLogClearId)) result.clear = true;

  // Narrow pages drop columns: the status needs more than 560 px and the user more than 760. A
  // width of 0 marks a dropped column for the layout and for the drawing code below.
  const float sw = r.w > 560 ? 96.0f : 0.0f;
  const float uw = r.w > 760 ? 150.0f : 0.0f;
  // The 216 are the 200 px before the host column and 16 at the right edge. On a 900 px page 150 +
  // 14 go to the user and 96 + 14 to the status, which leaves 410 for the host. The user column
  // then runs from 624 to 774 and the status starts at 788, 14 px after it.
  const float hw = std::max(r.w - 216 - (uw > 0 ? uw + 14 : 0) - (sw > 0 ? sw + 14 : 0), 80.0f);
  const float ux = r.x + 200 + hw + 14, sx = r.x + r.w - 16 - sw;
  const float yc = r.y + 52, top = r.y + 76, bottom = r.y + r.h - 14;
  const ListWindow lw = list_window(n, bottom - top, 56.0f, first_row, row_fraction);
  // One card lies behind the captions and the rows; it ends with the last row or at the bottom of
  // the band, whichever comes first.
  draw_card(panels, {r.x, yc - 2, r.w, std::min(top + 56.0f * (n - lw.first), bottom) - yc + 2});
  panels.push_back(make_panel(r.x, top - 1, r.w, 1, 0, role(UiRole::separator)));
  const auto caption = [&](const char* t, float x, float w) {
    text(font, t, x, yc, w, 24, role(UiRole::text_tertiary), glyphs, 0.4784f, true);
  };
  caption(pick("Date", "日期"), r.x + 16, 170);
  caption(pick("Host", "主机"), r.x + 200, hw);
  if (uw > 0) caption(pick("User", "用户"), ux, uw);
  if (sw > 0) caption(pick("Status", "状态"), sx, sw);

  // Taken after the card, the separator and the captions. They stand above `top`, so a clip that
  // included them would cut them away.
  const std::size_t p0 = panels.size(), g0 = glyphs.size();
  for (std::int32_t i = lw.first; i < n; ++i) {
    const float ri = top + 56.0f * (i - lw.first) - lw.offset;
    if (ri >= bottom) break;
    const float vt = std::max(ri, top), vb = std::min(ri + 56.0f, bottom);
    if (vb <= vt) continue;
    const auto& e = entries[static_cast<std::size_t>(i)];
    const std::uint64_t id = kLogRowBase + static_cast<std::uint64_t>(i);
    const UiWidgetState st =
        input.interact(id, {r.x, vt, r.w, vb - vt}, true, false, UiCursor::Hand);
    draw_list_row(panels, {r.x, ri, r.w, 56}, i == lw.first, i == selected, st, 16);
    const float mid = ri + 28;
    // Shortened to the column like the host: at a large interface text size
    // a time span is wider than 170 pixels and ran into the host's text.
    text(font, elide_text_end(font, format_log_date(e.started_at), 170, false, false, 0.58f),
         r.x + 16, mid - 19, 170, 20, role(UiRole::text_primary), glyphs, 0.58f);
    text(font, elide_text_end(font, connection_row_span(e, zh), 170, false, false, 0.52f), r.x + 16,
         mid + 1, 170, 18, role(UiRole::text_secondary), glyphs, 0.52f);
    text(font, elide_text_end(font, e.host, hw - 8, true, false, 0.58f), r.x + 200, mid - 19, hw,
         20, role(UiRole::text_primary), glyphs, 0.58f, true);
    // The second line names the user in any width, so the name is still readable when the page is
    // too narrow for the user column.
    std::string line2 = connection_protocol_label(e, zh);
    if (!e.user.empty()) line2 += ", " + e.user;
    text(font, elide_text_end(font, line2, hw - 8, false, false, 0.52f), r.x + 200, mid + 1, hw, 18,
         role(UiRole::text_secondary), glyphs, 0.52f);
    if (uw > 0 && !e.user.empty())
      text(font, elide_text_end(font, e.user, uw - 8, false, false, 0.58f), ux, ri, uw, 56,
           role(UiRole::text_secondary), glyphs, 0.58f);
    if (sw > 0) {
      const auto status = e.status;
      const UiColor dot = status == core::ConnectionStatus::Live     ? role(UiRole::success)
                          : status == core::ConnectionStatus::Failed ? role(UiRole::danger)
                                                                     : role(UiRole::text_tertiary);
      panels.push_back(make_panel(sx, mid - 3.5f, 7, 7, 3.5f, dot));
      const char* state = status == core::ConnectionStatus::Live     ? pick("Live", "进行中")
                          : status == core::ConnectionStatus::Failed ? pick("Failed", "失败")
                                                                     : pick("Closed", "已结束");
      text(font, state, sx + 14, ri, sw - 14, 56,
           status == core::ConnectionStatus::Closed ? role(UiRole::text_secondary)
                                                    : role(UiRole::text_primary),
           glyphs, 0.52f);
    }
    if (input.clicked(id)) result.selected = result.open = i;
    // The right-clicked row is selected as well, so that the selection the page stores names the
    // same row as the details it opens.
    if (input.right_clicked(id)) {
      result.selected = i;
      result.detail = i;
    }
  }
  // Follows the rows so that it lies on top of them, and precedes the clip, which covers
  // everything appended since p0.
  draw_list_scrollbar(panels, lw, 56.0f, r.x + r.w, top, bottom);
  clip_rows(panels, glyphs, p0, g0, top, bottom);
  result.first_row = lw.first;
  return result;
}

// [SECTION] Port forwarding rows

ForwardPageResult draw_port_forwarding_page(const UiRect& a, std::string_view caption,
                                            const std::vector<core::ForwardListRow>& rows,
                                            std::int32_t selected, render::FontAtlas& font,
                                            UiInput& input, PanelList& panels, GlyphList& glyphs,
                                            std::int32_t first_row, float fraction) {
  // A toggled value of -1 means that no rule was clicked; as in the history list, an empty page
  // hands back first row 0.
  ForwardPageResult result{selected, -1, 0};
  if (rows.empty()) {
    draw_empty_state(a, TileIcon::Forward, argb(0xFF0A84FF),
                     pick("No port forwards yet", "还没有端口转发"),
                     pick("Map a remote service to a local port, or open a SOCKS proxy.",
                          "把远程服务映射到本机端口，或开一个 SOCKS 代理。"),
                     font, panels, glyphs);
    return result;
  }
  text(font, with_count(caption, rows.size()), a.x + 2, a.y + 2, a.w - 4, 22,
       role(UiRole::text_secondary), glyphs, 0.52f, true);
  const float cw = std::min(a.w, 880.0f);
  // The rows scroll inside the page: a long rule list would otherwise run
  // under the status bar and out of the window, its last rules out of reach.
  const float top = a.y + 30, bottom = a.y + a.h - 8;
  const auto n = static_cast<std::int32_t>(rows.size());
  const ListWindow lw = list_window(n, bottom - top, 56.0f, first_row, fraction);
  draw_card(panels, {a.x, top, cw, std::min(top + 56.0f * (n - lw.first), bottom) - top});
  const std::size_t p0 = panels.size(), g0 = glyphs.size();
  for (std::int32_t i = lw.first; i < n; ++i) {
    const float ry = top + 56.0f * static_cast<float>(i - lw.first) - lw.offset;
    if (ry >= bottom) break;
    const float vt = std::max(ry, top), vb = std::min(ry + 56.0f, bottom);
    if (vb <= vt) continue;
    const auto& row = rows[static_cast<std::size_t>(i)];
    const std::uint64_t id = kForwardRowBase + static_cast<std::uint64_t>(i);
    const UiWidgetState st =
        input.interact(id, {a.x, vt, cw, vb - vt}, true, false, UiCursor::Hand);
    draw_list_row(panels, {a.x, ry, cw, 56}, i == lw.first, i == selected, st, 60);
    const auto kind = static_cast<std::int32_t>(row.kind);
    draw_icon_tile(panels, {a.x + 16, ry + 12, 32, 32}, forward_kind_color(kind),
                   TileIcon::Forward);
    // A sheet in the smallest window leaves the rows too narrow for the switch
    // beside the tile, which it then covered; the state still reads in the
    // line below the rule, and a click on the row still toggles it.
    if (cw >= 112)
      draw_toggle_switch(panels, {a.x + cw - 56, ry + 16, 40, 24}, row.active,
                         UiWidgetState::Normal);
    // 60 px go to the tile on the left and 72 to the switch on the right. On a card of 880 px the
    // text ends at 808 and the switch starts at 824. A card under 132 px leaves no room for text,
    // hence the floor of 0.
    const float tw = std::max(0.0f, cw - 132);
    text(font, elide_text_end(font, row.text, tw, true, false, 0.58f), a.x + 60, ry + 9, tw, 20,
         role(UiRole::text_primary), glyphs, 0.58f, true);
    const char* kind_text = kind == 0   ? pick("Local", "本地转发")
                            : kind == 1 ? pick("Remote", "远程转发")
                            : kind == 2 ? pick("Dynamic · SOCKS", "动态转发 · SOCKS")
                                        : "";
    const std::string sub = std::string(kind_text) + " · " +
                            (row.active ? pick("Running", "运行中") : pick("Stopped", "已停止"));
    // The kind and state stay in the text column too, clear of the switch on a narrowed page.
    text(font, elide_text_end(font, sub, tw, false, false, 0.52f), a.x + 60, ry + 29, tw, 18,
         row.active ? role(UiRole::text_secondary) : role(UiRole::text_tertiary), glyphs, 0.52f);
    // The whole row is the click target and the switch is only a picture of row.active. That state
    // does not change here: the page passes the index on as a request, and the switch moves once
    // the rows say so.
    if (input.clicked(id)) result.selected = result.toggled = i;
  }
  draw_list_scrollbar(panels, lw, 56.0f, a.x + cw, top, bottom);
  clip_rows(panels, glyphs, p0, g0, top, bottom);
  result.first_row = lw.first;
  return result;
}

// [SECTION] Known hosts page

namespace {

// Draws the badge with its right edge at `right` and its middle at `cy`. Both layouts subtract a
// fixed amount for it from their text width, so a new badge width has to be carried over to them.
float draw_git_badge(render::FontAtlas& font, PanelList& panels, GlyphList& glyphs, float right,
                     float cy) {
  panels.push_back(make_panel(right - 36, cy - 9, 36, 18, 9,
                              mix(role(UiRole::surface), role(UiRole::text_primary), 0.07f)));
  text(font, "Git", right - 36, cy - 9, 36, 18, role(UiRole::text_secondary), glyphs, 0.4784f,
       false, TextAlign::Centre);
  return 36.0f;
}

// Reports only a wish to change the view. Half 0 stands for the cards and half 1 for the list; the
// current view comes in as `list_view`, and the page flips it after drawing.
void draw_view_switch(float x, float y, bool list_view, UiInput& input, PanelList& panels,
                      KnownHostsPageResult& result) {
  const UiColor& primary = role(UiRole::text_primary);
  panels.push_back(
      make_panel(x, y + 4, 68, 30, 7, mix(role(UiRole::window_background), primary, 0.06f)));
  for (int seg = 0; seg < 2; ++seg) {
    const float sx = x + 34.0f * seg;
    const std::uint64_t id = seg == 0 ? kKnownGridSegId : kKnownListSegId;
    const UiWidgetState st = input.interact(id, {sx, y + 4, 34, 30}, true, false, UiCursor::Hand);
    const bool active = (seg == 1) == list_view;
    const UiRect inner{sx + 2, y + 6, 30, 26};
    if (active) draw_small_card(panels, inner);
    else if (hot(st))
      panels.push_back(make_panel(inner, 6, mix(role(UiRole::window_background), primary, 0.10f)));
    const UiColor icon = active ? primary : role(UiRole::text_secondary);
    const float cx = sx + 17, cy = y + 19;
    if (seg == 0) {
      // Four squares of 5.5 px, at -6.75 and 1.25 from the centre on both axes, which leaves a gap
      // of 2.5 px and keeps the icon centred.
      for (float ox : {-6.75f, 1.25f})
        for (float oy : {-6.75f, 1.25f})
          panels.push_back(make_panel(cx + ox, cy + oy, 5.5f, 5.5f, 1.6f, icon));
    } else {
      for (float oy : {-5.0f, 0.0f, 5.0f}) {
        panels.push_back(make_panel(cx - 7, cy + oy - 1.1f, 2.2f, 2.2f, 1.1f, icon));
        panels.push_back(make_panel(cx - 3, cy + oy - 0.8f, 10, 1.6f, 0.8f, icon));
      }
    }
    // The result is a toggle and not a chosen view, so a click on the half that is already active
    // must be ignored, or it would switch away from it.
    if (!active && input.clicked(id)) result.toggle_view = true;
  }
}

// Draws the field and reports a click on it; the text and the focus belong to the page, which
// passes them in anew each frame.
void draw_known_search(float fx, float y, float width, const std::string& query, bool focused,
                       render::FontAtlas& font, UiInput& input, PanelList& panels,
                       GlyphList& glyphs, KnownHostsPageResult& result) {
  const UiRect field{fx, y + 4, width, 30};
  const UiWidgetState st = input.interact(kKnownSearchId, field, true, false, UiCursor::IBeam);
  // The tinted frame reaches 3 px beyond the field on each side and is pushed before it, so the
  // field covers all but its rim.
  if (focused) {
    panels.push_back(make_panel(field.x - 3, field.y - 3, field.w + 6, field.h + 6, 10,
                                with_alpha(role(UiRole::accent), 0.25f)));
  }
  PanelInstance p = make_panel(field, 7, role(UiRole::surface));
  p.params[1] = focused ? 1.5f : 1.0f;
  set_panel_color(p.border, focused   ? with_alpha(role(UiRole::accent), 0.9f)
                            : hot(st) ? with_alpha(role(UiRole::text_primary), 0.22f)
                                      : role(UiRole::separator));
  panels.push_back(p);
  const UiColor& tert = role(UiRole::text_tertiary);
  const float mx = fx + 15, my = y + 17.8f;
  // The magnifier's lens has a fully transparent fill, so the field shows through and only the
  // border is seen.
  PanelInstance ring = make_panel(mx - 4.5f, my - 4.5f, 9, 9, 4.5f, UiColor{0, 0, 0, 0});
  ring.params[1] = 1.5f;
  set_panel_color(ring.border, tert);
  panels.push_back(ring);
  PanelInstance handle = make_panel(mx + 2.4f, my + 4.2f - 1.6f, 4.5f, 1.6f, 0.8f, tert);
  handle.extra[1] = 0.785f;
  panels.push_back(handle);
  const float tw = width - 38;
  float shown_w = 0.0f;
  if (query.empty()) {
    // Shortened like a typed query: at a large interface text size the whole
    // placeholder ran out of the field into the view switch beside it.
    text(font, elide_text_end(font, pick("Search hosts", "搜索主机"), tw, false, false, 0.58f),
         fx + 28, y + 4, tw, 30, tert, glyphs, 0.58f);
  } else {
    // A query wider than the field keeps its end rather than its beginning, so the letters being
    // typed stay in view beside the caret.
    const std::string tail = fit_text_tail(font, query, tw, false, false, 0.58f);
    shown_w = measure_text(font, tail, false, false, 0.58f);
    text(font, tail, fx + 28, y + 4, tw, 30, role(UiRole::text_primary), glyphs, 0.58f);
  }
  if (focused) {
    // The caret stands 1 px after the visible part of the query. For an empty query it goes to
    // where the first letter will appear, in front of the placeholder, whose width is not counted.
    const float cx = query.empty() ? fx + 29 : fx + 28 + shown_w + 1;
    draw_text_caret(panels, {cx, y + 11, 1.5f, 16}, 0.75f);
  }
  if (input.clicked(kKnownSearchId)) result.search_clicked = true;
}

}  // namespace

// Draws the toolbar and then the rows as a list or as cards. `rows` is the filtered list, so the
// count in the heading and the row numbers returned refer to it, not to the whole file. first_row
// counts rows in the list layout but lines of cards in the other one.
KnownHostsPageResult draw_known_hosts_page(const UiRect& r, std::string_view label,
                                           const std::vector<core::ListItem>& rows,
                                           std::int32_t selected, render::FontAtlas& font,
                                           UiInput& input, PanelList& panels, GlyphList& glyphs,
                                           std::int32_t first_row, float fraction,
                                           const std::string& search_text, bool search_focused,
                                           bool list_view) {
  KnownHostsPageResult result;
  result.selected = selected;
  const char* import_label = pick("Import…", "导入…");
  const float iw = measure_text(font, import_label, false, false, 0.58f) + 28;
  const UiRect import_rect{r.x, r.y + 4, iw, 30};
  const UiWidgetState ist =
      input.interact(kKnownImportId, import_rect, true, false, UiCursor::Hand);
  draw_small_card(panels, import_rect);
  draw_hover_fill(panels, import_rect, ist, 7);
  text(font, import_label, import_rect.x, import_rect.y, iw, 30, role(UiRole::text_primary), glyphs,
       0.58f, false, TextAlign::Centre);
  if (input.clicked(kKnownImportId)) result.import_clicked = true;
  draw_view_switch(r.x + r.w - 68, r.y, list_view, input, panels, result);
  // The search field takes 30% of the page within 140 to 220 px: a page of 600 px gives 180. It is
  // placed from the right, 10 px before the 68 px wide view switch.
  const float sw = std::clamp(r.w * 0.3f, 140.0f, 220.0f);
  draw_known_search(r.x + r.w - 68 - 10 - sw, r.y, sw, search_text, search_focused, font, input,
                    panels, glyphs, result);
  text(font, with_count(label, rows.size()), r.x + 2, r.y + 40, 240, 18,
       role(UiRole::text_secondary), glyphs, 0.52f, true);

  const float top = r.y + 66, bottom = r.y + r.h - 14;
  const std::size_t p0 = panels.size(), g0 = glyphs.size();
  const auto count = static_cast<std::int32_t>(rows.size());
  // Set by either layout when its first line is scrolled partly above `top`; only then does the
  // clip at the end run.
  bool clipped = false;
  if (list_view) {
    const ListWindow lw = list_window(count, bottom - top, 46.0f, first_row, fraction);
    clipped = lw.offset > 0.0f;
    result.first_row = lw.first;
    const float k = std::min(r.w, 880.0f);
    if (count > 0)
      draw_card(panels, {r.x, top, k, std::min((count - lw.first) * 46.0f, bottom - top)});
    // The key type gets a right-aligned box of 35% of the row, at most 220 px: a 500 px row gives
    // 175. The host text ends to the left of it.
    const float kw = std::min(k * 0.35f, 220.0f);
    for (std::int32_t i = lw.first; i < count; ++i) {
      const float t = top + (i - lw.first) * 46.0f - lw.offset;
      if (t >= bottom) break;
      const float vt = std::max(t, top), vb = std::min(t + 46.0f, bottom);
      if (vb <= vt) continue;
      const auto& row = rows[static_cast<std::size_t>(i)];
      const std::uint64_t id = kKnownRowBase + static_cast<std::uint64_t>(i);
      const UiWidgetState st =
          input.interact(id, {r.x, vt, k, vb - vt}, true, false, UiCursor::Hand);
      draw_list_row(panels, {r.x, t, k, 46}, i == lw.first, i == selected, st, 52);
      draw_icon_tile(panels, {r.x + 14, t + 10, 26, 26}, key_type_color(row.detail),
                     TileIcon::Fingerprint);
      const float box_x = r.x + k - 16 - kw;
      text(font, row.detail, box_x, t, kw, 46, role(UiRole::text_secondary), glyphs, 0.52f, false,
           TextAlign::Right);
      float host_right = box_x - 10;
      // A key type wider than its box reaches left of it; the host stops there.
      const float type_w = measure_text(font, row.detail, false, false, 0.52f);
      if (type_w > kw) host_right = r.x + k - 16 - type_w - 10;
      if (is_code_hosting_host(row)) {
        draw_git_badge(font, panels, glyphs, host_right, t + 23);
        host_right -= 36 + 10;
      }
      const float hw = std::max(host_right - (r.x + 52), 0.0f);
      text(font, elide_text_end(font, row.title, hw, false, false, 0.58f), r.x + 52, t, hw, 46,
           role(UiRole::text_primary), glyphs, 0.58f);
      if (input.clicked(id)) result.selected = i;
      if (input.right_clicked(id)) {
        result.menu_row = i;
        // The anchor is the whole row, not just its visible part, so the menu is placed the same
        // way for a row that is partly scrolled out.
        result.menu_anchor = {r.x, t, k, 46};
      }
    }
  } else {
    // A card needs 230 px and a gap of 12, and the added 12 makes up for the last card having no
    // gap after it. At 1000 px, 1012 / 242 gives 4 columns of (1000 - 36) / 4 = 241 px. A page too
    // narrow for one card still gets a single column of its full width.
    const std::int32_t cols = std::max(static_cast<std::int32_t>((r.w + 12) / 242), 1);
    const float c = (r.w - 12.0f * (cols - 1)) / cols;
    // Rounds up, so a last line that is only partly filled counts: 10 hosts in 4 columns make 3
    // lines, and no hosts make none.
    const std::int32_t lines = (count + cols - 1) / cols;
    // The scroll unit is a line of 76 px: the 64 px card and the 12 px gap below it.
    const ListWindow lw = list_window(lines, bottom - top, 76.0f, first_row, fraction);
    clipped = lw.offset > 0.0f;
    result.first_row = lw.first;
    for (std::int32_t line = lw.first; line < lines; ++line) {
      const float t = top + (line - lw.first) * 76.0f - lw.offset;
      if (t >= bottom) break;
      // Uses the card's 64 px and not the line's 76, so the gap takes no clicks, and a line of
      // which only the gap is still in the band is skipped.
      const float vt = std::max(t, top), vb = std::min(t + 64.0f, bottom);
      if (vb <= vt) continue;
      for (std::int32_t col = 0; col < cols; ++col) {
        const std::int32_t i = line * cols + col;
        if (i >= count) break;
        const auto& row = rows[static_cast<std::size_t>(i)];
        const float cx = r.x + col * (c + 12);
        const std::uint64_t id = kKnownRowBase + static_cast<std::uint64_t>(i);
        const UiWidgetState st =
            input.interact(id, {cx, vt, c, vb - vt}, true, false, UiCursor::Hand);
        const bool sel = i == selected;
        const UiColor& surface = role(UiRole::surface);
        PanelInstance card = make_panel(cx, t, c, 64, 12,
                                        sel       ? mix(surface, role(UiRole::accent), 0.05f)
                                        : hot(st) ? mix(surface, role(UiRole::text_primary), 0.02f)
                                                  : surface);
        card.params[1] = sel ? 2.0f : 1.0f;
        const UiColor sep = role(UiRole::separator);
        set_panel_color(card.border, sel ? with_alpha(role(UiRole::accent), 0.9f)
                                         : with_alpha(sep, sep.a * 0.55f));
        card.params[2] = hot(st) ? 12.0f : 8.0f;
        card.extra[0] = hot(st) ? 2.5f : 1.5f;
        set_panel_color(card.shadow, role(UiRole::shadow_color));
        panels.push_back(card);
        if (st == UiWidgetState::Focused)
          draw_focus_ring_if_visible(panels, {cx + 2, t + 2, c - 4, 60}, 10);
        draw_icon_tile(panels, {cx + 14, t + 16, 32, 32}, key_type_color(row.detail),
                       TileIcon::Fingerprint);
        // The text starts 58 px into the card and keeps 14 px on the right. A 241 px card leaves
        // 169, or 127 beside a Git badge, which then stands 8 px after the text.
        float u = c - 72;
        if (is_code_hosting_host(row)) {
          draw_git_badge(font, panels, glyphs, cx + c - 12, t + 19);
          u -= 42;
        }
        u = std::max(u, 0.0f);
        text(font, elide_text_end(font, row.title, u, true, false, 0.58f), cx + 58, t + 13, u, 20,
             role(UiRole::text_primary), glyphs, 0.58f, true);
        text(font, elide_text_end(font, row.detail, u, false, false, 0.52f), cx + 58, t + 33, u, 18,
             role(UiRole::text_secondary), glyphs, 0.52f);
        if (input.clicked(id)) result.selected = i;
        if (input.right_clicked(id)) {
          result.menu_row = i;
          result.menu_anchor = {cx, t, c, 64};
        }
      }
    }
  }
  if (clipped) clip_rows(panels, glyphs, p0, g0, top, bottom);
  return result;
}

// Returns `rows` itself for an empty query, else a reference to a static copy of the matching
// rows. A later call may rebuild that copy, so the result should be used within the frame and not
// kept. Row numbers taken from it are positions in the filtered list.
const std::vector<core::ListItem>& filtered_known_hosts(const std::vector<core::ListItem>& rows,
                                                        const std::string& query) {
  if (query.empty()) return rows;
  // Cached per query and list: a 20,000-row file is not searched every frame.
  static std::vector<core::ListItem> cache;
  static std::string cached_query;
  static const core::ListItem* cached_data = nullptr;
  static std::size_t cached_size = 0;
  static std::size_t cached_sum = 0;
  std::size_t sum = 0;  // the rows' total length: a changed row shows in it
  // Only the lengths are read, which costs far less per frame than lowering and searching each
  // title. The factor 31 on the title makes a character that moves from title to detail change the
  // sum.
  for (const auto& r : rows) sum += r.title.size() * 31 + r.detail.size();
  // A different query, another row buffer, another row count or another sum each force a new
  // search; if all four agree, the copy from the earlier call is used again.
  if (query != cached_query || rows.data() != cached_data || rows.size() != cached_size ||
      sum != cached_sum) {
    cache.clear();
    for (const auto& r : rows)
      if (filter_known_hosts_match(r, query)) cache.push_back(r);
    cached_query = query;
    cached_data = rows.data();
    cached_size = rows.size();
    cached_sum = sum;
  }
  return cache;
}

// [SECTION] Page frames

namespace {

// Split button of the Snippets and Port forwarding pages; returns 1 for the
// main part, 2 for the chevron, else 0. `m` gets the main part's width.
int draw_split_button(const UiRect& r, const char* label, bool menu_open, float& m,
                      render::FontAtlas& font, UiInput& input, PanelList& panels,
                      GlyphList& glyphs) {
  const float lw = measure_text(font, label, false, false, 0.58f);
  // 30 px before the label hold the plus icon and 14 follow it. The Snippets page needs this width
  // to place its next button beside the chevron.
  m = lw + 44;
  const UiRect main{r.x, r.y + 4, m, 30}, chev{r.x + m, r.y + 4, 28, 30};
  const UiWidgetState ms = input.interact(kSplitMainId, main, true, false, UiCursor::Hand);
  const UiWidgetState cs = input.interact(kSplitChevronId, chev, true, false, UiCursor::Hand);
  draw_small_card(panels, {r.x, r.y + 4, m + 28, 30});
  draw_hover_fill(panels, inset_rect(main, 1, 1, 1, 1), ms, 7);
  draw_hover_fill(panels, inset_rect(chev, 1, 1, 1, 1), cs, 7);
  draw_toolbar_icon(panels, ToolbarIcon::Add, {r.x + 8, r.y + 4, 18, 30}, role(UiRole::accent),
                    role(UiRole::surface));
  text(font, label, r.x + 30, r.y + 4, lw + 2, 30, role(UiRole::text_primary), glyphs, 0.58f);
  panels.push_back(make_panel(r.x + m, r.y + 11, 1, 16, 0, role(UiRole::separator)));
  draw_chevron(panels, r.x + m + 14, r.y + 19 + (menu_open ? -1.0f : 1.0f), 6,
               role(UiRole::text_secondary), menu_open);
  if (input.clicked(kSplitMainId)) return 1;
  if (input.clicked(kSplitChevronId)) return 2;
  return 0;
}

// Begins an inline popup of a page: input only while no numbered overlay is
// open, a layer of its own and a backdrop that catches clicks outside.
struct InlinePopup {
  // Held as a member, so the input setting lasts as long as the popup object. The caller must keep
  // that object in scope until its last menu row has been handled.
  UiInputEnabledGuard guard;
  InlinePopup(UiShellModel& model, std::uint64_t backdrop, const UiRect& popup, PanelList& panels,
              GlyphList& glyphs)
      : guard(model.input, !model.overlay_open) {
    // Comes first, so that everything the caller draws after creating the popup lies in the new
    // layer, above the page's rows.
    push_layer_break(model.layer_breaks, panels, glyphs);
    // The backdrop spans -5000 to 5000 on both axes, far past the page. It is registered before
    // the menu's rows, which the caller adds on top of it, and is told the popup's rectangle so
    // that it can tell inside from outside.
    model.input.interact(backdrop, {-5000, -5000, 10000, 10000}, true, false, UiCursor::Arrow);
    model.input.cover_backdrop(backdrop, popup);
  }
};

}  // namespace

void draw_snippets_page(UiShellModel& model, const UiRect& c, render::FontAtlas& font,
                        PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  // Worked out once before any click is handled, so the list and the panel agree on the width for
  // the whole frame. A panel opened by the chip below gets its 360 px in the next frame.
  const float e = (s.snippet_sheet_open || s.shell_history_open) ? 360.0f : 0.0f;
  float m = 0.0f;
  const int split = draw_split_button(c, pick("New snippet", "新建代码片段"),
                                      s.snippet_pack_menu_open, m, font, input, panels, glyphs);
  if (split == 1) {
    model.begin_new_snippet();
    s.snippet_pack_menu_open = false;
  } else if (split == 2) {
    s.snippet_pack_menu_open = !s.snippet_pack_menu_open;
  }
  bool chip = false;
  draw_chip_button(font, input, panels, glyphs, kShellHistoryChipId, c.x + m + 28 + 10, c.y + 4,
                   pick("Shell history", "Shell 历史"), false, false, &chip);
  if (chip) {
    // The history panel and the snippet sheet share the right-hand space, and the sheet is tested
    // first further down, so it has to be closed here for the history to show.
    s.shell_history_open = !s.shell_history_open;
    s.snippet_sheet_open = false;
    s.snippet_pack_menu_open = false;
  }
  const std::uint64_t packed =
      draw_snippet_list({c.x, c.y + 50, c.w - e, c.h - 50}, core::translate_ui_text(33), s.snippets,
                        s.selected_snippet, font, input, panels, glyphs);
  // Undoes the packing: the lower half goes back through int32_t, which turns 0xFFFFFFFF into -1
  // again, and the upper half does the same for the row to run.
  s.selected_snippet = static_cast<std::int32_t>(packed & 0xFFFFFFFFu);
  const auto run = static_cast<std::int32_t>(packed >> 32);
  // The index is checked against the list before use. A snippet keeps its command in `detail`,
  // while a history row keeps it in `title`. The page only leaves the command as a request.
  if (run >= 0 && static_cast<std::size_t>(run) < s.snippets.size())
    model.pending_run_command = s.snippets[static_cast<std::size_t>(run)].detail;

  // The right-hand panel reaches up over the title strip: a layer of its own keeps the strip's
  // labels on a narrow page under it rather than drawn through it.
  if (e > 0.0f) push_layer_break(model.layer_breaks, panels, glyphs);
  const UiRect panel{c.x + c.w - e, c.y, e, c.h};
  if (s.snippet_sheet_open) {
    handle_new_snippet_sheet(model, panel, font, panels, glyphs);
  } else if (s.shell_history_open) {
    bool close = false;
    const std::int32_t row =
        draw_shell_history_panel(panel, s.history, font, input, panels, glyphs, close);
    if (row >= 0 && static_cast<std::size_t>(row) < s.history.size()) {
      model.begin_new_snippet_with_command(s.history[static_cast<std::size_t>(row)].title);
      s.shell_history_open = false;
    }
    // Picking a row closes the panel above; this handles the close button, which leaves no snippet
    // behind.
    if (close) s.shell_history_open = false;
  }

  if (s.snippet_pack_menu_open) {
    const UiRect menu{c.x, c.y + 40, 220, 40};
    InlinePopup popup(model, kSplitMenuBackdropId, menu, panels, glyphs);
    draw_popup_background(panels, menu);
    const UiRect item{c.x + 5, c.y + 45, 210, 30};
    const UiWidgetState st = input.interact(kSplitMenuRowBase, item, true, false, UiCursor::Hand);
    draw_menu_item(font, panels, glyphs, pick("New snippet pack", "新建代码片段包"), item, 24, st,
                   false);
    if (input.clicked(kSplitMenuRowBase)) {
      model.begin_new_snippet();
      s.snippet_pack_menu_open = false;
    } else if (input.backdrop_clicked(kSplitMenuBackdropId)) {
      s.snippet_pack_menu_open = false;
    }
  }
}

void draw_port_forwarding_frame(UiShellModel& model, const UiRect& c,
                                const UiFrameInput& page_input, render::FontAtlas& font,
                                PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  // Runs before the list is drawn, with the 56 px row height that draw_port_forwarding_page lays
  // out; the two have to be changed together.
  const ScrollPos pos =
      step_page_scroll(s.forward_scroll_target, s.forward_scroll, page_input, 56.0f);
  const float e = s.forward_dialog_open ? 360.0f : 0.0f;
  float m = 0.0f;
  const int split = draw_split_button(c, pick("New port forward", "新建端口转发"),
                                      s.forward_kind_menu_open, m, font, input, panels, glyphs);
  if (split == 1) {
    // The main part of the button starts with kind 0, a local forward; the other kinds are reached
    // through the chevron's menu.
    model.open_forward_dialog(0);
    s.forward_kind_menu_open = false;
  } else if (split == 2) {
    s.forward_kind_menu_open = !s.forward_kind_menu_open;
  }
  const ForwardPageResult r = draw_port_forwarding_page(
      {c.x, c.y + 50, c.w - e, c.h - 50}, core::translate_ui_text(37), s.forward_rows,
      s.forward_selected, font, input, panels, glyphs, pos.first, pos.fraction);
  s.forward_selected = r.selected;
  // Stores the clamped position at once, so the list stays valid when rules were removed or the
  // page grew since the last frame.
  settle_scroll(s.forward_scroll_target, s.forward_scroll, r.first_row);
  if (r.toggled >= 0) model.pending_toggle_forward_rule = r.toggled;
  if (s.forward_dialog_open) {
    push_layer_break(model.layer_breaks, panels, glyphs);  // over the title strip, as above
    const int code =
        draw_forward_dialog({c.x + c.w - e, c.y, e, c.h}, model, font, input, panels, glyphs);
    // The dialog returns 1 to submit and 2 to cancel. After a submit the open flag is not touched
    // here; submit_forward_dialog has the say over what follows.
    if (code == 1) model.submit_forward_dialog();
    else if (code == 2) s.forward_dialog_open = false;
  }
  if (s.forward_kind_menu_open) {
    static constexpr const char* kLabels[3][2] = {{"Local forward", "本地转发"},
                                                  {"Remote forward", "远程转发"},
                                                  {"Dynamic forward", "动态转发"}};
    // The labels start 39 in, after the icon, and keep 11 from the right edge.
    const float w = menu_width_for_labels(
        font,
        {pick(kLabels[0][0], kLabels[0][1]), pick(kLabels[1][0], kLabels[1][1]),
         pick(kLabels[2][0], kLabels[2][1])},
        50, 200);
    // The height of 100 px is three rows of 30 with 5 px above and below them; a fourth kind would
    // need a taller menu.
    const UiRect menu{c.x, c.y + 36, w, 100};
    InlinePopup popup(model, kSplitMenuBackdropId, menu, panels, glyphs);
    draw_popup_background(panels, menu);
    // The index is also the forward kind, so the labels must stay in the order local, remote,
    // dynamic that forward_kind_color and the dialog use.
    for (int i = 0; i < 3; ++i) {
      const UiRect row{c.x + 5, c.y + 41 + 30.0f * i, w - 10, 30};
      const std::uint64_t id = kSplitMenuRowBase + static_cast<std::uint64_t>(i);
      const UiWidgetState st = input.interact(id, row, true, false, UiCursor::Hand);
      if (hot(st)) panels.push_back(make_panel(row, 5, role(UiRole::accent)));
      draw_icon_tile(panels, {c.x + 13, c.y + 47 + 30.0f * i, 18, 18}, forward_kind_color(i),
                     TileIcon::Forward);
      text(font, pick(kLabels[i][0], kLabels[i][1]), c.x + 39, row.y, w - 50, 30,
           hot(st) ? role(UiRole::text_on_accent) : role(UiRole::text_primary), glyphs, 0.58f);
      if (input.clicked(id)) {
        model.open_forward_dialog(i);
        s.forward_kind_menu_open = false;
      }
    }
    // An item clicked above has already closed the menu, so the backdrop is asked only while the
    // menu is still open.
    if (s.forward_kind_menu_open && input.backdrop_clicked(kSplitMenuBackdropId))
      s.forward_kind_menu_open = false;
  }
}

void draw_history_page(UiShellModel& model, const UiRect& c, const UiFrameInput& page_input,
                       render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  const ScrollPos pos =
      step_page_scroll(s.history_scroll_target, s.history_scroll, page_input, 54.0f);
  const HistoryListResult r =
      draw_history_list(c, core::translate_ui_text(34), s.history, s.history_selected, font,
                        model.input, panels, glyphs, pos.first, pos.fraction);
  s.history_selected = r.selected;
  settle_scroll(s.history_scroll_target, s.history_scroll, r.first_row);
  // For history rows the title is the command and the detail holds the result line, so the title
  // is what gets run.
  if (r.run >= 0 && static_cast<std::size_t>(r.run) < s.history.size())
    model.pending_run_command = s.history[static_cast<std::size_t>(r.run)].title;
}

void draw_known_hosts_list_page(UiShellModel& model, const UiRect& c, const UiRect& window,
                                const UiFrameInput& page_input, render::FontAtlas& font,
                                PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  // The pair counts rows of 46 px in the list view and lines of 76 px in the card view, the same
  // heights that draw_known_hosts_page uses.
  const ScrollPos pos = step_page_scroll(s.known_host_scroll_target, s.known_host_scroll,
                                         page_input, s.known_host_list_view ? 46.0f : 76.0f);
  const std::vector<core::ListItem>& rows = filtered_known_hosts(s.known_hosts, s.known_host_query);
  const KnownHostsPageResult r =
      draw_known_hosts_page(c, core::translate_ui_text(35), rows, s.known_host_selected, font,
                            input, panels, glyphs, pos.first, pos.fraction, s.known_host_query,
                            s.known_host_search_focused, s.known_host_list_view);
  s.known_host_selected = r.selected;
  settle_scroll(s.known_host_scroll_target, s.known_host_scroll, r.first_row);
  if (r.import_clicked) model.pending_import_known_hosts = true;
  // Comes after settle_scroll and starts the new view at the top, because the stored number
  // changes its meaning: position 40 is row 40 in the list but, with 4 columns, host 160 among the
  // cards.
  if (r.toggle_view) {
    s.known_host_list_view = !s.known_host_list_view;
    s.known_host_scroll_target = s.known_host_scroll = 0.0f;
  }
  // A press that was not a click on the field takes the focus away, but only while the page
  // accepts input, so a press meant for something above it leaves the focus alone.
  if (r.search_clicked) s.known_host_search_focused = true;
  else if (input.frame_input.pressed && input.enabled) s.known_host_search_focused = false;
  if (r.menu_row >= 0 && static_cast<std::size_t>(r.menu_row) < rows.size()) {
    const std::string& host = rows[static_cast<std::size_t>(r.menu_row)].title;
    // A hashed entry does not reveal its host name, so neither menu action would know what to act
    // on; a status message replaces the menu.
    if (host == "(hashed)") {
      model.set_status(
          pick("Hashed entries can't be targeted", "哈希记录无法识别主机，不支持此操作"));
    } else {
      s.known_host_menu_open = true;
      // The menu remembers the host's text and not its row number, so it still means the same
      // entry if the filter or the file changes while it is open.
      s.known_host_menu_host = host;
      s.known_host_menu_anchor = {r.menu_anchor.x, r.menu_anchor.y, r.menu_anchor.w,
                                  r.menu_anchor.h};
      // The right-click that opened it must not also close it this frame.
      return;
    }
  }
  if (!s.known_host_menu_open) return;

  const ViewRect& a = s.known_host_menu_anchor;
  const float px = model.frame_input.mouse_x;
  // Opens from the middle of the row while the pointer is within its width, else 24 px from its
  // left: a row at 100 with a width of 400 gives 300 or 124.
  float x = (px >= a.x && px < a.x + a.w) ? a.x + a.w / 2 : a.x + 24;
  float y = a.y + a.h - 6;
  const char* convert_label = pick("Convert to host", "转为主机");
  const char* remove_label = pick("Remove entry", "删除记录");
  // Rows are 4 in from each side and their labels 18.
  const float w = menu_width_for_labels(font, {convert_label, remove_label}, 32, 170);
  // Keeps 8 px between the menu and the window's right edge.
  x = std::min(x, window.x + window.w - 8 - w);
  // The menu is 88 px high, two rows of 40 and 4 px at each end. When that does not fit above the
  // window's bottom margin, it is placed directly above the row instead.
  if (y + 88 > window.y + window.h - 8) y = a.y - 88;
  const UiRect menu{x, y, w, 88};
  InlinePopup popup(model, kKnownMenuBackdropId, menu, panels, glyphs);
  PanelInstance bg = make_panel(menu, 7, role(UiRole::surface));
  apply_popup_style(bg);
  panels.push_back(bg);
  for (int i = 0; i < 2; ++i) {
    const UiRect row{x + 4, y + 4 + 40.0f * i, w - 8, 40};
    const std::uint64_t id = kKnownMenuRowBase + static_cast<std::uint64_t>(i);
    const UiWidgetState st = input.interact(id, row, true, false, UiCursor::Hand);
    if (hot(st)) panels.push_back(make_panel(row, 5, role(UiRole::accent_tint)));
    text(font, i == 0 ? convert_label : remove_label, x + 18, row.y, w - 32, 40,
         i == 0 ? role(UiRole::text_primary) : role(UiRole::danger), glyphs, 0.58f);
    if (!input.clicked(id)) continue;
    s.known_host_menu_open = false;
    if (i == 0) {
      // A new host's editor, filled from the entry.
      model.begin_new_host();
      std::string host, port;
      // An entry "[example.com]:2222" fills name and host with "example.com" and the port with
      // "2222"; the brackets must not reach the form.
      known_host_address(s.known_host_menu_host, host, port);
      s.host_form.name = host;
      s.host_form.host = host;
      s.host_form.port = port;
      model.caret_to_end();
    } else {
      // The request carries the title as listed, with brackets and port, and not the split address
      // used for a new host.
      model.pending_remove_known_host = s.known_host_menu_host;
    }
  }
  if (s.known_host_menu_open && input.backdrop_clicked(kKnownMenuBackdropId))
    s.known_host_menu_open = false;
}

void draw_connection_log_page(UiShellModel& model, const UiRect& c, const UiFrameInput& page_input,
                              render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  const ScrollPos pos =
      step_page_scroll(s.connection_log_scroll_target, s.connection_log_scroll, page_input, 56.0f);
  const ConnectionLogPageResult r = draw_connection_log(
      c, core::translate_ui_text(69), s.connection_log, s.connection_log_selected, font,
      model.input, panels, glyphs, pos.first, pos.fraction);
  s.connection_log_selected = r.selected;
  // Clear only opens the confirmation; no entry is removed by the click itself.
  if (r.clear) s.clear_history_confirm_open = true;
  // No row number is passed on: the right-click also set the selection stored two lines above, and
  // that names the entry to show.
  if (r.detail >= 0) s.connection_detail_open = true;
  if (r.open >= 0 && static_cast<std::size_t>(r.open) < s.connection_log.size()) {
    const core::ConnectionLogEntry& e = s.connection_log[static_cast<std::size_t>(r.open)];
    if (e.status == core::ConnectionStatus::Live && e.tab_id != 0) {
      // The row's own tab, by its id: another tab of the same host, or a local
      // shell beside a serial line (both log as the local machine), is not it.
      // A tab that has gone meanwhile is reported by the focus request.
      model.pending_focus_tab = e.tab_id;
      s.page = UiPage::Terminal;
    } else {
      std::int32_t best = -1, best_score = 0;
      // Both language versions of the local terminal's name are excluded, since an entry may have
      // been logged under the other language; a saved host with that title is then not opened by
      // mistake.
      if (!e.host.empty() && e.host != "Local terminal" && e.host != "本地终端") {
        for (std::size_t i = 0; i < s.hosts.size(); ++i) {
          const core::SessionItem& h = s.hosts[i];
          std::int32_t score = 0;
          if (h.host == e.host) {
            score = (e.port != 0 && e.port != h.port) ? 2 : 3;
            if (!e.user.empty() && e.user == user_part_of_address(h.subtitle)) score = 4;
          } else if (h.title == e.host) {
            score = 1;
          }
          // Strictly greater, so among equally good hosts the first in the list wins, and a score
          // of 0 never counts as a match.
          if (score > best_score) {
            best_score = score;
            best = static_cast<std::int32_t>(i);
          }
        }
      }
      if (best >= 0) {
        s.selected_host = best;
        model.pending_open_history_host = best;
        // Without a matching host, an entry that was not SSH leads to the local terminal. An SSH
        // entry has nowhere to go, so the page stays open and the status line says why.
        s.page = UiPage::Terminal;
      } else if (e.protocol != "ssh") {
        model.pending_focus_local_terminal = true;
        s.page = UiPage::Terminal;
      } else {
        model.set_status(pick("No matching saved host", "未找到匹配的已保存主机"));
      }
    }
  }
  // Every path above reaches this line, so the clamped position is stored even when the click
  // moved on to the terminal page.
  settle_scroll(s.connection_log_scroll_target, s.connection_log_scroll, r.first_row);
}

}  // namespace korvel::ui
