/*
 * Turns the raw text of an FTP server into values: lines and replies of the control connection,
 * data ports, listing entries, timestamps and one-line messages. Nothing here touches a socket or
 * keeps state between calls; bytes and lines come in through callbacks, so a reply is built line
 * by line and a line byte by byte. A listing is first cut into lines, and each line then goes to
 * the MLSD or the LIST parser, whichever fits the command that produced it. Server text may be
 * malformed, so numbers are capped and a parser reports failure by its return value instead of
 * throwing.
 */
#include "files/ftp_parse.h"

#include <cctype>
#include <limits>
#include <vector>

namespace korvel::files {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digit runs become numbers that stop growing at a cap far above any valid
// port or address byte, so a long run cannot overflow.
constexpr std::int64_t kRunCap = 1000000;

// Leaves `i` just past the run. It must be called on a digit: elsewhere it returns 0 without
// moving `i`, and the loop in parse_pasv_reply would not advance.
std::int64_t capped_run_value(const std::string& text, std::size_t& i) {
  std::int64_t value = 0;
  while (i < text.size() && is_digit(text[i])) {
    value = value * 10 + (text[i] - '0');
    if (value > kRunCap) value = kRunCap;
    ++i;
  }
  return value;
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which bytes above 0x7F are
  // where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_blank_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whitespace-separated tokens, at most `limit` of them.
std::vector<std::string> split_tokens(const std::string& line, std::size_t limit) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  // At the limit the last token is just the next word, not the rest of the line, so a name with
  // blanks has to be fetched with text_after_fields.
  while (i < line.size() && tokens.size() < limit) {
    while (i < line.size() && is_blank_space(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_blank_space(line[i])) ++i;
    tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// The rest of `line` after `fields` blank-separated fields (only ' ' separates).
// With `one_blank` only the single blank that ends the last field is passed
// over, so blanks that begin the rest stay part of it.
std::string text_after_fields(const std::string& line, int fields, bool one_blank = false) {
  // Blanks before each field are skipped first, so padded columns count as one separator. For "a
  // b   c" and two fields the result is "c", or "  c" with `one_blank`.
  std::size_t i = 0;
  for (int f = 0; f < fields; ++f) {
    while (i < line.size() && line[i] == ' ') ++i;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  if (one_blank) {
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] == ' ') ++i;
  }
  return line.substr(i);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 2000-03-01 gives era 5 and day 0
  // of that era, so 5 * 146097 - 719468 = 11017 days.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

bool read_ftp_line(const std::function<int()>& next_byte, std::string& line) {
  line.clear();
  for (;;) {
    const int b = next_byte();
    // A negative value means no more bytes; an unfinished line is reported as a failure even if
    // `line` already holds part of it.
    if (b < 0) return false;
    if (b == '\n') break;
    line.push_back(static_cast<char>(b));
    // Bounds memory when the peer never sends a line feed. The line comes back one byte over
    // kFtpMaxLine, without its line end having been seen.
    if (line.size() > kFtpMaxLine) return true;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

FtpReplyStatus read_ftp_reply(const std::function<bool(std::string&)>& next_line, FtpReply& reply,
                              std::string& error) {
  reply = FtpReply{};
  std::string line;
  if (!next_line(line)) {
    error = "control connection closed";
    return FtpReplyStatus::Closed;
  }
  if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) {
    error = "malformed reply";
    return FtpReplyStatus::Malformed;
  }
  reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  reply.text = line.size() > 4 ? line.substr(4) : std::string();
  if (line.size() < 4 || line[3] != '-') return FtpReplyStatus::Ok;
  // A multi-line reply ends only at the same code followed by a blank. After "230-Welcome", a line
  // "220 x" is still text, while "230 Done" ends it and gives "Welcome\nDone".
  const std::string terminator = line.substr(0, 3) + " ";
  for (;;) {
    if (!next_line(line)) {
      error = "control connection closed";
      return FtpReplyStatus::Truncated;
    }
    // Checked before the line is appended, and for the closing line too, so the text cannot grow
    // past kFtpMaxReply through continuation lines.
    if (reply.text.size() + line.size() + 1 > kFtpMaxReply) {
      error = "reply too long";
      return FtpReplyStatus::TooLong;
    }
    if (line.compare(0, terminator.size(), terminator) == 0) {
      reply.text += "\n";
      if (line.size() > 4) reply.text += line.substr(4);
      return FtpReplyStatus::Ok;
    }
    reply.text += "\n" + line;
  }
}

int parse_epsv_port(const std::string& text) {
  const std::size_t open = text.find('(');
  if (open == std::string::npos) return -1;
  const std::size_t close = text.find(')', open + 1);
  if (close == std::string::npos || close == open + 1) return -1;
  // Skips the delimiters and joins the digits between the parentheses, so "(|||6446|)" gives 6446.
  // The cap keeps a long run out of range instead of letting it overflow.
  std::int64_t value = 0;
  bool any = false;
  for (std::size_t i = open + 1; i < close; ++i) {
    if (!is_digit(text[i])) continue;
    any = true;
    value = value * 10 + (text[i] - '0');
    if (value > kRunCap) value = kRunCap;
  }
  if (!any || value < 1 || value > 65535) return -1;
  return static_cast<int>(value);
}

bool parse_pasv_reply(const std::string& text, std::string& address, int& port) {
  std::vector<std::int64_t> runs;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    runs.push_back(capped_run_value(text, i));
  }
  if (runs.size() < 6) return false;
  const std::int64_t* n = runs.data() + runs.size() - 6;
  const std::int64_t p = n[4] * 256 + n[5];
  if (p < 1 || p > 65535) return false;
  address = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
            std::to_string(n[3]);
  port = static_cast<int>(p);
  return true;
}

bool is_private_address(const std::string& address) {
  for (const char* prefix : {"10.", "192.168.", "127.", "0.", "169.254."})
    if (address.rfind(prefix, 0) == 0) return true;
  if (address.rfind("172.", 0) != 0) return false;
  const std::size_t dot = address.find('.', 4);
  if (dot == std::string::npos || dot == 4 || dot - 4 > 3) return false;
  int second = 0;
  for (std::size_t i = 4; i < dot; ++i) {
    if (!is_digit(address[i])) return false;
    second = second * 10 + (address[i] - '0');
  }
  return second >= 16 && second <= 31;
}

std::vector<std::string> split_ftp_listing(const std::string& text) {
  // One CRLF anywhere makes CRLF the only line end, so a lone line feed then stays part of its
  // line.
  const bool crlf = text.find("\r\n") != std::string::npos;
  const std::string end_of_line = crlf ? "\r\n" : "\n";
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(end_of_line, start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + end_of_line.size();
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

bool parse_mlsd_line(const std::string& line, FtpListEntry& entry) {
  entry = FtpListEntry{};
  const std::size_t blank = line.find(' ');
  if (blank == std::string::npos) return false;
  // Everything after the first blank is the name, including further blanks: "type=file;  a" names
  // " a".
  entry.name = line.substr(blank + 1);
  if (entry.name.empty()) return false;
  const std::string facts = line.substr(0, blank);
  std::size_t start = 0;
  // The last fact may lack its semicolon; `end` is then the size, `start` moves one past it and
  // the loop ends.
  while (start <= facts.size()) {
    std::size_t end = facts.find(';', start);
    if (end == std::string::npos) end = facts.size();
    const std::string fact = facts.substr(start, end - start);
    start = end + 1;
    // Splitting at the first '=' keeps a value such as "OS.unix=slink:x" whole. Keys are lowered
    // because fact names are case-insensitive.
    const std::size_t eq = fact.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = lower(fact.substr(0, eq));
    const std::string value = fact.substr(eq + 1);
    if (key == "type") {
      const std::string type = lower(value);
      entry.is_dir = type == "dir" || type == "cdir" || type == "pdir";
      // "OS.unix=slink:<target>" is RFC 3659's own form (pure-ftpd sends it).
      entry.is_link = type.rfind("os.unix=symlink", 0) == 0 || type.rfind("os.unix=slink", 0) == 0;
      // The listed folder itself and its parent are not entries of the listing. `entry` is partly
      // filled at this point, so it is meaningful only when true is returned.
      if (type == "cdir" || type == "pdir") return false;
    } else if (key == "size") {
      entry.size = parse_leading_decimal(value);
    } else if (key == "modify") {
      entry.mtime = parse_ftp_timestamp(value);
    } else if (key == "unix.mode") {
      entry.mode = value;
    }
  }
  return true;
}

bool parse_ftp_list_line(const std::string& line, FtpListEntry& entry) {
  entry = FtpListEntry{};
  if (line.empty()) return false;
  const std::string unix_types = "-dlbcps";
  if (unix_types.find(line[0]) != std::string::npos) {
    const std::vector<std::string> tokens = split_tokens(line, 9);
    // Eight columns and at least one word of the name are needed. `mtime` keeps its default,
    // because the date columns are not parsed here.
    if (tokens.size() < 9) return false;
    entry.mode = tokens[0].substr(1);
    entry.size = parse_leading_decimal(tokens[4]);
    entry.is_dir = line[0] == 'd';
    entry.is_link = line[0] == 'l';
    // "ls -l" puts one blank between the time and the name: any further
    // blanks belong to the name ("  notes" is not "notes").
    entry.name = text_after_fields(line, 8, true);
    if (entry.is_link) {
      // Cuts at the first arrow: "www -> /srv/www" becomes "www".
      const std::size_t arrow = entry.name.find(" -> ");
      if (arrow != std::string::npos) entry.name.resize(arrow);
    }
    return !entry.name.empty();
  }
  // DOS-style line: date, time, size or "<DIR>", name. A "total 12" line also lands here and is
  // dropped for having fewer than four tokens.
  const std::vector<std::string> tokens = split_tokens(line, 4);
  if (tokens.size() < 4) return false;
  if (tokens[2] == "<DIR>") {
    entry.is_dir = true;
    entry.size = 0;
  } else {
    entry.size = parse_leading_decimal(tokens[2]);
  }
  // Unlike in the Unix form, all blanks before the name count as column padding.
  entry.name = text_after_fields(line, 3);
  return !entry.name.empty();
}

std::int64_t parse_ftp_timestamp(const std::string& text) {
  // 0 stands for an unusable time. Just the first 14 digits are read, so a fraction after them is
  // ignored; second 60 is let through for leap seconds.
  if (text.size() < 14) return 0;
  for (std::size_t i = 0; i < 14; ++i)
    if (!is_digit(text[i])) return 0;
  const auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  const int hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return 0;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

std::int64_t parse_leading_decimal(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::int64_t value = 0;
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const int d = text[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. Too large a number becomes the
    // maximum, and text without leading digits gives 0.
    if (value > (limit - d) / 10) return limit;
    value = value * 10 + d;
  }
  return value;
}

std::string ftp_reply_words(const FtpReply& reply, std::size_t limit) {
  std::string words;
  bool blank = false;
  for (char ch : reply.text) {
    const auto c = static_cast<unsigned char>(ch);
    // Line breaks, tabs and other controls become one blank: the text ends
    // up in a single status line and must not steer anything that shows it.
    if (c < 0x20 || c == 0x7F || c == ' ') {
      // The blank is only remembered and is written before the next visible character, so leading
      // and trailing ones vanish: " Could not\r\n create " becomes "Could not create".
      blank = !words.empty();
      continue;
    }
    if (blank) words.push_back(' ');
    blank = false;
    words.push_back(ch);
  }
  if (words.size() > limit) {
    // `limit` counts bytes, and the ellipsis adds three more. With limit 4, "abc" plus a two-byte
    // letter would be cut inside that letter, so the cut moves back to 3.
    std::size_t cut = limit;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) --cut;
    words.resize(cut);
    words += "\xE2\x80\xA6";
  }
  return words;
}

std::string ftp_code_and_words(const FtpReply& reply) {
  const std::string words = ftp_reply_words(reply);
  return std::to_string(reply.code) + (words.empty() ? std::string() : " " + words);
}

}  // namespace korvel::files
