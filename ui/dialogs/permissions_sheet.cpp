/*
 * Edits the nine read, write and execute bits of a mode and hands the result on as a chmod
 * request. draw_permissions_overlay passes the state's mode by reference to
 * draw_permissions_sheet, which flips bits in it as toggles are clicked and returns an answer
 * code. The edited mode therefore lives in the state from frame to frame, and a request is left
 * only when the code is Apply. permissions_mode_text turns the same mode into the line under the
 * title.
 */
#include "ui/dialogs/permissions_sheet.h"

#include <cstdio>

#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {
constexpr std::uint64_t kBackdrop = 0x7700000001ull;
constexpr std::uint64_t kCancel = 0x7700000002ull, kApply = 0x7700000003ull;
// The first of nine toggle ids, 0x10 to 0x18 in the low digits, counted row by row.
constexpr std::uint64_t kToggle = 0x7700000010ull;
}  // namespace

// The mask keeps the octal part to four digits, so it fits the buffer with its terminator. Set-id
// and sticky bits show in the octal part only: 04755 gives "4755    rwxr-xr-x".
std::string permissions_mode_text(std::uint32_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777u);
  std::string out = std::string(buf) + "    ";
  const char* letters = "rwxrwxrwx";
  // Walks from owner read (0400) down to other execute (0001). For 0640 the bits 0400, 0200 and
  // 0040 are set, which gives "rw-r-----".
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? letters[i] : '-';
  return out;
}

std::int32_t draw_permissions_sheet(std::vector<LayerBreak>& breaks, const UiRect& W,
                                    const std::string& name, std::uint32_t& mode,
                                    render::FontAtlas& font, UiInput& input, PanelList& panels,
                                    GlyphList& glyphs) {
  const bool zh = core::ui_language_is_chinese();
  const UiRect sheet{W.x + W.w / 2 - 190, W.y + W.h / 2 - 150, 380, 300};
  draw_modal_card(breaks, input, panels, glyphs, W, sheet, kBackdrop);
  const float sx = sheet.x, sy = sheet.y, x0 = sx + 24;
  const std::string title = (zh ? "权限 · " : "Permissions · ") + name;
  draw_text_in_box(font, elide_text_middle(font, title, 332, true, false, 1.0f), x0, sy + 20, 332,
                   26, text_primary(), glyphs, TextAlign::Left, 0, true, false, 1.0f);
  // Drawn before the toggles are handled, so a click changes this text on the next frame.
  draw_text_in_box(font, permissions_mode_text(mode), x0, sy + 54, 332, 22, text_secondary(),
                   glyphs, TextAlign::Left, 0, false, false, 0.58f);
  const char* heads_en[3] = {"R", "W", "X"};
  const char* heads_cn[3] = {"读", "写", "执行"};
  for (int c = 0; c < 3; ++c)
    draw_text_in_box(font, zh ? heads_cn[c] : heads_en[c], x0 + 76 + 86.0f * c, sy + 78, 78, 18,
                     text_secondary(), glyphs, TextAlign::Centre, 0, false, false, 0.52f);
  const char* rows_en[3] = {"Owner", "Group", "Other"};
  const char* rows_cn[3] = {"所有者", "组", "其他"};
  for (int r = 0; r < 3; ++r) {
    const float y = sy + 100 + 42.0f * r;
    draw_text_in_box(font, zh ? rows_cn[r] : rows_en[r], x0, y, 76, 34, text_primary(), glyphs,
                     TextAlign::Left, 0, false, false, 0.58f);
    for (int c = 0; c < 3; ++c) {
      // Row 0, column 0 is bit 8 (0400). Group execute is row 1, column 2: 8 - 3 - 2 = 3, which is
      // 010 in octal.
      const std::uint32_t bit = 1u << (8 - 3 * r - c);
      const UiRect t{x0 + 76 + 86.0f * c, y, 78, 34};
      const std::uint64_t id = kToggle + static_cast<std::uint64_t>(3 * r + c);
      const UiWidgetState st = input.interact(id, t, true, false, UiCursor::Hand);
      // Taken before the click is handled, so the toggle is drawn with the mode as the frame found
      // it.
      const bool on = (mode & bit) != 0;
      const bool hot = st == UiWidgetState::Hover || st == UiWidgetState::Pressed;
      if (on) push_bordered(panels, t, 5, accent_tint(), 1, accent());
      else push_bordered(panels, t, 5, hot ? control_fill() : grouped_bg(), 1, separator());
      if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, t, 5);
      draw_text_in_box(font, zh ? heads_cn[c] : heads_en[c], t.x, t.y, t.w, t.h,
                       on ? accent() : text_secondary(), glyphs, TextAlign::Centre, 0, false, false,
                       0.58f);
      // The exclusive or changes this one bit and leaves the others, including those above the
      // nine shown.
      if (input.clicked(id)) mode ^= bit;
    }
  }
  std::int32_t result = 0;
  if (draw_push_button(font, input, panels, glyphs, kCancel, {sx + 152, sy + 242, 96, 38},
                       zh ? "取消" : "Cancel", false, true))
    result = 2;
  if (draw_push_button(font, input, panels, glyphs, kApply, {sx + 260, sy + 242, 96, 38},
                       zh ? "应用" : "Apply", true, true))
    result = 1;
  // The backdrop counts only when neither button has answered, so it cannot replace an Apply.
  if (result == 0 && input.backdrop_clicked(kBackdrop)) result = 2;
  return result;
}

void draw_permissions_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs, bool has_input) {
  UiInputEnabledGuard guard(model.input, has_input);
  UiShellState& s = model.state;
  const std::int32_t answer =
      draw_permissions_sheet(model.layer_breaks, window, s.permissions_name, s.permissions_mode,
                             font, model.input, panels, glyphs);
  if (answer == 1) {
    // The mask drops whatever lies above the permission bits, such as a file type: 0100644 is
    // requested as 0644. Set-id and sticky bits are kept.
    model.pending_chmod = {s.permissions_side, s.permissions_path,
                           static_cast<std::int32_t>(s.permissions_mode & 07777u), true};
  }
  // Both answers close the sheet. After Cancel the flipped bits are still in permissions_mode, but
  // no request carries them.
  if (answer != 0) s.permissions_open = false;
}

}  // namespace korvel::ui
