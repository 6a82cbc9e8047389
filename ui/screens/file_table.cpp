/*
 * Draws one file pane for the current frame and reports what the user did in it. The listing is
 * turned into a permutation of entry indices, which the search, the rows and shift ranges walk by
 * position, while widget ids, marks and results carry entry indices. Header, column headings, rows
 * and scroll bar are then drawn in that order, each registering its hit area with the input object
 * before asking it for clicks. Column widths come from measured text, so headings and rows share
 * one layout. Navigation, menus and activation are left to the caller through the result.
 */
#include "ui/screens/file_table.h"

#include <algorithm>
#include <cmath>

#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

// The header and the column strip add up to 72, and draw_file_table uses 45, 46, 71 and 72 as
// plain offsets, so changing either height means changing those numbers too.
constexpr float kHeader = 46.0f;
constexpr float kColumns = 26.0f;
constexpr float kRow = 30.0f;

// Widget ids inside a pane's block.
constexpr std::uint64_t kChooser = 1, kPathBar = 2, kListBg = 3, kScroll = 4, kEllipsis = 5;
// Headings add the sort key, crumbs their depth and rows the entry index. Rows have the highest
// base because their count is open-ended. The transfer page recognises dragged rows by the same
// 0x10000 offset, so the two must stay equal.
constexpr std::uint64_t kHeading = 0x10, kCrumb = 0x100, kRowBase = 0x10000;

// Folds ASCII letters only. Bytes of 0x80 and above pass through unchanged, so UTF-8 sequences
// stay intact.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Compares folded bytes as unsigned values, which puts non-ASCII names after ASCII ones. When one
// name is a prefix of the other the shorter sorts first, so "ab" precedes "ABC", while "README"
// and "readme" compare equal.
int compare_folded(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = fold(static_cast<unsigned char>(a[i]));
    const unsigned char y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Space kept between a left-aligned column's text and the next column.
constexpr float kGap = 10.0f;
// Room a sorted heading needs beyond its text for the chevron that follows it.
constexpr float kChevronRoom = 21.0f;

// The widest of the ten digits, so that a sample date or size measures at
// least as wide as any real one.
std::string widest_digit(render::FontAtlas& font) {
  // Starting from a width of -1 makes '0' the first winner, and the strict comparison keeps the
  // earlier digit on a tie. The scale 0.52 is the one the date and size cells are drawn with, so
  // the samples measure like real text.
  char best = '0';
  float best_w = -1;
  for (char d = '0'; d <= '9'; ++d) {
    const float dw = measure_text(font, std::string_view(&d, 1), false, false, 0.52f);
    if (dw > best_w) {
      best_w = dw;
      best = d;
    }
  }
  return std::string(1, best);
}

UiColor hover_tint(const UiColor& base, float t) { return mix_rgb(base, text_primary(), t); }

// Both bars are placed to the left of x, at offsets 4.5 and 1.5, so callers pass a point beyond
// the chevron. The angle is a quarter of pi, and giving the bars opposite signs makes the tip;
// swapping the signs turns it over.
void draw_chevron_bars(PanelList& panels, float x, float y, const UiColor& color, bool down) {
  const float a = 0.785398f;
  push_turned_bar(panels, x - 4.5f, y, 6, 1.6f, 0.8f, down ? a : -a, color);
  push_turned_bar(panels, x - 1.5f, y, 6, 1.6f, 0.8f, down ? -a : a, color);
}

}  // namespace

bool compare_file_entries(const files::FileEntry& a, const files::FileEntry& b, std::int32_t key,
                          bool ascending) {
  const bool a_up = a.name == "..", b_up = b.name == "..";
  // Two ".." entries compare false both ways, as a strict ordering requires. This test and the
  // folder test below return before the direction is looked at, so a descending sort leaves both
  // groups where they are.
  if (a_up || b_up) return a_up && !b_up;
  if (a.is_dir != b.is_dir) return a.is_dir;
  int c = 0;
  switch (key) {
    case 1: {
      const std::string ta = file_type_text(a), tb = file_type_text(b);
      c = ta < tb ? -1 : (tb < ta ? 1 : 0);
      break;
    }
    case 2: {
      // The cast to unsigned 64 bits matches the one in sorted_file_order, so the two functions
      // order dates alike.
      const auto ma = static_cast<std::uint64_t>(a.mtime), mb = static_cast<std::uint64_t>(b.mtime);
      c = ma < mb ? -1 : (mb < ma ? 1 : 0);
      break;
    }
    case 3: c = a.size < b.size ? -1 : (b.size < a.size ? 1 : 0); break;
    default: c = compare_folded(a.name, b.name); break;
  }
  if (c != 0) return ascending ? c < 0 : c > 0;
  // A name sort that gets here has found equal folded names, so neither entry precedes the other.
  if (key == 0) return false;
  return compare_folded(a.name, b.name) < 0;
}

// Returns, for each row position, the index of the entry shown there. A listing of "b.txt", ".."
// and a folder "A" sorted by name gives {1, 2, 0}, in either direction, because rank is compared
// before the key.
std::vector<std::int32_t> sorted_file_order(const std::vector<files::FileEntry>& entries,
                                            std::int32_t key, bool ascending) {
  // Keys are taken out once into one contiguous record per entry (rank: ".." 0,
  // folders 1, files 2; the sort value; the first eight case-folded name bytes),
  // so most comparisons never touch the entries; the index breaks every tie,
  // which keeps listing order without a stable sort.
  struct Key {
    std::uint64_t value;
    std::uint64_t name8;
    std::uint64_t name16;
    std::int32_t index;
    std::uint8_t rank;
  };
  const std::size_t n = entries.size();
  std::vector<Key> keys(n);
  std::vector<std::string> types;
  // Filled for the type sort alone, and empty otherwise, so the comparator may index it only in
  // its key 1 branch. Building the texts once avoids making two strings per comparison.
  if (key == 1) types.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const files::FileEntry& e = entries[i];
    Key& k = keys[i];
    k.index = static_cast<std::int32_t>(i);
    k.rank = e.name == ".." ? 0 : (e.is_dir ? 1 : 2);
    // The first byte ends up in the highest bits, so comparing the integers equals comparing the
    // bytes. Short names are padded with zeros: "ab" packs to 0x6162000000000000, below "abc" at
    // 0x6162630000000000.
    k.name8 = k.name16 = 0;
    const std::size_t len = e.name.size();
    for (std::size_t b = 0; b < 8; ++b)
      k.name8 = (k.name8 << 8) | (b < len ? fold(static_cast<unsigned char>(e.name[b])) : 0u);
    // Bytes nine to sixteen, for names that share their first eight, as numbered files often do.
    for (std::size_t b = 8; b < 16; ++b)
      k.name16 = (k.name16 << 8) | (b < len ? fold(static_cast<unsigned char>(e.name[b])) : 0u);
    if (key == 2) k.value = static_cast<std::uint64_t>(e.mtime);
    // Signed sizes as unsigned keys that keep their order.
    else if (key == 3) k.value = static_cast<std::uint64_t>(e.size) ^ (1ull << 63);
    else k.value = 0;
    if (key == 1) types[i] = file_type_text(e);
  }
  // Equal packed values do not prove equal names, since the names may differ after byte sixteen,
  // so the last step compares the whole strings.
  auto by_name = [&](const Key& x, const Key& y) {
    if (x.name8 != y.name8) return x.name8 < y.name8 ? -1 : 1;
    if (x.name16 != y.name16) return x.name16 < y.name16 ? -1 : 1;
    return compare_folded(entries[static_cast<std::size_t>(x.index)].name,
                          entries[static_cast<std::size_t>(y.index)].name);
  };
  std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    // Parent entries keep their listing order and skip the key comparison.
    if (x.rank == 0) return x.index < y.index;
    int c = 0;
    if (key == 2 || key == 3) c = x.value < y.value ? -1 : (y.value < x.value ? 1 : 0);
    else if (key == 1) c = types[x.index].compare(types[y.index]);
    else c = by_name(x, y);
    // The direction applies to the chosen key alone. The name that settles ties below runs upwards
    // either way, so files of equal size stay alphabetical in a descending sort.
    if (c != 0) return ascending ? c < 0 : c > 0;
    if (key != 0) {
      c = by_name(x, y);
      if (c != 0) return c < 0;
    }
    return x.index < y.index;
  });
  std::vector<std::int32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keys[i].index;
  return order;
}

// Compares byte by byte with ASCII case ignored. The length test up front is what allows same_at
// to read a full query's worth of bytes at position 0. An empty query matches nothing rather than
// everything, and ".." can't be found.
bool file_entry_matches(const files::FileEntry& entry, std::string_view query, bool prefix) {
  if (entry.name == ".." || query.empty() || entry.name.size() < query.size()) return false;
  const std::string& name = entry.name;
  auto same_at = [&](std::size_t at) {
    for (std::size_t i = 0; i < query.size(); ++i)
      if (fold(static_cast<unsigned char>(name[at + i])) !=
          fold(static_cast<unsigned char>(query[i])))
        return false;
    return true;
  };
  if (prefix) return same_at(0);
  // Adding the query length to the position, instead of subtracting it from the name length,
  // avoids unsigned wrap-around. For "rt" in "Report.txt" positions 0 to 8 are allowed and 4
  // matches.
  for (std::size_t at = 0; at + query.size() <= name.size(); ++at)
    if (same_at(at)) return true;
  return false;
}

std::string file_type_text(const files::FileEntry& entry) {
  if (entry.name == "..") return {};
  if (entry.is_dir) return "文件夹";
  const auto dot = entry.name.rfind('.');
  // The dot must be neither first nor last, so ".bashrc" and "notes." both count as having no
  // extension. "archive.tar.gz" gives "GZ", and an extension of more than 8 bytes falls back to
  // the generic text.
  if (dot != std::string::npos && dot != 0 && dot + 1 < entry.name.size() &&
      entry.name.size() - dot - 1 <= 8) {
    std::string ext = entry.name.substr(dot + 1);
    bool ascii = true;
    for (char& c : ext) {
      // One non-ASCII byte rejects the extension as a whole, because the upper-casing below
      // handles a to z alone.
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (ascii) return ext;
  }
  return "文件";
}

// Each crumb pairs a segment with the absolute path up to it: "/home//user/" yields "/", then
// "home" with "/home", then "user" with "/home/user". The root is put in first, so the result is
// never empty, and draw_file_table relies on that when it takes the last crumb.
std::vector<PathCrumb> split_path_breadcrumbs(const std::string& path) {
  std::vector<PathCrumb> out{{"/", "/"}};
  std::string acc;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    // find returns npos for the last segment, and the minimum turns that into the end of the path.
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string segment = path.substr(i, end - i);
    acc += "/" + segment;
    out.push_back({segment, acc});
    i = end;
  }
  return out;
}

// The shape spans px - 8 to px + 8 and py - 6 to py + 7.5, so callers pass a point near its
// centre. The small tab is pushed before the body, which overlaps it.
void draw_row_folder_icon(PanelList& panels, float px, float py, const UiColor& color) {
  panels.push_back(make_panel(px - 8, py - 6, 7, 3.5f, 1.5f, color));
  panels.push_back(make_panel(px - 8, py - 3.5f, 16, 11, 2.5f, color));
}

// Lays the columns out from the right edge inwards and gives the name what is left. With the usual
// widths, x = 0 and w = 600, Size starts at 512, Modified at 388 and Type at 320, and the name
// gets 320 - 44 - 8 = 268.
FileTableColumns file_table_columns(render::FontAtlas& font, float x, float w) {
  const auto text_w = [&](std::string_view t, bool bold) {
    return measure_text(font, t, bold, false, 0.52f);
  };
  const std::string d = widest_digit(font);
  const std::string d4 = d + d + d + d;
  // Every form a size text takes: bytes, one decimal with a unit letter, and
  // the placeholders of a folder whose size is being worked out or failed.
  float size_need = std::max(text_w(d4 + " B", false), text_w("大小", true) + 18);
  for (const char* unit : {"K", "M", "G", "T", "P"})
    size_need = std::max(size_need, text_w(d4 + "." + d + unit, false));
  for (const char* placeholder : {"…", "计算中…", "?"})
    size_need = std::max(size_need, text_w(placeholder, false));
  // A sample in the form year-month-day hour:minute, built from the widest digit.
  const std::string date = d4 + "-" + d + d + "-" + d + d + " " + d + d + ":" + d + d;
  const float mod_need =
      std::max(text_w(date, false) + kGap, text_w("修改日期", true) + kChevronRoom);
  // Type is sized for its heading alone. A wider extension is shortened when the row is drawn.
  const float type_need = text_w("类型", true) + kChevronRoom;

  FileTableColumns c;
  c.size_w = std::ceil(std::max(72.0f, size_need));
  const float mod_full = std::ceil(std::max(124.0f, mod_need));
  const float type_full = std::ceil(std::max(68.0f, type_need));
  // Growth beyond the usual widths raises the pane widths at which the
  // optional columns appear by as much, so the name keeps the room it has at
  // the usual text size.
  const float size_extra = c.size_w - 72, type_extra = type_full - 68;
  c.type_w = w > 400 + size_extra + type_extra ? type_full : 0.0f;
  const float type_shown_extra = c.type_w > 0 ? type_extra : 0.0f;
  // Type appears above 400 and Modified above 520 at the usual widths. When Type is shown its
  // extra width is charged here as well, so Modified can't take it out of the name.
  c.mod_w = w > 520 + size_extra + (mod_full - 124) + type_shown_extra ? mod_full : 0.0f;
  // A hidden column has width 0, so its left edge coincides with that of the next column and the
  // name reaches up to the first visible one.
  c.size_x = x + w - 16 - c.size_w;
  c.mod_x = c.size_x - c.mod_w;
  c.type_x = c.mod_x - c.type_w;
  c.name_x = x + 44;
  c.name_w = std::max(60.0f, c.type_x - c.name_x - 8);
  return c;
}

FileTableResult draw_file_table(const FileTableInput& in, render::FontAtlas& font, UiInput& input,
                                PanelList& panels, GlyphList& glyphs) {
  // A static empty list gives the reference below something lasting to bind to when the caller
  // passes no entries.
  static const std::vector<files::FileEntry> kNone;
  const std::vector<files::FileEntry>& entries = in.entries ? *in.entries : kNone;
  const auto count = static_cast<std::int32_t>(entries.size());
  const float x = in.rect.x, y = in.rect.y, w = in.rect.w, h = in.rect.h;
  const std::uint64_t base = in.id_base;
  // Stand in for null pointers, so the code below can write without checks. Changes made to them
  // are lost on return.
  std::int32_t key_store = 0;
  bool asc_store = true;
  std::vector<std::int32_t> marked_store;
  std::int32_t& sort_key = in.sort_key ? *in.sort_key : key_store;
  bool& ascending = in.ascending ? *in.ascending : asc_store;
  std::vector<std::int32_t>& marked = in.marked ? *in.marked : marked_store;

  FileTableResult result;
  result.current = in.current;
  // Counts whole rows, and at least one even in a pane too low to hold it. A height of 400 gives
  // (400 - 72) / 30, so 10.
  const std::int32_t visible = std::max(1, static_cast<std::int32_t>((h - 72) / kRow));
  const std::int32_t max_first = std::max(0, count - visible);
  std::int32_t first = std::clamp(in.first_row, 0, max_first);
  float fraction = in.fraction;
  // On the last page the list stops flush with a row boundary, so no part-row offset may remain.
  // The clamped first row goes into the result, where the caller sees that its scroll position
  // went too far.
  if (fraction < 0 || first == max_first) fraction = 0;
  result.first_row = first;

  // Sorting, cached per listing generation, key and direction.
  std::vector<std::int32_t> local_order;
  const std::vector<std::int32_t>* order = &local_order;
  // The size is tested along with the generation because rows index the entries through this
  // order, and a permutation of another length could point outside them.
  if (in.cache) {
    FileSortCache& c = *in.cache;
    if (c.generation != in.generation || c.key != sort_key || c.ascending != ascending ||
        c.order.size() != entries.size()) {
      c.order = sorted_file_order(entries, sort_key, ascending);
      c.generation = in.generation;
      c.key = sort_key;
      c.ascending = ascending;
    }
    order = &c.order;
  } else {
    local_order = sorted_file_order(entries, sort_key, ascending);
  }
  auto position_of = [&](std::int32_t entry) {
    for (std::int32_t p = 0; p < count; ++p)
      if ((*order)[p] == entry) return p;
    return -1;
  };
  auto valid = [&](std::int32_t e) { return e >= 0 && e < count; };

  // Find.
  if (!in.query.text.empty() && count > 0) {
    // Starts behind the current row only if that row itself matches; otherwise the search begins
    // at the top. The modulo wraps it, so with five rows and the current one last, start is 5 and
    // the first row tried is 0. The current row comes last, so a sole match finds itself again.
    std::int32_t start = 0;
    if (in.query.after_current && valid(in.current) &&
        file_entry_matches(entries[in.current], in.query.text, in.query.prefix))
      start = position_of(in.current) + 1;
    for (std::int32_t k = 0; k < count; ++k) {
      const std::int32_t p = (start + k) % count;
      const std::int32_t e = (*order)[p];
      if (!file_entry_matches(entries[e], in.query.text, in.query.prefix)) continue;
      result.current = e;
      result.found = true;
      marked.clear();
      // Scrolls no further than needed. A match above becomes the first row and one below becomes
      // the last: with 10 visible rows and first at 0, position 14 moves first to 5.
      first = std::min(first, p);
      if (p >= first + visible) first = p - visible + 1;
      first = std::clamp(first, 0, max_first);
      fraction = 0;
      result.first_row = first;
      // Type-ahead moves the keyboard focus to the row found. A search from the find field leaves
      // the focus alone.
      if (in.query.prefix && input.enabled) input.focused_id = base + kRowBase + e;
      break;
    }
  }

  // Header.
  panels.push_back(make_panel(in.rect, 0, surface()));
  panels.push_back(make_panel(x, y, w, kHeader, 0, window_bg()));
  draw_row_folder_icon(panels, x + 24, y + 23, with_alpha(accent(), 0.9f));
  if (in.connected >= 0) {
    const UiColor dot =
        in.connected ? UiColor{0.24f, 0.78f, 0.42f, 1} : UiColor{0.6f, 0.62f, 0.66f, 1};
    push_bordered(panels, {x + 29, y + 25, 7, 7}, 3.5f, dot, 1, window_bg());
  }
  float path_x = x + 44;
  if (!in.title.empty()) {
    // A long host name is shortened to its box, so the chevron and the path stay in the pane.
    const std::string title = elide_text_end(font, in.title, 160, true, false, 0.58f);
    // Measured after shortening, so the hit area, chevron and path follow the title as drawn. A
    // width of 100 puts the chevron's reference at x + 153 and the path at x + 170.
    const float tw = measure_text(font, title, true, false, 0.58f);
    const UiRect hit{x + 40, y + 8, tw + 22, 30};
    const UiWidgetState st = input.interact(base + kChooser, hit, true, false, UiCursor::Hand);
    if (st == UiWidgetState::Hover || st == UiWidgetState::Pressed)
      panels.push_back(make_panel(hit, 7, hover_tint(window_bg(), 0.07f)));
    draw_text_in_box(font, title, x + 44, y, 160, kHeader, text_primary(), glyphs, TextAlign::Left,
                     0, true, false, 0.58f);
    draw_chevron_bars(panels, x + 44 + tw + 9, y + 22.2f, text_primary(), true);
    if (input.clicked(base + kChooser)) result.toggle_source_menu = true;
    path_x = x + 44 + tw + 26;
  }
  if (!in.subtitle.empty() && w > 430) {
    const std::string sub = elide_text_end(font, in.subtitle, 210, false, false, 0.52f);
    const float sw = std::min(measure_text(font, sub, false, false, 0.52f), 210.0f) + 4;
    draw_text_in_box(font, sub, path_x, y, sw, kHeader, with_alpha(text_secondary(), 0.85f), glyphs,
                     TextAlign::Left, 0, false, false, 0.52f);
    path_x += sw + 16;
  }
  // Breadcrumbs, fitted from the end.
  const std::vector<PathCrumb> crumbs =
      split_path_breadcrumbs(in.directory.empty() ? "/" : in.directory);
  const float right_edge = x + w - 16;
  const float sep_w = measure_text(font, "/", false, false, 0.58f) + 8;
  const float ell_w = measure_text(font, "…", false, false, 0.58f) + 12;
  const auto n = static_cast<std::int32_t>(crumbs.size());
  // The last crumb is measured bold, as it is drawn. No separator is counted after the root, whose
  // label already is the slash; the drawing loop must apply the same test or the fitted total
  // would be off.
  auto crumb_width = [&](std::int32_t i) {
    float cw = measure_text(font, crumbs[i].label, i == n - 1, false, 0.58f) + 12;
    if (i > 0 && crumbs[i - 1].label != "/") cw += sep_w;
    return cw;
  };
  // Begins with the current folder, whatever its width, and adds parents while they fit. Room for
  // the ellipsis is held back at every step, even if the root turns out to fit and none is drawn.
  std::int32_t first_crumb = n - 1;
  float total = crumb_width(n - 1);
  while (first_crumb > 0 && total + crumb_width(first_crumb - 1) <= right_edge - path_x - ell_w) {
    --first_crumb;
    total += crumb_width(first_crumb);
  }
  float cx = path_x;
  if (first_crumb > 0) {
    const UiRect hit{cx, y + 8, ell_w, 30};
    const UiWidgetState st = input.interact(base + kEllipsis, hit, true, false, UiCursor::Hand);
    if (st == UiWidgetState::Hover || st == UiWidgetState::Pressed)
      panels.push_back(make_panel(hit, 7, hover_tint(window_bg(), 0.07f)));
    draw_text_in_box(font, "…", cx + 6, y, ell_w, kHeader, text_secondary(), glyphs,
                     TextAlign::Left, 0, false, false, 0.58f);
    // Goes to the deepest hidden folder, which is the parent of the first crumb shown.
    if (input.clicked(base + kEllipsis)) result.navigate_to = crumbs[first_crumb - 1].path;
    cx += ell_w;
  }
  for (std::int32_t i = first_crumb; i < n; ++i) {
    const bool last = i == n - 1;
    if (i > 0 && crumbs[i - 1].label != "/") {
      draw_text_in_box(font, "/", cx, y, sep_w, kHeader, text_tertiary(), glyphs, TextAlign::Centre,
                       0, false, false, 0.58f);
      cx += sep_w;
    }
    // The current folder is always shown, shortened when even it alone is wider than the room.
    const std::string label =
        last ? elide_text_end(font, crumbs[i].label, std::max(right_edge - cx - 12, 24.0f), true,
                              false, 0.58f)
             : crumbs[i].label;
    const float lw = measure_text(font, label, last, false, 0.58f);
    const UiRect hit{cx, y + 8, lw + 12, 30};
    const UiWidgetState st = input.interact(base + kCrumb + static_cast<std::uint64_t>(i), hit,
                                            true, false, UiCursor::Hand);
    if (st == UiWidgetState::Hover || st == UiWidgetState::Pressed)
      panels.push_back(make_panel(hit, 7, hover_tint(window_bg(), 0.07f)));
    draw_text_in_box(font, label, cx + 6, y, lw + 4, kHeader,
                     last ? text_primary() : text_secondary(), glyphs, TextAlign::Left, 0, last,
                     false, 0.58f);
    if (input.clicked(base + kCrumb + static_cast<std::uint64_t>(i)))
      result.navigate_to = crumbs[i].path;
    cx += lw + 12;
  }
  // The free space behind the last crumb acts as a path bar that opens the editor, unless 8 pixels
  // or less remain.
  if (x + w - cx > 8) {
    const UiRect bar{cx + 4, y + 6, x + w - cx - 4, 34};
    input.interact(base + kPathBar, bar, false, false, UiCursor::IBeam);
    if (input.clicked(base + kPathBar)) result.edit_path = true;
  }
  panels.push_back(make_panel(x, y + 45, w, 1, 0, separator()));

  // Columns.
  const FileTableColumns cols = file_table_columns(font, x, w);
  const float size_x = cols.size_x, size_w = cols.size_w;
  const float mod_x = cols.mod_x, mod_w = cols.mod_w;
  const float type_x = cols.type_x, type_w = cols.type_w;
  const float name_x = cols.name_x, name_w = cols.name_w;
  struct Column {
    std::int32_t key;
    float cx, cw;
    const char* label;
  };
  const Column columns[4] = {{0, name_x, name_w, "名称"},
                             {1, type_x, type_w, "类型"},
                             {2, mod_x, mod_w, "修改日期"},
                             {3, size_x, size_w, "大小"}};
  for (const Column& c : columns) {
    // A hidden column registers no widget, so it can't be clicked.
    if (c.cw <= 0) continue;
    const std::uint64_t id = base + kHeading + static_cast<std::uint64_t>(c.key);
    const UiWidgetState st =
        input.interact(id, {c.cx - 4, y + 46, c.cw + 8, kColumns}, true, false, UiCursor::Hand);
    if (st == UiWidgetState::Hover || st == UiWidgetState::Pressed)
      panels.push_back(make_panel(c.cx - 4, y + 49, c.cw + 8, 20, 5, hover_tint(surface(), 0.05f)));
    const bool sorted = c.key == sort_key;
    const UiColor color = sorted ? text_secondary() : text_tertiary();
    const bool right = c.key == 3;
    const float tw =
        draw_text_in_box(font, c.label, c.cx, y + 46, c.cw, kColumns, color, glyphs,
                         right ? TextAlign::Right : TextAlign::Left, 0, sorted, false, 0.52f);
    if (sorted) {
      // Size is right-aligned, so its chevron goes before the text; the other headings have it
      // behind.
      const float ref = right ? c.cx + c.cw - tw - 12 + 6 : c.cx + tw + 9 + 6;
      draw_chevron_bars(panels, ref, ascending ? y + 59 : y + 57, color, !ascending);
    }
    // The row order was fixed earlier in this call, so a click here changes the sort state now and
    // the rows on the next call. A new column starts ascending.
    if (input.clicked(id)) {
      if (sorted) {
        ascending = !ascending;
      } else {
        sort_key = c.key;
        ascending = true;
      }
    }
  }
  panels.push_back(make_panel(x, y + 71, w, 1, 0, with_alpha(separator(), 0.7f)));

  // List.
  const float list_top = y + 72, list_h = std::max(0.0f, h - 72);
  input.interact(base + kListBg, {x, list_top, w, list_h}, false, false, UiCursor::Arrow);
  bool row_right_clicked = false;
  // Remembers where the row output begins, so the clipping after the loop cuts rows at the list's
  // edges and leaves the header untouched.
  const std::size_t panels_start = panels.size(), glyphs_start = glyphs.size();
  // Runs one row past the whole ones, for the row partly visible at the bottom.
  for (std::int32_t k = 0; k <= visible; ++k) {
    const std::int32_t pos = first + k;
    if (pos >= count) break;
    const std::int32_t e = (*order)[pos];
    const files::FileEntry& entry = entries[e];
    const float top = list_top + kRow * k - kRow * fraction;
    if (top + kRow <= list_top || top >= list_top + list_h) continue;
    // The hit area is trimmed to the list, so a row half scrolled under the headings takes no
    // clicks there.
    const float vis_top = std::max(top, list_top);
    const float vis_bottom = std::min(top + kRow, list_top + list_h);
    const std::uint64_t id = base + kRowBase + static_cast<std::uint64_t>(e);
    const UiWidgetState st =
        input.interact(id, {x, vis_top, w, vis_bottom - vis_top}, true, false, UiCursor::Arrow);
    // Striping goes by position in the whole list rather than on screen, so the stripes move with
    // their rows during scrolling.
    if (pos % 2 == 1)
      panels.push_back(make_panel(x, top, w, kRow, 0, hover_tint(surface(), 0.025f)));
    const bool selected =
        e == result.current || std::find(marked.begin(), marked.end(), e) != marked.end();
    // Kept up to date with the highlight because the file icon paints its cut corner in this
    // colour.
    UiColor row_fill = surface();
    if (selected) {
      row_fill = in.active ? accent() : hover_tint(surface(), 0.11f);
      panels.push_back(make_panel(x + 6, top + 1, w - 12, 28, 6, row_fill));
    } else if (!in.scrolling && (st == UiWidgetState::Hover || st == UiWidgetState::Pressed)) {
      row_fill = hover_tint(surface(), 0.055f);
      panels.push_back(make_panel(x + 6, top + 1, w - 12, 28, 6, row_fill));
    }
    const bool inverse = selected && in.active;
    const UiColor main = inverse ? text_on_accent() : text_primary();
    const UiColor second = inverse ? with_alpha(text_on_accent(), 0.85f) : text_secondary();
    if (entry.is_dir) {
      draw_row_folder_icon(panels, x + 26, top + 15,
                           inverse ? text_on_accent() : with_alpha(accent(), 0.85f));
    } else {
      const UiColor g = inverse ? text_on_accent() : text_tertiary();
      panels.push_back(make_panel(x + 20, top + 7, 12, 16, 2, g));
      panels.push_back(make_panel(x + 27, top + 7, 5, 5, 0, row_fill));
      panels.push_back(make_panel(x + 27, top + 10.6f, 5, 1.4f, 0, g));
      panels.push_back(make_panel(x + 27, top + 7, 1.4f, 5, 0, g));
    }
    draw_text_in_box(
        font, elide_text_end(font, entry.name, type_x - name_x - 8, entry.is_dir, false, 0.58f),
        name_x, top, name_w, kRow, main, glyphs, TextAlign::Left, 0, entry.is_dir, false, 0.58f);
    if (type_w > 0)
      draw_text_in_box(
          font, elide_text_end(font, file_type_text(entry), type_w - 10, false, false, 0.52f),
          type_x, top, type_w, kRow, second, glyphs, TextAlign::Left, 0, false, false, 0.52f);
    if (mod_w > 0 && !entry.mtime_text.empty())
      draw_text_in_box(
          font, elide_text_end(font, entry.mtime_text, mod_w - kGap, false, false, 0.52f), mod_x,
          top, mod_w, kRow, second, glyphs, TextAlign::Left, 0, false, false, 0.52f);
    if (!entry.size_text.empty() && entry.size_text != "\xE2\x80\x94")
      draw_text_in_box(font, elide_text_end(font, entry.size_text, size_w, false, false, 0.52f),
                       size_x, top, size_w, kRow, second, glyphs, TextAlign::Right, 0, false, false,
                       0.52f);

    // Gestures.
    if (input.right_clicked(id)) {
      result.current = e;
      result.menu_entry = e;
      row_right_clicked = true;
      // A right click on a marked row keeps the set, so the menu can apply to all of it. On an
      // unmarked row it drops the set.
      if (std::find(marked.begin(), marked.end(), e) == marked.end()) marked.clear();
    } else if (input.double_clicked_once(id)) {
      result.current = e;
      result.activated = e;
      marked.clear();
    } else if (input.clicked(id)) {
      const bool ctrl = input.frame_input.ctrl != 0;
      const bool shift = input.frame_input.shift != 0;
      if (ctrl && entry.name != "..") {
        // The first ctrl click also takes in the current row: with 3 current, ctrl-clicking 7
        // marks both 3 and 7. Later ctrl clicks toggle single rows. The parent entry is kept out
        // of the marks.
        if (marked.empty() && valid(result.current) && result.current != e &&
            entries[result.current].name != "..")
          marked.push_back(result.current);
        const auto it = std::find(marked.begin(), marked.end(), e);
        if (it != marked.end()) marked.erase(it);
        else marked.push_back(e);
        result.current = e;
      } else if (shift && valid(result.current)) {
        // The range runs over shown positions, not entry indices. The current row is left as it is
        // and so remains the anchor: from position 2, a shift click at 5 marks 2 to 5, and another
        // at 0 then marks 0 to 2.
        const std::int32_t a = position_of(result.current), b = pos;
        marked.clear();
        for (std::int32_t p = std::min(a, b); p <= std::max(a, b); ++p)
          if (entries[(*order)[p]].name != "..") marked.push_back((*order)[p]);
      } else {
        marked.clear();
        result.current = e;
      }
    }
  }
  clip_panels_to_band(panels, panels_start, list_top, list_top + list_h);
  clip_glyph_quads_to_band(glyphs, glyphs_start, list_top, list_top + list_h);
  if (!row_right_clicked && input.right_clicked(base + kListBg)) result.menu_on_background = true;

  // Scroll bar.
  if (max_first > 0) {
    const UiRect strip{x + w - 12, list_top, 12, list_h};
    const UiWidgetState st = input.interact(base + kScroll, strip, false, false, UiCursor::Arrow);
    // In proportion to the share of rows shown, but at least 28 high to stay grabbable. 10 of 100
    // rows in a list 300 high give 30.
    const float thumb = std::max(28.0f, static_cast<float>(visible) * list_h / count);
    // Held wherever the pointer goes: the strip is 12 pixels wide, and a hand
    // dragging the thumb drifts off it sideways.
    const bool held = input.held_id() == base + kScroll;
    if (held && list_h > thumb) {
      // Centres the thumb on the pointer. With a list of 300, a thumb of 30 and the pointer 150
      // down, t is 135 / 270 = 0.5, and a max_first of 90 gives row 45. The rows are already
      // drawn, so they follow on the next call while the thumb moves now.
      const float t = (input.frame_input.mouse_y - list_top - thumb / 2) / (list_h - thumb);
      first = std::clamp(static_cast<std::int32_t>(std::lround(max_first * t)), 0, max_first);
      fraction = 0;
      result.first_row = first;
    }
    const float at = std::min(1.0f, (first + fraction) / max_first);
    const float ty = list_top + at * (list_h - thumb);
    const bool wide = held || st == UiWidgetState::Hover;
    panels.push_back(make_panel(x + w - (wide ? 9.0f : 7.0f), ty, wide ? 6.0f : 4.0f, thumb, 2,
                                with_alpha(text_secondary(), wide ? 0.75f : 0.45f)));
  }
  return result;
}

}  // namespace korvel::ui
