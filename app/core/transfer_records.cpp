/*
 * Keeps finished transfers in an append-only history and carries unfinished ones from one run to
 * the next through a queue file. Each record is one line of TAB-separated fields, so the format
 * and parse functions of a file must agree on field order and count. A window takes the
 * TransferQueueClaim before restoring the queue and holds it until save_transfer_queue_at_exit has
 * merged its own unfinished jobs with what the file then holds.
 */
#include "app/core/transfer_records.h"

#include "app/core/paths.h"
#include "app/core/store_io.h"
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvel::core {

using namespace store_detail;

namespace {
// Before the connection field of a queue line.
constexpr char kConnectionTag[] = "connection=";

// Compares whole components between slashes: "/a/../b" and "/a/.." are refused, while "/a/..b"
// passes. An empty path is refused as well.
bool local_path_acceptable(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    if (p.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string transfer_history_path() {
  return resolve_config_path("KORVEL_XFER_HISTORY", "transfer_history.tsv");
}
std::string transfer_queue_path() {
  return resolve_config_path("KORVEL_XFER_QUEUE", "transfer_queue.tsv");
}

std::string format_transfer_history_line(const TransferHistoryEntry& e) {
  return std::to_string(e.finished_at) + '\t' + (e.upload ? 'U' : 'D') + '\t' + (e.ok ? '1' : '0') +
         '\t' + std::to_string(e.bytes) + '\t' + escape_field(e.label) + '\t' +
         escape_field(e.destination) + '\n';
}

std::vector<TransferHistoryEntry> parse_transfer_history(const std::string& text) {
  std::vector<TransferHistoryEntry> out;
  for (std::string_view line : split_lines(text)) {
    std::vector<std::string_view> f = split_fields(line, '\t');
    // Escaping leaves no raw TAB inside a text, so a line written by format_transfer_history_line
    // always splits into six fields.
    if (f.size() != 6) continue;
    TransferHistoryEntry e;
    e.finished_at = leading_int64(f[0]);
    e.upload = f[1] == "U";
    e.ok = f[2] == "1";
    e.bytes = leading_int64(f[3]);
    e.label = unescape_field(f[4]);
    e.destination = unescape_field(f[5]);
    out.push_back(std::move(e));
  }
  // Lines are appended in time order, so the file is oldest first. Reversing has to come before
  // the cut, or the limit would keep the oldest entries and drop the newest.
  std::reverse(out.begin(), out.end());
  if (out.size() > kTransferHistoryLimit) out.resize(kTransferHistoryLimit);
  return out;
}

std::string format_transfer_queue(const std::vector<SavedTransfer>& transfers) {
  std::string out;
  for (const SavedTransfer& t : transfers) {
    out += escape_field(t.host) + '\t' + std::to_string(t.port) + '\t' + escape_field(t.user) +
           '\t' + (t.upload ? 'U' : 'D') + '\t' + (t.is_dir ? '1' : '0') + '\t' +
           escape_field(t.source) + '\t' + escape_field(t.destination) + '\t' +
           escape_field(t.label);
    // Without a connection the line keeps eight fields; parse_transfer_queue accepts both lengths
    // and leaves connection empty for the short one.
    if (!t.connection.empty())
      out += '\t' + std::string(kConnectionTag) + escape_field(t.connection);
    out += '\n';
  }
  return out;
}

std::vector<SavedTransfer> parse_transfer_queue(const std::string& text) {
  std::vector<SavedTransfer> out;
  for (std::string_view line : split_lines(text)) {
    std::vector<std::string_view> f = split_fields(line, '\t');
    if (f.size() != 8 && f.size() != 9) continue;
    SavedTransfer t;
    t.host = unescape_field(f[0]);
    t.port = leading_int32(f[1]);
    t.user = unescape_field(f[2]);
    t.upload = f[3] == "U";
    t.is_dir = f[4] == "1";
    t.source = unescape_field(f[5]);
    t.destination = unescape_field(f[6]);
    t.label = unescape_field(f[7]);
    if (f.size() == 9) {
      // Named, so that a line of an earlier version with a TAB in one of its
      // texts is not read with shifted fields.
      if (f[8].substr(0, std::strlen(kConnectionTag)) != kConnectionTag) continue;
      t.connection = unescape_field(f[8].substr(std::strlen(kConnectionTag)));
    }
    // The local side is the source of an upload and the destination of a download; the remote side
    // is not checked. The test runs on the unescaped text, which is the path the job would use.
    if (!local_path_acceptable(t.upload ? t.source : t.destination)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

bool append_transfer_history(const TransferHistoryEntry& entry) {
  const std::string path = transfer_history_path();
  // One write() of the whole line, so concurrent appenders never interleave inside it.
  std::string ignored;
  return platform::append_to_file(path, format_transfer_history_line(entry), ignored, 0644);
}

bool load_transfer_history(std::vector<TransferHistoryEntry>& entries, std::string& /*error*/) {
  std::string text;
  // The result of the read is not looked at: text that stays empty parses to an empty list, so a
  // first run without a history simply shows none.
  read_text_file(transfer_history_path(), text);
  entries = parse_transfer_history(text);
  return true;
}

bool load_transfer_queue(std::vector<SavedTransfer>& transfers) {
  std::string text;
  read_text_file(transfer_queue_path(), text);
  transfers = parse_transfer_queue(text);
  return true;
}

bool save_transfer_queue(const std::vector<SavedTransfer>& transfers) {
  const std::string path = transfer_queue_path();
  // ENOENT counts as success because the wanted state, no queue file, is already there.
  if (transfers.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  return replace_file(path, format_transfer_queue(transfers));
}

TransferQueueClaim::~TransferQueueClaim() { release(); }

void TransferQueueClaim::release() {
  // Closing the descriptor drops the flock. Resetting fd_ lets release run again, as the
  // destructor does after an explicit call.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TransferQueueClaim::take() {
  // A second call must not open the file again: flock locks belong to the open file, so a new
  // descriptor would conflict with the lock this object already holds. The lock sits on a separate
  // file because saving replaces or deletes the queue file itself, which would leave a lock on the
  // old one.
  if (fd_ >= 0) return true;
  // Close-on-exec: a shell started by this window must not hold the claim on
  // after the window has ended.
  const int fd = ::open((transfer_queue_path() + ".lock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  // LOCK_NB makes a window that comes second get its answer at once instead of waiting for the
  // first to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

namespace {
// Compares all nine fields; a field added to SavedTransfer belongs here too, or the merge at exit
// would treat different jobs as one.
bool same_transfer(const SavedTransfer& a, const SavedTransfer& b) {
  return a.host == b.host && a.port == b.port && a.user == b.user && a.upload == b.upload &&
         a.is_dir == b.is_dir && a.source == b.source && a.destination == b.destination &&
         a.label == b.label && a.connection == b.connection;
}

// Takes one record equal to `t` out of `list`; false when there is none.
bool take_transfer(std::vector<SavedTransfer>& list, const SavedTransfer& t) {
  // Removes a single match, so equal records are counted rather than collapsed. The erase
  // invalidates the iterator, hence the return right after it.
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!same_transfer(*it, t)) continue;
    list.erase(it);
    return true;
  }
  return false;
}
}  // namespace

bool save_transfer_queue_at_exit(const std::vector<SavedTransfer>& unfinished,
                                 const std::vector<SavedTransfer>& restored) {
  // With restored {A, B}, unfinished {A} and stored {A, B, C}, seen starts as {A, B, A}. The
  // stored A and B are each taken out of it, C finds no match and is added, and {A, C} is written:
  // B was finished here, C came from another window.
  std::vector<SavedTransfer> stored;
  load_transfer_queue(stored);
  std::vector<SavedTransfer> seen = restored;
  seen.insert(seen.end(), unfinished.begin(), unfinished.end());
  std::vector<SavedTransfer> out = unfinished;
  for (const SavedTransfer& t : stored)
    if (!take_transfer(seen, t)) out.push_back(t);
  return save_transfer_queue(out);
}

}  // namespace korvel::core
