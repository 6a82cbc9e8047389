// The terminal menu's and the hotkeys' commands on the active tab: paste,
// clear, find, fill password, select all, copy, quick reconnect, the macro
// recorder, ZMODEM upload, session log and split view, taken from the model
// once per frame.

#include <algorithm>
#include <filesystem>

#include "app/core/connection_log.h"
#include "app/core/paths.h"
#include "native/system_tools.h"
#include "terminal/session_log.h"
#include "ui/shell/file_choice.h"
#include "ui/shell/files/zmodem_notices.h"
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

bool TerminalWindow::paste_into(TerminalTab& tab, const std::string& text) {
  if (text.empty()) return false;
  const bool bracketed = (tab.session.input_modes() & KORVEL_MODE_BRACKETED_PASTE) != 0;
  if (!tab.session.send_input(paste_bytes(text, bracketed))) {
    // A text larger than the session keeps on its way to the program, or one
    // behind too much the program has not read yet, is refused whole rather
    // than cut: said here, so that nothing pasted is not mistaken for sent.
    model.set_status(chinese() ? "粘贴未发送：文本过大，或对方尚未读取之前的输入"
                               : "Paste not sent: the text is too large, or earlier input "
                                 "has not been read yet");
    return false;
  }
  note_typed_text(tab.typed_line, tab.typed_line_valid, text);
  tab.scrollback_offset = 0;
  return true;
}

bool TerminalWindow::copy_selection_to_clipboard() {
  TerminalTab* tab = active_tab();
  if (!tab || !selection.active) return false;
  std::string text;
  tab->session.with_emulator([&](KorvelTerminal* emu, int) {
    selection_follow_emulator(selection, emu);
    if (selection.active)
      text = selection_text(korvel_snapshot(emu), selection.anchor, selection.end);
  });
  if (text.empty()) return false;
  if (set_clipboard) set_clipboard(text);
  return true;
}

void TerminalWindow::select_all() {
  TerminalTab* tab = active_tab();
  if (!tab) return;
  const int rows = tab->session.rows();
  tab->session.with_emulator([&](KorvelTerminal* emu, int) {
    select_visible_rows(selection, korvel_snapshot(emu), rows, tab->scrollback_offset);
    selection_count_from(selection, emu);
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
  const std::string password = options.on_fill_password(tab->saved_host);
  if (password.empty()) {
    model.set_status(zh ? "没有此标签页主机的已保存密码，未填充"
                        : "No saved password of this tab's host; nothing was filled");
    return;
  }
  tab->session.send_input(password + "\n");
}

void TerminalWindow::macro_text(const std::string& text) {
  if (!macros.recording || text.empty()) return;
  // A line begun at a password prompt is typed with the echo off: it is a
  // secret, and a recorded macro becomes a snippet script that is stored and
  // shown in clear. With the echo off the prompt stays as it is however late
  // the line is read; an echoed first character only makes it no prompt.
  if (macro_line.empty()) {
    TerminalTab* tab = active_tab();
    macro_line_secret = tab && is_password_prompt(cursor_line_of(tab->session));
  }
  macro_line += text;
}

void TerminalWindow::macro_key(SDL_Keycode key) {
  if (!macros.recording) return;
  if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
    if (!macro_line.empty()) {
      const std::int64_t now = now_ns();
      const std::int64_t ms = (now - macro_last_ns) / 1000000;
      if (!macro_line_secret)
        macros.record_command(macro_line,
                              static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT32_MAX)));
      macro_line.clear();
      macro_last_ns = now;
    }
  } else if (key == SDLK_BACKSPACE) {
    pop_utf8_char(macro_line);
  } else if (key != SDLK_TAB) {
    macro_line.clear();
  }
}

void TerminalWindow::take_macro_commands() {
  const bool zh = chinese();
  if (model.take_start_macro()) {
    macros.start();
    macro_line.clear();
    macro_session_seen = false;
    macro_last_ns = now_ns();
    model.set_status(zh ? "● 正在录制宏 — 每条命令以回车结束，右键菜单停止"
                        : "Recording macro — Enter ends each command; stop via the right-click "
                          "menu");
  }
  if (model.take_stop_macro()) {
    // A command typed but not yet ended with Enter still counts.
    if (!macro_line.empty() && !macro_line_secret) macros.record_command(macro_line, 0);
    macro_line.clear();
    core::RecordedMacro recorded;
    if (macros.finish("macro", "macro", recorded)) {
      std::string script;
      for (const core::MacroStep& step : recorded.steps) {
        if (!script.empty()) script += '\n';
        script += step.command;
      }
      model.state.pane_find_side = -1;
      model.state.page = UiPage::Snippets;
      model.begin_new_snippet_with_command(script);
      const std::string n = std::to_string(recorded.steps.size());
      model.set_status(zh ? "已录制 " + n + " 条命令 — 命名后保存为代码片段"
                          : "Recorded " + n + " command(s) — name it to save as a snippet");
    } else {
      model.set_status(zh ? "未录制到任何命令" : "No commands were recorded");
    }
  }
  if (std::exchange(model.pending_cancel_macro, false)) {
    macros.cancel();
    macro_line.clear();
    model.set_status(zh ? "已取消宏录制" : "Macro recording cancelled");
  }
  // A recording ends with the session it records: the recording flag goes
  // off when the active session drops (what was recorded stays until Stop).
  // Another tab brought to the front is no drop, even one without a session:
  // the recording goes on, and Stop stays on offer.
  TerminalTab* tab = active_tab();
  const bool connected = tab && tab->session.is_connected();
  const std::uint64_t tab_id = tab ? tab->id : 0;
  if (macros.recording && macro_session_seen && tab_id == macro_session_tab && !connected)
    model.state.macro_recording = false;
  macro_session_seen = macros.recording && connected;
  macro_session_tab = tab_id;
}

void TerminalWindow::take_zmodem_upload() {
  if (!std::exchange(model.pending_zmodem_upload, false)) return;
  const bool zh = chinese();
  TerminalTab* tab = active_tab();
  if (!tab || !tab->session.is_connected()) {
    model.set_status(zh ? "请先连接一个会话再上传" : "Connect a session before uploading");
    return;
  }
  if (tab->session.zmodem_busy()) {
    model.set_status(zh ? "已有 ZMODEM 传输在进行" : "A ZMODEM transfer is already running");
    return;
  }
  const std::string title = zh ? "选择要上传到远端的文件（ZMODEM / rz）"
                               : "Choose a file to upload to the remote (ZMODEM / rz)";
  const std::uint64_t tab_id = tab->id;
  if (choose_upload_file) {
    const std::string path = choose_upload_file(title);
    if (!path.empty()) start_zmodem_upload(tab_id, path);
    return;
  }
  ask_for_file(model, title, "",
               [this, tab_id](const std::string& path) { start_zmodem_upload(tab_id, path); });
}

void TerminalWindow::start_zmodem_upload(std::uint64_t tab_id, const std::string& path) {
  const bool zh = chinese();
  // The path may come frames later: the tab is looked up again by its id.
  TerminalTab* tab = nullptr;
  for (auto& owned : tabs)
    if (owned->id == tab_id) tab = owned.get();
  if (!tab || !tab->session.is_connected()) {
    model.set_status(zh ? "请先连接一个会话再上传" : "Connect a session before uploading");
    return;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    model.set_status(zh ? "文件夹无法通过 ZMODEM 发送，请选择一个文件：" + path
                        : "A folder cannot be sent with ZMODEM; choose a file: " + path);
    return;
  }
  std::string error;
  if (tab->session.zmodem_upload(path, zmodem_upload_notice, error))
    model.set_status((zh ? "正在上传：" : "Uploading: ") + path);
  else model.set_status((zh ? "无法上传：" : "Cannot upload: ") + error);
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
      tab->session.with_emulator([&](KorvelTerminal* emu, int) {
        selection_follow_emulator(selection, emu);
        if (selection.active)
          text = selection_text(korvel_snapshot(emu), selection.anchor, selection.end);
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
    } else if (tab->in_use && !tab->files_tab && tab->saved_host < 0 && !tab->screen &&
               !tab->session.is_connected() && (tab->name == "本地终端" || tab->name == "Local")) {
      // A local shell that ended starts again in its tab.
      start_local_shell_in_tab(*tab);
      model.set_status(zh ? "本地终端已重新启动" : "Local terminal started again");
    } else {
      model.set_status(zh ? "当前标签没有可重连的 SSH 主机"
                          : "No SSH host to reconnect in this tab");
    }
  }
  take_macro_commands();
  take_zmodem_upload();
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
  // A split set up behind the tab in front is not in the way: the new one
  // takes its place, and its tabs stay open as ordinary tabs.
  if (split_kind >= 1 && !split_shown() && !connect_running() && tab) {
    const std::int32_t source = active;
    const std::int32_t host = tab->saved_host;
    const std::string name = tab->name;
    tabs.push_back(new_tab(tab->session.rows(), tab->session.cols()));
    TerminalTab& pane = *tabs.back();
    pane.in_use = true;
    split.kind = split_kind;
    split.first = source;
    split.second = static_cast<std::int32_t>(tabs.size()) - 1;
    if (host >= 0 && options.on_connect) {
      // The pane belongs to the host from the start (quick reconnect after a
      // failed first connect).
      pane.name = name;
      pane.saved_host = host;
      connect_tab_session(pane, host, ConnectOptions{});
    } else {
      start_local_shell_in_tab(pane);
    }
    model.set_status(zh ? "已分屏 — 点击面板切换焦点，右键菜单关闭分屏"
                        : "Split — click a pane to focus; close via the right-click menu");
  }
  if (std::exchange(model.pending_close_split, false)) turn_split_off();
  // Rows added or closed by the tabs, or the whole log emptied by Clear.
  const bool log_changed = std::exchange(model.history_dirty, false);
  if (std::exchange(model.connection_log_dirty, false) || log_changed)
    core::save_connection_log(model.state.connection_log);

  tab = active_tab();
  model.state.session_connected = tab && tab->session.is_connected();
  model.state.remote_screen_live =
      tab && page() == kPageRemoteScreen && tab->screen && tab->screen->is_connected();
  model.state.session_logging = tab && tab->session.is_logging();
}

}  // namespace korvel::ui
