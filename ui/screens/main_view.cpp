/*
 * Draws one frame of the main window and turns what was clicked into changes of the shell state or
 * into pending requests on the model. The frame runs from the tab bar through sidebar, search bar,
 * page and status bar to the overlays and the status toast, and later parts are painted over
 * earlier ones. Which overlay owns the input is settled before the first drawer runs, and input is
 * enabled for either the base layer or the overlays, not both. Tabs are remembered by id as well
 * as row, since rows can shift while a menu or confirmation is open.
 */
#include "ui/screens/main_view.h"

#include "app/core/ui_language.h"
#include "ui/dialogs/certificate_sheet.h"
#include "ui/dialogs/confirm_sheet.h"
#include "ui/dialogs/crash_banner.h"
#include "ui/dialogs/list_sheets.h"
#include "ui/dialogs/password_prompt_sheet.h"
#include "ui/dialogs/path_prompt_sheet.h"
#include "ui/dialogs/permissions_sheet.h"
#include "ui/dialogs/serial_sheet.h"
#include "ui/screens/account_sheet.h"
#include "ui/screens/appearance_popover.h"
#include "ui/screens/conflict_dialog.h"
#include "ui/screens/context_menus.h"
#include "ui/screens/file_menu.h"
#include "ui/screens/file_transfer_page.h"
#include "ui/screens/hosts_page.h"
#include "ui/screens/hosts_toolbar.h"
#include "ui/screens/keychain_page.h"
#include "ui/screens/list_pages.h"
#include "ui/screens/main_layout.h"
#include "ui/screens/overlays.h"
#include "ui/screens/page_frames.h"
#include "ui/screens/search_bar.h"
#include "ui/screens/sidebar.h"
#include "ui/screens/status_bar.h"
#include "ui/screens/tab_bar.h"
#include "ui/screens/transfer_history_sheet.h"
#include "ui/screens/update_sheet.h"
#include "ui/shell/appearance.h"
#include "ui/shell/remote/remote_prompts.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <chrono>
#include <string>

namespace korvel::ui {

namespace {

// Chooses at the moment of the call, so drawn labels follow a language switch, while a status text
// already stored keeps the language it was made in.
const char* pick(const char* en, const char* zh) {
  return core::ui_language_is_chinese() ? zh : en;
}

UiRect to_ui(const ViewRect& r) { return {r.x, r.y, r.w, r.h}; }
ViewRect to_view(const UiRect& r) { return {r.x, r.y, r.w, r.h}; }

void report_session_closed(UiShellModel& model) {
  model.set_status(pick("That session is closed", "该会话已关闭"));
}

// Applies the one action the tab bar reports for the frame. Popups get the rectangle of the
// clicked control as their anchor, and the group menu, appearance and update buttons toggle, so a
// second click closes what the first opened.
void handle_tab_bar(UiShellModel& model, const TabBarResult& r) {
  UiShellState& s = model.state;
  // Gives 0 for a row outside the tab list; tab_row_for reads 0 as "no id" and falls back to the
  // row.
  const auto row_id = [&s](std::int32_t row) {
    return row >= 0 && static_cast<std::size_t>(row) < s.tabs.size()
               ? s.tabs[static_cast<std::size_t>(row)].id
               : 0;
  };
  switch (r.action) {
    case TabBarAction::GroupLabel:
    case TabBarAction::NewTab: s.page = UiPage::Hosts; break;
    case TabBarAction::FileTransfer: s.page = UiPage::FileTransfer; break;
    case TabBarAction::CloseTab:
      // Nothing is closed yet: the row and id are kept until the confirmation is answered in
      // draw_overlays.
      s.close_confirm_tab = r.row;
      s.close_confirm_tab_id = row_id(r.row);
      // 0 selects the plain "Close session?" question; any other value makes draw_overlays ask
      // about a restart instead.
      s.close_confirm_restart = 0;
      s.close_confirm_open = true;
      // Must be reset whenever a confirmation opens, or armed_answer would accept an answer in its
      // very first frame.
      model.confirm_armed = false;
      break;
    case TabBarAction::TabMenu:
      s.tab_menu_tab = r.row;
      s.tab_menu_tab_id = row_id(r.row);
      s.tab_menu_anchor = to_view(r.tab_rect);
      s.tab_menu_open = true;
      break;
    case TabBarAction::SelectTab:
      // The page switches at once, while the tab itself is selected later from the pending row.
      model.pending_select_tab = r.row;
      s.page = UiPage::Terminal;
      break;
    case TabBarAction::GroupMenu:
      s.group_chip_menu_open = !s.group_chip_menu_open;
      s.group_chip_menu_anchor = to_view(r.group_chip_rect);
      break;
    case TabBarAction::Appearance:
      s.appearance_open = !s.appearance_open;
      s.appearance_anchor = to_view(r.appearance_rect);
      // Both font pickers start closed whether the popover is being opened or closed.
      s.terminal_font_picker_open = s.ui_font_picker_open = false;
      break;
    case TabBarAction::UpdateBell:
      s.update_sheet_open = !s.update_sheet_open;
      s.update_sheet_anchor = to_view(r.bell_rect);
      break;
    case TabBarAction::Language: core::toggle_ui_language(); break;
    case TabBarAction::Theme:
      toggle_dark_palette();
      // The palette has already changed; this copies the result into the matching settings row so
      // that its switch agrees. The row is found by its label in either language, so renaming that
      // label breaks the link.
      for (core::SettingRow& row : s.settings) {
        if (row.label == "深色模式" || row.label.find("Dark mode") != std::string::npos) {
          row.toggle = dark_mode != 0;
          model.settings_dirty = true;
          break;
        }
      }
      break;
    case TabBarAction::None: break;
  }
}

void handle_search_bar(UiShellModel& model, const UiRect& rect, render::FontAtlas& font,
                       PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  // Has to run before the bar is drawn: the query or group filter may have changed, and both the
  // Connect button's state and the test after it rely on the selection.
  s.selected_host = search_selection(s.hosts, s.selected_host, s.host_query, s.group_filter);
  const bool connect = draw_search_bar(rect, s.host_query, s.host_search_focused,
                                       s.selected_host >= 0, input, font, panels, glyphs);
  // A press anywhere other than on the field takes the keyboard focus away; hovering elsewhere
  // without pressing does not.
  if (input.clicked(kSearchFieldId)) s.host_search_focused = true;
  else if (input.frame_input.pressed && input.hovered_id() != kSearchFieldId)
    s.host_search_focused = false;
  if (connect && s.selected_host >= 0) {
    model.pending_connect_host = s.selected_host;
    model.pending_connect_reuse_tab = false;  // always a new tab
    s.page = UiPage::Terminal;
    s.host_search_focused = false;
  }
}

// Runs after the menu was drawn, so the menu is still visible in the frame whose click closes it.
void handle_tab_menu(UiShellModel& model, TabMenuAction action) {
  UiShellState& s = model.state;
  if (action == TabMenuAction::None) return;
  s.tab_menu_open = false;
  // The tab may have moved or gone since the menu opened. The result is -1 when it is gone, and
  // each case below has to cope with that.
  const std::int32_t row = tab_row_for(s.tabs, s.tab_menu_tab_id, s.tab_menu_tab);
  switch (action) {
    case TabMenuAction::CopyTitle: {
      // For a tab that is gone this puts an empty text on the clipboard request and shows the
      // status without a title.
      const std::string title = row >= 0 ? s.tabs[static_cast<std::size_t>(row)].title : "";
      model.pending_clipboard_text = title;
      model.set_status(pick("Copied title: ", "已复制标题：") + title);
      break;
    }
    case TabMenuAction::CopySession:
      // A tab that went away meanwhile must not make another session's copy.
      if (row < 0) {
        report_session_closed(model);
        break;
      }
      model.pending_duplicate_tab = row;
      s.page = UiPage::Terminal;
      break;
    case TabMenuAction::CloseTab:
      s.close_confirm_tab = row;
      // The id is passed on with the row, so the tab is looked up once more when the question is
      // answered.
      s.close_confirm_tab_id = s.tab_menu_tab_id;
      s.close_confirm_restart = 0;
      s.close_confirm_open = true;
      model.confirm_armed = false;
      break;
    default: break;
  }
}

// Closes the menu on any action and mostly just raises a pending flag for work done outside the
// drawing code. Only the macro state and the file split change here directly.
void handle_terminal_menu(UiShellModel& model, TerminalMenuAction action) {
  UiShellState& s = model.state;
  if (action == TerminalMenuAction::None) return;
  s.terminal_menu_open = false;
  using A = TerminalMenuAction;
  switch (action) {
    case A::Copy: model.pending_copy_selection = true; break;
    case A::Paste: model.pending_paste = true; break;
    case A::CopyAndPaste: model.pending_copy_and_paste = true; break;
    case A::SelectAll: model.pending_select_all = true; break;
    case A::FillPassword: model.pending_fill_password = true; break;
    case A::ClearScreen: model.pending_clear_screen = true; break;
    case A::Find: model.pending_open_find = true; break;
    case A::StartMacro:
      model.pending_start_macro = true;
      // Set together with the request because the tab bar, the status bar and this menu all read
      // the flag to show recording; stopping and cancelling both clear it.
      s.macro_recording = true;
      break;
    case A::StopMacro:
      model.pending_stop_macro = true;
      s.macro_recording = false;
      break;
    case A::CancelMacro:
      model.pending_cancel_macro = true;
      s.macro_recording = false;
      break;
    case A::ToggleSessionLog: model.pending_toggle_session_log = true; break;
    case A::ZmodemUpload: model.pending_zmodem_upload = true; break;
    case A::QuickReconnect: model.pending_quick_reconnect = true; break;
    case A::SplitVertical: model.pending_split = 1; break;
    case A::SplitHorizontal: model.pending_split = 2; break;
    case A::CloseSplit: model.pending_close_split = true; break;
    case A::ToggleFileSplit: s.terminal_files_split = !s.terminal_files_split; break;
    default: break;
  }
}

// A confirmation ignores its first frame: the click that opened it must not
// also answer it.
int armed_answer(UiShellModel& model, int code) {
  // The first call after a reset swallows whatever code it is given and arms; later calls pass the
  // code through. The flag is not cleared here, so that is left to whoever opens the next
  // confirmation.
  if (!model.confirm_armed) {
    model.confirm_armed = true;
    return 0;
  }
  return code;
}

void draw_page(UiShellModel& model, const MainLayout& layout, const UiRect& window,
               const UiFrameInput& page_input, render::FontAtlas& font, PanelList& panels,
               GlyphList& glyphs) {
  UiShellState& s = model.state;
  // Leaving the file page drops the path popover that a key opened and any letter waiting for
  // type-ahead, so neither acts on a later visit.
  if (s.page != UiPage::FileTransfer) {
    if (model.pane_path_popover_from_key) {
      s.pane_path_popover = -1;
      model.pane_path_popover_from_key = false;
    }
    model.type_ahead_letter = 0;
  }
  switch (s.page) {
    case UiPage::Hosts:
      draw_hosts_page(model, layout.content, font, panels, glyphs, &window);
      break;
    case UiPage::Terminal:
      draw_terminal_page_frame(model, layout.content, page_input, font, panels, glyphs);
      break;
    case UiPage::FileTransfer:
      draw_file_transfer_page(model, layout.content, page_input, font, panels, glyphs);
      break;
    case UiPage::Snippets: draw_snippets_page(model, layout.content, font, panels, glyphs); break;
    case UiPage::CommandHistory:
      draw_history_page(model, layout.content, page_input, font, panels, glyphs);
      break;
    case UiPage::KnownHosts:
      draw_known_hosts_list_page(model, layout.content, window, page_input, font, panels, glyphs);
      break;
    case UiPage::Settings:  // never shown here: the settings window stands for it
      break;
    case UiPage::PortForwarding:
      draw_port_forwarding_frame(model, layout.content, page_input, font, panels, glyphs);
      break;
    case UiPage::Keychain:
      draw_keychain_page(model, layout.content, window, page_input, font, panels, glyphs);
      break;
    case UiPage::ConnectionLog:
      draw_connection_log_page(model, layout.content, page_input, font, panels, glyphs);
      break;
    case UiPage::RemoteScreen: draw_remote_screen_frame(model, layout.content, panels); break;
    default: break;  // beyond the table: only the chrome and the overlays
  }
}

// Paints the open overlays from bottom to top in the order of the code. The numbers at the side
// are overlay numbers, not the painting order: 22 comes after 25 and 20 comes last. `top` was
// fixed at the start of the frame, so an overlay opened during this frame is drawn but does not
// yet take input.
void draw_overlays(UiShellModel& model, std::int32_t top, const UiRect& window,
                   const UiRect& content, render::FontAtlas& font, PanelList& panels,
                   GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  // Input is on only for the overlay whose id equals `top`. The returned guard has to be held in a
  // named variable, since a temporary would end before the drawer runs.
  auto guard_for = [&](std::int32_t id) { return UiInputEnabledGuard(input, top == id); };

  if (s.host_editor_open) {  // 1
    UiInputEnabledGuard g = guard_for(kOverlayHostEditor);
    draw_host_editor_overlay(model, window, font, panels, glyphs);
  }
  if (s.serial_dialog_open) {  // 2
    UiInputEnabledGuard g = guard_for(kOverlaySerialDialog);
    draw_serial_dialog_overlay(model, window, font, panels, glyphs);
  }
  if (s.tab_menu_open) {  // 3
    UiInputEnabledGuard g = guard_for(kOverlayTabMenu);
    handle_tab_menu(model, draw_tab_menu(to_ui(s.tab_menu_anchor), font, input, panels, glyphs,
                                         model.layer_breaks));
  }
  if (s.host_menu_open) {  // 4
    UiInputEnabledGuard g = guard_for(kOverlayHostMenu);
    draw_host_menu(model, window, font, panels, glyphs);
  }
  // Overlays called without a guard receive the same "is it on top" answer as their last or nearly
  // last argument instead.
  if (s.file_menu_open)  // 5
    draw_file_menu_overlay(model, window, font, panels, glyphs, top == kOverlayFileMenu);
  if (s.terminal_menu_open) {  // 6
    UiInputEnabledGuard g = guard_for(kOverlayTerminalMenu);
    TerminalMenuState menu;
    menu.recording = s.macro_recording;
    menu.logging = s.session_logging;
    menu.split_kind = s.split_kind;
    menu.files_split = s.terminal_files_split;
    menu.hotkeys = &s.hotkeys;
    handle_terminal_menu(
        model, draw_terminal_menu(s.terminal_menu_x, s.terminal_menu_y, window, menu, font, input,
                                  panels, glyphs, model.layer_breaks));
  }
  // Tested before the plain close question, as both share the open flag, the overlay id and the
  // arming. A value of 2 asks about the serial line, any other non-zero value about the local
  // terminal.
  if (s.close_confirm_open && s.close_confirm_restart != 0) {  // 7, before a restart
    UiInputEnabledGuard g = guard_for(kOverlayCloseConfirm);
    const bool serial = s.close_confirm_restart == 2;
    const int code = armed_answer(
        model,
        draw_confirm_sheet(
            model.layer_breaks, window, pick("End this session?", "结束当前会话？"),
            serial ? pick("Disconnects it and opens the serial line.", "将断开它并在此打开串口。")
                   : pick("Disconnects it and starts the local terminal.",
                          "将断开它并在此启动本地终端。"),
            pick("Disconnect", "断开"), font, input, panels, glyphs));
    // Code 1 is the confirming button, 0 means no answer yet, and anything else dismisses the
    // sheet without acting.
    if (code == 1) model.pending_restart_confirmed = true;
    if (code != 0) s.close_confirm_open = false;
  } else if (s.close_confirm_open) {  // 7
    UiInputEnabledGuard g = guard_for(kOverlayCloseConfirm);
    const int code = armed_answer(
        model, draw_confirm_sheet(
                   model.layer_breaks, window, pick("Close session?", "关闭会话？"),
                   pick("This disconnects and closes the session.", "将断开并关闭当前会话。"),
                   pick("Close", "关闭"), font, input, panels, glyphs));
    if (code == 1) {
      // Looked up only now because rows may have shifted while the question stood. With ids 5, 7,
      // 9 and a question about row 2 (id 9), the loss of tab 5 moves the target to row 1, and the
      // id finds it there.
      const std::int32_t row = tab_row_for(s.tabs, s.close_confirm_tab_id, s.close_confirm_tab);
      if (row >= 0) model.pending_close_tab = row;
      else report_session_closed(model);
    }
    if (code != 0) s.close_confirm_open = false;
  }
  if (s.delete_files_confirm_open)  // 8
    draw_delete_files_confirm(model, window, font, panels, glyphs,
                              top == kOverlayDeleteFilesConfirm);
  if (s.conflict_dialog_open)  // 9
    draw_conflict_overlay(model, window, font, panels, glyphs, top == kOverlayConflictDialog);
  if (s.delete_host_confirm_open) {  // 10
    UiInputEnabledGuard g = guard_for(kOverlayDeleteHostConfirm);
    draw_delete_host_confirm(model, window, font, panels, glyphs);
  }
  if (s.group_chip_menu_open) {  // 11
    UiInputEnabledGuard g = guard_for(kOverlayGroupMenu);
    draw_group_chip_menu(model, window, font, panels, glyphs);
  }
  if (s.appearance_open)  // 12
    draw_appearance_overlay(model, window, top == kOverlayAppearance, font, panels, glyphs);
  // The open flag alone is not enough: on other pages the sheet is not drawn, and the flag is left
  // as it is.
  if (s.transfer_history_open && s.page == UiPage::FileTransfer)  // 13
    draw_transfer_history_sheet(model, content, font, panels, glyphs,
                                top == kOverlayTransferHistory);
  if (s.account_sheet_open)  // 14
    draw_account_sheet(model, window, font, panels, glyphs, top == kOverlayAccountSheet);
  if (s.update_sheet_open)  // 15
    draw_update_sheet(model, window, font, panels, glyphs, top == kOverlayUpdateSheet);
  if (s.name_prompt_open) {  // 16
    UiInputEnabledGuard g = guard_for(kOverlayNamePrompt);
    draw_name_prompt_overlay(model, window, font, panels, glyphs);
  }
  if (s.permissions_open)  // 17
    draw_permissions_overlay(model, window, font, panels, glyphs, top == kOverlayPermissions);
  if (s.clear_history_confirm_open) {  // 18, without arming
    UiInputEnabledGuard g = guard_for(kOverlayClearHistoryConfirm);
    const int code = draw_confirm_sheet(model.layer_breaks, window,
                                        pick("Clear connection history?", "清空连接历史？"),
                                        pick("All records will be removed. This cannot be undone.",
                                             "所有记录将被删除，此操作不可撤销。"),
                                        pick("Clear", "清空"), font, input, panels, glyphs);
    if (code == 1) {
      // The selection is an index into the log, so it and the detail sheet are reset together with
      // the rows.
      s.connection_log.clear();
      s.connection_log_selected = -1;
      s.connection_detail_open = false;
      model.connection_log_dirty = true;
    }
    if (code != 0) s.clear_history_confirm_open = false;
  }
  // Hidden while the clear question is open, so the question does not compete with the sheet of a
  // record it may remove.
  if (s.connection_detail_open && !s.clear_history_confirm_open) {  // 19
    // The log can change while the sheet is open; an index that no longer fits closes the sheet
    // instead of reading past the end.
    if (s.connection_log_selected < 0 ||
        static_cast<std::size_t>(s.connection_log_selected) >= s.connection_log.size())
      s.connection_detail_open = false;
    else {
      UiInputEnabledGuard g = guard_for(kOverlayConnectionDetail);
      if (draw_connection_detail(
              model.layer_breaks, window,
              s.connection_log[static_cast<std::size_t>(s.connection_log_selected)], font, input,
              panels, glyphs))
        s.connection_detail_open = false;
    }
  }
  if (s.unencrypted_prompt_open)  // 23
    draw_unencrypted_prompt_overlay(model, window, font, panels, glyphs,
                                    top == kOverlayUnencryptedPrompt);
  if (model.certificate_question.open)  // 24
    draw_certificate_overlay(model, window, font, panels, glyphs, top == kOverlayCertificatePrompt);
  if (model.path_prompt.open)  // 25
    draw_path_prompt_overlay(model, window, font, panels, glyphs, top == kOverlayPathPrompt);
  if (s.password_prompt_open)  // 22, below only the crash banner
    draw_password_prompt_overlay(model, window, font, panels, glyphs,
                                 top == kOverlayPasswordPrompt);
  if (s.crash_notice_visible)  // 20
    draw_crash_banner_overlay(model, window, font, panels, glyphs, top == kOverlayCrashBanner);
}

}  // namespace

// The width below which the Hosts toolbar needs two lines: a fixed 440, plus the measured width of
// six labels with 30 px each. Labels adding up to 300 px give 440 + 300 + 180 = 920, which needs a
// window of 1180 once the sidebar and margins are counted. The labels are translated, so the
// result changes with the language.
float hosts_toolbar_wrap_width(render::FontAtlas& font) {
  float wrap = 440.0f;
  for (int id : {core::UiTextNewHostTitle, core::UiTextTabTerminal, core::UiTextTabFileTransfer,
                 core::UiTextTabSerial, core::UiTextImport, core::UiTextColumnName})
    wrap += measure_text(font, core::translate_ui_text(id), false, false, 0.58f) + 30.0f;
  return wrap;
}

// Finds a remembered tab again. A non-zero id decides alone, and a missing one gives -1 even if
// the old row is still in range, because that row may now hold another session. Without an id the
// row is used after a range check.
std::int32_t tab_row_for(const std::vector<TabItem>& tabs, std::uint64_t id, std::int32_t row) {
  if (id != 0) {
    for (std::size_t i = 0; i < tabs.size(); ++i)
      if (tabs[i].id == id) return static_cast<std::int32_t>(i);
    return -1;
  }
  return row >= 0 && static_cast<std::size_t>(row) < tabs.size() ? row : -1;
}

namespace {

constexpr auto kToastShown = std::chrono::seconds(5);

// The status text is the window's one channel for what a request did or why it
// failed; only the file pages have a line for it. Elsewhere a new text shows
// for a few seconds at the foot of the page, over everything, without taking
// the pointer.
void draw_status_toast(UiShellModel& model, const UiRect& content, render::FontAtlas& font,
                       PanelList& panels, GlyphList& glyphs) {
  const UiShellState& s = model.state;
  const auto now = std::chrono::steady_clock::now();
  // A changed serial restarts the clock, so a new message gets its full time even while an older
  // one is showing.
  if (model.toast_serial != model.status_serial) {
    model.toast_serial = model.status_serial;
    model.toast_since = now;
  }
  // Serial 0 means there is no message to show yet.
  if (model.toast_serial == 0 || now - model.toast_since >= kToastShown) return;
  // These pages show the text themselves. The clock above keeps running meanwhile, so switching to
  // another page shows just the rest of the five seconds.
  const bool status_line_shown =
      s.page == UiPage::FileTransfer || (s.page == UiPage::Terminal && s.terminal_files_split);
  if (status_line_shown || s.status_text.empty()) return;
  constexpr float kScale = 0.56f, kPad = 16.0f, kHeight = 32.0f;
  // Leaves 24 px outside and 16 px inside the box on both sides: a page 1020 wide has 940 for the
  // text. Longer text is shortened, and below 40 px nothing is drawn.
  const float room = content.w - 48.0f - 2.0f * kPad;
  if (room < 40.0f) return;
  const std::string text = elide_text_end(font, s.status_text, room, false, false, kScale);
  const float tw = measure_text(font, text, false, false, kScale);
  // Centres the text on the page, then widens the box by the padding; its lower edge stays 20 px
  // above the foot of the page.
  const UiRect box{content.x + (content.w - tw) * 0.5f - kPad,
                   content.y + content.h - kHeight - 20.0f, tw + 2.0f * kPad, kHeight};
  draw_popup_background(panels, box);
  draw_text_in_box(font, text, box.x + kPad, box.y, tw + 1.0f, box.h, palette(UiRole::text_primary),
                   glyphs, TextAlign::Left, 0.0f, false, false, kScale);
}

}  // namespace

void draw_main_view(UiShellModel& model, int width, int height, const UiFrameInput& input,
                    UiNavKey nav, render::FontAtlas& font, PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  model.layer_breaks.clear();
  // Opens the first layer before anything is drawn, so the base layer starts with whatever the
  // lists already hold.
  push_layer_break(model.layer_breaks, panels, glyphs);
  // Compared with a second snapshot at the end of the frame, so a preference changed by any drawer
  // in between is noticed without each one reporting it.
  const core::UiPreferences before = s.collect_preferences(core::UiPreferences{});

  const UiRect window{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)};
  // Taken from the page the frame starts with. A click on a tab or sidebar row changes s.page
  // further down, but the layout and these two flags stay as they are until the next frame.
  const bool session = model.is_session_page();
  const bool hosts = !session && s.page == UiPage::Hosts;
  const MainLayout layout =
      compute_main_layout(window, session, hosts, hosts_toolbar_wrap_width(font));

  // Fixed for the whole frame, whatever the drawers open or close.
  model.modal_open = model.any_modal_open();
  // Read together with modal_open before any drawing, so a click that opens an overlay cannot
  // change who gets the input halfway through the frame.
  model.overlay_open = model.any_overlay_open();
  const std::int32_t top = model.active_overlay();

  model.frame_input = input;
  // Pages that read raw pointer data get this neutral copy under a modal; widgets that go through
  // model.input are held back by `enabled` below. Both are needed to keep a page still.
  const UiFrameInput page_input = model.modal_open ? UiFrameInput::outside() : input;
  model.input.begin_frame(input, nav);
  model.input.enabled = model.modal_open ? 0 : 1;
  // Recorded from the real input, so the press position is kept even while a modal is open.
  if (input.pressed) {
    model.press_x = input.mouse_x;
    model.press_y = input.mouse_y;
  }
  model.terminal_rect = page_content_rect(layout.content, session);
  // The search field exists only on the Hosts page, so its focus must not outlive a page change
  // and keep taking keys.
  if (!hosts) s.host_search_focused = false;

  fill_window_background(window, panels);

  TabBarInput bar;
  bar.rect = layout.top_bar;
  // The inset is needed only when the top bar begins at the window's left edge. With the sidebar
  // shown the bar starts at 212, and the sidebar is told about the inset instead.
  bar.inset = layout.top_bar.x > 0.5f ? 0.0f : s.title_bar_inset;
  bar.tabs = &s.tabs;
  bar.active_row = s.active_tab;
  // Tabs stay visible on the other pages as long as a session is connected or the list has
  // entries.
  bar.show_tabs = session || s.session_connected || !s.tabs.empty();
  bar.page = s.page;
  bar.recording = s.macro_recording;
  bar.group_label = s.group_filter.empty() ? pick("All hosts", "全部主机") : s.group_filter;
  bar.update_flag = s.update_available;
  bar.page_title = page_title(s.page);
  handle_tab_bar(model, draw_tab_bar(bar, font, model.input, panels, glyphs));

  if (!session) {
    const int row = draw_sidebar(layout.sidebar, s.page, static_cast<int>(s.hosts.size()),
                                 s.title_bar_inset > 0.0f, font, model.input, panels, glyphs);
    // Settings opens its own window and leaves the current page alone. The raise request also
    // covers a window that is already open, and any focused row is forgotten.
    if (row == kSidebarSettingsRow) {
      s.settings_window_open = true;
      model.settings_raise_requested = true;
      model.focused_setting_row = -1;
    } else if (row >= 0) {
      s.page = sidebar_row(row).page;
    }
  }

  if (hosts) {
    handle_search_bar(model, layout.search_bar, font, panels, glyphs);
    run_hosts_toolbar(model, layout.toolbar, font, panels, glyphs);
  }

  draw_page(model, layout, window, page_input, font, panels, glyphs);

  // The Hosts layout gives the status bar a height of 0, so it is skipped there as well as on
  // session pages.
  if (!session && layout.status_bar.h > 0.0f) {
    // The selection may be -1 or older than the host list; the bar then gets an empty subtitle.
    const bool valid =
        s.selected_host >= 0 && static_cast<std::size_t>(s.selected_host) < s.hosts.size();
    draw_status_bar(layout.status_bar, s.session_connected || s.remote_screen_live,
                    valid ? s.hosts[static_cast<std::size_t>(s.selected_host)].subtitle : "",
                    s.macro_recording, s.status_info, font, panels, glyphs);
  }

  // Marks where the base layer ends. The counts must be taken before the notice and the overlays
  // append anything, and they match the layer break pushed next.
  model.base_layer_panels = panels.size();
  model.base_layer_glyphs = glyphs.size();
  push_layer_break(model.layer_breaks, panels, glyphs);
  // Over the remote picture (drawn after the base layer), under the overlays.
  if (s.page == UiPage::RemoteScreen)
    draw_remote_screen_notice(model, layout.content, font, panels, glyphs);

  // Hands the input over from the base layer to the overlays. When no modal was open at the start
  // of the frame it is off for both the overlays and the toast, so an overlay opened by this
  // frame's click cannot react to that same click.
  model.input.enabled = model.modal_open ? 1 : 0;
  const UiFrameInput overlay_input = model.modal_open ? input : UiFrameInput::outside();
  draw_overlays(model, top, window, layout.content, font, panels, glyphs);
  draw_status_toast(model, layout.content, font, panels, glyphs);
  // Holds the neutral position unless a modal is open, so nothing in an overlay looks hovered by a
  // pointer that belongs to the page.
  model.overlay_pointer_x = overlay_input.mouse_x;
  model.overlay_pointer_y = overlay_input.mouse_y;

  // Raised only on a real difference; the flag is never lowered here, so a change stays pending
  // until it is handled.
  if (preferences_differ(before, s.collect_preferences(core::UiPreferences{})))
    model.pending_preferences_changed = true;
}

}  // namespace korvel::ui
