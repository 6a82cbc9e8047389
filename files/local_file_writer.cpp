/*
 * Carries downloaded data to disk. The transfer thread takes a buffer from acquire(), fills it and
 * hands it to submit(); run() writes the queue in order on a thread of its own and puts the
 * buffers back on the free list, and finish() ends the exchange. mutex_ guards the queue and the
 * lists, while run() writes outside it. download_into_sibling() stands apart from that class: it
 * writes through write_all() into a temporary file and renames that over the target.
 */
#include "files/local_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "files/sftp_transfer.h"
#include "platform/fs.h"

namespace korvel::files::sftp_detail {

bool write_all(int fd, const char* data, std::size_t len) {
  std::size_t off = 0;
  while (off < len) {
    const ssize_t w = ::write(fd, data + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    // A return of 0 counts as a failure too, as retrying it could loop forever.
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

LocalFileWriter::LocalFileWriter(int fd, std::size_t buffer_size, std::size_t depth)
    : fd_(fd), size_(buffer_size), depth_(std::max<std::size_t>(depth, 2)) {}

LocalFileWriter::~LocalFileWriter() { finish(false); }

char* LocalFileWriter::acquire(const std::atomic<bool>& cancel) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Tested before the free list, so a failure or a cancel ends the download even while buffers
    // are free.
    if (failed_ || cancel) return nullptr;
    if (!free_.empty()) {
      char* b = free_.back();
      free_.pop_back();
      return b;
    }
    if (owned_.size() < depth_) {
      // Left uninitialised: every byte handed over was filled first.
      owned_.emplace_back(new char[size_]);
      return owned_.back().get();
    }
    // Woken by each finished write; the time-out only lets a cancel be seen
    // while a slow disk holds every buffer.
    free_cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void LocalFileWriter::submit(char* buffer, std::size_t len) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_ && !inline_) {
    try {
      thread_ = std::thread([this] { run(); });
      started_ = true;
    } catch (const std::system_error&) { inline_ = true; }
  }
  if (inline_) {
    // Written on the caller's thread with the lock held; after a failure the buffer just goes back
    // unwritten.
    if (!failed_ && !write_all(fd_, buffer, len)) failed_ = true;
    free_.push_back(buffer);
    return;
  }
  queue_.push_back({buffer, len});
  lock.unlock();
  work_cv_.notify_one();
}

void LocalFileWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // When draining, stop_ alone does not end the loop: it goes on until the queue is empty. drop_
    // ends it with entries still queued.
    if (queue_.empty() || drop_) break;
    const Item item = queue_.front();
    queue_.pop_front();
    lock.unlock();
    const bool ok = write_all(fd_, item.data, item.len);
    lock.lock();
    free_.push_back(item.data);
    if (!ok) {
      // Nothing after a failed write may land in the file.
      failed_ = true;
      for (const Item& rest : queue_) free_.push_back(rest.data);
      queue_.clear();
      free_cv_.notify_all();
      break;
    }
    free_cv_.notify_all();
  }
}

bool LocalFileWriter::finish(bool drain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    if (!drain) drop_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Item& rest : queue_) free_.push_back(rest.data);
  // Taken before the queue is cleared: entries left over by a drop mean that data is missing from
  // the file.
  const bool all_written = queue_.empty() && !failed_;
  queue_.clear();
  return all_written;
}

}  // namespace korvel::files::sftp_detail

namespace korvel::files {

bool download_into_sibling(const std::string& local_path,
                           const std::function<bool(const LocalBlockWriter& write)>& fill,
                           std::string& error) {
  const std::string dir = platform::parent_dir(local_path);
  // Placed in the target's own folder, so the rename stays within one file system. mkstemp writes
  // the real name into temp, which rename and unlink use later.
  std::string temp = (dir == "/" ? std::string("/") : dir + "/") + ".part-XXXXXX";
  const bool names_a_file = !local_path.empty() && local_path.back() != '/';
  platform::UniqueFd out(names_a_file ? ::mkstemp(temp.data()) : -1);
  if (!out) {
    error = "cannot open local file: " + local_path;
    return false;
  }
  ::fcntl(out.get(), F_SETFD, FD_CLOEXEC);
  // The mode a plain create would give (mkstemp makes it 0600).
  ::fchmod(out.get(), 0666 & ~static_cast<mode_t>(current_umask()));
  int write_errno = 0;
  const int fd = out.get();
  const LocalBlockWriter write = [fd, &write_errno](const std::uint8_t* data, std::size_t n) {
    // Cleared first, so that a write returning 0 without an error number is reported as EIO and
    // not with a stale one.
    errno = 0;
    if (sftp_detail::write_all(fd, reinterpret_cast<const char*>(data), n)) return true;
    write_errno = errno != 0 ? errno : EIO;
    return false;
  };
  bool ok = fill(write);
  if (!ok && write_errno != 0)
    error = "cannot write local file: " + local_path + " (" + std::strerror(write_errno) + ")";
  // Flushed and closed before the rename, so the target's name does not come to stand for data
  // that is not yet on disk.
  if (ok && (::fsync(out.get()) != 0 || out.close() != 0)) {
    error = "cannot write local file: " + local_path + " (" + std::strerror(errno) + ")";
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), local_path.c_str()) != 0) {
    error = "cannot replace local file: " + local_path;
    ok = false;
  }
  if (!ok) {
    out.reset();
    ::unlink(temp.c_str());
    return false;
  }
  platform::sync_dir(dir);
  return true;
}

}  // namespace korvel::files
