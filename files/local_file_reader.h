#pragma once
// The local side of an upload: a thread reads the source file ahead into a
// ring while the transfer thread sends from it. libssh2 wants the data it has
// sent but not yet had acknowledged at the start of the next write call, so
// the ring is mapped twice back to back: any run of ring bytes is one
// contiguous range and nothing is ever moved. Where that mapping cannot be
// made, a plain ring is used and a send stops at its end.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace korvel::files::sftp_detail {

class LocalFileReader {
 public:
  // Reads `fd` into a ring sized for sends of up to `chunk` bytes. With
  // `background` false (a file no larger than a chunk or two) every read is
  // made by the transfer thread inside data().
  LocalFileReader(int fd, std::size_t chunk, bool background);
  ~LocalFileReader();
  LocalFileReader(const LocalFileReader&) = delete;
  LocalFileReader& operator=(const LocalFileReader&) = delete;

  enum class State { Data, End, Failed, Cancelled };
  // The unsent data from the current position: up to `chunk` contiguous bytes,
  // waiting while the reader has none yet. Data with `len` > 0, End once the
  // whole file went, Failed after a read error, Cancelled when `cancel` became
  // true while waiting.
  State data(const std::atomic<bool>& cancel, const char*& ptr, std::size_t& len);
  // The first `n` bytes given by data() are done with.
  void consume(std::size_t n);
  // Stops and joins the reading thread; further calls do nothing.
  void stop();

 private:
  void run();
  // One read into the free part of the ring; false at end of file or on failure.
  bool read_once(std::unique_lock<std::mutex>& lock);
  std::size_t free_space() const { return ring_size_ - static_cast<std::size_t>(tail_ - head_); }

  const int fd_;
  const std::size_t chunk_;
  std::size_t ring_size_ = 0;
  char* ring_ = nullptr;
  bool mirrored_ = false;
  char* plain_ = nullptr;  // the plain ring, when the double mapping failed

  std::mutex mutex_;
  std::condition_variable reader_cv_;
  std::condition_variable sender_cv_;
  std::uint64_t head_ = 0;  // bytes consumed
  std::uint64_t tail_ = 0;  // bytes read from the file
  bool at_end_ = false;
  bool failed_ = false;
  bool stop_ = false;
  bool reader_waiting_ = false;
  bool sender_waiting_ = false;
  bool inline_ = true;
  std::thread thread_;
};

}  // namespace korvel::files::sftp_detail

namespace korvel::files {

// The message of a local source that platform::open_regular_file refused,
// made right after it: "cannot open local file: <path>", followed by
// " (not a regular file)" for a FIFO, a device or a folder.
std::string local_open_failure(const std::string& path);

}  // namespace korvel::files
