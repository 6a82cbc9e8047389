/*
 * Draws a file pane's context menu and the delete confirmation, and turns the pick into requests
 * and sheet state on the model. On each call draw_file_menu_overlay looks up the target by name,
 * draws the menu and passes the reported choice to apply_file_menu_choice, which queues the work
 * and closes the menu. Delete takes one step more: the choice only collects paths in delete_files,
 * and draw_delete_files_confirm copies them to delete_request once the user agrees. Entry indices
 * are looked up afresh by each function and fit only the listing of the side the menu was opened
 * on.
 */
#include "ui/screens/file_menu.h"

#include "ui/dialogs/confirm_sheet.h"

#include <algorithm>

#include "app/core/paths.h"
#include "files/file_text.h"
#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

constexpr std::uint64_t kBackdrop = 0x7500000001ull;
// Base of the item ids: draw_file_menu adds 0 to 6, so 0x7500000010 to 0x7500000016 are taken.
constexpr std::uint64_t kItem = 0x7500000010ull;
constexpr std::uint64_t kConfirmBackdrop = 0x7500000100ull;
constexpr std::uint64_t kConfirmCancel = 0x7500000101ull;
constexpr std::uint64_t kConfirmDelete = 0x7500000102ull;

// Insets of an item: the hit area 6 from each side of the menu, the label 20.
constexpr float kItemInset = 6;
constexpr float kLabelInset = 20;
constexpr float kMinMenuWidth = 196;

// Draws one 36 high row and returns true when it was clicked while enabled. A disabled row is
// still drawn and registered, but it gets no highlight and its click is dropped.
bool draw_file_menu_item(render::FontAtlas& font, UiInput& input, PanelList& panels,
                         GlyphList& glyphs, std::uint64_t id, const UiRect& menu, float item_y,
                         const std::string& label, const UiColor& color, bool enabled) {
  const UiRect hit{menu.x + kItemInset, item_y, menu.w - 2 * kItemInset, 36};
  const UiWidgetState st = input.interact(id, hit, true, !enabled, UiCursor::Hand);
  const bool hot = enabled && (st == UiWidgetState::Hover || st == UiWidgetState::Pressed);
  if (hot) panels.push_back(make_panel(hit, 5, accent()));
  // Disabled wins over hover, and hover wins over the row's own colour, so the red Delete label
  // turns to the on-accent colour while its row is highlighted.
  const UiColor c = !enabled ? text_tertiary() : (hot ? text_on_accent() : color);
  draw_text_in_box(font, label, menu.x + kLabelInset, item_y, menu.w - 2 * kLabelInset, 36, c,
                   glyphs, TextAlign::Left, 0, false, false, 0.58f);
  return enabled && input.clicked(id);
}

// Returns a reference into the model, so it follows a relist; an index is good only for the
// listing it was looked up in.
const std::vector<files::FileEntry>& menu_entries(const UiShellModel& model) {
  return model.state.file_menu_local ? model.state.local_entries : model.state.remote_entries;
}

}  // namespace

float file_menu_width(render::FontAtlas& font, std::initializer_list<std::string_view> labels) {
  return menu_width_for_labels(font, labels, 2 * kLabelInset, kMinMenuWidth);
}

// The five fixed rows are transfer, rename, new folder, refresh and delete. The extra 21 is 6
// above the rows, 9 for the separator gap and 6 below: a folder target gives 7 x 36 + 21 = 273.
// Change this together with the rows in draw_file_menu.
float file_menu_height(bool has_target, bool folder_target) {
  const int items = 5 + (has_target ? 1 : 0) + (folder_target ? 1 : 0);
  return static_cast<float>(items) * 36 + 21;
}

FileMenuChoice draw_file_menu(std::vector<LayerBreak>& breaks, const UiRect& anchor,
                              const UiRect& bounds, bool local, bool has_target, std::int32_t n,
                              bool folder_target, render::FontAtlas& font, UiInput& input,
                              PanelList& panels, GlyphList& glyphs) {
  // Must come before anything is pushed, so that the whole menu lands on the new layer.
  push_layer_break(breaks, panels, glyphs);
  // Only transfer and delete carry the count, since they act on the whole list: three marked
  // entries give " (3)", a single one gives no suffix.
  const std::string count = n >= 2 ? " (" + std::to_string(n) + ")" : std::string();
  const std::string transfer =
      (local ? tr("Upload to remote", "上传到远端") : tr("Download to local", "下载到本地")) +
      count;
  const std::string rename = tr("Rename", "重命名");
  const std::string new_folder = tr("New folder", "新建文件夹");
  const std::string refresh = tr("Refresh", "刷新");
  const std::string size = tr("Calculate size", "计算大小");
  const std::string permissions = tr("Permissions…", "权限…");
  const std::string remove = tr("Delete", "删除") + count;
  // Measured over every label, shown or not, so the menu keeps one width for a
  // pane whatever the pointer is on.
  const float mw =
      file_menu_width(font, {transfer, rename, new_folder, refresh, size, permissions, remove});
  const float mh = file_menu_height(has_target, folder_target);
  // Opens at the anchor but stays 8 inside the bounds. With bounds from 0 to 800 and a 196 wide
  // menu, an anchor at 700 moves to 800 - 8 - 196 = 596. The outer max is applied last, so in a
  // window too narrow the left edge wins.
  const float mx = std::max(bounds.x + 8, std::min(anchor.x, bounds.x + bounds.w - 8 - mw));
  const float my = std::max(bounds.y + 8, std::min(anchor.y, bounds.y + bounds.h - 8 - mh));
  const UiRect menu{mx, my, mw, mh};
  input.interact(kBackdrop, bounds, false, false, UiCursor::Arrow);
  input.cover_backdrop(kBackdrop, menu);
  draw_popup_background(panels, menu);
  FileMenuChoice choice = FileMenuChoice::None;
  float iy = my + 6;
  // Draws a row at iy and moves iy down. A row that is skipped takes no space, while k stays tied
  // to the command, so an item keeps its id when the rows above it change.
  auto item = [&](std::uint64_t k, const std::string& label, const UiColor& color, bool enabled,
                  FileMenuChoice c) {
    if (draw_file_menu_item(font, input, panels, glyphs, kItem + k, menu, iy, label, color,
                            enabled))
      choice = c;
    iy += 36;
  };
  item(0, transfer, text_primary(), has_target, FileMenuChoice::Transfer);
  // A rename takes one name, so it is off when several entries would be acted on.
  item(1, rename, text_primary(), has_target && n <= 1, FileMenuChoice::Rename);
  item(2, new_folder, text_primary(), true, FileMenuChoice::NewFolder);
  item(3, refresh, text_primary(), true, FileMenuChoice::Refresh);
  if (folder_target) item(4, size, text_primary(), true, FileMenuChoice::CalculateSize);
  if (has_target) item(5, permissions, text_primary(), true, FileMenuChoice::Permissions);
  // The line sits at 4.5, the middle of the 9 gap that sets Delete apart.
  draw_menu_separator(panels, mx + 12, iy + 4.5f, mw - 24);
  iy += 9;
  item(6, remove, red(), has_target, FileMenuChoice::Delete);
  // An item's choice comes first; the backdrop counts only when no row reported a click.
  if (choice == FileMenuChoice::None && input.backdrop_clicked(kBackdrop))
    choice = FileMenuChoice::Dismissed;
  return choice;
}

// Runs a linear search by name and takes the first match. No name, the parent row ".." and an
// entry gone from the listing all give -1, which turns the target items off.
std::int32_t file_menu_target(const UiShellModel& model) {
  const std::string& name = model.state.file_menu_name;
  if (name.empty() || name == "..") return -1;
  const auto& entries = menu_entries(model);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) return static_cast<std::int32_t>(i);
  return -1;
}

std::vector<std::int32_t> file_menu_acting_list(const UiShellModel& model) {
  const std::int32_t target = file_menu_target(model);
  if (target < 0) return {};
  const auto& marked =
      model.state.file_menu_local ? model.state.local_selection : model.state.remote_selection;
  // With 2 and 5 marked, a menu on 5 acts on both, while a menu on 3 acts on 3 alone and leaves
  // the marks as they are.
  if (std::find(marked.begin(), marked.end(), target) != marked.end()) return marked;
  return {target};
}

// Resolves the target again from the model instead of taking an index from the caller. None
// returns early and keeps the menu open; any other value, Dismissed included, ends by closing it.
void apply_file_menu_choice(UiShellModel& model, FileMenuChoice choice) {
  if (choice == FileMenuChoice::None) return;
  UiShellState& s = model.state;
  const bool local = s.file_menu_local;
  const auto& entries = menu_entries(model);
  const std::string& dir = local ? s.local_path : s.remote_path;
  const std::int32_t target = file_menu_target(model);
  const std::vector<std::int32_t> acting = file_menu_acting_list(model);
  // Filters the marked list, whose indices may lie outside the current listing or point at "..",
  // before they are used as subscripts.
  auto exists = [&](std::int32_t e) {
    return e >= 0 && e < static_cast<std::int32_t>(entries.size()) &&
           entries[static_cast<std::size_t>(e)].name != "..";
  };
  switch (choice) {
    case FileMenuChoice::Transfer:
      for (std::int32_t e : acting) {
        if (!exists(e)) continue;
        const files::FileEntry& entry = entries[static_cast<std::size_t>(e)];
        // Each request holds source, destination, an upload flag and whether it is a folder. Both
        // directions keep the entry's name and swap the two sides.
        if (local) {
          model.pending_transfers.push_back({files::join_remote_path(s.local_path, entry.name),
                                             files::join_remote_path(s.remote_path, entry.name),
                                             true, entry.is_dir});
        } else {
          // A pane with no local folder downloads into the download folder.
          model.pending_transfers.push_back(
              {files::join_remote_path(s.remote_path, entry.name),
               files::join_remote_path(
                   s.local_path.empty() ? core::resolve_download_dir() : s.local_path, entry.name),
               false, entry.is_dir});
        }
      }
      break;
    case FileMenuChoice::Rename:
      // Works on the target alone. Kind 0 stores the entry's full path, while kind 1, the new
      // folder, stores the folder to create it in.
      if (target >= 0) {
        s.name_prompt_open = true;
        s.name_prompt_kind = 0;
        s.name_prompt_local = local;
        s.name_prompt_title = tr("Rename", "重命名");
        s.name_prompt_text = entries[static_cast<std::size_t>(target)].name;
        s.name_prompt_path = files::join_remote_path(dir, s.name_prompt_text);
        // The whole name is selected: typing replaces it, an arrow key keeps it.
        model.field_edit = {static_cast<std::int32_t>(s.name_prompt_text.size()),
                            s.name_prompt_text.empty() ? -1 : 0, false};
      }
      break;
    case FileMenuChoice::Delete:
      if (!acting.empty()) {
        // Drops what an earlier confirmation left behind, as the list is not emptied when the
        // sheet closes.
        s.delete_files.clear();
        for (std::int32_t e : acting)
          if (exists(e))
            s.delete_files.push_back(
                {files::join_remote_path(dir, entries[static_cast<std::size_t>(e)].name),
                 entries[static_cast<std::size_t>(e)].is_dir});
        // Every index may have been filtered out, and then no sheet opens.
        if (!s.delete_files.empty()) {
          // Here 1 means the local, left side; request_folder_size below counts the other way,
          // with 0 for local.
          s.delete_files_side = local ? 1 : 0;
          s.delete_files_confirm_open = true;
          // Makes the sheet ignore its first frame, see draw_delete_files_confirm.
          model.confirm_armed = false;
        }
      }
      break;
    case FileMenuChoice::NewFolder:
      s.name_prompt_open = true;
      s.name_prompt_kind = 1;
      s.name_prompt_local = local;
      s.name_prompt_title = tr("New folder", "新建文件夹");
      s.name_prompt_text.clear();
      s.name_prompt_path = dir;
      model.field_edit = {static_cast<std::int32_t>(s.name_prompt_text.size()), -1, false};
      break;
    case FileMenuChoice::Refresh:
      // An empty local path becomes "/", so the request is never empty.
      if (local) model.pending_left_pane_path = s.local_path.empty() ? "/" : s.local_path;
      // A tab's pane that its dropped file channel left without a folder
      // asks for the channel's own folder: the window opens a new channel
      // there (an empty request would do nothing).
      else if (s.remote_path.empty() && s.pane_source[1] != -1) model.pending_right_pane_path = ".";
      else model.pending_right_pane_path = s.remote_path;
      break;
    case FileMenuChoice::CalculateSize:
      if (target >= 0 && entries[static_cast<std::size_t>(target)].is_dir)
        model.request_folder_size(
            local ? 0 : 1,
            files::join_remote_path(dir, entries[static_cast<std::size_t>(target)].name));
      break;
    case FileMenuChoice::Permissions:
      if (target >= 0) {
        const files::FileEntry& e = entries[static_cast<std::size_t>(target)];
        // The mask keeps the low 12 bits, the permission bits with setuid, setgid and sticky, and
        // drops the file type: octal 100644 becomes 644.
        model.open_permissions_sheet(!local, files::join_remote_path(dir, e.name), e.name,
                                     e.mode & 0xfff);
      }
      break;
    default: break;
  }
  s.file_menu_open = false;
}

void draw_file_menu_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                            PanelList& panels, GlyphList& glyphs, bool has_input) {
  UiInputEnabledGuard guard(model.input, has_input);
  const std::int32_t target = file_menu_target(model);
  const auto& entries = menu_entries(model);
  // The index test must come first, as target is -1 without an entry.
  const bool folder = target >= 0 && entries[static_cast<std::size_t>(target)].is_dir;
  const FileMenuChoice choice =
      draw_file_menu(model.layer_breaks, {model.state.file_menu_x, model.state.file_menu_y, 0, 0},
                     window, model.state.file_menu_local, target >= 0,
                     static_cast<std::int32_t>(file_menu_acting_list(model).size()), folder, font,
                     model.input, panels, glyphs);
  apply_file_menu_choice(model, choice);
}

std::string delete_files_message(const std::vector<app::DeleteFileItem>& entries) {
  const bool chinese = core::ui_language_is_chinese();
  std::string name;
  if (entries.size() == 1) {
    // Keeps what follows the last slash: "/srv/logs/app" is shown as "app".
    const std::string& path = entries.front().path;
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  } else {
    name = std::to_string(entries.size()) + (chinese ? " 个项目" : " items");
  }
  // One folder among the entries is enough for the longer warning.
  bool folder = false;
  for (const app::DeleteFileItem& e : entries) folder = folder || e.is_directory;
  if (chinese)
    return "确定删除 " + name +
           (folder ? "及目录内全部内容？此操作不可撤销。" : "？此操作不可撤销。");
  return "Delete " + name +
         (folder ? " and all folder contents? This cannot be undone." : "? This cannot be undone.");
}

std::int32_t draw_delete_files_confirm(UiShellModel& model, const UiRect& window,
                                       render::FontAtlas& font, PanelList& panels,
                                       GlyphList& glyphs, bool has_input) {
  UiInputEnabledGuard guard(model.input, has_input);
  const std::int32_t answer =
      draw_confirm_sheet(model.layer_breaks, window, tr("Delete?", "删除？"),
                         delete_files_message(model.state.delete_files), tr("Delete", "删除"), font,
                         model.input, panels, glyphs);
  // The first frame's answer is ignored: the click that opened it is not a yes.
  if (!model.confirm_armed) {
    model.confirm_armed = true;
    return 0;
  }
  if (answer == 1) {
    // The request gets its own copy of the list and the side, so it does not depend on the sheet's
    // state after closing.
    model.delete_request.clear();
    for (const app::DeleteFileItem& item : model.state.delete_files)
      model.delete_request.push_back(item);
    model.delete_request_from_left = model.state.delete_files_side == 1;
    model.pending_delete_files = true;
  }
  // Both delete and cancel close the sheet; only 0 keeps it open.
  if (answer != 0) model.state.delete_files_confirm_open = false;
  return answer;
}

}  // namespace korvel::ui
