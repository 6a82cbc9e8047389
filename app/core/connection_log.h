#pragma once
// conn_log.txt: the connection log page's rows, newest first, one "|"-separated
// line per row. Keeping at most 500 rows is the window's job; the store keeps
// whatever it is given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel::core {

// Stored as its number; a number outside these is kept as it is.
enum class ConnectionStatus : std::int32_t { Live = 0, Closed = 1, Failed = 2 };

struct ConnectionLogEntry {
  std::int64_t started_at = 0;  // Unix seconds; rows with 0 or less are never kept
  std::int64_t ended_at = 0;  // 0 while the connection is open
  std::string host;
  std::string user;
  std::string protocol;  // "ssh", "local", ...
  std::int32_t port = 0;
  std::string name;  // the client-to-server cipher up to its first "@"; empty when none
  std::int64_t bytes_received = 0;
  std::int64_t bytes_sent = 0;
  ConnectionStatus status = ConnectionStatus::Live;
  // The program window that opened the row, as platform::process_owner_tag
  // gives it; empty in rows of older builds.
  std::string owner;
  void* tab = nullptr;  // the window's tab; run time only, never stored
  std::uint64_t tab_id = 0;  // the id of the tab that opened the row; run time only
};

std::string format_connection_log(const std::vector<ConnectionLogEntry>& entries);
std::vector<ConnectionLogEntry> parse_connection_log(const std::string& text);

// Always true; a missing file gives an empty list. `error` is never written.
bool load_connection_log(std::vector<ConnectionLogEntry>& entries, std::string& error);
// Rows still live in a log that a start-up reads belong to a run that has
// ended (a crash or a kill skips the closing of rows at exit): they become
// closed, their end time left unknown (0), so no dead session reads as live.
// A row whose owner is another window still running stays live: its session is.
void close_rows_of_ended_run(std::vector<ConnectionLogEntry>& entries);
// The window holds at most this many rows, the newest.
inline constexpr std::size_t kConnectionLogRowsKept = 500;
// Cuts a list read at start-up to the rows the window holds: a file grown past
// them (an older build, another tool, a hand edit) would otherwise be listed,
// kept in memory and rewritten whole until the next connection trims it.
void keep_newest_connection_rows(std::vector<ConnectionLogEntry>& entries);
// Replaces the file as a whole (a failed write leaves the old one); the directory
// is not created. Rows of the file that this process never loaded nor wrote
// were added by another window of the program since: they are written too, in
// order of their start among the given ones, with at most 500 rows in all (or
// as many as given, when more), so that window's history is not lost. A row
// that another window still running owns is written as the file has it: that
// window closes it and counts its bytes.
bool save_connection_log(const std::vector<ConnectionLogEntry>& entries);

}  // namespace korvel::core
