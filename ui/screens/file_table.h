#pragma once
// One pane of the File transfer page: a header with the source chooser and the
// path breadcrumbs, a column header that sets the sort order, the sorted rows
// and a scroll bar. Apart from the sort state and the marked list, which it
// edits in place, every gesture is reported in the result.
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/remote_browse.h"
#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// A search of the pane: the find field's text (prefix false) or one typed
// letter (prefix true, the type-ahead). Empty text: no search.
struct PaneFindQuery {
  std::string text;
  bool prefix = false;
  bool after_current = false;
};

struct FileTableInput {
  UiRect rect;
  std::string directory;
  const std::vector<files::FileEntry>* entries = nullptr;
  std::int32_t current = 0;
  std::string title;  // empty hides the source chooser
  std::string subtitle;
  std::int32_t connected = -1;  // -1 no dot, 0 grey, 1 green
  std::int32_t first_row = 0;
  float fraction = 0.0f;
  std::int32_t* sort_key = nullptr;  // 0 name, 1 type, 2 modified, 3 size
  bool* ascending = nullptr;
  std::vector<std::int32_t>* marked = nullptr;
  bool scrolling = false;
  bool active = false;
  PaneFindQuery query;
  std::uint64_t id_base = 0;
  FileSortCache* cache = nullptr;  // may be null: sorted every call
  std::uint64_t generation = 0;  // changes whenever the entries change
};

struct FileTableResult {
  std::int32_t current = 0;
  std::int32_t activated = -1;
  std::int32_t first_row = 0;
  std::int32_t menu_entry = -1;
  std::string navigate_to;
  bool edit_path = false;
  bool menu_on_background = false;
  bool toggle_source_menu = false;
  bool found = false;
};

struct PathCrumb {
  std::string label;
  std::string path;
};

// Where the table's columns sit in a pane of left edge `x` and width `w`; a
// hidden column has width 0. The Size, Modified and Type columns start at
// their usual widths and grow with the interface text so that a date, a size
// or a heading never runs into the next column; the wider they grow, the wider
// the pane must be before the Type and Modified columns show.
struct FileTableColumns {
  float name_x = 0, name_w = 0;
  float type_x = 0, type_w = 0;
  float mod_x = 0, mod_w = 0;
  float size_x = 0, size_w = 0;
};
FileTableColumns file_table_columns(render::FontAtlas& font, float x, float w);

FileTableResult draw_file_table(const FileTableInput& in, render::FontAtlas& font, UiInput& input,
                                PanelList& panels, GlyphList& glyphs);

// True when entry a sorts before entry b: ".." first, folders before files,
// then the key in the direction, ties by the case-folded name ascending.
bool compare_file_entries(const files::FileEntry& a, const files::FileEntry& b, std::int32_t key,
                          bool ascending);
// The sorted permutation of entry indices (stable).
std::vector<std::int32_t> sorted_file_order(const std::vector<files::FileEntry>& entries,
                                            std::int32_t key, bool ascending);
bool file_entry_matches(const files::FileEntry& entry, std::string_view query, bool prefix);
// "" for "..", "文件夹" for a folder, the upper-case extension (at most 8 ASCII
// bytes) for a file, else "文件".
std::string file_type_text(const files::FileEntry& entry);
std::vector<PathCrumb> split_path_breadcrumbs(const std::string& path);
void draw_row_folder_icon(PanelList& panels, float x, float y, const UiColor& color);

}  // namespace korvel::ui
