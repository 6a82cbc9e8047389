// The terminal menu's and the hotkeys' commands on the active tab: paste,
// clear, find, fill password, select all, copy, quick reconnect, session log
// and split view, taken from the model once per frame.

#include <algorithm>

#include "app/core/connection_log.h"
#include "app/core/paths.h"
#include "terminal/session_log.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

namespace {

// The active session's cursor row left of the cursor, read from the bottom view.
std::string cursor_line_of(terminal::ShellTerminalSession& session) {
  std::string line;
  session.with_emulator([&line](KorvelTerminal* term, int) {
    const KorvelSnapshot view = korvel_view(term, 0);
    if (view.cursor_visible) line = snapshot_row_text(view, view.cursor_row, 0, view.cursor_col);
  });
  return line;
}

}  // namespace

void TerminalWindow::paste_into(TerminalTab& tab, const std::string& text) {
  if (text.empty()) return;
  const bool bracketed = (tab.session.input_modes() & KORVEL_MODE_BRACKETED_PASTE) != 0;
  tab.session.send_input(paste_bytes(text, bracketed));
  note_typed_text(tab.typed_line, tab.typed_line_valid, text);
  tab.scrollback_offset = 0;
}

bool TerminalWindow::copy_selection_to_clipboard() {
  TerminalTab* tab = active_tab();
  if (!tab || !selection.active) return false;
  std::string text;
  tab->session.with_snapshot([&](const KorvelSnapshot& snapshot) {
    text = selection_text(snapshot, selection.anchor, selection.end);
  });
  if (text.empty()) return false;
  if (set_clipboard) set_clipboard(text);
  return true;
}

void TerminalWindow::select_all() {
  TerminalTab* tab = active_tab();
  if (!tab) return;
  const int rows = tab->session.rows();
  tab->session.with_snapshot([&](const KorvelSnapshot& snapshot) {
    select_visible_rows(selection, snapshot, rows, tab->scrollback_offset);
  });
}

void TerminalWindow::fill_password() {
  if (!options.on_fill_password) return;
  TerminalTab* tab = active_tab();
  const bool zh = chinese();
  terminal::TransportKind kind{};
  // Only an SSH session asking for a password gets it: at a shell prompt it
  // would be echoed, logged and kept in the history.
  if (!tab || !tab->session.connected_kind(kind) || kind != terminal::TransportKind::Ssh ||
      tab->saved_host < 0 || !is_password_prompt(cursor_line_of(tab->session))) {
    model.set_status(zh ? "只能在 SSH 会话的密码提示处填充密码"
                        : "Fill password works only at a password prompt of an SSH session");
    return;
  }
  const std::string password = options.on_fill_password();
  if (password.empty()) return;
  tab->session.send_input(password + "\n");
}

void TerminalWindow::take_terminal_commands() {
  const bool zh = chinese();
  TerminalTab* tab = active_tab();
  if (model.take_paste() && tab && get_clipboard) paste_into(*tab, get_clipboard());
  if (model.take_clear_screen() && tab) {
    tab->session.send_input("\x0c");
    tab->scrollback_offset = 0;
  }
  if (model.take_open_find()) {
    find.open = true;
    find.jump = true;
  }
  if (model.take_fill_password()) fill_password();
  if (model.take_select_all()) {
    select_all();
    model.set_status(zh ? "已全选当前屏幕" : "Selected visible terminal");
  }
  const char* select_first =
      zh ? "请先选择文本，或先点全选" : "Select text first, or choose Select All";
  if (model.take_copy_selection() && !copy_selection_to_clipboard()) model.set_status(select_first);
  if (model.take_copy_and_paste()) {
    std::string text;
    if (tab && selection.active)
      tab->session.with_snapshot([&](const KorvelSnapshot& snapshot) {
        text = selection_text(snapshot, selection.anchor, selection.end);
      });
    if (text.empty()) {
      model.set_status(select_first);
    } else {
      if (set_clipboard) set_clipboard(text);
      paste_into(*tab, text);
    }
  }
  if (model.take_quick_reconnect() && tab) {
    if (connect_running()) {
      model.set_status(zh ? "已有连接操作正在进行" : "A connection is already in progress");
    } else if (tab->files_tab && tab->saved_host >= 0) {
      tab->sftp.client().disconnect();
      tab->auto_file_channel_tried = false;
      model.set_status(zh ? "正在重连文件通道" : "Reconnecting the file channel");
    } else if (!tab->files_tab && tab->saved_host >= 0 && options.on_connect) {
      reconnect_tab(tab, true);
      model.set_status(zh ? "正在快速重连" : "Quick reconnecting");
    } else {
      model.set_status(zh ? "当前标签没有可重连的 SSH 主机"
                          : "No SSH host to reconnect in this tab");
    }
  }
  if (std::exchange(model.pending_toggle_session_log, false) && tab) {
    if (tab->session.is_logging()) {
      const std::string path = tab->session.session_log_path();
      tab->session.set_session_log("");
      model.set_status((zh ? "已停止记录日志 — " : "Session log stopped — ") + path);
    } else {
      std::string dir = model.session_log_dir();
      if (dir.empty()) dir = core::resolve_session_log_dir();
      if (!ensure_directory(dir)) {
        model.set_status((zh ? "无法创建日志目录：" : "Cannot create log dir: ") + dir);
      } else {
        const std::int32_t row = model.state.active_tab;
        const std::string title =
            row >= 0 && row < static_cast<std::int32_t>(model.state.tabs.size())
                ? model.state.tabs[static_cast<std::size_t>(row)].title
                : std::string();
        const std::string path = terminal::make_session_log_path(dir, title);
        if (tab->session.set_session_log(path))
          model.set_status((zh ? "正在记录日志 → " : "Logging → ") + path);
        else model.set_status((zh ? "无法写入日志：" : "Cannot write log: ") + path);
      }
    }
  }
  const std::int32_t split_kind = std::exchange(model.pending_split, -1);
  if (split_kind >= 1 && split.kind == 0 && !connect_running() && tab) {
    const std::int32_t source = active;
    const std::int32_t host = tab->saved_host;
    const std::string name = tab->name;
    tabs.push_back(
        make_terminal_tab(std::max(1, tab->session.rows()), std::max(1, tab->session.cols())));
    TerminalTab& pane = *tabs.back();
    pane.in_use = true;
    split.kind = split_kind;
    split.first = source;
    split.second = static_cast<std::int32_t>(tabs.size()) - 1;
    if (host >= 0 && options.on_connect) {
      pane.name = name;
      connect_tab_session(pane, host, ConnectOptions{});
    } else {
      pane.session.feed_local("\033[2J\033[H");
      std::string error;
      if (!pane.session.start_local_shell(error))
        pane.session.feed_local("\r\n[local terminal failed] " + error + "\r\n");
      pane.name = zh ? "本地终端" : "Local";
    }
    model.set_status(zh ? "已分屏 — 点击面板切换焦点，右键菜单关闭分屏"
                        : "Split — click a pane to focus; close via the right-click menu");
  }
  if (std::exchange(model.pending_close_split, false)) turn_split_off();
  if (std::exchange(model.history_dirty, false))
    core::save_connection_log(model.state.connection_log);

  tab = active_tab();
  model.state.session_connected = tab && tab->session.is_connected();
  model.state.remote_screen_live =
      tab && page() == kPageRemoteScreen && tab->screen && tab->screen->is_connected();
  model.state.session_logging = tab && tab->session.is_logging();
}

}  // namespace korvel::ui
