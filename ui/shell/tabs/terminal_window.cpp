#include "ui/shell/tabs/terminal_window.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "app/core/connection_log.h"
#include "app/core/paths.h"
#include "app/core/text_util.h"
#include "app/core/ui_language.h"
#include "platform/serial_port.h"
#include "ssh/ssh_core.h"
#include "terminal/session_log.h"
#include "ui/shell/files/pane_paths.h"
#include "ui/shell/files/zmodem_notices.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

// [SECTION] Small helpers

std::string live_config_key(const std::string& host, int port, const std::string& user) {
  return host + ":" + std::to_string(port) + "@" + user;
}

bool find_live_config(LiveCfgs& live, const std::string& host, int port, const std::string& user,
                      core::SshConfig& out) {
  std::lock_guard<std::mutex> lock(live.mutex);
  const auto it = live.configs.find(live_config_key(host, port, user));
  if (it == live.configs.end()) return false;
  out = it->second;
  return true;
}

bool ensure_directory(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// How long a connection must have been up for its loss to reconnect at once.
// A server that turns a client away with a line ("too many users") closes
// within a round trip or two of the connect, well under a second even over
// slow links, while a session someone worked in lasts far longer; guessing
// wrong costs a session cut this early a pause of one or two seconds.
constexpr std::int64_t kConnectionStandsNs = 3000000000LL;

std::int64_t reconnect_delay_ns(std::int32_t attempts, bool immediate) {
  if (immediate) return 0;
  const std::int32_t power = std::min(std::max(attempts, 0), 5);
  const std::int64_t seconds = std::min<std::int64_t>(std::int64_t{1} << power, 30);
  return seconds * 1000000000LL;
}

std::string host_of_subtitle(const std::string& subtitle) {
  std::string user, host;
  long long port = 0;
  core::split_address(subtitle, user, host, port);
  return host;
}

std::string format_uptime(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60));
  return buf;
}

std::int32_t find_terminal_tab_of_host(const std::vector<std::unique_ptr<TerminalTab>>& tabs,
                                       std::int32_t hint, std::int32_t host) {
  if (host < 0) return -1;
  auto matches = [&](std::int32_t i) {
    const TerminalTab& t = *tabs[static_cast<std::size_t>(i)];
    return t.in_use && !t.files_tab && t.saved_host == host;
  };
  const auto count = static_cast<std::int32_t>(tabs.size());
  if (hint >= 0 && hint < count && matches(hint)) return hint;
  for (std::int32_t i = 0; i < count; ++i)
    if (matches(i)) return i;
  return -1;
}

namespace {

// Hosts whose tab shows a remote desktop, and hosts whose tab is an FTP or SMB
// file channel: neither has a terminal session of its own.
bool is_desktop_protocol(const std::string& p) { return p == "rdp" || p == "vnc"; }
bool is_file_channel_protocol(const std::string& p) {
  return p == "ftp" || p == "ftps" || p == "smb";
}

// An extension algorithm name ("aes256-gcm@openssh.com") keeps its part before the "@".
std::string cut_at_at(const std::string& text) { return text.substr(0, text.find('@')); }

// A connect the server refused for who it is or who we are: its host key did
// not pass the known_hosts check, or it turned the login down. Trying again
// changes neither; it only repeats the refused password (which can lock the
// account) or hides the warning about a changed host key.
bool refused_by_server(const std::string& error) {
  // The host-key check runs on a finished handshake and reads only the local
  // known_hosts file: its refusal is never the network's doing, whatever its
  // text holds (it names the host and the file, which may well contain
  // "socket" or "disconnect").
  static const char* const kHostKey[] = {"host key verification failed: ",
                                         "host key check failed: "};
  for (const char* text : kHostKey)
    if (error.find(text) != std::string::npos) return true;
  // A host saved with a proxy or jump host is turned down here before any
  // traffic: every later try fails the same way, each one blanking the screen
  // again, and the person would never read why.
  if (error == ssh::kSshProxyUnsupportedText) return true;
  static const char* const kRefusals[] = {
      "Public key authentication failed: ",
      "Password authentication failed: ",
      "Keyboard-interactive authentication failed: ",
      "ssh-agent authentication failed: ",
      "a key is configured but the server does not accept publickey auth",
      "a password is configured but the server accepts neither password nor "
      "keyboard-interactive auth",
      "No SSH authentication configured",
  };
  // A login step that timed out or lost its connection was not answered: the
  // network, not the server, ended it, and a later try may pass.
  static const char* const kUnanswered[] = {
      "timed out",  "SSH operation canceled", "socket",     "Socket",
      "disconnect", "Connection reset",       "Broken pipe"};
  for (const char* text : kUnanswered)
    if (error.find(text) != std::string::npos) return false;
  for (const char* text : kRefusals)
    if (error.find(text) != std::string::npos) return true;
  return false;
}

// A text written into a terminal for the person to read, on a line of its own
// after `label`: a line feed alone only moves the cursor down a row there, so
// the later lines of a text of several (the explanation of a refused password
// login) went on where the line above ended. Each line starts at the left edge.
std::string notice_lines(const std::string& label, const std::string& text) {
  std::string out = "\r\n" + label;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out + "\r\n";
}

constexpr const char* kLocalNameZh = "本地终端";
constexpr const char* kLocalNameEn = "Local";

// Where a local shell or a serial line starts in a tab: the screen emptied
// and the cursor home, but first back on the main screen with the modes, the
// pen and the character sets at their defaults. Whatever ran in the tab
// before may have ended without restoring them (a shell cut off at its
// prompt leaves bracketed paste on, a killed full-screen program the
// alternate screen, a hidden cursor or line drawing), and the new session
// must not inherit them: a serial device got every paste wrapped in
// ESC [200~ .. ESC [201~, and a shell ran on a screen without scroll-back.
constexpr const char* kFreshScreen = "\033[?1049l\033[?2004l\033[!p\033[2J\033[H";

}  // namespace

// [SECTION] The terminal window

TerminalWindow::TerminalWindow(UiShellModel& m, const UiShellWindowOptions& o,
                               std::vector<std::unique_ptr<TerminalTab>>& t, std::int32_t& a,
                               std::function<std::int64_t()> clock)
    : model(m), options(o), tabs(t), active(a), now_ns(std::move(clock)) {
  wall_seconds = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

TerminalWindow::~TerminalWindow() {
  job.cancel.cancel();
  if (job.thread.joinable()) job.thread.join();
}

TerminalTab* TerminalWindow::active_tab() const {
  if (active < 0 || active >= static_cast<std::int32_t>(tabs.size())) return nullptr;
  return tabs[static_cast<std::size_t>(active)].get();
}

bool TerminalWindow::connecting(const TerminalTab* tab) const { return job.holds(tab); }

std::int32_t TerminalWindow::page() const { return static_cast<std::int32_t>(model.state.page); }
void TerminalWindow::set_page(std::int32_t p) { model.state.page = static_cast<UiPage>(p); }
bool TerminalWindow::chinese() const { return core::ui_language_is_chinese(); }

bool TerminalWindow::tab_connected(TerminalTab& tab) const {
  if (tab.screen) return tab.screen->is_connected();
  if (tab.browse) return tab.browse->is_connected();
  // A files tab's channel may be the one the connect thread is opening: it
  // counts as connected once the window has taken the result.
  if (tab.files_tab) return !connecting(&tab) && tab.sftp.is_connected();
  return tab.session.is_connected();
}

bool TerminalWindow::idle(TerminalTab& tab) const {
  return !tab.session.is_connected() && !tab.screen && !tab.browse && !tab.files_tab &&
         !connecting(&tab);
}

// [SECTION] Per frame: status bookkeeping

void TerminalWindow::note_tab_states() {
  follow_active_selection();
  const bool zh = chinese();
  const std::int64_t now = now_ns();
  TerminalTab* current = active_tab();
  // A tab the connect thread works on is named only when its result is taken:
  // its state is shown from the frame after.
  if (current && !connecting(current)) {
    const bool connected = tab_connected(*current);
    if (connected != current->shown_connected) {
      model.set_status((connected ? (zh ? "已连接: " : "Connected: ")
                                  : (zh ? "连接已断开: " : "Disconnected: ")) +
                       current->name);
      current->shown_connected = connected;
    }
  }

  const auto host_count = static_cast<std::int32_t>(model.state.hosts.size());
  for (auto& owned : tabs) {
    TerminalTab& tab = *owned;
    const bool up = tab.session.is_connected();
    if (up == tab.logged_connected) continue;
    // The connect's own tab is logged once the window has taken its result.
    if (up && connecting(&tab)) continue;
    const std::int64_t t = wall_seconds();
    if (up) {
      std::string host = kLocalNameZh, user, protocol = "local";
      std::int32_t port = 0;
      if (tab.saved_host >= 0 && tab.saved_host < host_count) {
        const core::SessionItem& row = model.state.hosts[static_cast<std::size_t>(tab.saved_host)];
        protocol = row.protocol.empty() ? "ssh" : row.protocol;
        long long shown_port = 0;
        core::split_address(row.subtitle, user, host, shown_port);
        port = static_cast<std::int32_t>(shown_port);
      }
      model.add_connection_log_entry(tab.id, host, user, protocol, port,
                                     cut_at_at(tab.session.cipher_name()), t);
      tab.connected_at_ns = now;
      tab.speed_sample_ns = now;
      tab.sample_received = tab.session.bytes_received();
      tab.sample_sent = tab.session.bytes_sent();
      tab.download_rate = "↓ 0 B/s";
      tab.upload_rate = "↑ 0 B/s";
    } else {
      model.close_connection_log_entry(tab.id, t, tab.session.bytes_received(),
                                       tab.session.bytes_sent());
    }
    tab.logged_connected = up;
  }

  std::string uptime, latency, kind_text, user;
  std::string down, upl;
  if (current && tab_connected(*current)) {
    if (current->connected_at_ns != 0)
      uptime = format_uptime((now - current->connected_at_ns) / 1000000000LL);
    terminal::TransportKind kind{};
    const bool has_kind = current->session.connected_kind(kind);
    if (has_kind && kind == terminal::TransportKind::Ssh) {
      kind_text = "SSH";
      if (current->saved_host >= 0 && current->saved_host < host_count) {
        const core::SessionItem& row =
            model.state.hosts[static_cast<std::size_t>(current->saved_host)];
        latency = row.latency;
        const std::size_t at = row.subtitle.find('@');
        if (at != std::string::npos) user = row.subtitle.substr(0, at);
      }
      const double elapsed = static_cast<double>(now - current->speed_sample_ns) / 1e9;
      if (elapsed >= 1.0) {
        const std::uint64_t rx = current->session.bytes_received();
        const std::uint64_t tx = current->session.bytes_sent();
        current->download_rate =
            format_transfer_rate(static_cast<double>(rx - current->sample_received) / elapsed, "↓");
        current->upload_rate =
            format_transfer_rate(static_cast<double>(tx - current->sample_sent) / elapsed, "↑");
        current->speed_sample_ns = now;
        current->sample_received = rx;
        current->sample_sent = tx;
      }
      down = current->download_rate;
      upl = current->upload_rate;
    } else if (has_kind && kind == terminal::TransportKind::Telnet) {
      kind_text = "Telnet";
    } else if (has_kind && kind == terminal::TransportKind::Serial) {
      kind_text = zh ? "串口" : "Serial";
    } else {
      kind_text = zh ? "本地" : "Local";
    }
  }
  model.set_status_bar(std::move(uptime), std::move(latency), std::move(kind_text), std::move(user),
                       std::move(down), std::move(upl));

  model.state.session_connected = current && current->session.is_connected();
  model.state.remote_screen_live =
      current && page() == kPageRemoteScreen && current->screen && current->screen->is_connected();
  // A remote screen that ended says why, on its page and in the status line,
  // as soon as its receive thread has told the reason.
  std::string notice;
  if (current && current->screen && !current->screen->is_connected())
    notice = current->last_close_reason.empty() ? current->screen->close_reason()
                                                : current->last_close_reason;
  if (notice != model.state.remote_screen_notice) {
    if (!notice.empty())
      model.set_status((zh ? "连接已断开: " : "Disconnected: ") + current->name + " — " + notice);
    model.state.remote_screen_notice = std::move(notice);
  }

  const bool bell_on = model.terminal_bell();
  bool rang = false;
  for (auto& owned : tabs) {
    const std::uint64_t bells = owned->session.bell_count();
    if (bell_on && bells > owned->bell_count_seen && !rang) {
      rang = true;
      if (beep) beep();
    }
    owned->bell_count_seen = bells;
  }
}

void TerminalWindow::handle_closed_sessions() {
  for (auto& owned : tabs) {
    TerminalTab& tab = *owned;
    // A connection that goes while its connect still runs is that connect's
    // to report: its result, taken later, would otherwise clear the reconnect
    // scheduled here and leave the tab dead without a word.
    if (connecting(&tab)) continue;
    std::string reason;
    bool ended = false;
    if (!tab.session.take_close_reason(reason, ended)) continue;
    // A connection cut within a few seconds of connecting never stood (a
    // server that takes connections and drops them at once, maybe after a
    // line such as "too many users"): it counts as one more failed attempt,
    // or every reconnect would start the series over at once and knock on
    // the server without end. Time decides, not traffic: a telnet transport
    // counts no bytes, and an SSH connection has had its handshake.
    const bool stood = now_ns() - tab.connection_taken_ns >= kConnectionStandsNs;
    if (stood) tab.reconnect_attempts = 0;
    tab.reconnect_pending = false;
    // Only a connection that failed or was cut is tried again by itself: a
    // session its shell ended (`exit`) stays ended until the person reconnects.
    if (!ended && tab.in_use && tab.saved_host >= 0 && model.auto_reconnect_enabled()) {
      schedule_reconnect(&tab, reason, stood);
      continue;
    }
    tab.last_close_reason = reason;
    if (tab.in_use && !tab.files_tab)
      tab.session.feed_local(
          notice_lines(ended ? "[session ended] " : "[connection lost] ", reason));
  }
  if (connect_running()) return;
  const std::int64_t now = now_ns();
  for (auto& owned : tabs) {
    if (owned->reconnect_pending && owned->reconnect_due_ns <= now) {
      reconnect_tab(owned.get(), false);
      return;
    }
  }
}

void TerminalWindow::publish_tabs() {
  std::vector<TabItem> rows;
  tab_rows.clear();
  std::int32_t active_row = -1;
  const auto host_count = static_cast<std::int32_t>(model.state.hosts.size());
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    TerminalTab& tab = *tabs[i];
    if (!tab.in_use) continue;
    if (static_cast<std::int32_t>(i) == active) active_row = static_cast<std::int32_t>(rows.size());
    TabItem item;
    item.title = tab.name;
    item.id = tab.id;
    item.connected = tab_connected(tab);
    // A desktop's pane keeps the desktop's dot; any other tab's pane is as
    // usable as its file channel, which the connect leaves alone meanwhile.
    item.file_channel_connected =
        item.connected && (tab.screen || (!connecting(&tab) && tab.file_channel().is_connected()));
    if (tab.saved_host >= 0 && tab.saved_host < host_count)
      item.subtitle = model.state.hosts[static_cast<std::size_t>(tab.saved_host)].subtitle;
    rows.push_back(std::move(item));
    tab_rows.push_back(static_cast<std::int32_t>(i));
  }
  model.set_tabs(std::move(rows), active_row);
  // The terminal menu offers "Close Split" and the page offers the divider
  // only while the main view knows that the view is split. A split left set
  // up behind another tab brought to the front is not shown: that tab had the
  // menu of a split, no way to split itself, and an unseen divider across its
  // terminal that a drag moved instead of selecting.
  model.state.split_kind = split_shown() ? split.kind : 0;
}

void TerminalWindow::shutdown() {
  // Nobody takes the result any more: a connect still waiting on a server is
  // cut rather than waited out.
  job.cancel.cancel();
  if (job.thread.joinable()) job.thread.join();
  const std::int64_t t = wall_seconds();
  bool closed = false;
  for (auto& owned : tabs) {
    if (!owned->logged_connected) continue;
    closed |= model.close_connection_log_entry(owned->id, t, owned->session.bytes_received(),
                                               owned->session.bytes_sent());
    owned->logged_connected = false;
  }
  if (closed || model.history_dirty || model.connection_log_dirty) {
    core::save_connection_log(model.state.connection_log);
    model.history_dirty = false;
    model.connection_log_dirty = false;
  }
}

// [SECTION] Tabs

std::unique_ptr<TerminalTab> TerminalWindow::new_tab(int rows, int cols, bool files_tab) const {
  std::unique_ptr<TerminalTab> tab = make_terminal_tab(std::max(1, rows), std::max(1, cols));
  tab->files_tab = files_tab;
  // A files tab has no terminal of its own to receive into.
  if (!files_tab) register_zmodem_download(tab->session, model.state.settings);
  return tab;
}

TerminalTab& TerminalWindow::open_new_tab(bool files_tab) {
  int rows = 24, cols = 80;
  if (TerminalTab* current = active_tab()) {
    rows = current->session.rows();
    cols = current->session.cols();
  }
  tabs.push_back(new_tab(rows, cols, files_tab));
  active = static_cast<std::int32_t>(tabs.size()) - 1;
  turn_split_off();
  return *tabs.back();
}

void TerminalWindow::drop_selection(const TerminalTab& tab) {
  kept_selections.erase(tab.id);
  if (selection_tab == tab.id) selection = TerminalSelection{};
}

void TerminalWindow::follow_active_selection() {
  const TerminalTab* tab = active_tab();
  const std::uint64_t id = tab ? tab->id : 0;
  if (id == selection_tab) return;
  if (selection_tab != 0) {
    const bool still_open = std::any_of(tabs.begin(), tabs.end(),
                                        [&](const auto& t) { return t->id == selection_tab; });
    if (still_open && selection.active) {
      TerminalSelection kept = selection;
      kept.dragging = false;
      kept_selections[selection_tab] = kept;
    } else {
      kept_selections.erase(selection_tab);
    }
  }
  selection = TerminalSelection{};
  if (const auto it = kept_selections.find(id); it != kept_selections.end()) {
    selection = it->second;
    kept_selections.erase(it);
  }
  selection_tab = id;
}

void TerminalWindow::note_input_to_closed_tab() {
  TerminalTab* tab = active_tab();
  if (!tab || !tab->in_use || tab->files_tab || tab->screen || tab->browse || connecting(tab) ||
      tab->session.is_connected() || page() != kPageTerminal)
    return;
  const bool zh = chinese();
  // Named when it was opened, perhaps in the other language.
  if ((tab->name == "串口" || tab->name == "Serial") && tab->saved_host < 0)
    model.set_status(zh ? "串口已关闭，输入未发送 — 请重新打开串口"
                        : "Serial line closed; input not sent — open the serial line again");
  else
    model.set_status(zh ? "会话已断开，输入未发送 — 请使用“快速重连”重新连接"
                        : "Session disconnected; input not sent — use Quick reconnect to connect "
                          "again");
}

bool TerminalWindow::split_shown() const {
  const auto count = static_cast<std::int32_t>(tabs.size());
  return split.kind != 0 && split.first >= 0 && split.first < count && split.second >= 0 &&
         split.second < count && (active == split.first || active == split.second);
}

void TerminalWindow::turn_split_off() {
  split.kind = 0;
  split.first = split.second = -1;
}

namespace {

// Closes the open connection-log row of a tab that goes away.
void close_log_row(UiShellModel& model, TerminalTab& tab, std::int64_t t) {
  if (!tab.logged_connected) return;
  model.close_connection_log_entry(tab.id, t, tab.session.bytes_received(),
                                   tab.session.bytes_sent());
  tab.logged_connected = false;
}

}  // namespace

bool TerminalWindow::close_tab_row(std::int32_t row) {
  if (row < 0 || row >= static_cast<std::int32_t>(tab_rows.size())) return false;
  const std::int32_t index = tab_rows[static_cast<std::size_t>(row)];
  if (index < 0 || index >= static_cast<std::int32_t>(tabs.size())) return false;
  TerminalTab& tab = *tabs[static_cast<std::size_t>(index)];
  // The connect thread uses this tab's session or file channel: it stays
  // until the connect has finished. Every other tab may go meanwhile.
  if (connecting(&tab)) {
    model.set_status(chinese() ? "该标签正在连接，连接结束后才能关闭"
                               : "This tab is connecting; it can be closed once the connect ends");
    return false;
  }
  turn_split_off();
  close_log_row(model, tab, wall_seconds());
  tab.session.disconnect();
  tab.sftp.client().disconnect();
  kept_selections.erase(tab.id);
  if (tabs.size() > 1) {
    const bool was_active = index == active;
    tabs.erase(tabs.begin() + index);
    if (active >= index) active = std::max(0, active - 1);
    // The start-up tab stays in the list, unseen, until something opens in
    // it; tabs opened beside it (a files tab, a copy) come after it. Closing
    // the first of those must not make that hidden tab the active one: no tab
    // of the bar was selected and the page showed an empty terminal or file
    // pane. The tab to the left is the one the bar shows there, else the new
    // first tab of the bar.
    activate_shown_tab_near(active);
    // The tab that takes the closed one's place shows its own page, as when
    // it is selected: a desktop left behind on the terminal page, or a
    // terminal on the remote-screen page, showed an empty plate that the keys
    // never reached. A page away from the sessions (the hosts) stays.
    const std::int32_t p = page();
    if (was_active && (p == kPageTerminal || p == kPageFiles || p == kPageRemoteScreen))
      show_page_of(*tabs[static_cast<std::size_t>(active)]);
  } else {
    const int rows = tab.session.rows(), cols = tab.session.cols();
    tabs[0] = new_tab(rows, cols);
    active = 0;
  }
  follow_active_selection();
  const bool any_in_use =
      std::any_of(tabs.begin(), tabs.end(), [](const auto& t) { return t->in_use; });
  if (!any_in_use) set_page(kPageHosts);
  return true;
}

void TerminalWindow::activate_shown_tab_near(std::int32_t index) {
  const auto count = static_cast<std::int32_t>(tabs.size());
  if (index < 0 || index >= count || tabs[static_cast<std::size_t>(index)]->in_use) return;
  for (std::int32_t i = index - 1; i >= 0; --i)
    if (tabs[static_cast<std::size_t>(i)]->in_use) {
      active = i;
      return;
    }
  for (std::int32_t i = index + 1; i < count; ++i)
    if (tabs[static_cast<std::size_t>(i)]->in_use) {
      active = i;
      return;
    }
}

bool TerminalWindow::take_tab_requests(bool& frame_ends) {
  const bool zh = chinese();
  const auto host_count = static_cast<std::int32_t>(model.state.hosts.size());
  bool acted = false;

  if (model.take_add_ssh_host_for_tab()) {
    const TerminalTab* current = active_tab();
    if (current && current->saved_host >= 0) model.begin_new_ssh_host_from(current->saved_host);
  }

  const std::int32_t files_host = model.take_open_files_tab();
  if (files_host >= 0 && files_host < host_count) {
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      TerminalTab& t = *tabs[i];
      if (t.in_use && t.files_tab && !t.session.is_connected() && t.saved_host == files_host) {
        active = static_cast<std::int32_t>(i);
        if (split.kind != 0 && active != split.first && active != split.second) turn_split_off();
        set_page(kPageFiles);
        frame_ends = true;
        return true;
      }
    }
    TerminalTab& t = open_new_tab(true);
    t.in_use = true;
    t.saved_host = files_host;
    t.name = model.state.hosts[static_cast<std::size_t>(files_host)].title +
             (zh ? " · 文件" : " · files");
    set_page(kPageFiles);
    frame_ends = true;
    return true;
  }

  take_auto_file_channel();

  const std::int32_t select_row = model.take_select_tab();
  if (select_row >= 0 && select_row < static_cast<std::int32_t>(tab_rows.size())) {
    active = tab_rows[static_cast<std::size_t>(select_row)];
    show_page_of(*tabs[static_cast<std::size_t>(active)]);
    if (split.kind != 0 && active != split.first && active != split.second) turn_split_off();
    follow_active_selection();
    acted = true;
  }

  const std::int32_t close_row = model.take_close_tab();
  if (close_row >= 0) acted |= close_tab_row(close_row);

  const std::int32_t dup_row = model.take_duplicate_tab();
  if (dup_row >= 0 && dup_row < static_cast<std::int32_t>(tab_rows.size()) && options.on_connect) {
    TerminalTab& source =
        *tabs[static_cast<std::size_t>(tab_rows[static_cast<std::size_t>(dup_row)])];
    // A files tab is duplicated without a connect; any other needs the connect thread.
    if (source.saved_host >= 0 && !source.files_tab && connect_running()) {
      model.set_status(zh ? "已有连接操作正在进行" : "A connection is already in progress");
    } else if (source.saved_host >= 0) {
      const std::string name = source.name;
      const bool files = source.files_tab;
      const std::int32_t host = source.saved_host;
      TerminalTab& t = open_new_tab(files);
      t.in_use = true;
      t.name = name;
      // The copy belongs to the source's host from the start, so a first
      // connect that fails can be reconnected or split like its source.
      t.saved_host = host;
      if (files) set_page(kPageFiles);
      else connect_tab_session(t, host, ConnectOptions{});
      frame_ends = true;
      return true;
    }
  }
  if (acted) frame_ends = true;
  return acted;
}

// [SECTION] Connecting

void TerminalWindow::connect_tab_session(TerminalTab& tab, std::int32_t index,
                                         const ConnectOptions& opts) {
  if (job.thread.joinable()) job.thread.join();
  // This connect gives its own answer: a secret an earlier one missed is not
  // asked for any more.
  tab.secret_wanted = terminal::ConnectionCredentialKind::None;
  if (opts.disconnect_first) {
    // The session that ends here is logged as ended now: the new one may be
    // up before the next frame compares the tab's state, and would otherwise
    // carry on the old row as if it were the same connection.
    close_log_row(model, tab, wall_seconds());
    tab.session.disconnect();
    tab.sftp.client().disconnect();
  }
  if (opts.reconnect && (opts.automatic || opts.manual)) {
    tab.session.clear_screen();
    tab.scrollback_offset = 0;
    tab.rows_seen = 0;
    // A selection of the cleared screen would stay highlighted over the new
    // session's text, and a copy would take that text instead.
    drop_selection(tab);
  }
  tab.session.reset_close_state();
  // The new session's shell starts at an empty prompt: a line typed into the
  // session before would otherwise be completed (and typed on) there.
  clear_typed_line(tab.typed_line, tab.typed_line_valid);
  job.tab = &tab;
  job.host_index = index;
  job.ok = false;
  job.error.clear();
  job.current_path.clear();
  job.listing.clear();
  job.request = {};
  job.screen.reset();
  job.browse.reset();
  job.file_channel = false;
  job.reconnect = opts.reconnect;
  job.quiet_failure = opts.quiet_failure;
  job.automatic = opts.automatic;
  job.manual = opts.manual;
  job.start_path = remembered_dir && index >= 0 ? remembered_dir(index) : std::string();
  job.done = false;
  job.cancel.reset();
  job.running = true;
  if (!opts.reconnect) {
    drop_selection(tab);
    tab.session.reset_screen();
    tab.scrollback_offset = 0;
    tab.rows_seen = 0;
    tab.session.feed_local("\r\nConnecting…\r\n");
  }
  job.auto_log_path = start_connect_log(tab, index);
  auto pixels = [](float logical, float ratio) -> std::uint16_t {
    const float v = std::round(logical * ratio);
    if (!(v >= 1.0f)) return 0;
    return v > 65535.0f ? 65535 : static_cast<std::uint16_t>(v);
  };
  job.width = pixels(layout_w, pixel_ratio_x);
  job.height = pixels(std::max(0.0f, layout_h - 44.0f), pixel_ratio_y);

  ConnectJob* j = &job;
  TerminalTab* t = &tab;
  const UiShellWindowOptions* o = &options;
  job.thread = std::thread([j, t, o] {
    const ssh::ConnectCancelScope scope(j->cancel);
    std::string error;
    terminal::ConnectionCredentialRequest request{};
    const bool ok = o->on_connect(j->host_index, t->session, t->sftp, j->browse, j->screen,
                                  j->width, j->height, error, request);
    files::RemoteBrowse& channel = j->browse ? *j->browse : t->file_channel();
    if (ok && channel.is_connected()) j->list_start(channel);
    j->request = request;
    j->ok = ok;
    j->error = error;
    j->done.store(true);
  });
}

void TerminalWindow::schedule_reconnect(TerminalTab* tab, const std::string& reason,
                                        bool immediate) {
  if (!tab || tab->saved_host < 0 || !options.on_connect) return;
  tab->reconnect_pending = true;
  tab->last_close_reason = reason;
  tab->reconnect_due_ns = now_ns() + reconnect_delay_ns(tab->reconnect_attempts, immediate);
}

void TerminalWindow::reconnect_tab(TerminalTab* tab, bool manual) {
  if (!tab || tab->saved_host < 0 || connect_running()) return;
  tab->reconnect_pending = false;
  tab->reconnect_attempts = manual ? 0 : tab->reconnect_attempts + 1;
  ConnectOptions o;
  o.reconnect = true;
  o.quiet_failure = true;
  o.automatic = !manual;
  o.manual = manual;
  o.disconnect_first = true;
  connect_tab_session(*tab, tab->saved_host, o);
}

void TerminalWindow::complete_connect() {
  if (!job.done.load()) return;
  job.done = false;
  if (job.thread.joinable()) job.thread.join();
  job.running = false;
  const bool zh = chinese();
  TerminalTab* tab = nullptr;
  for (auto& owned : tabs)
    if (owned.get() == job.tab) tab = owned.get();
  const auto host_count = static_cast<std::int32_t>(model.state.hosts.size());
  bool is_active = tab && tab == active_tab();
  // A terminal connection that was cut before its result was taken (a server
  // that accepts and resets at once) did not connect: it fails like any other
  // connect, so a reconnect series backs off instead of starting over at once.
  // A session that already ended in order is reported once the result is in.
  std::string lost_reason;
  bool lost_ended = false;
  const bool lost = tab && job.ok && !job.file_channel && !job.screen &&
                    tab->session.take_close_reason(lost_reason, lost_ended);
  if (lost && !lost_ended) {
    job.ok = false;
    job.error = lost_reason;
  }
  end_connect_log(tab, job.auto_log_path, job.ok);
  job.auto_log_path.clear();

  // Exactly one branch: a missing secret ends a reconnect series here.
  if (!job.ok && job.request.kind == terminal::ConnectionCredentialKind::ServerCertificate && tab) {
    tab->reconnect_pending = false;
    tab->reconnect_attempts = 0;
    model.set_status(job.error);
    ask_about_certificate(*tab);
  } else if (!job.ok && job.request.kind != terminal::ConnectionCredentialKind::None && tab) {
    tab->reconnect_pending = false;
    tab->reconnect_attempts = 0;
    model.set_status(job.error);
    if (job.file_channel) model.set_right_pane_message(job.error, "");
    else tab->session.feed_local(notice_lines("", job.error));
    if (job.request.status == native::CredentialLoadStatus::NotFound) {
      // The editor takes the keyboard: over another tab (a reconnect in the
      // background) it would take what is typed there, a password included.
      // It waits until its own tab is in front.
      if (!is_active) {
        tab->secret_wanted = job.request.kind;
        tab->secret_wanted_for_file_channel = job.file_channel;
      } else if (!model.any_modal_open()) {
        open_editor_for_credential(*tab, job.host_index, job.request.kind, job.file_channel);
      }
    }
  } else if (job.file_channel) {
    if (tab && job.ok && !job.current_path.empty()) {
      tab->cached_dir = job.current_path;
      tab->cached_entries = job.listing;
      if (remember_dir && job.host_index >= 0) remember_dir(job.host_index, job.current_path);
      if (is_active) {
        model.set_right_pane_message("", "");
        model.set_right_pane(tab->cached_dir, tab->cached_entries);
        // The channel's own port: an SSH host's file channel uses the host's port.
        const core::SshConfig* cfg = tab->sftp.ssh_config();
        const std::string where = "SFTP:" + std::to_string(cfg ? cfg->port : 22);
        model.set_status(zh ? "文件通道已就绪（" + where + "）"
                            : "File channel ready (" + where + ")");
        // The ready text says more than "Connected: ": it stays on the line.
        tab->shown_connected = tab_connected(*tab);
      }
    } else if (tab && is_active) {
      model.set_right_pane_message(
          std::string(zh ? "文件传输连接失败\n请核对该主机的 SSH 登录凭据及 SFTP 服务。\n"
                         : "File transfer connection failed\nCheck this host's SSH credentials "
                           "and SFTP service.\n") +
              job.error,
          tab->saved_host >= 0
              ? (zh ? "＋ 为该主机新建 SSH 会话" : "+ Add SSH session for this host")
              : "");
    }
  } else if (tab && job.ok) {
    tab->connection_taken_ns = now_ns();
    tab->reconnect_pending = false;
    // An automatic reconnect keeps its count until the new connection has
    // stood a few seconds: one that is dropped at once backs off.
    if (!job.automatic) tab->reconnect_attempts = 0;
    tab->last_close_reason.clear();
    tab->saved_host = job.host_index;
    tab->in_use = true;
    tab->name = job.host_index >= 0 && job.host_index < host_count
                    ? model.state.hosts[static_cast<std::size_t>(job.host_index)].title
                    : std::string();
    if (job.screen) {
      // The old screen (a reconnect's) ends here, on the thread that used it.
      tab->screen = std::move(job.screen);
      ++tab->screen_generation;
      // The new session starts at the connect's size: the window's size is
      // asked for again once it has settled.
      tab->screen_asked_w = tab->screen_asked_h = 0;
      // What was copied while the old session could not take it is offered
      // to the new one.
      tab->screen_clipboard_seen = -1;
    }
    // The old channel (a reconnect's) ends here, on the thread that used it.
    if (job.browse) tab->browse = std::move(job.browse);
    if ((tab->screen || tab->browse) && split.kind != 0) {
      // A pane shows a terminal only: a desktop or file channel that a split
      // pane's connect brought becomes a tab of its own, shown in front when
      // the split was, instead of a pane that says "Connecting…" for good.
      const auto index = static_cast<std::int32_t>(
          std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.get() == tab; }) -
          tabs.begin());
      if (index == split.first || index == split.second) {
        if (!is_active && split_shown() && page() == kPageTerminal) {
          active = index;
          follow_active_selection();
          is_active = true;
        }
        turn_split_off();
      }
    }
    if (is_active && tab->browse) set_page(kPageFiles);
    if (is_active && tab->screen) set_page(kPageRemoteScreen);
    if (!job.current_path.empty()) {
      tab->cached_dir = job.current_path;
      tab->cached_entries = job.listing;
      if (is_active) {
        // What the pane said while the tab had no channel yet is no longer
        // true; an empty listing (an empty share's root) would not clear it.
        model.set_right_pane_message("", "");
        model.set_right_pane(tab->cached_dir, tab->cached_entries);
      }
      if (remember_dir && job.host_index >= 0) remember_dir(job.host_index, job.current_path);
    }
    if (tab->sftp.is_connected()) {
      if (const core::SshConfig* cfg = tab->sftp.ssh_config()) {
        std::lock_guard<std::mutex> lock(live->mutex);
        live->configs[live_config_key(cfg->host, cfg->port, cfg->user)] = *cfg;
      }
    }
    start_auto_log(*tab, tab->name);
    if (!job.command_after_connect.empty())
      tab->session.send_input(job.command_after_connect + "\n");
  } else if (tab) {
    // A reconnect cleared the screen: a failure that ends it is written there,
    // or the tab would stay blank without a word.
    const bool refused = refused_by_server(job.error);
    if (job.automatic && !refused) {
      schedule_reconnect(tab, job.error, false);
    } else if (job.automatic) {
      tab->reconnect_pending = false;
      tab->reconnect_attempts = 0;
      tab->session.feed_local(notice_lines("[connect failed] ", job.error));
    } else if (job.manual) {
      model.set_status((zh ? "快速重连失败：" : "Quick reconnect failed: ") + job.error);
      tab->session.feed_local(notice_lines("[connect failed] ", job.error));
      // A desktop's page shows no terminal: its notice says why it is still down.
      if (tab->screen) tab->last_close_reason = job.error;
    } else if (!job.quiet_failure) {
      tab->session.feed_local(notice_lines("[connect failed] ", job.error));
    }
  }

  if (lost && lost_ended && !tab->files_tab) {
    tab->last_close_reason = lost_reason;
    tab->session.feed_local(notice_lines("[session ended] ", lost_reason));
  }

  job.tab = nullptr;
  job.screen.reset();
  job.browse.reset();
  job.host_index = -1;
  job.reconnect = job.quiet_failure = job.automatic = job.manual = false;
  job.command_after_connect.clear();
  job.file_channel = false;
}

void TerminalWindow::start_file_channel_connect(TerminalTab& tab, std::int32_t host,
                                                const std::string& start_dir) {
  if (!options.on_connect_sftp || connect_running()) return;
  if (job.thread.joinable()) job.thread.join();
  tab.secret_wanted = terminal::ConnectionCredentialKind::None;
  job.tab = &tab;
  job.host_index = host;
  job.ok = false;
  job.error.clear();
  job.request = {};
  job.file_channel = true;
  job.auto_log_path.clear();
  job.reconnect = job.quiet_failure = true;
  job.automatic = job.manual = false;
  job.start_path = !start_dir.empty()            ? start_dir
                   : remembered_dir && host >= 0 ? remembered_dir(host)
                                                 : std::string();
  job.pane_message.clear();
  job.command_after_connect.clear();
  job.current_path.clear();
  job.listing.clear();
  job.done = false;
  job.cancel.reset();
  job.running = true;
  ConnectJob* j = &job;
  TerminalTab* t = &tab;
  const UiShellWindowOptions* o = &options;
  job.thread = std::thread([j, t, o] {
    const ssh::ConnectCancelScope scope(j->cancel);
    std::string error;
    terminal::ConnectionCredentialRequest request{};
    const bool ok = o->on_connect_sftp(j->host_index, t->sftp, error, request);
    if (ok && t->sftp.is_connected()) j->list_start(t->sftp);
    j->request = request;
    j->ok = ok;
    j->error = error;
    j->done.store(true);
  });
}

bool TerminalWindow::reopen_file_channel(TerminalTab& tab, const std::string& dir) {
  // Desktop and files tabs have the file page's automatic channel; FTP and
  // SMB channels belong to the connect of their host. Only an SSH host's
  // saved settings make an SFTP channel: a telnet host's would be tried on
  // port 22 with the telnet login.
  const auto host_count = static_cast<std::int32_t>(model.state.hosts.size());
  if (tab.screen || tab.browse || tab.files_tab || tab.saved_host < 0 ||
      tab.saved_host >= host_count || !tab.session.is_connected() || connecting(&tab) ||
      tab.sftp.is_connected() || !options.on_connect_sftp || connect_running())
    return false;
  const std::string& protocol =
      model.state.hosts[static_cast<std::size_t>(tab.saved_host)].protocol;
  if (!protocol.empty() && protocol != "ssh") return false;
  // "." is where the pane was: a refresh of a pane the drop left empty asks
  // for it, and the folder shown last is what the person means.
  start_file_channel_connect(tab, tab.saved_host, dir.empty() || dir == "." ? tab.cached_dir : dir);
  if (!connecting(&tab)) return false;
  const std::string text = chinese() ? "正在重连文件通道" : "Reconnecting the file channel";
  job.pane_message = text;
  model.set_status(text);
  if (&tab == active_tab()) model.set_right_pane_message(text, "");
  return true;
}

void TerminalWindow::take_auto_file_channel() {
  const std::int32_t now = page();
  const bool arrived = now == kPageFiles && last_page != kPageFiles;
  last_page = now;
  const bool pane_shown =
      now == kPageFiles || (now == kPageTerminal && model.state.terminal_files_split);
  const bool pane_arrived = pane_shown && !last_file_pane_shown;
  last_file_pane_shown = pane_shown;
  TerminalTab* tab = active_tab();
  if (!tab) return;
  if (arrived) tab->auto_file_channel_tried = false;
  // A channel that stood and then dropped is opened again, once per drop,
  // while the page stays in view: a failed try still is not repeated.
  if (!connect_running()) {
    const bool up = tab->sftp.is_connected();
    if (tab->file_channel_was_up && !up) tab->auto_file_channel_tried = false;
    tab->file_channel_was_up = up;
  }
  // An SSH tab whose file channel listed before and has dropped since opens
  // it again as its file pane comes into view, once per visit, as a desktop
  // or files tab opens its own.
  if (pane_arrived && !tab->cached_dir.empty() && reopen_file_channel(*tab, {})) return;
  // The running connect is asked first: it may be opening this very channel,
  // which the UI thread leaves alone until the result is taken.
  if (connect_running() || !(tab->screen || tab->files_tab) || tab->sftp.is_connected() ||
      tab->auto_file_channel_tried || tab->saved_host < 0 || now != kPageFiles ||
      !options.on_connect_sftp)
    return;
  tab->auto_file_channel_tried = true;
  // An SSH host's channel uses the host's own port, any other host SSH on 22.
  std::int32_t port = 22;
  const auto host_count = static_cast<std::int32_t>(model.state.hosts.size());
  if (tab->saved_host < host_count) {
    const core::SessionItem& row = model.state.hosts[static_cast<std::size_t>(tab->saved_host)];
    const std::size_t colon = row.subtitle.rfind(':');
    if ((row.protocol.empty() || row.protocol == "ssh") && colon != std::string::npos)
      port = std::atoi(row.subtitle.c_str() + colon + 1);
  }
  const std::string p = std::to_string(port);
  const std::string waiting =
      chinese() ? "正在自动打开 SSH 文件通道（端口 " + p + "）…\n使用与远程桌面相同的地址和登录凭据"
                : "Opening an SSH file channel (port " + p +
                      ")…\nUsing the same address and credentials as the remote desktop";
  model.set_right_pane_message(waiting, "");
  start_file_channel_connect(*tab, tab->saved_host);
  job.pane_message = waiting;
}

void TerminalWindow::ask_for_wanted_secret() {
  TerminalTab* tab = active_tab();
  if (!tab || tab->secret_wanted == terminal::ConnectionCredentialKind::None ||
      model.any_modal_open() || connecting(tab))
    return;
  const terminal::ConnectionCredentialKind kind = tab->secret_wanted;
  tab->secret_wanted = terminal::ConnectionCredentialKind::None;
  // The tab's host as the host list stands now (it follows edits and deletes).
  if (tab->saved_host >= 0 && tab->saved_host < static_cast<std::int32_t>(model.state.hosts.size()))
    open_editor_for_credential(*tab, tab->saved_host, kind, tab->secret_wanted_for_file_channel);
}

void TerminalWindow::open_editor_for_credential(TerminalTab& tab, std::int32_t host,
                                                terminal::ConnectionCredentialKind kind,
                                                bool file_channel) {
  HostDraft draft;
  if (!options.on_load_host_draft || !options.on_load_host_draft(host, draft)) return;
  model.begin_edit_host(host);
  // The draft was loaded here already; the editor's own load would repeat it.
  model.take_load_host_draft();
  if (!model.state.host_editor_open) return;
  const auto host_count = static_cast<std::int32_t>(model.state.hosts.size());
  const std::string host_id =
      host < host_count ? model.state.hosts[static_cast<std::size_t>(host)].id : std::string();
  model.pending_host_reconnect = {host, host_id, tab.id, file_channel};
  model.state.host_form = std::move(draft);
  model.set_host_editor_tab(1);
  const bool zh = chinese();
  using Kind = terminal::ConnectionCredentialKind;
  switch (kind) {
    case Kind::PrivateKeyFile:
      model.focus_host_field(5);
      model.set_host_editor_notice(zh ? "请重新选择本机私钥；保存后将重试连接"
                                      : "Choose a local private key, then save to reconnect",
                                   true);
      break;
    case Kind::KeyPassphrase:
      model.focus_host_field(6);
      model.set_host_editor_notice(zh ? "请补充私钥口令；保存后将重试连接"
                                      : "Enter the key passphrase, then save to reconnect",
                                   true);
      break;
    default:
      model.focus_host_field(4);
      model.set_host_editor_notice(zh ? "此设备未保存密码；填写并保存后将重试连接"
                                      : "No password on this device; enter it to reconnect",
                                   true);
      break;
  }
}

void TerminalWindow::reconnect_after_editor(std::uint64_t tab_id, std::int32_t host,
                                            bool file_channel) {
  if (connect_running() || !options.on_connect) return;
  for (auto& owned : tabs) {
    if (owned->id != tab_id) continue;
    // A file channel is opened again by the file page once its tried flag is off.
    if (file_channel) owned->auto_file_channel_tried = false;
    else connect_tab_session(*owned, host, ConnectOptions{});
    return;
  }
}

void TerminalWindow::show_page_of(const TerminalTab& tab) {
  if (tab.screen) set_page(kPageRemoteScreen);
  else if (tab.browse || tab.files_tab) set_page(kPageFiles);
  else if (page() == kPageRemoteScreen) set_page(kPageTerminal);
}

void TerminalWindow::take_tab_for_host(TerminalTab& tab, std::int32_t host) {
  // An idle tab reused for this host shows and belongs to it from the start:
  // nothing of what ran there before (title, host, reconnect) stays with it.
  // Nor does the session log of another host or of a local shell: the new
  // session would be written into that file and get none of its own. Nor the
  // other host's file channel: the file pane beside the new session would go
  // on browsing (and uploading to) that host. The same host's log goes on, as
  // it does across a reconnect.
  if (tab.saved_host != host) {
    tab.session.set_session_log("");
    if (tab.sftp.is_connected()) tab.sftp.client().disconnect();
    tab.cached_dir.clear();
    tab.cached_entries.clear();
  }
  tab.in_use = true;
  tab.saved_host = host;
  tab.reconnect_pending = false;
  tab.reconnect_attempts = 0;
  tab.last_close_reason.clear();
  tab.name = host >= 0 && host < static_cast<std::int32_t>(model.state.hosts.size())
                 ? model.state.hosts[static_cast<std::size_t>(host)].title
                 : std::string();
}

bool TerminalWindow::take_connect_requests() {
  std::int32_t host = model.take_connect_host();
  bool reuse_flag = model.take_connect_reuse_tab();
  std::int32_t snippet_host = -1;
  std::string snippet_command;
  if (model.take_run_snippet_on_host(snippet_host, snippet_command)) {
    bool sent = false;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      TerminalTab& t = *tabs[i];
      if (t.saved_host == snippet_host && t.session.is_connected()) {
        t.session.send_input(snippet_command + "\n");
        sent = true;
        if (static_cast<std::int32_t>(i) != active) {
          active = static_cast<std::int32_t>(i);
          return true;
        }
        break;
      }
    }
    if (!sent && !connect_running() && options.on_connect && snippet_host >= 0) {
      TerminalTab* target = active_tab();
      const bool fresh = !target || !idle(*target);
      if (fresh) target = &open_new_tab();
      take_tab_for_host(*target, snippet_host);
      connect_tab_session(*target, snippet_host, ConnectOptions{});
      job.command_after_connect = snippet_command;
      if (fresh) return true;
    }
  }
  const auto protocol_of = [&](std::int32_t h) {
    return h >= 0 && h < static_cast<std::int32_t>(model.state.hosts.size())
               ? model.state.hosts[static_cast<std::size_t>(h)].protocol
               : std::string();
  };
  const std::int32_t history_host = model.take_open_history_host();
  const std::string history_protocol = protocol_of(history_host);
  // An FTP, SMB or desktop host's tab has no terminal session for the lookup
  // below to find: its host opens as from the hosts page instead, its tab
  // brought to the front (connected anew when its channel or desktop ended)
  // rather than a second tab of the host opened beside it.
  if (is_file_channel_protocol(history_protocol) || is_desktop_protocol(history_protocol)) {
    host = history_host;
    reuse_flag = true;
  } else if (history_host >= 0) {
    bool found = false;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      if (tabs[i]->saved_host == history_host && tabs[i]->session.is_connected()) {
        found = true;
        if (static_cast<std::int32_t>(i) != active) {
          active = static_cast<std::int32_t>(i);
          return true;
        }
        break;
      }
    }
    if (!found) host = history_host;
  }
  if (host >= 0 && reuse_flag) {
    const std::int32_t found = find_terminal_tab_of_host(tabs, active, host);
    // The request came with the terminal page; a remote desktop or file tab
    // brought to the front shows its own page instead.
    if (found >= 0) show_page_of(*tabs[static_cast<std::size_t>(found)]);
    // A desktop whose connection ended has nothing on its page to bring it
    // back (no terminal menu, no automatic reconnect), nor has an FTP or SMB
    // tab whose channel dropped (its pane's Refresh opens SFTP channels
    // only): opening its host again connects it anew in the same tab instead
    // of showing the dead picture or the empty pane.
    TerminalTab* ended = found >= 0 ? tabs[static_cast<std::size_t>(found)].get() : nullptr;
    // Only while the host is still of that kind: a host changed to another
    // protocol would connect behind the ended picture or pane.
    const std::string protocol = protocol_of(host);
    const bool desktop_ended =
        ended && ended->screen && !ended->screen->is_connected() && is_desktop_protocol(protocol);
    const bool channel_dropped = ended && !ended->screen && ended->browse &&
                                 !ended->browse->is_connected() &&
                                 is_file_channel_protocol(protocol);
    if ((desktop_ended || channel_dropped) && options.on_connect && !connect_running()) {
      const bool other = found != active;
      active = found;
      reconnect_tab(ended, true);
      return other;
    }
    // Opening the host again is how a dropped file channel of its tab is
    // opened anew; the tab's shell goes on as it is.
    if (ended) reopen_file_channel(*ended, {});
    if (found >= 0 && found != active) {
      active = found;
      return true;
    }
    if (found >= 0) host = -1;
  }
  if (host >= 0 && options.on_connect && !connect_running()) {
    TerminalTab* target = active_tab();
    if (target && idle(*target)) {
      take_tab_for_host(*target, host);
      connect_tab_session(*target, host, ConnectOptions{});
      return false;
    }
    TerminalTab& t = open_new_tab();
    take_tab_for_host(t, host);
    connect_tab_session(t, host, ConnectOptions{});
    return true;
  }
  return false;
}

// [SECTION] Local and serial

void TerminalWindow::start_auto_log(TerminalTab& tab, const std::string& name) {
  if (!tab.session.is_connected() || !model.auto_log_sessions() || tab.session.is_logging()) return;
  const std::string path = auto_log_path(name);
  if (!path.empty()) tab.session.set_session_log(path);
}

std::string TerminalWindow::auto_log_path(const std::string& name) {
  std::string dir = model.session_log_dir();
  if (dir.empty()) dir = core::resolve_session_log_dir();
  if (!ensure_directory(dir)) return {};
  return terminal::make_session_log_path(dir, name);
}

std::string TerminalWindow::start_connect_log(TerminalTab& tab, std::int32_t host) {
  // Only a host with a terminal session logs; a file channel, a remote
  // desktop or file host has none.
  const auto host_count = static_cast<std::int32_t>(model.state.hosts.size());
  if (host < 0 || host >= host_count || !model.auto_log_sessions() || tab.session.is_logging())
    return {};
  const std::string& protocol = model.state.hosts[static_cast<std::size_t>(host)].protocol;
  if (!protocol.empty() && protocol != "ssh" && protocol != "telnet") return {};
  const std::string path = auto_log_path(model.state.hosts[static_cast<std::size_t>(host)].title);
  return !path.empty() && tab.session.set_session_log(path) ? path : std::string();
}

void TerminalWindow::end_connect_log(TerminalTab* tab, const std::string& path, bool connected) {
  if (path.empty()) return;
  const bool kept = tab && tab->session.session_log_path() == path;
  // A session that did not connect leaves no log; the connect callback may
  // also have put a log of its own in place of this one.
  if (kept && connected) return;
  if (kept) tab->session.set_session_log("");
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 &&
      !ec)
    std::filesystem::remove(path, ec);
}

void TerminalWindow::start_local_shell_in_tab(TerminalTab& tab) {
  drop_selection(tab);
  clear_typed_line(tab.typed_line, tab.typed_line_valid);
  // The new shell is shown from its first line: a view left scrolled back in
  // what ran here before stayed on those old lines above the fresh prompt.
  tab.scrollback_offset = 0;
  tab.session.feed_local(kFreshScreen);
  std::string error;
  if (!tab.session.start_local_shell(error))
    tab.session.feed_local(notice_lines("[local terminal failed] ", error));
  tab.in_use = true;
  tab.saved_host = -1;
  tab.name = chinese() ? kLocalNameZh : kLocalNameEn;
  start_auto_log(tab, "local");
}

void TerminalWindow::restart_active_tab(std::int32_t kind, const std::string& port,
                                        std::int32_t baud) {
  TerminalTab* t = active_tab();
  if (!t) return;
  // The status line named the host as connected; the local shell or serial
  // line keeps the tab connected, so the frame's own comparison would never
  // take that back. The end is said here, and the new session is reported
  // like any other that comes up.
  if (t->shown_connected) {
    model.set_status((chinese() ? "连接已断开: " : "Disconnected: ") + t->name);
    t->shown_connected = false;
  }
  if (t->session.is_connected()) {
    close_log_row(model, *t, wall_seconds());
    t->session.disconnect();
  }
  if (t->sftp.is_connected()) t->sftp.client().disconnect();
  // A desktop ends with what it replaces: kept, it stayed connected under the
  // local tab's name, its page came up whenever the tab was chosen (hiding the
  // new shell for good) and its state stood for the tab's dot.
  if (t->screen) {
    t->screen.reset();
    t->last_close_reason.clear();
    if (page() == kPageRemoteScreen) set_page(kPageTerminal);
  }
  // So does an FTP or SMB channel, with the listing it gave: kept, it stayed
  // logged in under the local tab's name, its state stood for the tab's dot
  // and choosing the tab brought up its file page instead of the new shell.
  // The question about a file tab was asked over its panes: the new shell is
  // shown in their place.
  if ((t->browse || t->files_tab) && page() == kPageFiles) set_page(kPageTerminal);
  t->browse.reset();
  t->cached_dir.clear();
  t->cached_entries.clear();
  // What ran here is replaced: its session log ends with it, so the local
  // shell or serial line is not appended to a host's file.
  t->session.set_session_log("");
  t->saved_host = -1;
  t->reconnect_pending = false;
  // A files tab has no terminal of its own; from here on it has one: its dot
  // and the page it brings up follow that terminal, which receives ZMODEM
  // like every other.
  if (t->files_tab) {
    t->files_tab = false;
    register_zmodem_download(t->session, model.state.settings);
  }
  if (kind == 1) {
    start_local_shell_in_tab(*t);
    return;
  }
  const bool zh = chinese();
  drop_selection(*t);
  clear_typed_line(t->typed_line, t->typed_line_valid);
  t->scrollback_offset = 0;  // as for a local shell: the line is shown from its first byte
  t->session.feed_local(kFreshScreen);
  std::string error;
  if (t->session.open_serial(port, baud, error))
    t->session.feed_local("[serial] " + port + " @ " + std::to_string(baud) + "\r\n");
  else t->session.feed_local(notice_lines("[serial open failed] ", error));
  t->in_use = true;
  t->name = zh ? "串口" : "Serial";
  const std::size_t slash = port.rfind('/');
  start_auto_log(*t, slash == std::string::npos ? port : port.substr(slash + 1));
}

void TerminalWindow::take_local_requests() {
  const bool zh = chinese();
  // A restart held for the confirm sheet: carried out when the person chose
  // it and the tab it asked about is still the active one, dropped otherwise.
  if (held_restart.kind != 0 && !model.state.close_confirm_open) {
    const HeldRestart held = std::exchange(held_restart, HeldRestart{});
    model.state.close_confirm_restart = 0;
    const TerminalTab* t = active_tab();
    if (model.take_restart_confirmed() && t && t->id == held.tab_id && !connecting(t))
      restart_active_tab(held.kind, held.port, held.baud);
  }
  // The active tab becomes a local shell or a serial line: never while the
  // connect thread works on it, and not over a connected session or file
  // channel without asking first (that would end whatever runs there).
  auto request_restart = [&](std::int32_t kind, const std::string& port, std::int32_t baud) {
    TerminalTab* t = active_tab();
    if (!t) return;
    if (connecting(t)) {
      model.set_status(zh ? "已有连接操作正在进行" : "A connection is already in progress");
      return;
    }
    // A files tab's live connection is its SFTP channel, an FTP or SMB tab's
    // its file channel and a desktop tab's its remote screen, which the
    // restart ends too: they are asked about as well.
    if (!t->session.is_connected() && !(t->files_tab && t->sftp.is_connected()) &&
        !(t->browse && t->browse->is_connected()) && !(t->screen && t->screen->is_connected())) {
      restart_active_tab(kind, port, baud);
      return;
    }
    if (held_restart.kind != 0 || model.state.close_confirm_open) return;  // one question at a time
    // The button brought up the terminal page, which a desktop's tab does not
    // use: the question is asked over the desktop, which a Cancel keeps in
    // front, instead of over the tab's stale "Connecting…" line.
    if (t->screen) set_page(kPageRemoteScreen);
    // Likewise a file tab's question is asked over its panes.
    else if (t->browse || t->files_tab) set_page(kPageFiles);
    held_restart = HeldRestart{kind, t->id, port, baud};
    model.state.close_confirm_restart = kind;
    model.state.close_confirm_tab_id = t->id;
    model.state.close_confirm_tab = -1;
    model.state.close_confirm_open = true;
    model.confirm_armed = false;
  };
  if (model.take_local_terminal()) request_restart(1, "", 0);
  if (model.take_refresh_serial_ports()) {
    UiShellState& st = model.state;
    st.serial_ports = serial_lister ? serial_lister() : platform::serial_list_ports();
    if (st.serial_port_index < 0 ||
        st.serial_port_index >= static_cast<std::int32_t>(st.serial_ports.size()))
      st.serial_port_index = 0;
  }
  std::string port;
  std::int32_t baud = 115200;
  if (model.take_serial_connect(port, baud)) request_restart(2, port, baud);
}

// [SECTION] The request phase

bool TerminalWindow::take_requests() {
  // The divider of the page moves the split in the main view's state; the
  // panes are laid out and sized with it from this frame on.
  split.ratio = model.state.split_ratio;
  bool frame_ends = false;
  if (take_tab_requests(frame_ends) && frame_ends) return true;
  const bool connect_ended = take_connect_requests();

  const std::uint64_t focus = model.take_focus_tab();
  if (focus != 0) {
    bool found = false;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      if (tabs[i]->id != focus) continue;
      found = true;
      if (static_cast<std::int32_t>(i) != active) {
        active = static_cast<std::int32_t>(i);
        return true;
      }
    }
    if (!found) model.set_status(chinese() ? "该会话已关闭" : "That session is closed");
  }
  if (model.take_focus_local_terminal()) {
    std::int32_t running_local = -1;
    for (std::size_t i = 0; i < tabs.size() && running_local < 0; ++i) {
      const TerminalTab& t = *tabs[i];
      if (t.saved_host < 0 && t.session.is_connected() &&
          (t.name == kLocalNameZh || t.name == kLocalNameEn))
        running_local = static_cast<std::int32_t>(i);
    }
    if (running_local >= 0) {
      if (running_local != active) {
        active = running_local;
        return true;
      }
    } else if (TerminalTab* t = active_tab(); t && idle(*t)) {
      // An idle tab may be a host's tab whose session ended: the local shell
      // takes it over as the restart does, so that host's session log, file
      // channel and pending reconnect do not stay with the local shell.
      restart_active_tab(1, "", 0);
    } else {
      start_local_shell_in_tab(open_new_tab());
      return true;
    }
  }
  if (connect_ended) return true;
  complete_connect();
  ask_for_wanted_secret();
  take_certificate_trust();
  take_path_prompt_choice();
  take_local_requests();
  take_terminal_commands();
  follow_active_selection();
  return false;
}

}  // namespace korvel::ui
