#pragma once
// Large files in fixed-size chunks over several SSH connections at once, so a
// transfer is not limited to what one SSH channel carries. Each chunk worker is
// a thread with its own connection and SFTP channel; chunks are handed out by
// one atomic counter, a stretch of consecutive chunks (up to 4 MiB) at a time,
// which a worker moves with one seek so that its requests stay in flight
// across the chunk boundaries. With `resume` a manifest beside the local end of the
// transfer (resume_manifest.h) records the finished chunks, so a later attempt
// of the same transfer moves only the missing ones, and only when neither end
// has changed since.
//
// A download writes into a temporary sibling of the local file (named in the
// manifest) and puts it in place only once every chunk is there: a failed or
// cancelled download leaves an existing local file as it was. An upload over an
// existing remote file does the same with a hidden sibling of it: ".part-<tag>"
// when the manifest records it for a resume, else the file's own
// hidden_upload_sibling name, so that the next successful upload of the file
// can tell it for a leftover of a lost connection and remove it
// (upload_leftovers.h). A new remote file is written in place.
//
// The calls block the calling thread until every chunk worker has ended.
// `progress` and `cancel` are called from the chunk workers, several at a time.
//
// Errors (err, the first one of the transfer wins):
//   the texts of ssh::ssh_open_session, "libssh2_sftp_init failed: <libssh2 text>"
//     (only when no connection at all could be made: a transfer goes on with
//     the connections that did open)
//   "remote stat failed for <path>", "cannot stat local file: <path>",
//   "cannot create local file: <path>", "ftruncate failed: <path>",
//   "remote open (truncate) failed: <libssh2 text>", the manifest's texts,
//   "remote open failed", "local open failed",
//   "sftp read short/error at offset <n>", "local pwrite failed at offset <n>",
//   "local pread short/error at offset <n>", "sftp write failed at offset <n>",
//   "cancelled", "simulated interruption after <n> chunks" (KORVEL_CHUNK_FAIL_AFTER),
//   "Not a regular file: <path>", "Cannot create local file: <path> (<reason>)"
//     (the finished download could not be put in place),
//   "transfer incomplete: <n> of <count> chunks" (never expected: success is
//     reported only when every chunk was moved or found done).

#include <cstdint>
#include <functional>
#include <string>

#include "app/core/ssh_config.h"

namespace korvel::files {

class TransferClock;

inline constexpr std::uint64_t kMinChunkSize = 0x80000;  // 512 KiB
// Each chunk worker holds a stretch of chunks in memory: a chunk size from
// the settings above this is taken as this.
inline constexpr std::uint64_t kMaxChunkSize = 0x4000000;  // 64 MiB
inline constexpr std::int64_t kChunkedTransferMinSize = 0xA00000;  // 10 MiB

struct ChunkedTransferOptions {
  std::uint64_t chunk_size = 0;  // bytes per chunk; 0 means kMinChunkSize
  std::int32_t connections = 4;  // chunk workers, each with its own connection
  bool resume = true;  // keep a resume manifest
  std::uint64_t speed_limit = 0;  // bytes per second over all connections; 0 none
  std::int32_t timeout_ms = 30000;  // limit of each SFTP call
  std::function<void(std::int64_t done, std::int64_t total)> progress;  // after every chunk
  std::function<bool()> cancel;  // asked before every chunk; true stops the transfer
  // Asked, without waiting, while the workers run: a second after it first
  // answers true (a cancel) their connections are cut, so that none waits on
  // a server that went silent. May be empty.
  std::function<bool()> given_up;
  TransferClock* clock = nullptr;  // of the speed limit; null: the steady clock
};

// What an unfinished chunked transfer left to go on from, read without a
// connection: bytes of the chunks its resume manifest marks done, and the
// file's size.
struct ResumeProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
};
// True when the manifest beside the transfer's local end is this transfer's
// (direction, both paths and, when `connection` is given, its
// transfer_connection_key) and what it was made for is still there: for an
// upload the same version of the local file, for a download the very partial
// file the last attempt left. Such a transfer, resumed, moves only the rest.
bool read_resume_progress(bool upload, const std::string& source, const std::string& destination,
                          const std::string& connection, ResumeProgress& out);

bool chunked_download(const core::SshConfig& config, const std::string& remote,
                      const std::string& local, const ChunkedTransferOptions& options,
                      std::string& err);
bool chunked_upload(const core::SshConfig& config, const std::string& local,
                    const std::string& remote, const ChunkedTransferOptions& options,
                    std::string& err);

}  // namespace korvel::files
