#include "ui/shell/files/file_panes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_set>

#include "app/core/paths.h"
#include "app/core/sftp_paths.h"
#include "app/core/ui_language.h"
#include "files/connection_key.h"
#include "files/file_text.h"
#include "files/resume_manifest.h"
#include "files/shell_sftp_session.h"
#include "files/shell_smb_session.h"
#include "native/system_tools.h"
#include "platform/fs.h"
#include "ui/shell/files/pane_paths.h"
#include "ui/shell/files/zmodem_notices.h"
#include "ui/shell/window_util.h"

namespace korvel::ui {

namespace {

constexpr std::size_t kMaxSizeWalks = 4;
// A pane whose chosen tab was closed: it shows nothing and acts on nothing.
constexpr std::uint64_t kGoneTab = UINT64_MAX;

bool zh() { return core::ui_language_is_chinese(); }
std::string tr(const char* en, const char* cn) { return zh() ? cn : en; }

bool trace_on() { return std::getenv("KORVEL_XFER_TRACE") != nullptr; }

void remove_tree_quietly(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The remote walk of a folder size: -1 after any listing error.
std::int64_t remote_folder_size(files::ShellSftpSession& session, const std::string& path,
                                int depth, const std::atomic<bool>& stop) {
  if (depth > 64) return 0;
  if (stop.load()) return -1;
  std::string error;
  const std::vector<files::FileEntry> rows = session.list(path, error);
  if (!error.empty()) return -1;
  std::int64_t sum = 0;
  for (const files::FileEntry& row : rows) {
    if (row.name == "..") continue;
    if (!row.is_dir) {
      if (row.size > 0) sum += row.size;
      continue;
    }
    const std::int64_t sub =
        remote_folder_size(session, files::join_remote_path(path, row.name), depth + 1, stop);
    if (sub < 0) return -1;
    sum += sub;
  }
  return sum;
}

std::int64_t local_size_walk(const std::string& path, const std::atomic<bool>& stop, int depth) {
  if (stop.load() || depth > 4096) return 0;
  DIR* d = ::opendir(path.c_str());
  if (!d) return 0;
  std::int64_t sum = 0;
  std::vector<std::string> subdirs;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // Links are neither followed nor counted: a link to a large tree is not its size.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) subdirs.push_back(path + "/" + e->d_name);
    else if (S_ISREG(st.st_mode)) sum += static_cast<std::int64_t>(st.st_size);
  }
  ::closedir(d);
  for (const std::string& sub : subdirs) sum += local_size_walk(sub, stop, depth + 1);
  return sum;
}

// The per-run folder of relay files: 0700, under XDG_RUNTIME_DIR or /tmp.
std::string make_relay_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime && *runtime ? runtime : "/tmp";
  std::string templ = base + "/quillmere-relay-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    templ = "/tmp/quillmere-relay-XXXXXX";
    if (!::mkdtemp(templ.data())) return {};
  }
  return templ;
}

// Whether the server ended the connection on `fd`. Bytes it sent before (a
// notice after the login that nothing read yet) do not hide the end, as they
// would from a peek.
bool connection_ended(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The name a direct (queue-less) channel goes by in its refusals.
std::string direct_protocol(const files::RemoteBrowse* channel) {
  return dynamic_cast<const files::ShellSmbSession*>(channel) ? "SMB" : "FTP";
}

bool stat_missing(files::RemoteBrowse* channel, const std::string& path) {
  auto* sftp = dynamic_cast<files::ShellSftpSession*>(channel);
  if (!sftp) return false;
  files::SftpDirEntry entry;
  if (sftp->client().stat(path, entry)) return false;
  std::string why = sftp->client().engine.last_error();
  std::transform(why.begin(), why.end(), why.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return why.find("no such file") != std::string::npos;
}

// An SMB server matches names whatever their case, so a copy under another
// case of an entry's name replaces that entry: only the server can tell.
// Empty when the channel is not SMB; true when the server did not answer.
std::optional<bool> smb_entry_exists(files::RemoteBrowse* channel, const std::string& path) {
  auto* smb = dynamic_cast<files::ShellSmbSession*>(channel);
  if (!smb) return std::nullopt;
  bool found = false;
  std::string error;
  return !smb->exists(path, found, error) || found;
}

// Whether `c` reaches the server named by host, port and user.
bool reaches(const core::SshConfig& c, const std::string& host, int port, const std::string& user) {
  return c.host == host && static_cast<int>(c.port) == port && c.user == user;
}

}  // namespace

bool pick_restored_config(const std::vector<core::SshConfig>& connected, const std::string& host,
                          int port, const std::string& user, const std::string& connection,
                          core::SshConfig& out) {
  const core::SshConfig* found = nullptr;
  for (const core::SshConfig& c : connected) {
    if (!reaches(c, host, port, user)) continue;
    const std::string key = files::transfer_connection_key(c);
    if (!connection.empty()) {
      if (key != connection) continue;
    } else if (found && files::transfer_connection_key(*found) != key) {
      return false;  // two ways to that name, and the record does not say which
    }
    if (!found) found = &c;
  }
  if (!found) return false;
  out = *found;
  return true;
}

bool open_folder_with_xdg(const std::string& folder, std::string& error) {
  std::string program = "xdg-open";
  std::string arg = folder;
  char* argv[] = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = std::string("xdg-open: ") + std::strerror(rc);
    return false;
  }
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

// [SECTION] Settings, sizes and names

TransferSettings transfer_settings_from(const std::vector<core::SettingRow>& rows) {
  TransferSettings out;
  out.options.chunk_size = 1048576;
  out.options.timeout_ms = 30000;
  out.options.resume = true;
  out.options.speed_limit = 0;
  auto has = [](const std::string& label, const char* a, const char* b) {
    return label.find(a) != std::string::npos || (b && label.find(b) != std::string::npos);
  };
  for (const core::SettingRow& row : rows) {
    const int v = std::atoi(row.value.c_str());
    if (has(row.label, "并发传输", "Concurrent")) {
      if (v > 0) out.concurrency = v;
    } else if (has(row.label, "分块连接", nullptr)) {
      if (v > 0) out.chunk_connections = v;
    } else if (has(row.label, "分块大小", "Chunk")) {
      if (v > 0) out.options.chunk_size = static_cast<std::int64_t>(v) * 1024;
    } else if (has(row.label, "重试次数", "Retries")) {
      if (v >= 0) out.retries = v;
    } else if (has(row.label, "传输限速", "Speed limit")) {
      out.options.speed_limit = v <= 0 ? 0 : static_cast<std::uint64_t>(v) * 1024;
    } else if (has(row.label, "断点续传", "Resume")) {
      out.options.resume = row.toggle;
    }
  }
  return out;
}

std::int64_t local_folder_size(const std::string& path, const std::atomic<bool>& stop) {
  return local_size_walk(path, stop, 0);
}

std::string keep_both_name(const std::string& path,
                           const std::function<bool(const std::string&)>& taken) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string copy = dir + (has_ext ? name.substr(0, dot) : name) + " (copy)" +
                           (has_ext ? name.substr(dot) : std::string());
  if (!taken || !taken(copy)) return copy;
  return files::make_copy_name(copy, taken);
}

// [SECTION] Threads of the panes

struct FilePanes::FolderSizeWalk {
  std::int32_t side = 0;
  std::string path;
  bool remote = false;
  core::SshConfig config;
  std::thread thread;
  std::atomic<bool> done{false};
  std::int64_t result = 0;
};

FilePanes::FilePanes(UiShellModel& model, const UiShellWindowOptions& options)
    : model_(model), options_(options) {}

FilePanes::~FilePanes() { shutdown(); }

void FilePanes::start(const std::vector<core::SavedTransfer>& restored,
                      const std::string& local_dir) {
  queue_ = std::make_unique<files::TransferQueue>();
  auto mutex = live_mutex_;
  auto configs = live_configs_;
  queue_->set_config_resolver(
      [mutex, configs](const std::string& host, int port, const std::string& user,
                       const std::string& connection, core::SshConfig& out) {
        std::lock_guard<std::mutex> lock(*mutex);
        return pick_restored_config(*configs, host, port, user, connection, out);
      });
  restored_ = restored;
  restored_ids_ = files::restore_transfers(*queue_, restored);
  const TransferSettings settings = transfer_settings_from(model_.state.settings);
  if (settings.chunk_connections > 0) queue_->set_chunk_connections(settings.chunk_connections);
  queue_->set_max_concurrent(settings.concurrency);
  queue_->set_retries(settings.retries);
  queue_->set_options(settings.options);

  struct stat st {};
  std::string dir = local_dir;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    dir = native::find_home_dir();
    if (dir.empty() || dir == ".") dir = "/";
  }
  set_pane(0, dir, list_local_directory(dir), 0);
  saved_last_local_ = local_dir;
}

void FilePanes::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  std::vector<files::PendingTransfer> pending;
  if (queue_) {
    // The legs of a relay run through this run's relay folder, removed below,
    // and the leg after the first is known to this run only: restored, they
    // could never finish.
    pending = queue_->pending_jobs();
    std::erase_if(pending, [this](const files::PendingTransfer& p) {
      return relays_.count(p.job.id) != 0 || second_legs_.count(p.job.id) != 0;
    });
    core::save_transfer_queue_at_exit(files::saved_transfers(pending), restored_);
  }
  delete_job_.cancel.store(true);
  stop_sizes_.store(true);
  if (queue_) {
    queue_->stop();
    // A running job can still end well while the stop reaches it (a small
    // file is often moved whole by then); saved as unfinished, the next run
    // would offer to move it again. The file is written once more without it.
    std::vector<core::SavedTransfer> saved = files::saved_transfers(pending);
    const std::vector<files::TransferJobView> ended = queue_->snapshot();
    const bool any_done =
        std::erase_if(pending, [&](const files::PendingTransfer& p) {
          return std::any_of(ended.begin(), ended.end(), [&](const files::TransferJobView& j) {
            return j.id == p.job.id && j.state == files::TransferState::Done;
          });
        }) != 0;
    if (any_done) {
      // What this run wrote a moment ago is its own, not another window's.
      saved.insert(saved.end(), restored_.begin(), restored_.end());
      core::save_transfer_queue_at_exit(files::saved_transfers(pending), saved);
    }
  }
  files::RemoteDeleteResult ignored;
  if (delete_job_.thread.joinable()) delete_job_.thread.join();
  for (auto& walk : size_running_)
    if (walk->thread.joinable()) walk->thread.join();
  size_running_.clear();
  size_waiting_.clear();
  queue_.reset();
  remove_tree_quietly(relay_dir_);
}

// [SECTION] Channels and listing

TerminalTab* FilePanes::tab_by_id(std::uint64_t id) {
  if (!tabs_ || id == 0 || id == kGoneTab) return nullptr;
  for (auto& tab : *tabs_)
    if (tab->id == id) return tab.get();
  return nullptr;
}

std::uint64_t FilePanes::source_tab(std::int32_t side) {
  if (!tabs_ || side < 0 || side > 1) return 0;
  std::int32_t& source = model_.state.pane_source[side];
  if (source == -2) {
    const std::int32_t a = active_tab_ ? *active_tab_ : -1;
    if (a < 0 || a >= static_cast<std::int32_t>(tabs_->size())) return 0;
    return (*tabs_)[static_cast<std::size_t>(a)]->id;
  }
  if (source < 0) return 0;
  // A chosen row names its tab from the moment it is chosen: a close that
  // shifts the rows must not hand the pane to the neighbour.
  if (chosen_row_[side] != source || chosen_tab_[side] == 0) {
    chosen_row_[side] = source;
    chosen_tab_[side] = kGoneTab;
    std::int32_t row = 0;
    for (auto& tab : *tabs_) {
      if (!tab->in_use) continue;
      if (row++ == source) {
        chosen_tab_[side] = tab->id;
        break;
      }
    }
  }
  if (chosen_tab_[side] == kGoneTab) return kGoneTab;
  std::int32_t row = 0;
  for (auto& tab : *tabs_) {
    if (!tab->in_use) continue;
    if (tab->id == chosen_tab_[side]) {
      // The model's row follows the tab to where it is now.
      source = chosen_row_[side] = row;
      return tab->id;
    }
    ++row;
  }
  chosen_tab_[side] = kGoneTab;
  return kGoneTab;
}

files::RemoteBrowse* FilePanes::pane_browse_session(std::int32_t side) {
  TerminalTab* tab = tab_by_id(source_tab(side));
  return tab ? &tab->file_channel() : nullptr;
}

bool FilePanes::connecting(const files::RemoteBrowse* channel) const {
  return connect_ && connect_->running.load() && connect_->tab &&
         &connect_->tab->file_channel() == channel;
}

TerminalTab* FilePanes::tab_of(const files::RemoteBrowse* channel, bool last) {
  if (!tabs_ || !channel) return nullptr;
  TerminalTab* found = nullptr;
  for (auto& tab : *tabs_) {
    // A tab the window's connect works on may be getting a new channel.
    if (held(tab.get())) continue;
    if (&tab->file_channel() == channel) {
      found = tab.get();
      if (!last) break;
    }
  }
  return found;
}

void FilePanes::set_pane(std::int32_t side, const std::string& path,
                         std::vector<files::FileEntry> rows, std::uint64_t tab_id) {
  if (side == 1) model_.set_right_pane(path, std::move(rows));
  else model_.set_left_pane(path, std::move(rows));
  shown_tab_[side] = tab_id;
  published_gen_[side] = model_.pane_generation[side];
}

TerminalTab* FilePanes::usable_tab(std::uint64_t id) {
  TerminalTab* tab = tab_by_id(id);
  if (!tab) {
    model_.set_status(tr("That session is closed", "该会话已关闭"));
    return nullptr;
  }
  if (held(tab)) {
    model_.set_status(tr("file channel connecting…", "文件通道连接中，请稍候"));
    return nullptr;
  }
  return tab;
}

bool FilePanes::shown_channel(std::int32_t side, files::RemoteBrowse*& channel) {
  channel = nullptr;
  const std::uint64_t id = shown_tab_[side == 0 ? 0 : 1];
  if (id == 0) return true;
  TerminalTab* tab = usable_tab(id);
  if (!tab) return false;
  channel = &tab->file_channel();
  return true;
}

bool FilePanes::list_pane(std::int32_t side, const std::string& path, std::uint64_t tab_id) {
  if (path.empty()) return false;
  if (tab_id != 0) {
    TerminalTab* tab = usable_tab(tab_id);
    if (!tab) return false;
    files::RemoteBrowse* channel = &tab->file_channel();
    if (!channel->is_connected()) {
      // The reopened channel's first listing fills the pane when it is ready.
      if (reopener_ && reopener_(*tab, path)) return false;
      model_.set_status(tr("not connected", "文件通道未连接"));
      return false;
    }
    if (connecting(channel)) {
      model_.set_status(tr("file channel connecting…", "文件通道连接中，请稍候"));
      return false;
    }
    if (trace_on()) std::fprintf(stderr, "[ui] refreshPane %d list: %s\n", side, path.c_str());
    std::string error;
    std::vector<files::FileEntry> rows = channel->list(path, error);
    if (trace_on()) {
      std::fprintf(stderr, "[ui] refreshPane %d list done (%s)\n", side,
                   error.empty() ? "ok" : error.c_str());
      std::fflush(stderr);
    }
    if (!error.empty()) {
      model_.set_status(tr("List failed: ", "打开目录失败: ") + path + " — " + error);
      return false;
    }
    tab->cached_dir = channel->current_path();
    tab->cached_entries = rows;
    if (side == 1) model_.set_right_pane_message("", "");
    set_pane(side, channel->current_path(), std::move(rows), tab_id);
    return true;
  }
  // A relative path is typed against the folder the pane shows: against the
  // program's working folder it listed a namesake there as the one meant.
  std::string full = path;
  const std::string& shown_now = side == 0 ? model_.state.local_path : model_.state.remote_path;
  if (path[0] != '/' && shown_tab_[side == 0 ? 0 : 1] == 0 && !shown_now.empty() &&
      shown_now[0] == '/')
    full = shown_now + (shown_now.back() == '/' ? "" : "/") + path;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    model_.set_status(tr("List failed: ", "打开目录失败: ") + path);
    return false;
  }
  // A relative path, or one with "." or ".." parts, is shown as the folder it
  // names, so that the pane's ".." row, its path bar and the paths of its
  // entries are made from that folder.
  std::string shown = full;
  if (full[0] != '/' || files::path_has_dot_part(full)) {
    if (char* real = ::realpath(full.c_str(), nullptr)) {
      shown = real;
      std::free(real);
    }
  }
  set_pane(side, shown, list_local_directory(shown), 0);
  return true;
}

bool FilePanes::refresh_pane(std::int32_t side, const std::string& path) {
  if (side < 0 || side > 1) return false;
  const std::uint64_t id = source_tab(side);
  if (id == kGoneTab) {
    if (!path.empty()) model_.set_status(tr("That session is closed", "该会话已关闭"));
    return false;
  }
  return list_pane(side, path, id);
}

bool FilePanes::relist(std::int32_t side, const std::string& path) {
  const std::uint64_t id = shown_tab_[side == 0 ? 0 : 1];
  if (id == kGoneTab) return false;
  return list_pane(side, path, id);
}

void FilePanes::note_outside_listing() {
  // The window's session connect hands the active tab's first listing to the
  // right pane itself. Should the pane follow another tab, it shows that
  // tab's listing again at the end of this frame.
  for (std::int32_t side = 0; side < 2; ++side) {
    if (model_.pane_generation[side] == published_gen_[side]) continue;
    published_gen_[side] = model_.pane_generation[side];
    std::uint64_t id = source_tab(side);
    if (side == 1 && active_tab_ && *active_tab_ >= 0 &&
        *active_tab_ < static_cast<std::int32_t>(tabs_->size()))
      id = (*tabs_)[static_cast<std::size_t>(*active_tab_)]->id;
    shown_tab_[side] = id;
  }
}

void FilePanes::follow_sources() {
  const bool zh_ui = zh();
  for (std::int32_t side = 0; side < 2; ++side) {
    const std::uint64_t id = source_tab(side);
    if (id == shown_tab_[side]) {
      TerminalTab* shown = tab_by_id(id);
      // A pane emptied as its tab's file channel dropped shows the listing a
      // new channel of that tab made: the connect puts it into the pane of the
      // active tab alone, and a pane following another tab stayed empty.
      const UiShellState& s = model_.state;
      const bool empty = side == 1 ? s.remote_path.empty() && s.remote_entries.empty()
                                   : s.local_path.empty() && s.local_entries.empty();
      if (empty && shown && !held(shown) && !shown->cached_dir.empty() &&
          shown->file_channel().is_connected()) {
        if (side == 1) model_.set_right_pane_message("", "");
        set_pane(side, shown->cached_dir, shown->cached_entries, id);
        continue;
      }
      if (!lost_listing(side, shown)) {
        // The language can change while the pane stands empty: the reason is
        // given again in the new one.
        if (side == 1 && said_zh_ != zh_ui && !said_message_.empty() &&
            model_.state.remote_pane_message == said_message_)
          say_why_empty(shown, shown && held(shown));
        continue;
      }
    } else if (id == 0) {
      std::string dir = native::find_home_dir();
      if (dir.empty() || dir == ".") dir = "/";
      if (!list_pane(side, dir, 0)) set_pane(side, "", {}, 0);
      continue;
    }
    TerminalTab* tab = tab_by_id(id);
    const bool busy = tab && held(tab);
    files::RemoteBrowse* channel = tab && !busy ? &tab->file_channel() : nullptr;
    if (id != shown_tab_[side] && channel && channel->is_connected()) {
      if (!tab->cached_dir.empty()) {
        if (side == 1) model_.set_right_pane_message("", "");
        set_pane(side, tab->cached_dir, tab->cached_entries, id);
        continue;
      }
      const std::string dir = channel->current_path().empty() ? "." : channel->current_path();
      if (list_pane(side, dir, id)) continue;
    }
    // Nothing of another tab stays on show: the pane is emptied and says why.
    set_pane(side, "", {}, id == kGoneTab ? kGoneTab : id);
    if (side != 1) continue;
    say_why_empty(tab, busy);
  }
}

void FilePanes::say_why_empty(TerminalTab* tab, bool busy) {
  const bool zh_ui = zh();
  said_zh_ = zh_ui;
  std::string message, action;
  if (!tab) {
    message = zh_ui ? "该会话已关闭" : "That session is closed";
  } else if (busy && connect_ && connect_->tab == tab && connect_->file_channel) {
    // The connect's own words, made in the language of its start.
    said_message_.clear();
    model_.set_right_pane_message(connect_->pane_message, "");
    return;
  } else if (tab->screen) {
    message =
        tr("Remote-screen session (RDP/VNC) — no file channel\nAdd an SSH/SFTP or SMB session "
           "for this host to transfer files",
           "此会话是远程桌面（RDP/VNC），没有文件通道\n为该主机添加 SSH/SFTP 或 SMB "
           "会话即可传输文件");
    if (tab->saved_host >= 0)
      action = tr("+ Add SSH session for this host", "＋ 为该主机新建 SSH 会话");
  } else {
    message =
        tr("No file channel connected\nConnect an SSH/SFTP, FTP or SMB session to browse files "
           "here",
           "此会话未连接文件通道\n连接一个 SSH/SFTP、FTP 或 SMB 会话后在此浏览文件");
  }
  said_message_ = message;
  model_.set_right_pane_message(message, action);
}

void FilePanes::close_ended_channels() {
  for (const auto& owned : *tabs_) {
    TerminalTab& tab = *owned;
    // A tab held by the connect is its thread's; an FTP or SMB channel is
    // the pane's channel instead of the embedded one.
    if (tab.browse || held(&tab) || !tab.sftp.is_connected()) continue;
    const int fd = tab.sftp.client().socket();
    if (fd >= 0 && connection_ended(fd)) tab.sftp.client().disconnect();
  }
}

bool FilePanes::lost_listing(std::int32_t side, TerminalTab* tab) {
  if (!tab) return false;
  const UiShellState& s = model_.state;
  const bool shows = side == 1 ? !s.remote_path.empty() || !s.remote_entries.empty()
                               : !s.local_path.empty() || !s.local_entries.empty();
  if (!shows) return false;
  // While the window's connect works on the tab its channel is not looked at;
  // a tab taken for another host has had its channel and cached listing
  // dropped before that connect started.
  if (held(tab)) return tab->cached_dir.empty();
  return !tab->file_channel().is_connected();
}

std::string FilePanes::remembered_dir(std::int32_t host) const {
  const auto it = remembered_dirs_.find(host);
  return it == remembered_dirs_.end() ? std::string() : it->second;
}

void FilePanes::remember_dir(std::int32_t host, const std::string& dir) {
  if (host >= 0 && !dir.empty()) remembered_dirs_[host] = dir;
}

void FilePanes::save_paths_if_changed() {
  // The last local directory is the left pane's while it shows the local disk.
  std::string last_local = saved_last_local_;
  if (shown_tab_[0] == 0 && !model_.state.local_path.empty()) last_local = model_.state.local_path;
  if (!model_.recent_paths_dirty && last_local == saved_last_local_) return;
  model_.recent_paths_dirty = false;
  saved_last_local_ = last_local;
  core::save_sftp_paths(last_local, model_.state.local_recent_paths,
                        model_.state.remote_recent_paths);
}

const std::vector<std::string>& FilePanes::cached_names(files::RemoteBrowse* channel,
                                                        const std::string& dir) {
  const std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(channel)) + "|" + dir;
  auto it = name_cache_.find(key);
  if (it != name_cache_.end()) return it->second;
  std::vector<std::string> names;
  if (!connecting(channel)) {
    std::string error;
    for (const files::FileEntry& row : channel->list(dir, error))
      if (row.name != "..") names.push_back(row.name);
    // An unlistable folder (0311) still asks: the exact path is tested on demand.
    if (!error.empty()) names.push_back(std::string("\0unlisted", 9));
  }
  return name_cache_.emplace(key, std::move(names)).first->second;
}

bool FilePanes::remote_path_exists(files::RemoteBrowse* channel, const std::string& path) {
  const std::string parent = remote_parent_path(path);
  const auto slash = path.rfind('/');
  if (parent.empty() || slash == std::string::npos || slash + 1 >= path.size()) return false;
  const std::string name = path.substr(slash + 1);
  const std::vector<std::string>& names = cached_names(channel, parent);
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  if (const std::optional<bool> smb = smb_entry_exists(channel, path)) return *smb;
  const std::string unlisted("\0unlisted", 9);
  if (std::find(names.begin(), names.end(), unlisted) != names.end())
    return !stat_missing(channel, path);
  return false;
}

namespace {
std::string claim_key(const std::string& path, const core::SshConfig* server) {
  if (!server) return std::string(1, '\0') + path;
  return server->host + '\0' + std::to_string(server->port) + '\0' + path;
}
}  // namespace

bool FilePanes::claimed_by_queue(const std::string& path, const core::SshConfig* server) {
  if (!queue_) return false;
  if (!claims_known_) {
    claims_.clear();
    for (const files::PendingTransfer& p : queue_->pending_jobs()) {
      core::SshConfig at;
      at.host = p.host;
      at.port = static_cast<std::uint16_t>(p.port);
      const bool upload = p.job.direction == files::TransferDirection::Upload;
      claims_.insert(claim_key(p.job.destination, upload ? &at : nullptr));
    }
    for (const auto& [id, leg] : relays_) {
      const auto seen = job_states_.find(id);
      if (seen == job_states_.end() || !files::transfer_finished(seen->second))
        claims_.insert(claim_key(leg.destination, &leg.destination_config));
    }
    claims_known_ = true;
  }
  return claims_.count(claim_key(path, server)) != 0;
}

void FilePanes::note_claim(const std::string& path, const core::SshConfig* server) {
  if (claims_known_) claims_.insert(claim_key(path, server));
}

void FilePanes::refresh_live_configs() {
  std::vector<core::SshConfig> live;
  for (auto& tab : *tabs_) {
    if (held(tab.get())) continue;
    files::RemoteBrowse& channel = tab->file_channel();
    if (!connecting(&channel) && channel.is_connected() && channel.ssh_config())
      live.push_back(*channel.ssh_config());
  }
  std::lock_guard<std::mutex> lock(*live_mutex_);
  *live_configs_ = std::move(live);
}

// [SECTION] The frame

void FilePanes::frame(std::vector<std::unique_ptr<TerminalTab>>& tabs, std::int32_t& active_tab) {
  tabs_ = &tabs;
  active_tab_ = &active_tab;
  if (!queue_) return;
  if (model_.settings_dirty) {
    const TransferSettings settings = transfer_settings_from(model_.state.settings);
    if (settings.chunk_connections > 0) queue_->set_chunk_connections(settings.chunk_connections);
    queue_->set_max_concurrent(settings.concurrency);
    queue_->set_retries(settings.retries);
    queue_->set_options(settings.options);
  }
  close_ended_channels();
  // Requests of this frame were made on the listings drawn in it: they act
  // through the channels those listings came from.
  note_outside_listing();
  refresh_live_configs();

  handle_pane_requests();
  name_cache_.clear();
  claims_known_ = false;
  queued_count_ = 0;
  last_queued_.clear();
  handle_folder_sizes();
  handle_chmod();
  handle_transfers();
  for (std::string& path : std::exchange(model_.dropped_files, {})) handle_dropped_file(path);
  relist_copied_panes();
  if (queued_count_ == 1)
    model_.set_status(tr("Queued transfer: ", "已加入传输队列: ") + last_queued_);
  else if (queued_count_ >= 2)
    model_.set_status(zh() ? "已加入传输队列: " + std::to_string(queued_count_) + " 项"
                           : "Queued " + std::to_string(queued_count_) + " transfers");
  name_cache_.clear();
  handle_conflicts();
  handle_panel_actions();
  track_jobs();
  handle_background_delete();
  handle_delete_request();
  if (model_.state.name_prompt_open != name_prompt_was_open_) {
    name_prompt_was_open_ = model_.state.name_prompt_open;
    const UiShellState& s = model_.state;
    append_debug_log(name_prompt_was_open_
                         ? "name-input OPEN kind=" + std::to_string(s.name_prompt_kind) +
                               " local=" + (s.name_prompt_local ? "1" : "0") + " path='" +
                               s.name_prompt_path + "'"
                         : "name-input CLOSED value='" + s.name_prompt_text + "'");
  }
  handle_name_change();
  // Then the panes follow their sources (the active tab may have changed).
  follow_sources();
  TerminalTab* right_tab = tab_by_id(source_tab(1));
  model_.state.remote_pane_connected =
      right_tab && !held(right_tab) && right_tab->file_channel().is_connected();
  save_paths_if_changed();
  drain_zmodem_notice(model_);
}

void FilePanes::handle_pane_requests() {
  std::int32_t side = 0, source = 0;
  if (model_.take_pane_source(side, source) && side >= 0 && side <= 1) {
    model_.state.pane_source[side] = source;
    chosen_row_[side] = -1;  // the row names the tab it shows now
    std::string dir;
    if (files::RemoteBrowse* channel = pane_browse_session(side)) {
      dir = channel->is_connected() ? channel->current_path() : std::string();
      if (dir.empty()) dir = ".";
    } else {
      dir = native::find_home_dir();
      if (dir == "." || dir.empty()) dir = "/";
    }
    refresh_pane(side, dir);
  }
  const std::string right = model_.take_right_pane_path();
  if (!right.empty() && refresh_pane(1, right) && model_.state.pane_source[1] == -2 &&
      *active_tab_ >= 0 && *active_tab_ < static_cast<std::int32_t>(tabs_->size())) {
    const std::int32_t host = (*tabs_)[static_cast<std::size_t>(*active_tab_)]->saved_host;
    remember_dir(host, right);
  }
  const std::string left = model_.take_left_pane_path();
  if (!left.empty()) refresh_pane(0, left);
}

// [SECTION] Folder sizes and permissions

void FilePanes::handle_folder_sizes() {
  // Finished walks first, then new requests, then start what may run.
  for (auto it = size_running_.begin(); it != size_running_.end();) {
    FolderSizeWalk& walk = **it;
    if (!walk.done.load()) {
      ++it;
      continue;
    }
    walk.thread.join();
    model_.set_background_result(UiShellModel::folder_size_key(walk.side, walk.path), walk.result);
    it = size_running_.erase(it);
  }
  std::int32_t side = 0;
  std::string path;
  while (model_.take_folder_size(side, path)) {
    const std::string key = UiShellModel::folder_size_key(side, path);
    // A folder already being summed (or waiting for it) is summed once.
    auto same = [&](const std::unique_ptr<FolderSizeWalk>& w) {
      return w->side == side && w->path == path;
    };
    if (std::any_of(size_running_.begin(), size_running_.end(), same) ||
        std::any_of(size_waiting_.begin(), size_waiting_.end(), same)) {
      model_.set_background_result(key, -2);
      continue;
    }
    files::RemoteBrowse* channel = nullptr;
    if (!shown_channel(side, channel) ||
        (channel && !(channel->is_connected() && channel->ssh_config()))) {
      model_.set_background_result(key, -3);
      continue;
    }
    auto walk = std::make_unique<FolderSizeWalk>();
    walk->side = side;
    walk->path = path;
    walk->remote = channel != nullptr;
    if (channel) walk->config = *channel->ssh_config();
    model_.set_background_result(key, -2);
    size_waiting_.push_back(std::move(walk));
  }
  while (size_running_.size() < kMaxSizeWalks && !size_waiting_.empty()) {
    std::unique_ptr<FolderSizeWalk> walk = std::move(size_waiting_.front());
    size_waiting_.pop_front();
    FolderSizeWalk* w = walk.get();
    const std::atomic<bool>* stop = &stop_sizes_;
    w->thread = std::thread([w, stop] {
      if (!w->remote) {
        w->result = local_folder_size(w->path, *stop);
      } else {
        files::ShellSftpSession session;
        std::string error;
        if (session.connect(w->config, error)) {
          const std::int64_t size = remote_folder_size(session, w->path, 0, *stop);
          w->result = size < 0 ? -3 : size;
        } else {
          w->result = -3;
        }
      }
      w->done.store(true);
    });
    size_running_.push_back(std::move(walk));
  }
}

void FilePanes::handle_chmod() {
  ChmodRequest request;
  if (!model_.take_chmod(request)) return;
  files::RemoteBrowse* channel = nullptr;
  if (!shown_channel(request.side, channel)) return;
  std::string error;
  bool ok = false;
  if (!channel) {
    ok = ::chmod(request.path.c_str(), static_cast<mode_t>(request.mode & 07777)) == 0;
    if (!ok) error = std::strerror(errno);
  } else if (!channel->is_connected()) {
    error = tr("not connected", "文件通道未连接");
  } else {
    ok = channel->chmod(request.path, request.mode, error);
  }
  if (ok) {
    model_.set_status(tr("Permissions updated", "权限已更新"));
    relist(request.side, request.side == 0 ? model_.state.local_path : model_.state.remote_path);
  } else {
    // The SFTP and FTP channels name their own failures "chmod failed: <path>
    // (...)"; the status line's prefix is not said twice.
    constexpr std::string_view kChannelPrefix = "chmod failed: ";
    if (error.rfind(kChannelPrefix, 0) == 0) error.erase(0, kChannelPrefix.size());
    model_.set_status(tr("chmod failed: ", "改权限失败: ") + error);
  }
}

// [SECTION] Transfers

void FilePanes::count_queued(const std::string& label) {
  ++queued_count_;
  last_queued_ = label;
}

void FilePanes::handle_transfers() {
  TransferRequest request;
  while (model_.take_transfer(request)) handle_one_transfer(request);
}

void FilePanes::relist_after_copy(std::int32_t side) {
  copied_into_[side == 0 ? 0 : 1] = true;
  status_after_copy_ = model_.state.status_text;
}

void FilePanes::relist_copied_panes() {
  if (!copied_into_[0] && !copied_into_[1]) return;
  // A text set after the last copy (a later copy's failure, a refusal) came
  // after that copy's listing too, so it stays what the status line says.
  const std::string later = model_.state.status_text;
  const bool keep_later = later != status_after_copy_;
  if (std::exchange(copied_into_[0], false))
    relist(0, model_.state.local_path.empty() ? "/" : model_.state.local_path);
  if (std::exchange(copied_into_[1], false)) relist(1, model_.state.remote_path);
  if (keep_later) model_.set_status(later);
}

void FilePanes::run_direct(const PendingConflict& record) {
  TerminalTab* tab = tab_by_id(record.direct_tab);
  if (!tab || held(tab)) {
    model_.set_status(tr("That session is closed", "该会话已关闭"));
    return;
  }
  files::RemoteBrowse& channel = tab->file_channel();
  const bool upload = record.direction == files::TransferDirection::Upload;
  std::string error;
  const bool ok = upload ? channel.upload(record.source, record.destination, error)
                         : channel.download(record.source, record.destination, error);
  if (ok) {
    model_.set_status(tr("Transferred ", "已传输 ") + record.label);
    relist_after_copy(0);
    relist_after_copy(1);
  } else {
    model_.set_status(tr("Transfer failed: ", "传输失败: ") + error);
    // A copy cut off with its connection leaves a partial file behind: the
    // failure stays on the status line rather than giving way to the tab's
    // disconnect notice in the next frame (the tab's mark still shows it).
    if (!channel.is_connected()) tab->shown_connected = false;
  }
}

bool FilePanes::lost_in_check(files::RemoteBrowse* channel, std::uint64_t tab_id) {
  // Whether the name is taken is the first word with the server in a while:
  // a connection found lost there is no name taken. Asked about it anyway,
  // the person was told of a file that is not there.
  if (channel->is_connected()) return false;
  model_.set_status(tr("file channel not connected", "文件通道未连接，无法传输"));
  // The notice stays rather than giving way to the tab's disconnect notice.
  if (TerminalTab* tab = tab_by_id(tab_id)) tab->shown_connected = false;
  return true;
}

void FilePanes::handle_one_transfer(const TransferRequest& r) {
  const std::string label = last_path_component(r.source);
  files::RemoteBrowse* src = nullptr;
  files::RemoteBrowse* dst = nullptr;
  if (!shown_channel(r.upload ? 0 : 1, src) || !shown_channel(r.upload ? 1 : 0, dst)) return;
  // A name from a server never becomes a local path unless it is one plain entry.
  if (dst == nullptr && src != nullptr && !files::is_plain_entry_name(label)) {
    model_.set_status(tr("Refused unsafe file name: ", "已拒绝不安全的文件名: ") + label);
    return;
  }
  const bool src_direct = src && src->is_connected() && !src->ssh_config();
  const bool dst_direct = dst && dst->is_connected() && !dst->ssh_config();
  if (src_direct || dst_direct) {
    const std::string proto = direct_protocol(src_direct ? src : dst);
    if (src && dst) {
      model_.set_status(zh() ? proto + " 远端↔远端传输暂不支持"
                             : proto + " remote↔remote transfer not supported");
      return;
    }
    if (r.is_directory) {
      model_.set_status(zh() ? proto + " 暂不支持目录传输"
                             : proto + " directory transfer not supported");
      return;
    }
    PendingConflict record;
    record.source = r.source;
    record.destination = r.destination;
    record.label = label;
    record.direction = dst ? files::TransferDirection::Upload : files::TransferDirection::Download;
    record.direct = true;
    record.direct_tab = shown_tab_[dst ? (r.upload ? 1 : 0) : (r.upload ? 0 : 1)];
    // Every channel asks before a copy replaces what is there.
    const bool clash =
        dst ? remote_path_exists(dst, r.destination) : local_path_exists(r.destination);
    if (lost_in_check(src_direct ? src : dst, record.direct_tab)) return;
    if (!clash) {
      run_direct(record);
      return;
    }
    if (dst) record.destination_names = cached_names(dst, remote_parent_path(r.destination));
    conflicts_.push_back(std::move(record));
    return;
  }
  if (!src && !dst) {
    model_.set_status(tr("Both panes are local", "两侧均为本地，无需传输"));
    return;
  }
  if ((src && !src->is_connected()) || (dst && !dst->is_connected())) {
    model_.set_status(tr("file channel not connected", "文件通道未连接，无法传输"));
    return;
  }
  PendingConflict record;
  record.source = r.source;
  record.destination = r.destination;
  record.label = label;
  record.is_dir = r.is_directory;
  if (src && dst) {
    record.config = *dst->ssh_config();
    record.relay = true;
    record.relay_source = *src->ssh_config();
    record.direction = files::TransferDirection::Upload;
    if (!remote_path_exists(dst, r.destination) &&
        !claimed_by_queue(r.destination, &record.config)) {
      start_relay(record.relay_source, record.config, r.source, r.destination, r.is_directory,
                  label);
      count_queued(label);
      return;
    }
    record.destination_names = cached_names(dst, remote_parent_path(r.destination));
  } else if (src) {
    record.config = *src->ssh_config();
    record.direction = files::TransferDirection::Download;
    if (!local_path_exists(r.destination) && !claimed_by_queue(r.destination, nullptr)) {
      queue_->enqueue(record.config, r.source, r.destination, record.direction, r.is_directory,
                      label);
      note_claim(r.destination, nullptr);
      count_queued(label);
      return;
    }
  } else {
    record.config = *dst->ssh_config();
    record.direction = files::TransferDirection::Upload;
    if (!remote_path_exists(dst, r.destination) &&
        !claimed_by_queue(r.destination, &record.config)) {
      queue_->enqueue(record.config, r.source, r.destination, record.direction, r.is_directory,
                      label);
      note_claim(r.destination, &record.config);
      count_queued(label);
      return;
    }
    record.destination_names = cached_names(dst, remote_parent_path(r.destination));
  }
  conflicts_.push_back(std::move(record));
}

void FilePanes::handle_dropped_file(const std::string& dropped) {
  // A folder may come with a closing slash; its name is the part before it.
  std::string path = dropped;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Only "/" separates local paths here: a backslash is part of a name.
  const std::string name = last_path_component(path);
  if (!files::is_plain_entry_name(name)) {
    model_.set_status(tr("Refused unsafe file name: ", "已拒绝不安全的文件名: ") + name);
    return;
  }
  files::RemoteBrowse* dst = nullptr;
  if (!shown_channel(1, dst)) return;
  if (!dst || !dst->is_connected()) {
    model_.set_status(
        tr("The right pane is not a connected remote", "右侧不是已连接的远端，无法上传"));
    return;
  }
  struct stat st {};
  const bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string destination = files::join_remote_path(model_.state.remote_path, name);
  PendingConflict record;
  record.source = path;
  record.destination = destination;
  record.label = name;
  record.is_dir = is_dir;
  if (const core::SshConfig* config = dst->ssh_config()) {
    if (!remote_path_exists(dst, destination) && !claimed_by_queue(destination, config)) {
      queue_->enqueue(*config, path, destination, files::TransferDirection::Upload, is_dir, name);
      note_claim(destination, config);
      count_queued(name);
    } else {
      record.config = *config;
      record.destination_names = cached_names(dst, remote_parent_path(destination));
      conflicts_.push_back(std::move(record));
    }
    return;
  }
  if (is_dir) {
    model_.set_status(zh() ? direct_protocol(dst) + " 暂不支持目录传输"
                           : direct_protocol(dst) + " directory upload not supported");
    return;
  }
  record.direct = true;
  record.direct_tab = shown_tab_[1];
  const bool clash = remote_path_exists(dst, destination);
  if (lost_in_check(dst, record.direct_tab)) return;
  if (clash) {
    record.destination_names = cached_names(dst, remote_parent_path(destination));
    conflicts_.push_back(std::move(record));
    return;
  }
  std::string error;
  if (dst->upload(path, destination, error)) {
    relist_after_copy(1);
    count_queued(name);
  } else {
    model_.set_status(tr("Upload failed: ", "上传失败: ") + error);
    if (TerminalTab* tab = tab_by_id(shown_tab_[1]); tab && !dst->is_connected())
      tab->shown_connected = false;
  }
}

void FilePanes::start_relay(const core::SshConfig& from, const core::SshConfig& to,
                            const std::string& src, const std::string& dst, bool is_dir,
                            const std::string& label) {
  const std::uint64_t n = ++relay_counter_;
  if (relay_dir_.empty()) relay_dir_ = make_relay_dir();
  // Named by number only: a server's name never becomes part of a local path here.
  const std::string temp = relay_dir_ + "/relay-" + std::to_string(n);
  const std::uint64_t id = queue_->enqueue(from, src, temp, files::TransferDirection::Download,
                                           is_dir, label + tr(" · relay 1/2", " · 中转 1/2"));
  relays_[id] = RelayLeg{to, temp, dst, label, is_dir};
  note_claim(dst, &to);
}

void FilePanes::enqueue_pending(const PendingConflict& record) {
  if (record.direct) {
    run_direct(record);
    return;
  }
  if (record.relay) {
    start_relay(record.relay_source, record.config, record.source, record.destination,
                record.is_dir, record.label);
    return;
  }
  // An overwriting download is not deleted first: the queue writes a temporary
  // sibling and renames it, so a failed transfer keeps the old file.
  queue_->enqueue(record.config, record.source, record.destination, record.direction, record.is_dir,
                  record.label);
  note_claim(record.destination,
             record.direction == files::TransferDirection::Download ? nullptr : &record.config);
}

void FilePanes::handle_conflicts() {
  const std::int32_t choice = model_.take_conflict_choice();
  if (choice != 0 && !conflicts_.empty()) {
    switch (choice) {
      case 1:
        enqueue_pending(conflicts_.front());
        conflicts_.erase(conflicts_.begin());
        break;
      case 2:
        for (const PendingConflict& record : conflicts_) enqueue_pending(record);
        conflicts_.clear();
        break;
      case 3: conflicts_.erase(conflicts_.begin()); break;
      case 4: conflicts_.clear(); break;
      case 5: {
        PendingConflict record = conflicts_.front();
        conflicts_.erase(conflicts_.begin());
        const bool download = record.direction == files::TransferDirection::Download;
        TerminalTab* direct_tab = record.direct ? tab_by_id(record.direct_tab) : nullptr;
        files::RemoteBrowse* direct =
            direct_tab && !held(direct_tab) ? &direct_tab->file_channel() : nullptr;
        record.destination = keep_both_name(record.destination, [&](const std::string& c) {
          if (download) return local_path_exists(c) || claimed_by_queue(c, nullptr);
          if (!record.direct && claimed_by_queue(c, &record.config)) return true;
          const std::string name = last_path_component(c);
          if (std::find(record.destination_names.begin(), record.destination_names.end(), name) !=
              record.destination_names.end())
            return true;
          return smb_entry_exists(direct, c).value_or(false);
        });
        record.label = last_path_component(record.destination);
        enqueue_pending(record);
        break;
      }
      default: break;
    }
    relist_copied_panes();
  }
  if (!conflicts_.empty() && !model_.state.conflict_dialog_open) {
    model_.state.conflict_dialog_open = true;
    model_.state.conflict_name = conflicts_.front().label;
    model_.state.conflict_remaining = static_cast<std::int32_t>(conflicts_.size()) - 1;
  }
}

// [SECTION] The transfer panel and job tracking

void FilePanes::drop_relay_files(std::uint64_t id) {
  if (auto it = second_legs_.find(id); it != second_legs_.end()) {
    remove_tree_quietly(it->second);
    second_legs_.erase(it);
  }
  if (auto it = relays_.find(id); it != relays_.end()) {
    remove_tree_quietly(it->second.temp_path);
    relays_.erase(it);
  }
}

bool FilePanes::right_pane_reaches(std::uint64_t job_id) {
  const std::uint64_t id = source_tab(1);
  TerminalTab* tab = id == 0 || id == kGoneTab ? nullptr : usable_tab(id);
  if (!tab) return false;
  files::RemoteBrowse& channel = tab->file_channel();
  const core::SshConfig* shown = channel.is_connected() ? channel.ssh_config() : nullptr;
  std::string host, user;
  std::int32_t port = 0;
  return shown && queue_->job_endpoint(job_id, host, port, user) &&
         reaches(*shown, host, port, user);
}

void FilePanes::handle_panel_actions() {
  TransferPanelAction action;
  while (model_.take_transfer_panel_action(action)) {
    if (action.kind == 11) {
      if (model_.state.transfer_history_open) {
        model_.state.transfer_history_open = false;
      } else {
        std::string error;
        model_.state.transfer_history.clear();
        core::load_transfer_history(model_.state.transfer_history, error);
        model_.state.transfer_history_scroll = model_.state.transfer_history_scroll_target = 0;
        model_.state.transfer_history_open = true;
      }
      continue;
    }
    if (action.kind == 10) {
      for (const files::TransferJobView& job : queue_->snapshot()) {
        if (job.id != action.job_id) continue;
        const std::string parent = remote_parent_path(job.destination);
        const std::string folder = parent.empty() ? "/" : parent;
        if (job.direction == files::TransferDirection::Upload) {
          // The folder is a path on the job's server: listed through a pane
          // that shows another server (or the local disk) it would show a
          // namesake folder there as the upload's destination.
          if (!right_pane_reaches(job.id)) {
            model_.set_status(tr("The right pane does not show the upload's host",
                                 "右侧窗格显示的不是上传的目标主机"));
            continue;
          }
          refresh_pane(1, folder);
        } else {
          std::string error;
          // The containing folder is opened; nothing downloaded is ever run.
          const FolderOpener& open = opener_ ? opener_ : FolderOpener(open_folder_with_xdg);
          if (!open(folder, error)) model_.set_status(error);
        }
      }
      continue;
    }
    if (action.kind == 6) {
      // Only the jobs this window has followed to their end go, those the
      // panel shows finished: one that ended since the last pass has not yet
      // handed its file to a relay's second leg nor had its history line, and
      // clearing it would lose both.
      std::unordered_set<std::uint64_t> finished;
      for (const files::TransferJobView& job : queue_->snapshot())
        if (files::transfer_finished(job.state)) finished.insert(job.id);
      for (const auto& [id, state] : job_states_)
        if (files::transfer_finished(state) && finished.count(id) != 0) {
          drop_relay_files(id);
          queue_->apply_command({files::TransferCommandType::Remove, id});
        }
      continue;
    }
    if (action.kind == 4) drop_relay_files(action.job_id);
    if (action.kind >= 1 && action.kind <= 9)
      queue_->apply_command({static_cast<files::TransferCommandType>(action.kind), action.job_id});
  }
}

void FilePanes::track_jobs() {
  std::vector<files::TransferJobView> jobs = queue_->snapshot();
  std::unordered_map<std::uint64_t, files::TransferState> states;
  // What finished jobs wrote to: downloads the local disk, uploads a server.
  bool local_written = false, remote_written = false;
  // A resumable upload keeps its progress in a file beside its source, which
  // is gone once the upload is done: a local pane that lists that file (one
  // listed while the upload waited, as every restored one does) is listed
  // again, or it goes on showing a file that is no longer there.
  std::vector<std::string> gone_manifests;
  std::int32_t ok = 0, failed = 0;
  bool active = false;
  for (const files::TransferJobView& job : jobs) {
    states[job.id] = job.state;
    if (job.state == files::TransferState::Done) ++ok;
    if (job.state == files::TransferState::Failed) ++failed;
    if (job.state == files::TransferState::Queued || job.state == files::TransferState::Running)
      active = true;
    const auto before = job_states_.find(job.id);
    if (before != job_states_.end() && before->second == job.state) continue;
    const bool done = job.state == files::TransferState::Done;
    if (done)
      (job.direction == files::TransferDirection::Upload ? remote_written : local_written) = true;
    if (done && job.direction == files::TransferDirection::Upload && !job.is_dir)
      gone_manifests.push_back(files::resume_manifest_path(job.source));
    if (done || job.state == files::TransferState::Failed) {
      core::TransferHistoryEntry entry;
      entry.finished_at = now_seconds();
      entry.upload = job.direction == files::TransferDirection::Upload;
      entry.ok = done;
      entry.bytes = job.total >= 1 ? job.total : job.transferred;
      entry.label = job.label;
      entry.destination = job.destination;
      core::append_transfer_history(entry);
    }
    if (auto relay = relays_.find(job.id); relay != relays_.end()) {
      if (done) {
        const RelayLeg leg = relay->second;
        relays_.erase(relay);
        const std::uint64_t id =
            queue_->enqueue(leg.destination_config, leg.temp_path, leg.destination,
                            files::TransferDirection::Upload, leg.is_dir,
                            leg.label + tr(" · relay 2/2", " · 中转 2/2"));
        second_legs_[id] = leg.temp_path;
        active = true;
      } else if (job.state == files::TransferState::Cancelled) {
        remove_tree_quietly(relay->second.temp_path);
        relays_.erase(relay);
      }
    } else if (auto leg = second_legs_.find(job.id); leg != second_legs_.end()) {
      if (done || job.state == files::TransferState::Cancelled) {
        remove_tree_quietly(leg->second);
        second_legs_.erase(leg);
      }
    }
  }
  job_states_ = states;
  forget_ended_restored();
  // Only the panes on the side a finished job wrote to are listed again. A
  // batch of small downloads finishes jobs in nearly every frame, and listing
  // the remote folder they came from each time (20,000 entries over the
  // network) held the window up for the whole batch to show nothing new.
  for (std::int32_t side = 0; side < 2; ++side) {
    const bool local = shown_tab_[side] == 0;
    const std::string& path = side == 0 ? model_.state.local_path : model_.state.remote_path;
    const std::vector<files::FileEntry>& rows =
        side == 0 ? model_.state.local_entries : model_.state.remote_entries;
    bool stale = false;
    for (std::size_t i = 0; local && !stale && i < gone_manifests.size(); ++i) {
      const std::string& manifest = gone_manifests[i];
      if (platform::parent_dir(manifest) != path) continue;
      const std::string name = manifest.substr(manifest.rfind('/') + 1);
      stale = std::any_of(rows.begin(), rows.end(),
                          [&](const files::FileEntry& row) { return row.name == name; });
    }
    if ((local ? local_written : remote_written) || stale) relist(side, path);
  }
  if (queue_was_active_ && !active && ok + failed >= 1) {
    std::string text = zh() ? "传输全部完成: " + std::to_string(ok) + " 成功"
                            : "Transfers finished: " + std::to_string(ok) + " ok";
    if (failed >= 1)
      text += zh() ? " · " + std::to_string(failed) + " 失败"
                   : ", " + std::to_string(failed) + " failed";
    model_.set_status(text);
  }
  queue_was_active_ = active;
  // The panel shows the states this pass acted on, so a job is never shown done
  // before its relay files were dealt with; second legs queued now are added.
  std::vector<std::uint64_t> added;
  for (const auto& [id, path] : second_legs_)
    if (!job_states_.count(id)) added.push_back(id);
  if (!added.empty())
    for (files::TransferJobView job : queue_->snapshot())
      if (std::find(added.begin(), added.end(), job.id) != added.end()) {
        // Shown as queued until a pass has seen it, whatever it did meanwhile.
        job.state = files::TransferState::Queued;
        job.transferred = 0;
        jobs.push_back(std::move(job));
      }
  model_.transfer_rows = std::move(jobs);
}

void FilePanes::forget_ended_restored() {
  if (restored_ids_.empty()) return;
  std::vector<core::SavedTransfer> left;
  std::vector<std::uint64_t> left_ids;
  for (std::size_t i = 0; i < restored_ids_.size() && i < restored_.size(); ++i) {
    const auto job = job_states_.find(restored_ids_[i]);
    // A failed job stays: its retry is still to come.
    const bool ended = job == job_states_.end() || job->second == files::TransferState::Done ||
                       job->second == files::TransferState::Cancelled;
    if (ended) continue;
    left.push_back(restored_[i]);
    left_ids.push_back(restored_ids_[i]);
  }
  if (left.size() == restored_.size()) return;
  // The records the file holds for another window stay as they are.
  if (!core::save_transfer_queue_at_exit(left, restored_)) return;
  restored_ = std::move(left);
  restored_ids_ = std::move(left_ids);
}

// [SECTION] Delete, rename and new folder

void FilePanes::handle_background_delete() {
  files::RemoteDeleteResult result;
  if (delete_job_.take_result(result)) {
    bool tab_alive = false;
    for (auto& tab : *tabs_)
      if (tab->id == delete_book_.tab_id) tab_alive = true;
    if (tab_alive && result.listing_ok) {
      for (auto& tab : *tabs_)
        if (&tab->file_channel() == delete_book_.channel &&
            tab->cached_dir == delete_book_.refresh_dir)
          tab->cached_entries = result.listing;
      const std::string& shown =
          delete_book_.side == 0 ? model_.state.local_path : model_.state.remote_path;
      if (shown_tab_[delete_book_.side] == delete_book_.tab_id &&
          shown == delete_book_.refresh_dir) {
        if (delete_book_.side == 0) model_.set_left_pane(delete_book_.refresh_dir, result.listing);
        else model_.set_right_pane(delete_book_.refresh_dir, result.listing);
      }
    }
    const std::string removed = std::to_string(delete_job_.removed.load());
    std::string text = zh() ? "已删除 " + std::to_string(result.items_done) + " 项（共移除 " +
                                  removed + " 个文件/目录）"
                            : "Deleted " + std::to_string(result.items_done) + " items (" +
                                  removed + " entries removed)";
    if (!result.error.empty())
      text +=
          tr("; deletion stopped: ", "；删除停止：") + result.current_item + " — " + result.error;
    else if (!result.list_error.empty())
      text += tr("; refresh failed: ", "；列表刷新失败：") + result.list_error;
    model_.set_status(text);
    return;
  }
  if (delete_job_.running.load()) {
    const std::int64_t count = delete_job_.removed.load();
    if (count != delete_book_.last_count) {
      delete_book_.last_count = count;
      model_.set_status(zh() ? "正在后台删除，已删除 " + std::to_string(count) + " 个文件/目录…"
                             : "Deleting in background: " + std::to_string(count) +
                                   " entries removed…");
    }
  }
}

void FilePanes::handle_delete_request() {
  std::vector<app::DeleteFileItem> items;
  bool from_left = false;
  if (!model_.take_delete_files(items, from_left)) return;
  const std::int32_t side = from_left ? 0 : 1;
  if (delete_job_.running.load()) {
    model_.set_status(tr("A deletion is already in progress", "已有删除任务正在进行，请等待完成"));
    return;
  }
  // The entries are those of the listing on show: they are deleted through
  // the channel that listed them, and a remote listing never on the local disk.
  files::RemoteBrowse* channel = nullptr;
  if (!shown_channel(side, channel)) return;
  TerminalTab* owner = tab_by_id(shown_tab_[side]);
  if (owner && connecting(channel)) {
    model_.set_status(tr("File channel is connecting", "文件通道连接中，请稍候"));
    return;
  }
  const std::string dir = side == 0 ? model_.state.local_path : model_.state.remote_path;
  if (owner && channel->is_connected() && channel->ssh_config()) {
    delete_book_ = {channel, owner->id, side, dir, 0};
    std::vector<files::RemoteDeleteItem> remote;
    for (const app::DeleteFileItem& item : items) remote.push_back({item.path, item.is_directory});
    model_.set_status(delete_job_.start(*channel->ssh_config(), std::move(remote), dir)
                          ? tr("Deleting in background…", "正在后台删除，可以继续操作其他页面…")
                          : tr("Could not start deletion", "无法启动删除任务"));
    return;
  }
  std::int32_t deleted = 0;
  std::string first_error, first_name;
  for (const app::DeleteFileItem& item : items) {
    std::string error;
    bool ok = false;
    if (!channel) {
      std::error_code ec;
      std::filesystem::remove_all(item.path, ec);
      ok = !ec;
      if (ec) error = ec.message();
    } else if (channel->is_connected()) {
      ok = item.is_directory ? channel->remove_directory(item.path, error)
                             : channel->remove_file(item.path, error);
    } else {
      error = tr("not connected", "文件通道未连接");
    }
    if (ok) {
      ++deleted;
    } else if (first_error.empty() && !error.empty()) {
      first_error = error;
      first_name = last_path_component(item.path);
    }
  }
  relist(side, dir);
  if (!first_error.empty())
    model_.set_status(tr("Delete failed: ", "删除失败: ") + first_name + " — " + first_error);
  else if (deleted >= 1)
    model_.set_status(zh() ? "已删除 " + std::to_string(deleted) + " 项"
                           : "Deleted " + std::to_string(deleted) + " items");
}

void FilePanes::handle_name_change() {
  NameChangeRequest r;
  if (!model_.take_name_change(r)) return;
  const std::int32_t side = r.local ? 0 : 1;
  files::RemoteBrowse* channel = nullptr;
  if (!shown_channel(side, channel)) return;
  std::string error, target;
  bool ok = false;
  if (r.kind == 1) {
    target = join_pane_path(r.path, r.name);
    if (channel) {
      if (channel->is_connected()) ok = channel->make_directory(target, error);
      else error = tr("not connected", "文件通道未连接");
    } else {
      ok = ::mkdir(target.c_str(), 0777) == 0;
      if (!ok && errno != EEXIST) error = std::strerror(errno);
    }
  } else {
    target = r.name;
    const auto slash = r.path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : r.path.substr(0, slash);
    const std::string to = join_pane_path(dir, r.name);
    if (channel) {
      if (!channel->is_connected()) {
        error = tr("not connected", "文件通道未连接");
      } else if (remote_path_exists(channel, to)) {
        // Never replaces an existing entry either: an FTP server's RNTO
        // would drop it without a word.
        error = std::strerror(EEXIST);
      } else {
        ok = channel->rename(r.path, to, error);
      }
      name_cache_.clear();
    } else {
      // Never replaces an existing entry.
      ok = ::renameat2(AT_FDCWD, r.path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
      if (!ok) error = std::strerror(errno);
    }
  }
  std::fprintf(stderr, "[name-mutation] kind=%d isLocal=%d path='%s' name='%s' ok=%d err='%s'\n",
               r.kind, r.local ? 1 : 0, r.path.c_str(), r.name.c_str(), ok ? 1 : 0, error.c_str());
  const bool relisted =
      relist(side, side == 0 ? model_.state.local_path : model_.state.remote_path);
  const std::string label = r.kind == 1 ? tr("New folder", "新建文件夹") : tr("Rename", "重命名");
  if (ok) {
    std::string text = label + tr(" ok: ", "成功: ") + target;
    if (!relisted)
      text += tr(" (but the relist failed — refresh manually)", "（但列表刷新失败，请手动刷新）");
    model_.set_status(text);
  } else {
    std::string text = label + tr(" failed: ", "失败: ") + r.name;
    if (!error.empty()) text += " — " + error;
    model_.set_status(text);
  }
  append_debug_log("name-mutation kind=" + std::to_string(r.kind) + " full='" + target +
                   "' ok=" + (ok ? "1" : "0") + " refreshed=" + (relisted ? "1" : "0") + " err='" +
                   error + "'");
}

}  // namespace korvel::ui
