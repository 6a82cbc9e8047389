/*
 * Feeds an upload from a ring buffer. head_ counts the bytes consumed and tail_ the bytes read;
 * both just grow, and their value modulo ring_size_ gives the place in the ring. The sender
 * alternates data() and consume(), while the reading thread fills the free part through
 * read_once(). Both sides share the counters and flags under mutex_, with one condition variable
 * to wake the reader and another to wake the sender. Without a thread, data() makes the reads
 * itself.
 */
#include "files/local_file_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace korvel::files::sftp_detail {

namespace {
constexpr std::size_t kReadCap = 1024 * 1024;  // one read call at most
}

LocalFileReader::LocalFileReader(int fd, std::size_t chunk, bool background)
    : fd_(fd), chunk_(std::max<std::size_t>(chunk, 1)) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  // Rounded up to whole pages, since the second mapping has to start on a page boundary: a chunk
  // of 5000 with 4096-byte pages gives 8192, and so a ring of 32768 bytes.
  const std::size_t per = (chunk_ + page - 1) / page * page;
  // Room to read a few chunks ahead; only two when the chunks are large.
  ring_size_ = per * (chunk_ <= 2 * 1024 * 1024 ? 4 : 2);

  const int mfd = ::memfd_create("sftp-upload", MFD_CLOEXEC);
  if (mfd >= 0 && ::ftruncate(mfd, static_cast<off_t>(ring_size_)) == 0) {
    // Reserves twice the ring as one address range first, so that the two MAP_FIXED mappings below
    // replace pages that belong to this object.
    void* area = ::mmap(nullptr, 2 * ring_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area != MAP_FAILED) {
      char* a = static_cast<char*>(area);
      void* first = ::mmap(a, ring_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, mfd, 0);
      void* second = ::mmap(a + ring_size_, ring_size_, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_FIXED, mfd, 0);
      if (first == a && second == a + ring_size_) {
        ring_ = a;
        mirrored_ = true;
      } else {
        ::munmap(area, 2 * ring_size_);
      }
    }
  }
  if (mfd >= 0) ::close(mfd);
  if (!mirrored_) {
    plain_ = new char[ring_size_];
    ring_ = plain_;
  }
  if (background) {
    try {
      thread_ = std::thread([this] { run(); });
      inline_ = false;
    } catch (const std::system_error&) {
      // Without a thread the transfer thread reads as it goes.
    }
  }
}

LocalFileReader::~LocalFileReader() {
  // The thread may still be reading into the ring, so it is joined before the memory goes.
  stop();
  if (mirrored_) ::munmap(ring_, 2 * ring_size_);
  delete[] plain_;
}

bool LocalFileReader::read_once(std::unique_lock<std::mutex>& lock) {
  const std::size_t at = static_cast<std::size_t>(tail_ % ring_size_);
  // The caller has made sure of free space: a room of 0 would make read() return 0, which is taken
  // for the end of the file.
  std::size_t room = std::min(free_space(), kReadCap);
  if (!mirrored_) room = std::min(room, ring_size_ - at);
  char* dst = ring_ + at;
  // The bytes from tail_ on belong to the reader alone until tail_ moves.
  lock.unlock();
  ssize_t r;
  do { r = ::read(fd_, dst, room); } while (r < 0 && errno == EINTR);
  lock.lock();
  if (r < 0) {
    failed_ = true;
    return false;
  }
  if (r == 0) {
    at_end_ = true;
    return false;
  }
  tail_ += static_cast<std::uint64_t>(r);
  return true;
}

void LocalFileReader::run() {
  const std::size_t low_water = std::max<std::size_t>(ring_size_ / 4, 1);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // Sleeps until a quarter of the ring is free, so a nearly full ring is not topped up in tiny
    // reads.
    if (free_space() < low_water) {
      reader_waiting_ = true;
      reader_cv_.wait(lock, [&] { return stop_ || free_space() >= low_water; });
      reader_waiting_ = false;
      continue;
    }
    const bool more = read_once(lock);
    if (sender_waiting_) sender_cv_.notify_one();
    if (!more) break;
  }
}

LocalFileReader::State LocalFileReader::data(const std::atomic<bool>& cancel, const char*& ptr,
                                             std::size_t& len) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (failed_) return State::Failed;
    const std::size_t avail = static_cast<std::size_t>(tail_ - head_);
    // Reading on this thread: top up before the data runs low, so the server
    // keeps getting data while earlier writes are still being acknowledged.
    if (inline_ && !at_end_ && avail <= chunk_ / 2 && free_space() > 0) {
      read_once(lock);
      continue;
    }
    // Bytes already read go out before the end of the file is reported, and even when a cancel is
    // set.
    if (avail > 0) {
      const std::size_t at = static_cast<std::size_t>(head_ % ring_size_);
      len = std::min(avail, chunk_);
      if (!mirrored_) len = std::min(len, ring_size_ - at);
      ptr = ring_ + at;
      return State::Data;
    }
    if (at_end_) return State::End;
    if (cancel) return State::Cancelled;
    sender_waiting_ = true;
    sender_cv_.wait_for(lock, std::chrono::milliseconds(100));
    sender_waiting_ = false;
  }
}

void LocalFileReader::consume(std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  head_ += n;
  if (reader_waiting_ && free_space() >= std::max<std::size_t>(ring_size_ / 4, 1))
    reader_cv_.notify_one();
}

void LocalFileReader::stop() {
  {
    // Set under the lock, so the reader cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  reader_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvel::files::sftp_detail

namespace korvel::files {

std::string local_open_failure(const std::string& path) {
  const bool special = errno == EINVAL;
  return "cannot open local file: " + path + (special ? " (not a regular file)" : "");
}

}  // namespace korvel::files
