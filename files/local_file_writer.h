#pragma once
// The local side of a download: buffers filled from the network are written to
// the target file by a thread of their own, so the disk writes overlap the
// decryption of the following packets. A few buffers are made at most and
// reused; the thread starts only once a first buffer is handed over, so a file
// smaller than one buffer never needs it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::files::sftp_detail {

// Writes all of [data, data + len) to fd; false on any failure.
bool write_all(int fd, const char* data, std::size_t len);

class LocalFileWriter {
 public:
  // Buffers of `buffer_size` bytes, at most `depth` of them (at least 2).
  LocalFileWriter(int fd, std::size_t buffer_size, std::size_t depth);
  ~LocalFileWriter();
  LocalFileWriter(const LocalFileWriter&) = delete;
  LocalFileWriter& operator=(const LocalFileWriter&) = delete;

  std::size_t buffer_size() const { return size_; }
  // A free buffer, waiting while all of them are queued. nullptr when a write
  // has failed or `cancel` became true while waiting.
  char* acquire(const std::atomic<bool>& cancel);
  // Queues the first `len` bytes of a buffer from acquire() to be written in order.
  void submit(char* buffer, std::size_t len);
  // True once a write has failed; nothing after it is written.
  bool failed() const { return failed_.load(); }
  // Writes everything queued (drain) or drops what is not yet being written,
  // and stops the thread. True when every queued byte was written.
  bool finish(bool drain);

 private:
  struct Item {
    char* data;
    std::size_t len;
  };
  void run();

  const int fd_;
  const std::size_t size_;
  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable free_cv_;
  std::vector<std::unique_ptr<char[]>> owned_;
  std::vector<char*> free_;
  std::deque<Item> queue_;
  bool stop_ = false;
  bool drop_ = false;
  bool started_ = false;
  bool inline_ = false;  // no thread could be started: writes happen in submit()
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace korvel::files::sftp_detail

namespace korvel::files {

// Writes one downloaded block to the local file; false when not all of it
// could be written.
using LocalBlockWriter = std::function<bool(const std::uint8_t* data, std::size_t n)>;

// Downloads into a private sibling of `local_path` with a fixed-length name
// (one built from a long file name could pass the name limit). `fill` hands
// the data to the writer it is given; the sibling replaces the target only
// once `fill` succeeded and the data is on disk, so a failed download leaves
// an existing file as it was. `error` is left to `fill` when it fails, unless
// a local write failed: then it names the file and the system's reason (a
// full disk), not the protocol's word for a sink that stopped.
bool download_into_sibling(const std::string& local_path,
                           const std::function<bool(const LocalBlockWriter& write)>& fill,
                           std::string& error);

}  // namespace korvel::files
