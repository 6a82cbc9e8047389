#pragma once
// Shared pieces of the ZMODEM layer of the terminal session (the layer itself
// is made of ShellTerminalSession members).

namespace korvel::ui {

// The notice shown when a transfer ends without finishing: the upload
// cancelled notice, or the receive cancelled notice.
const char* zmodem_cancelled_notice(bool upload);

}  // namespace korvel::ui
