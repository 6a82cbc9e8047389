/*
 * Draws the account popover, which offers account actions when signed in and a form for e-mail and
 * password otherwise. The sheet is measured and placed first, then the backdrop and frame are set
 * up, then the controls are drawn on top. A button does no account work itself: its click becomes
 * a number in `pending_account_action` for others to carry out. Deleting takes two clicks,
 * remembered between frames in `account_delete_armed`. The popover frame and the button are
 * separate functions with no tie to this sheet's state.
 */
#include "ui/screens/account_sheet.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/core/ui_language.h"
#include "ui/screens/file_page_style.h"
#include "ui/screens/hosts_toolbar.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

constexpr std::uint64_t kBackdropId = 0x7B00000001ull;
constexpr std::uint64_t kEmailFieldId = 0x7B00000002ull;
constexpr std::uint64_t kPasswordFieldId = 0x7B00000003ull;
constexpr std::uint64_t kSignInId = 0x7B00000004ull;
constexpr std::uint64_t kRegisterId = 0x7B00000005ull;
constexpr std::uint64_t kPrivacyId = 0x7B00000006ull;
constexpr std::uint64_t kSyncId = 0x7B00000007ull;
constexpr std::uint64_t kSignOutId = 0x7B00000008ull;
constexpr std::uint64_t kDeleteId = 0x7B00000009ull;
// Reaches 5000 pixels from the origin in each direction, so it covers the window without knowing
// its size.
constexpr UiRect kBackdrop{-5000.0f, -5000.0f, 10000.0f, 10000.0f};
constexpr float kWidth = 300.0f;
// The sheet's width less a margin of 16 on both sides.
constexpr float kInner = 268.0f;

// The message wrapped to the sheet's width at (x, y); returns its height
// (one line at least).
float wrapped_message(render::FontAtlas& font, const std::string& text, float x, float y,
                      GlyphList& glyphs) {
  const float end =
      draw_wrapped_text(font, text, x, y, kInner, 16, text_secondary(), glyphs, 0.52f);
  // An empty message still takes one line, so the buttons below do not jump when a short one
  // appears.
  return std::max(16.0f, end - y);
}

// Draws one input box but does not read its clicks; the caller asks for them by the same id. The
// label stands in as a placeholder while the text is empty.
void draw_field(std::uint64_t id, const UiRect& r, const std::string& shown, const char* label,
                bool focused, render::FontAtlas& font, UiInput& input, PanelList& panels,
                GlyphList& glyphs) {
  input.interact(id, r, true, false, UiCursor::IBeam);
  push_bordered(panels, r, 7, grouped_bg(), 1, focused ? accent() : separator());
  // Fitted to 244, a little less than the text box of 248, which leaves the caret room behind the
  // last character.
  const std::string tail = fit_text_tail(font, shown, 244, false, false, 0.58f);
  float width = 0;
  if (shown.empty()) {
    draw_text_in_box(font, label, r.x + 10, r.y, 248, r.h, text_tertiary(), glyphs, TextAlign::Left,
                     0, false, false, 0.58f);
  } else {
    width = draw_text_in_box(font, tail, r.x + 10, r.y, 248, r.h, text_primary(), glyphs,
                             TextAlign::Left, 0, false, false, 0.58f);
  }
  // The caret stands behind the shown text; with an empty field `width` is 0 and it stands at the
  // start, over the placeholder.
  if (focused) draw_text_caret(panels, {r.x + 10 + width + 1, r.y + 8, 2, 18}, 1);
}

}  // namespace

// Must run before the popover's own widgets and panels: the backdrop is registered ahead of them,
// and the layer break separates what follows from the page already in the lists. The caller checks
// clicks on the backdrop itself, with the same id.
void begin_popover_sheet(UiShellModel& model, std::uint64_t backdrop_id, const UiRect& sheet,
                         PanelList& panels, GlyphList& glyphs) {
  model.input.interact(backdrop_id, kBackdrop, true, false, UiCursor::Arrow);
  push_layer_break(model.layer_breaks, panels, glyphs);
  model.input.cover_backdrop(backdrop_id, sheet);
  PanelInstance frame = make_panel(sheet, 12, surface());
  apply_popup_style(frame);
  panels.push_back(frame);
}

bool draw_account_button(std::uint64_t id, const UiRect& r, std::string_view label, bool primary,
                         bool enabled, render::FontAtlas& font, UiInput& input, PanelList& panels,
                         GlyphList& glyphs) {
  // A disabled button is still registered, with both flags turned round, instead of being skipped.
  const UiWidgetState state = input.interact(id, r, enabled, !enabled, UiCursor::Hand);
  const bool hover = enabled && (state == UiWidgetState::Hover || state == UiWidgetState::Pressed);
  UiColor fill = primary ? accent() : surface();
  // Disabled comes before primary, so a blocked main button loses its accent colour.
  if (!enabled) {
    fill = control_fill();
  } else if (hover) {
    fill = primary ? mix_rgb(accent(), UiColor{0, 0, 0, 1}, 0.08f) : control_fill();
  }
  // The outline is left to enabled secondary buttons, whose resting fill equals the sheet's
  // surface and would not stand out without it.
  if (primary || !enabled) panels.push_back(make_panel(r, 7, fill));
  else push_bordered(panels, r, 7, fill, 1, separator());
  const UiColor text = !enabled ? text_tertiary() : primary ? text_on_accent() : text_primary();
  draw_text_in_box(font, label, r.x, r.y, r.w, r.h, text, glyphs, TextAlign::Centre, 0, primary,
                   false, 0.58f);
  return enabled && input.clicked(id);
}

void draw_account_sheet(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                        PanelList& panels, GlyphList& glyphs, bool has_input) {
  UiShellState& s = model.state;
  // Set up before the first widget, so that `has_input` holds for the whole sheet.
  UiInputEnabledGuard guard(model.input, has_input);
  UiInput& in = model.input;
  const bool zh = core::ui_language_is_chinese();
  const bool signed_in = account_signed_in(model);
  const bool busy = s.account_busy;

  // Laid out at the origin first: the message's height decides the sheet's height, and that
  // decides its position. The glyphs are moved to their place further down.
  GlyphList message;
  float message_h = 16;
  float height = 338;
  if (signed_in) {
    message_h = wrapped_message(font, s.account_sheet_message, 0, 0, message);
    // A long answer of the service (a proxy's error page) must not push the
    // buttons out of the window: only the lines that leave room for them stay.
    const float room = std::max(16.0f, std::floor((window.h - 16 - 276) / 16) * 16);
    if (message_h > room) {
      // Tests the middle of each glyph, so one that reaches slightly over its line's edge is not
      // dropped: with a room of 304, a middle at 300 stays and one at 312 goes.
      std::erase_if(
          message, [room](const render::GlyphQuad& q) { return q.dest[1] + q.dest[3] / 2 > room; });
      message_h = room;
    }
    height = 276 + message_h;
  }
  const ViewRect& a = s.account_sheet_anchor;
  // Aligns the right edges of sheet and anchor, then keeps 8 pixels to the window's sides; 308 is
  // the width plus that margin. The inner max keeps the bounds in order in a narrow window, as
  // std::clamp requires, and the left margin then wins.
  const float x = std::clamp(a.x + a.w - kWidth, window.x + 8,
                             std::max(window.x + 8, window.x + window.w - 308));
  const float y_low = window.y + 8;
  // Opens 6 below the anchor and moves up when the sheet would pass the lower margin; if it does
  // not fit at all, the top margin wins.
  const float y =
      std::clamp(a.y + a.h + 6, y_low, std::max(y_low, window.y + window.h - height - 8));
  begin_popover_sheet(model, kBackdropId, {x, y, kWidth, height}, panels, glyphs);
  const float x0 = x + 16;
  std::int32_t action = 0;

  if (signed_in) {
    draw_text_in_box(font, elide_text_end(font, model.account_email(), kInner, true, false, 0.64f),
                     x0, y + 16, kInner, 22, text_primary(), glyphs, TextAlign::Left, 0, true,
                     false, 0.64f);
    draw_text_in_box(font,
                     elide_text_end(font,
                                    tr("Sync settings & history · credentials stay on this device",
                                       "同步配置与记录 · 密码和私钥保存在本机"),
                                    kInner, false, false, 0.52f),
                     x0, y + 42, kInner, 16, text_secondary(), glyphs, TextAlign::Left, 0, false,
                     false, 0.52f);
    // Each quad is copied, then shifted from the origin to the message's place under the two
    // heading lines.
    for (render::GlyphQuad q : message) {
      q.dest[0] += x0;
      q.dest[1] += y + 64;
      glyphs.push_back(q);
    }
    // Follows the message's height, so the four buttons, 46 apart, move down with a longer text.
    const float b = y + 64 + message_h + 10;
    if (draw_account_button(kSyncId, {x0, b, kInner, 36}, tr("Sync now", "立即同步"), true, !busy,
                            font, in, panels, glyphs))
      action = 3;
    if (draw_account_button(kSignOutId, {x0, b + 46, kInner, 36}, tr("Sign out", "退出登录"), false,
                            !busy, font, in, panels, glyphs)) {
      // Signing out withdraws a delete that was armed but not confirmed.
      s.account_delete_armed = false;
      action = 4;
    }
    const std::string del = s.account_delete_armed
                                ? tr("Click again to delete", "再次点击确认永久删除")
                                : tr("Delete account", "永久删除账号");
    if (draw_account_button(kDeleteId, {x0, b + 92, kInner, 36}, del, false, !busy, font, in,
                            panels, glyphs)) {
      // The first click arms and explains, the second one asks for the deletion and disarms again.
      // Label and message were prepared above, so the new texts appear in the next frame.
      if (s.account_delete_armed) {
        action = 5;
        s.account_delete_armed = false;
      } else {
        s.account_delete_armed = true;
        s.account_sheet_message = tr("This permanently deletes the account and synced data",
                                     "将删除账号及全部云端同步数据，此操作无法撤销");
      }
    }
    // Enabled even while a request is running, since the policy does not depend on it.
    if (draw_account_button(kPrivacyId, {x0, b + 138, kInner, 36}, tr("Privacy policy", "隐私政策"),
                            false, true, font, in, panels, glyphs))
      action = 6;
  } else {
    draw_text_in_box(font, tr("Sign in", "登录账号"), x0, y + 16, kInner, 22, text_primary(),
                     glyphs, TextAlign::Left, 0, true, false, 0.64f);
    draw_text_in_box(font,
                     elide_text_end(font,
                                    tr("Sync hosts, snippets and history across devices",
                                       "登录后主机、代码片段与命令历史可跨设备同步"),
                                    kInner, false, false, 0.52f),
                     x0, y + 42, kInner, 16, text_secondary(), glyphs, TextAlign::Left, 0, false,
                     false, 0.52f);
    std::string bullets;
    // One bullet for each byte of the password, so the field is drawn without the text itself.
    for (std::size_t i = 0; i < s.account_password.size(); ++i) bullets += "•";
    const UiRect email{x0, y + 66, kInner, 34}, password{x0, y + 108, kInner, 34};
    // `account_sheet_tab` says which field has the focus: 0 for the e-mail, 1 for the password.
    draw_field(kEmailFieldId, email, s.account_email, zh ? "邮箱" : "Email",
               s.account_sheet_tab == 0, font, in, panels, glyphs);
    draw_field(kPasswordFieldId, password, bullets, zh ? "密码" : "Password",
               s.account_sheet_tab == 1, font, in, panels, glyphs);
    // Read after both fields are drawn, so the caret changes fields in the next frame.
    if (in.clicked(kEmailFieldId)) s.account_sheet_tab = 0;
    if (in.clicked(kPasswordFieldId)) s.account_sheet_tab = 1;
    // One line holds both progress and errors; the muted colour is used while busy, red otherwise.
    draw_text_in_box(font,
                     elide_text_end(font, s.account_sheet_message, kInner, false, false, 0.52f), x0,
                     y + 150, kInner, 16, busy ? text_secondary() : red(), glyphs, TextAlign::Left,
                     0, false, false, 0.52f);
    // Asks for two non-empty fields and no running request; the form of the address is not checked
    // here.
    const bool ready = !busy && !s.account_email.empty() && !s.account_password.empty();
    if (draw_account_button(kSignInId, {x0, y + 174, 129, 36}, tr("Sign in", "登录"), true, ready,
                            font, in, panels, glyphs))
      action = 1;
    // Two buttons of 129 with a gap of 10 fill the inner width of 268.
    if (draw_account_button(kRegisterId, {x0 + 139, y + 174, 129, 36}, tr("Register", "注册"),
                            false, ready, font, in, panels, glyphs))
      action = 2;
    if (draw_account_button(kPrivacyId, {x0, y + 220, kInner, 36}, tr("Privacy policy", "隐私政策"),
                            false, true, font, in, panels, glyphs))
      action = 6;
  }
  // Written only after a click, so a frame without one does not wipe a request still waiting to be
  // picked up.
  if (action != 0) model.pending_account_action = action;
  if (in.backdrop_clicked(kBackdropId)) {
    s.account_sheet_open = false;
    // Without this, a sheet opened again could delete the account on the first click.
    s.account_delete_armed = false;
  }
}

}  // namespace korvel::ui
