#pragma once
// Plain records of the SFTP side: a listed entry, the transfer settings, and the
// states of an engine. No libssh2 here, so the file-channel interface can use them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel::files {

// One listed or stat-ed remote entry. Absent attributes read as 0.
struct SftpDirEntry {
  std::string name;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // SFTP's 32-bit time, widened without sign
  std::uint32_t permissions = 0;  // file-type bits (0xF000) included
  bool is_dir = false;
};

// Transfer settings that the queue hands to its workers and its engines.
struct TransferOptions {
  std::int64_t chunk_size = 0x100000;  // block of single-stream transfers
  std::int32_t timeout_ms = 30000;  // operation deadline and stall limit
  bool resume = true;  // chunked transfers keep a manifest
  std::uint64_t speed_limit = 0;  // bytes per second, 0 = none
};

enum class SftpEngineState : std::int32_t {
  Idle = 0,
  Starting = 1,
  Running = 2,
  Paused = 3,
  Completed = 4,
  Failed = 5,
  Cancelled = 6,
};

// The whole type field says what an entry is: sockets (0xC000) and block
// devices (0x6000) share bit 0x4000 with folders and must never be entered.
inline bool sftp_mode_is_dir(std::uint32_t permissions) {
  return (permissions & 0xF000u) == 0x4000u;
}
inline bool sftp_mode_is_regular(std::uint32_t permissions) {
  return (permissions & 0xF000u) == 0x8000u;
}
inline bool sftp_mode_is_link(std::uint32_t permissions) {
  return (permissions & 0xF000u) == 0xA000u;
}

// Deepest level below a walked top folder that recursive operations (delete,
// folder transfers) enter; the top itself is level 0.
inline constexpr int kRemoteTreeDepthLimit = 128;

// How much a server's listings may make the client hold. A server that lists
// without end is stopped at these marks with an error instead of filling
// memory: per folder, a count of entries and the bytes of their names; per
// recursive walk (folder transfer, delete), the entries read in all its
// folders together and the bytes of their paths.
struct ListingLimits {
  std::size_t directory_entries = 250000;
  std::size_t directory_bytes = 64u << 20;
  std::size_t walk_entries = 1000000;
  std::size_t walk_bytes = 256u << 20;
};

// What one recursive walk has read so far, checked against ListingLimits.
struct WalkBudget {
  std::size_t entries = 0;
  std::size_t bytes = 0;
};

// "Directory listing too large: PATH (more than N entries)" when `entries`
// or `bytes` of one folder passed the limits; empty otherwise.
std::string directory_limit_error(const ListingLimits& limits, const std::string& path,
                                  std::size_t entries, std::size_t bytes);
// Counts one name of `path_bytes` read in a walk; "Folder tree too large: TOP
// (more than N entries)" once the walk passed its limits, else empty.
std::string walk_limit_error(const ListingLimits& limits, WalkBudget& budget,
                             const std::string& top, std::size_t path_bytes);

}  // namespace korvel::files
