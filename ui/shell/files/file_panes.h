#pragma once
// The file panes of the window at run time: how a pane's source resolves to a
// file channel and is listed, the transfer queue with its workers, transfers
// between the panes (queued SFTP copies, relays between two SFTP hosts through a
// private temporary folder, direct FTP/SMB copies), name clashes and their
// answers, job tracking with history and the finish notice, the transfer panel's
// actions, folder sizes, permissions, deletes (local, direct, or in the
// background over SFTP), rename and new folder. A file channel is connected by
// the window's one connect (connect_job.h); the panes leave a channel alone
// while that connect works on its tab.
//
// Threads: every member is called on the UI thread. Worker threads of its own:
// the eight transfer workers (the queue's), the background delete, at most four
// folder-size walks at once (further requests wait in order; each stops between
// listings when told); all are stopped and joined by shutdown(), which the
// destructor calls when nobody did.
//
// Status texts (English; Chinese with the UI language) are those of the window's
// file panes: "List failed: <path> — <error>", "not connected", "Queued transfer:
// <name>", "Queued N transfers", "Transfers finished: N ok, M failed",
// "Permissions updated", "chmod failed: <error>", "Deleted N items",
// "Delete failed: <name> — <error>", "Rename ok: <name>", "New folder failed: <name>"...

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/core/ssh_config.h"
#include "app/core/transfer_records.h"
#include "files/remote_delete.h"
#include "files/transfer_queue.h"
#include "ui/shell/tabs/connect_job.h"
#include "ui/shell/tabs/terminal_tab.h"
#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

// One copy that waits for the conflict dialog.
struct PendingConflict {
  core::SshConfig config;  // the side that runs the job
  std::string source;
  std::string destination;
  std::string label;
  files::TransferDirection direction = files::TransferDirection::Upload;
  bool is_dir = false;
  std::vector<std::string> destination_names;  // remote destinations only
  bool relay = false;
  core::SshConfig relay_source;
  // An FTP or SMB copy runs at once on the channel of this tab (no queue).
  bool direct = false;
  std::uint64_t direct_tab = 0;
};

// What the second leg of a relay needs, kept under the first leg's job id.
struct RelayLeg {
  core::SshConfig destination_config;
  std::string temp_path;
  std::string destination;
  std::string label;
  bool is_dir = false;
};

// The transfer settings as the queue takes them.
struct TransferSettings {
  std::int32_t concurrency = 3;
  std::int32_t chunk_connections = 0;  // 0: leave the queue's value
  std::int32_t retries = 3;  // automatic runs again of a failed job
  files::TransferOptions options;
};
TransferSettings transfer_settings_from(const std::vector<core::SettingRow>& rows);

// Total size of the regular files below a local folder; links are neither
// followed nor counted, unreadable folders count 0. Stops early (returning what
// it has) when `stop` becomes true.
std::int64_t local_folder_size(const std::string& path, const std::atomic<bool>& stop);

// The keep-both name: "name (copy).ext" first, then numbered variants.
std::string keep_both_name(const std::string& path,
                           const std::function<bool(const std::string&)>& taken);

class FilePanes {
 public:
  FilePanes(UiShellModel& model, const UiShellWindowOptions& options);
  ~FilePanes();
  FilePanes(const FilePanes&) = delete;
  FilePanes& operator=(const FilePanes&) = delete;

  // Starts the queue (its workers), re-queues the saved jobs paused, applies the
  // transfer settings and lists the left pane at `local_dir` (home when empty or
  // not a folder).
  void start(const std::vector<core::SavedTransfer>& restored, const std::string& local_dir);
  // The request phase of the file panes, once per frame after the main view drew.
  void frame(std::vector<std::unique_ptr<TerminalTab>>& tabs, std::int32_t& active_tab);
  // Saves the unfinished jobs, stops every thread, removes the relay folder.
  void shutdown();

  files::TransferQueue* queue() { return queue_.get(); }
  // The window's connect record, read to leave a channel alone while it connects.
  void set_connect_job(const ConnectJob* job) { connect_ = job; }
  // Starts a new file channel for a tab whose channel dropped, first listing
  // the given folder; false when that tab gets none this way.
  using ChannelReopener = std::function<bool(TerminalTab& tab, const std::string& dir)>;
  void set_channel_reopener(ChannelReopener reopener) { reopener_ = std::move(reopener); }
  // Opens a local folder in the desktop's file manager ("show in folder");
  // tests put a fake here. The default runs xdg-open with the folder as argv.
  using FolderOpener = std::function<bool(const std::string& folder, std::string& error)>;
  void set_folder_opener(FolderOpener opener) { opener_ = std::move(opener); }
  const std::string& relay_dir() const { return relay_dir_; }
  // The pane's file channel, or null for the local disk (and for a chosen tab
  // that has been closed).
  files::RemoteBrowse* pane_browse_session(std::int32_t side);
  // Lists the path into the pane through the channel its source names now;
  // false with the reason on the status line.
  bool refresh_pane(std::int32_t side, const std::string& path);
  // The directory a later connect of a saved host starts in; empty when none.
  std::string remembered_dir(std::int32_t host) const;
  void remember_dir(std::int32_t host, const std::string& dir);
  // The whole map, for the requests that renumber the saved hosts (a deletion,
  // a sync) and must move its keys with them.
  std::unordered_map<std::int32_t, std::string>& remembered_dirs() { return remembered_dirs_; }

 private:
  // Whether the window's connect is working on the tab: its file channel is
  // then left alone.
  bool held(const TerminalTab* tab) const { return connect_ && connect_->holds(tab); }
  struct FolderSizeWalk;

  bool connecting(const files::RemoteBrowse* channel) const;
  // Closes the SFTP channel of every tab whose server ended that connection,
  // so that its pane says so in the frame it happens, not after a failed step.
  void close_ended_channels();
  TerminalTab* tab_of(const files::RemoteBrowse* channel, bool last = false);
  TerminalTab* tab_by_id(std::uint64_t id);
  // The tab a pane's source names now: 0 for the local disk, kGoneTab for a
  // chosen tab that was closed.
  std::uint64_t source_tab(std::int32_t side);
  // The tab of `id` when its channel may be used now; null with the reason
  // on the status line (closed, or held by the window's connect).
  TerminalTab* usable_tab(std::uint64_t id);
  // The channel that produced the listing a pane shows, which every operation
  // on that listing uses; false (with a status text) when its tab is gone.
  bool shown_channel(std::int32_t side, files::RemoteBrowse*& channel);
  // Lists a pane through the channel of a tab (0: the local disk).
  bool list_pane(std::int32_t side, const std::string& path, std::uint64_t tab_id);
  // Lists a pane again at a path through the channel that produced its listing.
  bool relist(std::int32_t side, const std::string& path);
  // A pane a direct copy changed is listed once when the copies of the frame
  // are done: listed after each copy, a batch of thousands listed both panes
  // thousands of times while the window stood still.
  void relist_after_copy(std::int32_t side);
  void relist_copied_panes();
  void set_pane(std::int32_t side, const std::string& path, std::vector<files::FileEntry> rows,
                std::uint64_t tab_id);
  // A pane whose source now names another tab than the one its listing came
  // from shows that tab's cached listing, or is emptied with the reason.
  // The tab the pane shows stays followed only while it can still list there,
  // so a pane is emptied with the reason in the frame its tab's file channel
  // drops.
  void follow_sources();
  // Puts the reason the right pane is empty in place of its listing.
  void say_why_empty(TerminalTab* tab, bool busy);
  // Whether a pane shows a listing of `tab` that the tab no longer has: its
  // file channel dropped, or its cached listing went with its host.
  bool lost_listing(std::int32_t side, TerminalTab* tab);
  void note_outside_listing();
  void save_paths_if_changed();
  const std::vector<std::string>& cached_names(files::RemoteBrowse* channel,
                                               const std::string& dir);
  bool remote_path_exists(files::RemoteBrowse* channel, const std::string& path);
  // Whether a queued copy that has not finished (a relay's first leg
  // included) will write `path`: on the local disk when `server` is null,
  // else on that server.
  bool claimed_by_queue(const std::string& path, const core::SshConfig* server);
  // A copy queued in this frame claims its destination.
  void note_claim(const std::string& path, const core::SshConfig* server);
  void refresh_live_configs();

  void handle_pane_requests();
  void handle_folder_sizes();
  void handle_chmod();
  void handle_transfers();
  void handle_one_transfer(const TransferRequest& request);
  void handle_dropped_file(const std::string& path);
  // An FTP or SMB copy on the channel of a tab; the status line tells the result.
  void run_direct(const PendingConflict& record);
  // True, with the status line saying so, when the channel of an FTP or SMB
  // copy was found lost while its destination was looked for.
  bool lost_in_check(files::RemoteBrowse* channel, std::uint64_t tab_id);
  void handle_conflicts();
  void enqueue_pending(const PendingConflict& record);
  void start_relay(const core::SshConfig& from, const core::SshConfig& to, const std::string& src,
                   const std::string& dst, bool is_dir, const std::string& label);
  void drop_relay_files(std::uint64_t id);
  void handle_panel_actions();
  // Whether the right pane's source is an SFTP channel to the server of the
  // job (host, port and user).
  bool right_pane_reaches(std::uint64_t job_id);
  void track_jobs();
  // Takes the restored jobs that ended well or were cancelled out of the queue
  // file, so a crash later in the run does not bring them back.
  void forget_ended_restored();
  void handle_background_delete();
  void handle_delete_request();
  void handle_name_change();
  void count_queued(const std::string& label);

  UiShellModel& model_;
  const UiShellWindowOptions& options_;
  std::vector<std::unique_ptr<TerminalTab>>* tabs_ = nullptr;
  std::int32_t* active_tab_ = nullptr;

  std::unique_ptr<files::TransferQueue> queue_;
  files::RemoteDeleteJob delete_job_;
  struct DeleteBook {
    files::RemoteBrowse* channel = nullptr;
    std::uint64_t tab_id = 0;
    std::int32_t side = 1;
    std::string refresh_dir;
    std::int64_t last_count = 0;
  } delete_book_;

  // Live SFTP configurations of connected tabs, for restored jobs (workers read).
  std::shared_ptr<std::mutex> live_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<core::SshConfig>> live_configs_ =
      std::make_shared<std::vector<core::SshConfig>>();

  std::vector<PendingConflict> conflicts_;
  std::unordered_map<std::uint64_t, RelayLeg> relays_;
  std::unordered_map<std::uint64_t, std::string> second_legs_;
  std::uint64_t relay_counter_ = 0;
  std::string relay_dir_;  // per-run mkdtemp folder (0700), made on first use
  std::unordered_map<std::uint64_t, files::TransferState> job_states_;
  bool queue_was_active_ = false;

  std::unordered_map<std::string, std::vector<std::string>> name_cache_;  // one frame
  // The destinations of the unfinished jobs, gathered at the first clash test
  // of a frame (one pass over the queue, however many copies the frame asks
  // for) and kept up to date by the copies the frame queues.
  std::unordered_set<std::string> claims_;
  bool claims_known_ = false;
  // Panes a direct copy of this frame changed (left, right), and the status
  // line as the last of those copies left it.
  bool copied_into_[2] = {false, false};
  std::string status_after_copy_;
  std::int32_t queued_count_ = 0;
  std::string last_queued_;

  std::unordered_map<std::int32_t, std::string> remembered_dirs_;  // saved host -> folder
  // Per pane: the tab whose channel produced the listing shown (0: the local
  // disk), the tab a chosen source names (kept across tab-bar reorders), and
  // what was handed to the model, to notice a listing set by someone else.
  std::uint64_t shown_tab_[2] = {0, 0};
  std::uint64_t chosen_tab_[2] = {0, 0};
  std::int32_t chosen_row_[2] = {-1, -1};
  std::uint64_t published_gen_[2] = {0, 0};  // the model's pane generations we set
  // The reason say_why_empty last gave (empty for a connect's own words) and
  // its language, so that a change of language gives it again.
  std::string said_message_;
  bool said_zh_ = false;
  std::string saved_last_local_;
  const ConnectJob* connect_ = nullptr;  // the window's, outlives the panes' use

  std::deque<std::unique_ptr<FolderSizeWalk>> size_waiting_;
  std::vector<std::unique_ptr<FolderSizeWalk>> size_running_;
  std::atomic<bool> stop_sizes_{false};
  FolderOpener opener_;
  ChannelReopener reopener_;
  bool name_prompt_was_open_ = false;
  bool shut_down_ = false;
  // What the queue file held at start: at exit, the file's other records are
  // another window's and stay.
  std::vector<core::SavedTransfer> restored_;
  // The queue's id of each record of restored_, in the same order.
  std::vector<std::uint64_t> restored_ids_;
};

// The configuration a restored transfer runs with: among the connected SFTP
// configurations that reach host, port and user, the one whose
// transfer_connection_key is `connection`. A record without one (`connection`
// empty) takes such a configuration only when all of them are connected the
// same way. False when there is none to take.
bool pick_restored_config(const std::vector<core::SshConfig>& connected, const std::string& host,
                          int port, const std::string& user, const std::string& connection,
                          core::SshConfig& out);

// xdg-open of the folder, started with an argv array and reaped in the background.
bool open_folder_with_xdg(const std::string& folder, std::string& error);

}  // namespace korvel::ui
