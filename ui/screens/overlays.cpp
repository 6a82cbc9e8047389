/*
 * Decides which overlay of the main window is on top and closes it on request. The open flags live
 * in UiShellState, with the certificate question and the path prompt held directly in the model.
 * Everything is recomputed from those flags on each call, so there is no overlay stack to keep in
 * step. active_overlay() ranks the open flags, close_top_overlay() acts on its answer and falls
 * back to the inline popups of the page shown, and any_modal_open() combines both kinds. A new
 * overlay or popup therefore has to be added both where it is detected and where it is closed.
 */
#include "ui/screens/overlays.h"

#include <utility>

#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

namespace {

// The index can outlive the log entry it pointed at, so the flag alone is not enough. With 3
// entries, indices 0 to 2 count as shown; -1 and 3 do not. The sign is tested first because the
// cast would turn a negative index into a huge one.
bool connection_detail_shown(const UiShellState& s) {
  return s.connection_detail_open && s.connection_log_selected >= 0 &&
         static_cast<std::size_t>(s.connection_log_selected) < s.connection_log.size();
}

// The flag may stay set while another page is shown; the history then neither ranks as an overlay
// nor gets closed, and it counts again once the file transfer page is back.
bool transfer_history_shown(const UiShellState& s) {
  return s.transfer_history_open && s.page == UiPage::FileTransfer;
}

}  // namespace

// An inline popup stays open on its page while another page is shown, unseen:
// it takes no keys there (an Esc on the terminal page must reach the shell),
// and it is there again when its page is.
bool UiShellModel::file_panes_shown() const {
  return state.page == UiPage::FileTransfer ||
         (state.page == UiPage::Terminal && state.terminal_files_split);
}

// Covers the same popups per page as the second half of close_top_overlay(). If the two differ, a
// popup could block the page without Esc being able to close it.
bool UiShellModel::shown_inline_popup_open() const {
  const UiShellState& s = state;
  switch (s.page) {
    case UiPage::Hosts:
      return s.host_sort_menu_open || s.group_filter_menu_open || s.import_menu_open;
    case UiPage::Snippets: return s.snippet_pack_menu_open;
    case UiPage::KnownHosts: return s.known_host_menu_open;
    case UiPage::PortForwarding: return s.forward_kind_menu_open;
    case UiPage::Keychain: return s.key_add_menu >= 0 || s.key_delete_confirm_open;
    default: break;
  }
  // Reached by the two pages that can show file panes, and by pages without popups of their own,
  // for which file_panes_shown() is false. In both fields a negative value means closed.
  return file_panes_shown() && (s.pane_source_menu >= 0 || s.pane_path_popover >= 0);
}

std::int32_t UiShellModel::active_overlay() const {
  const UiShellState& s = state;
  // Later matches win: the order below is the priority from the lowest up.
  const bool low[] = {s.host_editor_open,        s.serial_dialog_open,
                      s.tab_menu_open,           s.host_menu_open,
                      s.file_menu_open,          s.terminal_menu_open,
                      s.close_confirm_open,      s.delete_files_confirm_open,
                      s.conflict_dialog_open,    s.delete_host_confirm_open,
                      s.group_chip_menu_open,    s.appearance_open,
                      transfer_history_shown(s), s.account_sheet_open,
                      s.update_sheet_open,       s.name_prompt_open,
                      s.permissions_open};
  std::int32_t top = kOverlayNone;
  // The position in the table plus one is the UiOverlay value, so the entries must stay in the
  // order of values 1 to 17. With the tab menu (index 2) and the file menu (index 4) both open,
  // the loop ends with 5, kOverlayFileMenu.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(sizeof low / sizeof low[0]); ++i)
    if (low[i]) top = i + 1;
  // One of the two at most is chosen, and the confirmation wins, so Esc answers it first and
  // leaves the detail open beneath it.
  if (s.clear_history_confirm_open) top = kOverlayClearHistoryConfirm;
  else if (connection_detail_shown(s)) top = kOverlayConnectionDetail;
  // From here on rank comes from the order of the statements, not from the numbers: 23 is
  // overridden by 24, then 25, then 22, and 20 beats them all.
  if (s.unencrypted_prompt_open) top = kOverlayUnencryptedPrompt;
  if (certificate_question.open) top = kOverlayCertificatePrompt;
  if (path_prompt.open) top = kOverlayPathPrompt;
  if (s.password_prompt_open) top = kOverlayPasswordPrompt;
  if (s.crash_notice_visible) top = kOverlayCrashBanner;
  return top;
}

bool UiShellModel::any_overlay_open() const {
  // The connection detail counts even with a stale index: the frame that draws
  // it clears the flag then.
  return active_overlay() != kOverlayNone || state.connection_detail_open;
}

bool UiShellModel::any_modal_open() const {
  return any_overlay_open() || shown_inline_popup_open();
}

// Closes one layer per call and returns whether anything was closed. False tells the caller that
// the key was not used here and may go on to the page.
bool UiShellModel::close_top_overlay() {
  UiShellState& s = state;
  switch (active_overlay()) {
    case kOverlayHostEditor:
      close_host_editor();
      // Drops a reveal request made in the editor that has not been taken yet, so that it does not
      // outlive the editor.
      pending_reveal_password = false;
      return true;
    case kOverlaySerialDialog: s.serial_dialog_open = false; return true;
    case kOverlayTabMenu: s.tab_menu_open = false; return true;
    case kOverlayHostMenu: s.host_menu_open = false; return true;
    case kOverlayFileMenu: s.file_menu_open = false; return true;
    case kOverlayTerminalMenu: s.terminal_menu_open = false; return true;
    case kOverlayCloseConfirm: s.close_confirm_open = false; return true;
    case kOverlayDeleteFilesConfirm: s.delete_files_confirm_open = false; return true;
    // The conflict needs an answer, not just a closed dialog, so closing it also posts the
    // skip-all choice.
    case kOverlayConflictDialog:
      s.conflict_dialog_open = false;
      pending_conflict_choice = kConflictSkipAll;
      return true;
    case kOverlayDeleteHostConfirm: s.delete_host_confirm_open = false; return true;
    case kOverlayGroupMenu: s.group_chip_menu_open = false; return true;
    case kOverlayAppearance:
      // Only the innermost open part.
      if (s.ui_font_picker_open) s.ui_font_picker_open = false;
      else if (s.terminal_font_picker_open) s.terminal_font_picker_open = false;
      else s.appearance_open = false;
      return true;
    case kOverlayTransferHistory: s.transfer_history_open = false; return true;
    // Disarms the account deletion too; otherwise the sheet would open again with the confirming
    // step already taken.
    case kOverlayAccountSheet:
      s.account_sheet_open = false;
      s.account_delete_armed = false;
      return true;
    case kOverlayUpdateSheet: s.update_sheet_open = false; return true;
    case kOverlayNamePrompt: s.name_prompt_open = false; return true;
    case kOverlayPermissions: s.permissions_open = false; return true;
    case kOverlayClearHistoryConfirm: s.clear_history_confirm_open = false; return true;
    case kOverlayConnectionDetail: s.connection_detail_open = false; return true;
    case kOverlayCrashBanner: s.crash_notice_visible = false; return true;
    // Closed without OK: the reveal worker hands PAM a cancel.
    case kOverlayPasswordPrompt: s.password_prompt_open = false; return true;
    // Closed without "Connect": the connect thread hears a refusal.
    case kOverlayUnencryptedPrompt: s.unencrypted_prompt_open = false; return true;
    // Nothing is trusted and nothing is opened.
    case kOverlayCertificatePrompt: certificate_question = CertificateQuestion{}; return true;
    case kOverlayPathPrompt: close_path_prompt(); return true;
    default: break;
  }
  // No overlay: the inline popups of the page shown, one per Esc.
  auto close = [](bool& open) { return std::exchange(open, false); };
  switch (s.page) {
    // The three menus of this page are cleared together in one call.
    case UiPage::Hosts:
      if (!s.host_sort_menu_open && !s.group_filter_menu_open && !s.import_menu_open) return false;
      s.host_sort_menu_open = s.group_filter_menu_open = s.import_menu_open = false;
      return true;
    case UiPage::Snippets: return close(s.snippet_pack_menu_open);
    case UiPage::KnownHosts: return close(s.known_host_menu_open);
    case UiPage::PortForwarding: return close(s.forward_kind_menu_open);
    // The delete confirmation goes before the add menu; with both open it takes two calls to close
    // them.
    case UiPage::Keychain:
      if (close(s.key_delete_confirm_open)) return true;
      if (s.key_add_menu < 0) return false;
      s.key_add_menu = -1;
      return true;
    default: break;
  }
  // A terminal page without the file split ends here with false, even if a pane popup is still
  // marked open for later.
  if (!file_panes_shown()) return false;
  if (s.pane_source_menu >= 0) {
    s.pane_source_menu = -1;
    return true;
  }
  if (s.pane_path_popover >= 0) {
    s.pane_path_popover = -1;
    pane_path_popover_from_key = false;
    return true;
  }
  return false;
}

// The remote screen counts as a session page only while its session is live; a page left showing
// an ended session does not.
bool UiShellModel::is_session_page() const {
  return state.page == UiPage::Terminal || state.page == UiPage::FileTransfer ||
         (state.page == UiPage::RemoteScreen && state.remote_screen_live);
}

}  // namespace korvel::ui
