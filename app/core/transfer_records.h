#pragma once
// transfer_history.tsv (finished transfers, only ever appended) and
// transfer_queue.tsv (unfinished transfers between an exit and the next start).
//
// File names come from servers and may hold TAB, line feed or backslash: text
// fields are written escaped ("\t", "\n", "\\") and unescaped on reading, and a
// line whose field count is wrong is rejected rather than read with shifted fields.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::core {

struct TransferHistoryEntry {
  std::int64_t finished_at = 0;  // Unix seconds
  bool upload = false;
  bool ok = false;
  std::int64_t bytes = 0;
  std::string label;
  std::string destination;
};

struct SavedTransfer {
  std::string host;
  std::int32_t port = 22;
  std::string user;
  bool upload = true;
  bool is_dir = false;
  std::string source;
  std::string destination;
  std::string label;
  // The connection the job was queued with (its transfer connection key:
  // route, identity and host-key check besides host, port and user), so that
  // the next run hands it only to a tab connected the same way. Empty in a
  // record of an earlier version, which had eight fields. Written as a ninth
  // field "connection=" + the escaped key.
  std::string connection;
};

inline constexpr std::size_t kTransferHistoryLimit = 500;

std::string transfer_history_path();
std::string transfer_queue_path();

std::string format_transfer_history_line(const TransferHistoryEntry& entry);
// Newest first, at most kTransferHistoryLimit entries.
std::vector<TransferHistoryEntry> parse_transfer_history(const std::string& text);
std::string format_transfer_queue(const std::vector<SavedTransfer>& transfers);
// File order. Rows whose local side (source of an upload, destination of a
// download) is relative or has a ".." component are refused: a restored job may
// only write or read where the user pointed it.
std::vector<SavedTransfer> parse_transfer_queue(const std::string& text);

// Appends one line, creating the file but not its directory.
bool append_transfer_history(const TransferHistoryEntry& entry);
// Always true; `error` is never written.
bool load_transfer_history(std::vector<TransferHistoryEntry>& entries, std::string& error);
// Always true.
bool load_transfer_queue(std::vector<SavedTransfer>& transfers);
// An empty list deletes the file (a missing file is fine); otherwise the file is
// replaced as a whole, without creating its directory.
bool save_transfer_queue(const std::vector<SavedTransfer>& transfers);
// The unfinished transfers of transfer_queue.tsv are restored by one window at
// a time: two windows started over the same file would each move the same
// files. The window that restores them holds this claim (an advisory lock on a
// file beside the queue) until it has written the queue at its end; a window
// started meanwhile restores none and keeps them in the file at its own end.
// The lock goes with the object, or with the process however it ends.
class TransferQueueClaim {
 public:
  TransferQueueClaim() = default;
  ~TransferQueueClaim();
  TransferQueueClaim(const TransferQueueClaim&) = delete;
  TransferQueueClaim& operator=(const TransferQueueClaim&) = delete;
  // True when this window may restore: the claim is now held (or no lock file
  // can be made where the queue lives, as without its folder). False while
  // another window holds it.
  bool take();
  // Lets it go at once: a window that found nothing to restore leaves what
  // another window leaves unfinished later to the next one started.
  void release();

 private:
  int fd_ = -1;
};

// The save at exit of a window that started from `restored`: the file keeps,
// besides `unfinished`, the records that another window of the program wrote
// there since (those that are neither among `restored` nor among `unfinished`),
// so that window's unfinished transfers are not lost when this one ends later.
// A record this window restored and then finished or cancelled is not kept.
bool save_transfer_queue_at_exit(const std::vector<SavedTransfer>& unfinished,
                                 const std::vector<SavedTransfer>& restored);

}  // namespace korvel::core
