#pragma once
// The numbered overlays of the main window (dialogs, sheets, menus and
// popovers) and their priority. Each is open while its flag in UiShellState is
// set; at most the top-most one takes input in a frame, and Esc closes exactly
// that one (UiShellModel::active_overlay, UiShellModel::close_top_overlay).
//
// Priority from the top: crash banner 20, password prompt 22, path field 25,
// certificate question 24, unencrypted-RDP warning 23, clear-history
// confirmation 18,
// connection detail 19, then 17 down to 1. The clear-history confirmation
// ranks above the connection detail although its number is lower: it is
// opened from that detail's page and must answer first.
//
// Threads: UI thread only.

#include <cstdint>

namespace korvel::ui {

enum UiOverlay : std::int32_t {
  kOverlayNone = 0,
  kOverlayHostEditor = 1,
  kOverlaySerialDialog = 2,
  kOverlayTabMenu = 3,
  kOverlayHostMenu = 4,
  kOverlayFileMenu = 5,
  kOverlayTerminalMenu = 6,
  kOverlayCloseConfirm = 7,
  kOverlayDeleteFilesConfirm = 8,
  kOverlayConflictDialog = 9,
  kOverlayDeleteHostConfirm = 10,
  kOverlayGroupMenu = 11,
  kOverlayAppearance = 12,
  kOverlayTransferHistory = 13,
  kOverlayAccountSheet = 14,
  kOverlayUpdateSheet = 15,
  kOverlayNamePrompt = 16,
  kOverlayPermissions = 17,
  kOverlayClearHistoryConfirm = 18,
  kOverlayConnectionDetail = 19,
  kOverlayCrashBanner = 20,
  // The password reveal's verification sheet: above every overlay but the
  // crash banner, since PAM waits for its answer.
  kOverlayPasswordPrompt = 22,
  // The warning before an RDP session without encryption: the connect thread
  // waits for its answer; below the password prompt.
  kOverlayUnencryptedPrompt = 23,
  // The question about an untrusted FTPS certificate and the in-window path
  // field: above the other overlays (a connect or a chosen action waits for
  // them), below the password prompt and the crash banner.
  kOverlayCertificatePrompt = 24,
  kOverlayPathPrompt = 25,
};

// The conflict dialog's answer that Esc (and Cancel) gives: skip all.
inline constexpr std::int32_t kConflictSkipAll = 4;

}  // namespace korvel::ui
