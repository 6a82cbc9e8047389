#pragma once
// The byte-level side of the FTP client: reply lines and whole replies,
// passive-mode replies, and the lines of MLSD and LIST listings. Pure functions
// over text; they do no I/O and are safe on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::files {

// One server reply: the three-digit code of its first line, and its text (the
// first line from the fifth character; for a multi-line reply each further
// line after "\n", the closing one from its fifth character).
struct FtpReply {
  std::int32_t code = 0;
  std::string text;
};

// One parsed listing line.
struct FtpListEntry {
  std::string name;  // may hold blanks
  bool is_dir = false;
  bool is_link = false;  // a link is not counted as a directory
  std::int64_t size = 0;  // 0 when not given
  std::int64_t mtime = 0;  // Unix seconds (UTC), 0 when not given
  std::string mode;  // MLSD "unix.mode" value, LIST permission letters, else empty
};

// Longest reply line kept whole; a longer one is cut after one more byte and
// the rest comes as a further line.
inline constexpr std::size_t kFtpMaxLine = 1048576;
// Longest whole reply (all lines): a server that never closes a multi-line
// reply cannot make the client read forever.
inline constexpr std::size_t kFtpMaxReply = 4 * 1048576;

// Reads one line through `next_byte` (a byte 0..255, or -1 when the stream
// failed or ended). The line feed is not kept and one carriage return before it
// is removed; a line reaching kFtpMaxLine + 1 bytes is returned as it is. False
// when the stream failed before a line feed (the partial line stays in `line`).
bool read_ftp_line(const std::function<int()>& next_byte, std::string& line);

// How reading a reply ended.
enum class FtpReplyStatus {
  Ok,
  Closed,  // no first line: "control connection closed"
  Malformed,  // first line shorter than 3 characters or without a 3-digit code: "malformed reply"
  Truncated,  // a further line could not be read: "control connection closed"
  TooLong,  // the reply grew beyond kFtpMaxReply: "reply too long"
};

// Assembles one reply from the lines given by `next_line` (false: no more
// line). `error` gets the message of a failure.
FtpReplyStatus read_ftp_reply(const std::function<bool(std::string&)>& next_line, FtpReply& reply,
                              std::string& error);

// The port of an EPSV reply text ("... (|||port|)"), or -1.
int parse_epsv_port(const std::string& text);

// The last six digit runs of a PASV reply text as an address "a.b.c.d" and a
// port p1 * 256 + p2 (1..65535). False when there are fewer than six runs or
// the port is out of range. Long digit runs do not overflow.
bool parse_pasv_reply(const std::string& text, std::string& address, int& port);

// True for addresses in 10/8, 192.168/16, 127/8, 0/8, 169.254/16 and 172.16/12.
bool is_private_address(const std::string& address);

// The lines of a listing's text, without their line ends and with empty lines
// left out. A listing whose lines end in CR LF ends a line only there: a bare
// LF is part of a name (a server writes such a name as it is), not the start
// of a line of its own.
std::vector<std::string> split_ftp_listing(const std::string& text);

// One MLSD line ("facts name"); false when the line is no entry (no blank, an
// empty name, or a "cdir"/"pdir" type).
bool parse_mlsd_line(const std::string& line, FtpListEntry& entry);

// One LIST line in the Unix ("-rw-r--r-- 1 u g size mon day time name") or the
// DOS ("date time <DIR>|size name") layout; false when the line is no entry.
bool parse_ftp_list_line(const std::string& line, FtpListEntry& entry);

// "YYYYMMDDHHMMSS[.fff]" read as UTC; 0 for a text shorter than 14 characters
// or one whose digits do not make a time.
std::int64_t parse_ftp_timestamp(const std::string& text);

// The decimal value of the digits at the start of `text` (after blanks), 0
// when there are none; saturates instead of overflowing.
std::int64_t parse_leading_decimal(const std::string& text);

// The server's own words in a reply, for a message: the text with every run of
// blanks, line breaks and other control characters made one blank, trimmed,
// and cut (at a character boundary, marked with an ellipsis) after `limit`
// bytes.
std::string ftp_reply_words(const FtpReply& reply, std::size_t limit = 200);

// "CODE words" (just "CODE" when the reply has no text): what follows the
// colon of a refused command's message, e.g. "STOR rejected: 553 Could not
// create file."
std::string ftp_code_and_words(const FtpReply& reply);

}  // namespace korvel::files
