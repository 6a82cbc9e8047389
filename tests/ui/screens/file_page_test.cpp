// The File transfer page and its overlays drawn into plain draw lists with
// scripted pointer frames, no window: row gestures, drag and drop, the context
// menu, the conflict dialog, the permissions sheet, the transfer panel, sorting
// and the type-ahead.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ui/ui_test_util.h"
#include "ui/dialogs/permissions_sheet.h"
#include "ui/screens/conflict_dialog.h"
#include "ui/screens/file_menu.h"
#include "ui/screens/file_overlays.h"
#include "ui/screens/file_table.h"
#include "ui/screens/file_transfer_page.h"
#include "ui/screens/pane_path_field.h"
#include "ui/screens/transfer_panel.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_text.h"

namespace {

using namespace korvel::ui;
namespace files = korvel::files;
using uitest::at;
using uitest::press;
using uitest::release;

files::FileEntry entry(const std::string& name, bool dir, std::int64_t size = 10) {
  files::FileEntry e;
  e.name = name;
  e.is_dir = dir;
  e.size = dir ? -1 : size;
  e.size_text = dir ? "—" : "10 B";
  return e;
}

class FilePage : public uitest::ToolkitState {
 protected:
  void SetUp() override {
    ToolkitState::SetUp();
    font = uitest::make_mono_atlas();
    model.set_left_pane("/l", {entry("..", true), entry("dir", true), entry("a.txt", false),
                               entry("b.txt", false), entry("c.txt", false)});
    model.set_right_pane("/r", {entry("..", true), entry("x.bin", false)});
  }
  void frame(const UiFrameInput& in, UiNavKey nav = UiNavKey::None) {
    panels.clear();
    glyphs.clear();
    model.layer_breaks.clear();
    model.input.begin_frame(in, nav);
    if (nav == UiNavKey::Escape) close_top_file_overlay(model);
    model.overlay_open = top_file_overlay(model) != 0;
    draw_file_transfer_page(model, page, in, *font, panels, glyphs);
    draw_file_overlays(model, window, page, *font, panels, glyphs);
  }
  void click(float x, float y) {
    frame(at(x, y));
    frame(press(x, y));
    frame(release(x, y));
  }
  void double_click(float x, float y) {
    click(x, y);
    frame(press(x, y, true));
    frame(release(x, y));
  }
  // Centre of the row at sorted position `pos` of a pane.
  static float row_y(int pos) { return 44 + 72 + 30.0f * pos + 15; }

  std::unique_ptr<korvel::render::FontAtlas> font;
  UiShellModel model{UiShellState{}};
  UiRect window{0, 0, 1280, 800};
  UiRect page{0, 44, 1280, 756};
  PanelList panels;
  GlyphList glyphs;
};

TEST_F(FilePage, DoubleClicksNavigateAndTransfer) {
  double_click(100, row_y(1));  // "dir"
  EXPECT_EQ(model.take_left_pane_path(), "/l/dir");
  double_click(100, row_y(2));  // a.txt, no session connected: nothing
  EXPECT_TRUE(model.pending_transfers.empty());
  model.state.remote_pane_connected = true;
  double_click(100, row_y(2));
  ASSERT_EQ(model.pending_transfers.size(), 1u);
  EXPECT_EQ(model.pending_transfers[0].source, "/l/a.txt");
  EXPECT_EQ(model.pending_transfers[0].destination, "/r/a.txt");
  EXPECT_TRUE(model.pending_transfers[0].upload);
  model.pending_transfers.clear();
  double_click(900, row_y(1));  // x.bin on the right: always a download
  ASSERT_EQ(model.pending_transfers.size(), 1u);
  EXPECT_EQ(model.pending_transfers[0].destination, "/l/x.bin");
  EXPECT_FALSE(model.pending_transfers[0].upload);
  double_click(900, row_y(0));  // ".."
  EXPECT_EQ(model.take_right_pane_path(), "/");
}

// The left pane's path editor: a double click selects the word under the
// pointer (a path without spaces is one word), a triple click everything.
TEST_F(FilePage, PathFieldDoubleClickSelectsTheWord) {
  model.set_left_pane("/l/alpha beta", {entry("..", true)});
  const std::string text = "/l/alpha beta";
  struct Case {
    std::size_t inside;  // the pointer is over this byte
    bool triple;
    std::int32_t anchor, caret;
  };
  const Case cases[] = {{10, false, 9, 13}, {5, false, 0, 8}, {1, false, 0, 8}, {10, true, 0, 13}};
  for (const Case& c : cases) {
    open_pane_path_editor(model, 0);
    frame(at(0, 0));
    // Text starts 20 px into the pane (box 8 in, text 12 further), the box is
    // 32 high from 7 below the pane's top.
    const float x = 20 + (measure_text(*font, text.substr(0, c.inside), false, false, 0.58f) +
                          measure_text(*font, text.substr(0, c.inside + 1), false, false, 0.58f)) /
                             2;
    const float y = 44 + 7 + 16;
    click(x, y);
    frame(press(x, y, true, c.triple));
    frame(release(x, y));
    EXPECT_EQ(model.state.pane_field_anchor, c.anchor) << c.inside << " " << c.triple;
    EXPECT_EQ(model.state.pane_field_caret, c.caret) << c.inside << " " << c.triple;
    model.state.pane_path_popover = -1;
  }
}

TEST_F(FilePage, DragOfMarkedEntriesDropsThemInMarkOrder) {
  click(100, row_y(4));  // c.txt current
  frame(at(100, row_y(2)));
  UiFrameInput ctrl = press(100, row_y(2));
  ctrl.ctrl = 1;
  frame(ctrl);
  UiFrameInput up = release(100, row_y(2));
  up.ctrl = 1;
  frame(up);
  EXPECT_EQ(model.state.local_selection, (std::vector<std::int32_t>{4, 2}));
  frame(press(100, row_y(2)));
  frame(uitest::drag(400, row_y(2)));
  EXPECT_TRUE(model.dragging);
  frame(uitest::drag(900, 300));
  frame(release(900, 300));
  EXPECT_FALSE(model.dragging);
  ASSERT_EQ(model.pending_transfers.size(), 2u);
  EXPECT_EQ(model.pending_transfers[0].source, "/l/c.txt");
  EXPECT_EQ(model.pending_transfers[1].source, "/l/a.txt");
  EXPECT_TRUE(model.pending_transfers[1].upload);
}

TEST_F(FilePage, ContextMenuActsOnTheEntryByName) {
  frame(at(100, row_y(1)));
  UiFrameInput right = at(100, row_y(1));
  right.right_pressed = 1;
  frame(right);
  ASSERT_TRUE(model.state.file_menu_open);
  EXPECT_EQ(model.state.file_menu_name, "dir");
  EXPECT_EQ(file_menu_height(true, true), 273.0f);
  EXPECT_EQ(file_menu_height(false, false), 201.0f);
  // A relist puts a new row before "dir": the menu still means "dir".
  model.set_left_pane("/l", {entry("..", true), entry("aaa", true), entry("dir", true)});
  EXPECT_EQ(file_menu_target(model), 2);
  // Items from the menu's top: transfer, rename, new folder, refresh, size...
  const float mx = 100, my = row_y(1);
  click(mx + 40, my + 6 + 36 * 4 + 18);  // Calculate size
  EXPECT_FALSE(model.state.file_menu_open);
  ASSERT_EQ(model.pending_folder_sizes.size(), 1u);
  EXPECT_EQ(model.pending_folder_sizes[0].path, "/l/dir");
  EXPECT_EQ(model.background_results[UiShellModel::folder_size_key(0, "/l/dir")], -2);
  frame(at(0, 0));
  // The pending size shows in the row.
  EXPECT_EQ(model.state.local_entries[2].size_text, "…");
}

TEST_F(FilePage, MenuDownloadWithoutALocalFolderGoesToTheDownloadFolder) {
  ::setenv("KORVEL_DOWNLOAD_DIR", "/tmp/qm-downloads", 1);
  model.state.local_path.clear();
  frame(at(900, row_y(1)));
  UiFrameInput right = at(900, row_y(1));
  right.right_pressed = 1;
  frame(right);
  ASSERT_TRUE(model.state.file_menu_open);
  click(900 + 40, row_y(1) + 6 + 18);  // "Download to local"
  ::unsetenv("KORVEL_DOWNLOAD_DIR");
  ASSERT_EQ(model.pending_transfers.size(), 1u);
  EXPECT_EQ(model.pending_transfers[0].source, "/r/x.bin");
  EXPECT_EQ(model.pending_transfers[0].destination, "/tmp/qm-downloads/x.bin");
}

TEST_F(FilePage, ConflictDialogAnswersAndEsc) {
  model.state.conflict_dialog_open = true;
  model.state.conflict_name = "a.txt";
  model.state.conflict_remaining = 2;
  frame(at(0, 0));
  // "Overwrite all" is the rightmost button, 24 px inside the card's right edge.
  const float card_w = 560;  // narrow labels: the minimum width
  const float right = 640 + card_w / 2 - 24;
  click(right - 10, 400 - 98 + 138 + 19);
  EXPECT_EQ(model.take_conflict_choice(), 2);
  EXPECT_FALSE(model.state.conflict_dialog_open);
  model.state.conflict_dialog_open = true;
  frame(at(0, 0), UiNavKey::Escape);
  EXPECT_EQ(model.take_conflict_choice(), 4);
  EXPECT_FALSE(model.state.conflict_dialog_open);
}

TEST_F(FilePage, PermissionsTogglesAndApply) {
  model.open_permissions_sheet(true, "/r/x.bin", "x.bin", 04755);
  frame(at(0, 0));
  const float sx = 640 - 190, sy = 400 - 150, x0 = sx + 24;
  click(x0 + 76 + 86 * 1 + 10, sy + 100 + 42 * 0 + 10);  // owner write off
  EXPECT_EQ(model.state.permissions_mode, 04555u);
  click(sx + 260 + 40, sy + 242 + 19);  // Apply
  ChmodRequest r;
  ASSERT_TRUE(model.take_chmod(r));
  EXPECT_EQ(r.side, 1);
  EXPECT_EQ(r.path, "/r/x.bin");
  EXPECT_EQ(r.mode, 04555);
  EXPECT_FALSE(model.state.permissions_open);
}

TEST_F(FilePage, TransferPanelRowsAndButtons) {
  for (int i = 0; i < 5; ++i) {
    files::TransferJobView v;
    v.id = 10 + static_cast<std::uint64_t>(i);
    v.label = "job" + std::to_string(i);
    v.state = i == 0 ? files::TransferState::Done : files::TransferState::Running;
    model.transfer_rows.push_back(v);
  }
  frame(at(0, 0));
  // Panel band: 4 rows x 46 + 44 above the 24 px status line.
  const float P = transfer_panel_height(5);
  const float py = 44 + 756 - 24 - P;
  // The done row's first button is "show in folder", the second "remove".
  const float bx = 1280 - 16 - (26 * 2 + 4);
  click(bx + 13, py + 34 + 10 + 13);
  TransferPanelAction a;
  ASSERT_TRUE(model.take_transfer_panel_action(a));
  EXPECT_EQ(a.kind, 10);
  EXPECT_EQ(a.job_id, 10u);
  click(bx + 30 + 13, py + 34 + 46 + 10 + 13);  // second row: cancel
  ASSERT_TRUE(model.take_transfer_panel_action(a));
  EXPECT_EQ(a.kind, 3);
  EXPECT_EQ(a.job_id, 11u);
}

// Removing a finished row shrinks the panel, which brings the header's "Clear
// done" under the pointer: the second click of a double click on the row's
// remove button must not clear every finished row.
TEST_F(FilePage, DoubleClickOnRemoveDoesNotClearTheRowsBelow) {
  for (int i = 0; i < 4; ++i) {
    files::TransferJobView v;
    v.id = 10 + static_cast<std::uint64_t>(i);
    v.label = "job" + std::to_string(i);
    v.state = files::TransferState::Done;
    model.transfer_rows.push_back(v);
  }
  frame(at(0, 0));
  const float py = 44 + 756 - 24 - transfer_panel_height(4);
  // The top row's second button: remove.
  const float x = 1280 - 16 - (26 * 2 + 4) + 30 + 13, y = py + 34 + 10 + 13;
  click(x, y);
  TransferPanelAction a;
  ASSERT_TRUE(model.take_transfer_panel_action(a));
  EXPECT_EQ(a.kind, 4);
  EXPECT_EQ(a.job_id, 10u);
  model.transfer_rows.erase(model.transfer_rows.begin());
  frame(at(x, y));
  frame(press(x, y, true));
  frame(release(x, y));
  EXPECT_FALSE(model.take_transfer_panel_action(a)) << "kind " << a.kind;
  // A click of its own there is the header button's.
  click(x, y);
  ASSERT_TRUE(model.take_transfer_panel_action(a));
  EXPECT_EQ(a.kind, 6);
}

// The splitter and a list's scroll bar stay held while the button is down,
// however far the pointer moves in one frame: a brisk drag leaves their narrow
// hit strips at once, and a drag past a bound ends beyond them.
TEST_F(FilePage, SplitterAndScrollBarFollowABriskDrag) {
  using uitest::drag;
  frame(at(640, 300));
  frame(press(640, 300));
  struct Step {
    float x;
    float split;
  };
  for (const Step& step : {Step{100, 0.18f}, Step{1270, 0.82f}, Step{700, 700.0f / 1280}}) {
    frame(drag(step.x, 300));
    EXPECT_FLOAT_EQ(model.state.sftp_split, step.split) << step.x;
  }
  frame(release(700, 300));
  frame(at(200, 300));
  frame(drag(200, 300));  // no press: nothing is held
  EXPECT_FLOAT_EQ(model.state.sftp_split, 700.0f / 1280);

  std::vector<files::FileEntry> many = {entry("..", true)};
  for (int i = 0; i < 200; ++i) many.push_back(entry("f" + std::to_string(1000 + i), false));
  model.set_left_pane("/l", many);
  model.state.sftp_split = 0.5f;
  frame(at(0, 0));
  // The left pane ends 3 px before the splitter; its strip is its last 12 px.
  const float strip_x = 640 - 3 - 6, top = 44 + 72 + 5;
  frame(at(strip_x, top));
  frame(press(strip_x, top));
  frame(drag(300, 790));  // far to the left of the strip and below the list
  frame(drag(300, 790));
  EXPECT_GT(model.state.local_scroll, 150.0f);
  frame(drag(200, top - 40));
  frame(drag(200, top - 40));
  EXPECT_FLOAT_EQ(model.state.local_scroll, 0.0f);
  frame(release(200, top - 40));
}

TEST_F(FilePage, HeadingSortsAndTypeAheadMoves) {
  click(20 + 44 + 10, 44 + 46 + 13);  // Name heading: flips to descending
  EXPECT_FALSE(model.state.local_sort_ascending);
  click(20 + 44 + 10, 44 + 46 + 13);
  EXPECT_TRUE(model.state.local_sort_ascending);
  model.state.active_pane = 0;
  model.type_ahead_letter = 'b';
  frame(at(0, 0));
  EXPECT_EQ(model.state.selected_local_entry, 3);  // b.txt
}

// A pane's header keeps a long source name, a long folder name and the path inside the pane,
// at the narrowest and at a wide window.
TEST_F(FilePage, HeaderTextStaysInsideThePane) {
  std::string host, folder;
  for (int i = 0; i < 60; ++i) {
    host += "生产数据库主服务器-very-long-host-";
    folder += "一个非常长的中文目录名称-long-folder-";
  }
  const std::vector<files::FileEntry> entries = {entry("..", true), entry("a.txt", false)};
  for (const float pane_w : {360.0f, 640.0f, 1280.0f}) {
    for (const std::string& directory : {"/home/" + folder, "/home/u/" + folder + "/x"}) {
      FileTableInput in;
      in.rect = {pane_w, 44, pane_w, 700};
      in.directory = directory;
      in.entries = &entries;
      in.title = host;
      in.subtitle = "user@127.0.0.1";
      in.connected = 1;
      in.id_base = 0x5A000000;
      UiInput input;
      input.begin_frame(at(-1, -1), UiNavKey::None);
      panels.clear();
      glyphs.clear();
      draw_file_table(in, *font, input, panels, glyphs);
      float right = 0;
      for (const korvel::render::GlyphQuad& q : glyphs)
        if (q.dest[1] < in.rect.y + 46) right = std::max(right, q.dest[0] + q.dest[2]);
      EXPECT_GT(right, in.rect.x) << pane_w;
      EXPECT_LE(right, in.rect.x + in.rect.w) << pane_w << " " << directory.size();
    }
  }
}

// The table's rows and headings at every interface text size and pane width: no glyph of one
// column runs into the next (a long date used to cover the size beside it; glyph boxes of one
// text may touch by a fraction of a pixel), and in a wide pane
// no text is cut short to get there.
TEST_F(FilePage, ColumnTextsStayApartAtEveryTextSize) {
  auto file = [](const char* name, const char* size_text) {
    files::FileEntry e = entry(name, false);
    e.mtime = 1797498000;
    e.mtime_text = "2026-12-17 09:17";
    e.size_text = size_text;
    return e;
  };
  files::FileEntry pending = entry("folder", true);
  pending.mtime_text = "2026-12-17 09:17";
  pending.size_text = "计算中…";
  const std::vector<files::FileEntry> entries = {entry("..", true),        pending,
                                                 file("a.txt", "48 B"),    file("b.bin", "1023 B"),
                                                 file("c.iso", "1023.9M"), file("d.log", "…"),
                                                 file("e.dat", "?")};
  auto non_space_code_points = [](const std::string& t) {
    int n = 0;
    for (unsigned char c : t) n += (c & 0xC0) != 0x80 && c != ' ';
    return n;
  };
  // Interface text sizes 11, 14, 17 and 20 as the window turns them into pixels.
  for (const int px : {19, 24, 29, 34}) {
    font->set_pixel_size(px);
    font->set_base_size(1.0f);
    for (const float pane_w : {380.0f, 460.0f, 560.0f, 640.0f, 1280.0f}) {
      for (const std::int32_t key : {0, 1, 2, 3}) {
        std::int32_t sort_key = key;
        bool ascending = true;
        std::vector<std::int32_t> marked;
        FileTableInput in;
        in.rect = {0, 44, pane_w, 700};
        in.directory = "/srv";
        in.entries = &entries;
        in.sort_key = &sort_key;
        in.ascending = &ascending;
        in.marked = &marked;
        in.current = -1;
        in.id_base = 0x5B000000;
        UiInput input;
        input.begin_frame(at(-1, -1), UiNavKey::None);
        panels.clear();
        glyphs.clear();
        draw_file_table(in, *font, input, panels, glyphs);
        const FileTableColumns cols = file_table_columns(*font, in.rect.x, in.rect.w);
        const std::vector<std::int32_t> order = sorted_file_order(entries, key, true);
        // Band 0 is the column header, band k > 0 the row at sorted position k - 1.
        for (int band = 0; band <= static_cast<int>(entries.size()); ++band) {
          const float top = band == 0 ? in.rect.y + 46 : in.rect.y + 72 + 30.0f * (band - 1);
          const float bottom = top + (band == 0 ? 26.0f : 30.0f);
          std::vector<korvel::render::GlyphQuad> row;
          for (const korvel::render::GlyphQuad& q : glyphs) {
            const float mid = q.dest[1] + q.dest[3] / 2;
            if (mid >= top && mid < bottom && q.dest[2] > 0) row.push_back(q);
          }
          std::sort(row.begin(), row.end(),
                    [](const auto& a, const auto& b) { return a.dest[0] < b.dest[0]; });
          for (std::size_t i = 1; i < row.size(); ++i)
            EXPECT_LE(row[i - 1].dest[0] + row[i - 1].dest[2], row[i].dest[0] + 1.0f)
                << "px " << px << " pane " << pane_w << " band " << band << " glyph " << i;
          ASSERT_FALSE(row.empty());
          EXPECT_LE(row.back().dest[0] + row.back().dest[2], in.rect.x + in.rect.w - 12)
              << "px " << px << " pane " << pane_w << " band " << band;
          if (band == 0 || pane_w < 1280) continue;
          ASSERT_GT(cols.type_w, 0) << px;
          ASSERT_GT(cols.mod_w, 0) << px;
          const files::FileEntry& e = entries[order[band - 1]];
          std::string whole = e.name + file_type_text(e) + e.mtime_text;
          if (e.size_text != "—") whole += e.size_text;
          EXPECT_EQ(static_cast<int>(row.size()), non_space_code_points(whole))
              << "px " << px << " " << e.name;
        }
      }
    }
  }
}

}  // namespace
