/*
 * Ranks the open file overlays, draws them from lowest to highest and lets only the top one take
 * input or be closed. The numbers serve as identity and rank at once, so the tests in
 * top_file_overlay must run in the reverse of the drawing order.
 */
#include "ui/screens/file_overlays.h"

#include "ui/dialogs/permissions_sheet.h"
#include "ui/screens/conflict_dialog.h"
#include "ui/screens/file_menu.h"
#include "ui/screens/transfer_history_sheet.h"

namespace korvel::ui {

namespace {
bool on_file_page(const UiShellModel& model) {
  return static_cast<std::int32_t>(model.state.page) == 2;
}
}  // namespace

std::int32_t top_file_overlay(const UiShellModel& model) {
  const UiShellState& s = model.state;
  if (s.permissions_open) return 17;
  // Off the file page an open history sheet is not drawn, so it must not take input from the
  // overlays below it.
  if (s.transfer_history_open && on_file_page(model)) return 13;
  if (s.conflict_dialog_open) return 9;
  if (s.delete_files_confirm_open) return 8;
  if (s.file_menu_open) return 5;
  return 0;
}

bool close_top_file_overlay(UiShellModel& model) {
  UiShellState& s = model.state;
  switch (top_file_overlay(model)) {
    case 17: s.permissions_open = false; return true;
    case 13: s.transfer_history_open = false; return true;
    case 9:
      model.pending_conflict_choice = 4;
      s.conflict_dialog_open = false;
      return true;
    case 8: s.delete_files_confirm_open = false; return true;
    case 5: s.file_menu_open = false; return true;
    default: return false;
  }
}

void draw_file_overlays(UiShellModel& model, const UiRect& window, const UiRect& content,
                        render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  // Read once before drawing. When Delete in the menu opens the confirmation during this pass, top
  // is still 5, so the new sheet is drawn without input and uses up its ignored first frame.
  const std::int32_t top = top_file_overlay(model);
  UiShellState& s = model.state;
  if (s.file_menu_open) draw_file_menu_overlay(model, window, font, panels, glyphs, top == 5);
  if (s.delete_files_confirm_open)
    draw_delete_files_confirm(model, window, font, panels, glyphs, top == 8);
  if (s.conflict_dialog_open) draw_conflict_overlay(model, window, font, panels, glyphs, top == 9);
  if (s.transfer_history_open && on_file_page(model))
    draw_transfer_history_sheet(model, content, font, panels, glyphs, top == 13);
  if (s.permissions_open) draw_permissions_overlay(model, window, font, panels, glyphs, top == 17);
}

}  // namespace korvel::ui
