#pragma once
// The resume manifest of a chunked transfer: a small file beside the local end
// of the transfer (the local path followed by ".korvelresume") that records
// which chunks are complete, so that a later attempt of the same transfer moves
// only the missing ones.
//
// File format, little-endian:
//   0  uint32 magic 0x4B565231 ("1RVK" in file order)
//   4  uint32 chunk size in bytes
//   8  uint64 size of the transferred file
//  16  uint64 chunk count
//  24  one byte per chunk: 0 not done, anything else done
// followed by a trailer that ties the manifest to one pair of files, which
// readers of the bare format ignore:
//   +0  uint32 magic 0x4B565245 ("ERVK")
//   +4  uint32 length of the rest
//   +8  int64  modification time of the source (ns for a local file, s for a remote one)
//  +16  int64  size of the partial destination at the end of the last attempt (-1 unknown)
//  +24  int64  its modification time then (-1 unknown)
//  +32  uint32 length + bytes: the transfer (direction, connection, both paths)
//       uint32 length + bytes: file name of the partial download beside the destination
// A manifest without a trailer, or with one that names another transfer or
// another version of the source, is never resumed from.
//
// One planner thread opens, restarts and finishes a manifest; its chunk
// workers call is_done() and mark_done() concurrently.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::files {

inline constexpr std::uint32_t kResumeManifestMagic = 0x4B565231;
inline constexpr std::uint32_t kResumeTrailerMagic = 0x4B565245;
inline constexpr std::size_t kResumeHeaderBytes = 24;

// The local path followed by ".korvelresume".
std::string resume_manifest_path(const std::string& local_path);

// Opens a UTF-8 path (close-on-exec); the descriptor or -1.
int open_utf8_path(const std::string& path, int flags, int mode);
// One read of up to `size` bytes at `offset`; the count or -1.
std::int64_t pread_at(int fd, void* buffer, std::size_t size, std::int64_t offset);
// Writes all `length` bytes at `offset`; false when a write fails.
bool pwrite_all_at(int fd, const void* data, std::size_t length, std::int64_t offset);

struct ResumeManifestKey {
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
};

// What a manifest is tied to besides its numbers.
struct ResumeIdentity {
  std::string transfer;  // direction, connection and both paths, as the planner words it
  std::int64_t source_mtime = 0;  // the source's modification time when the transfer began
  std::int64_t partial_size = -1;  // the partial destination after the last attempt; -1 unknown
  std::int64_t partial_mtime = -1;
  std::string partial_name;  // the partial download's file name (downloads only)
};

// Reads a manifest at `path` as it is, without taking it up or locking it
// (it may belong to a transfer under way): its numbers, its done flags and
// its trailer. False when it is missing, not a manifest, short or without a
// readable trailer.
bool peek_resume_manifest(const std::string& path, ResumeManifestKey& key,
                          std::vector<std::uint8_t>& flags, ResumeIdentity& identity);

class ResumeManifest {
 public:
  ResumeManifest() = default;
  // Closes the file and leaves it on disk for a later attempt.
  ~ResumeManifest();
  ResumeManifest(const ResumeManifest&) = delete;
  ResumeManifest& operator=(const ResumeManifest&) = delete;

  // Takes up an existing manifest at `path` when its numbers equal `key` and
  // its trailer names the same transfer and source time; every flag byte must
  // be there. True: active and resumed, stored() holds what it recorded of the
  // partial destination. False: nothing is open (the file is left alone);
  // stored() then holds the trailer of a readable manifest of another
  // transfer, source version, size or chunk size, so that its partial file
  // can be cleared away.
  bool load(const std::string& path, const ResumeManifestKey& key, const ResumeIdentity& identity);
  // Writes a fresh manifest (no chunk done) over whatever is at `path`.
  // Errors: "cannot create resume manifest: <path>" (nothing written) and
  // "cannot initialize resume manifest: <path>" (the file is deleted).
  bool create(const std::string& path, const ResumeManifestKey& key, const ResumeIdentity& identity,
              std::string& err);
  // load(), else create().
  bool open(const std::string& path, const ResumeManifestKey& key, const ResumeIdentity& identity,
            std::string& err);

  bool active() const { return fd_ >= 0; }
  // The last load() found the manifest held by a transfer under way (in this
  // process or another): neither it nor the partial file it names is to be
  // touched, and this attempt goes without one.
  bool busy() const { return busy_; }
  bool resumed() const { return resumed_; }
  const ResumeIdentity& stored() const { return identity_; }
  std::size_t done_count() const;

  bool is_done(std::uint64_t index) const;
  // Marks a chunk done in the file, then in memory; a failed write leaves the
  // chunk to be moved again by a later attempt.
  void mark_done(std::uint64_t index);
  // Records the partial destination's size and time at the end of an attempt
  // that did not finish; a later attempt resumes only onto that same file.
  void record_partial(std::int64_t size, std::int64_t mtime);
  // The transfer succeeded: closes and deletes the file.
  void finish();
  // Closes and deletes the file without a success (a manifest that turned out
  // to be stale).
  void discard();

 private:
  void close();
  bool write_trailer();

  int fd_ = -1;
  bool resumed_ = false;
  bool busy_ = false;
  std::vector<std::uint8_t> done_flags_;
  std::string path_;
  ResumeManifestKey key_;
  ResumeIdentity identity_;
  std::mutex lock_;  // keeps the file's writes apart
};

}  // namespace korvel::files
