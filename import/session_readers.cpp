/*
 * Turns the text of saved host settings from OpenSSH, PuTTY, Xshell, SecureCRT and MobaXterm into
 * SavedSession records; it works on text handed in and opens no files. Each parser walks the
 * trimmed lines, fills a record that starts at port 22 and gives out only records that end up with
 * a host. The OpenSSH parser needs a second stage, because a host's values can be spread over many
 * blocks, while the others settle each record as the lines go by. The small string decoders serve
 * the PuTTY format. Nothing is kept between calls: all parsing state lives in locals, shared with
 * the line callbacks by reference.
 */
#include "import/session_readers.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "app/core/text_util.h"
#include "import/import_text.h"

namespace korvel::import {

namespace {

// Both path fields and the login method change together, so a record with a key is set to use it.
// Callers come here once a key is found; otherwise the record keeps the login method it was
// created with.
void set_key(SavedSession& s, const std::string& path) {
  s.keyPath = path;
  s.privateKeyPath = path;
  s.authMethod = "publicKey";
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing. Case counts, so callers lower-case first where it must not.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test must come first: the subtraction is unsigned and would wrap for a text shorter
// than the suffix, making substr throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ---- OpenSSH ------------------------------------------------------------------

// One configuration line as ssh splits it: the keyword (lower-cased) and its
// words, quotes grouping and removed, a "#" word ending the line.
struct ConfigLine {
  std::string keyword;
  std::vector<std::string> args;
};

// Gives nothing for a blank line, a comment, an unclosed quote or a line without a keyword, and
// the caller then drops the line. Example: HostName = "my host" # x gives the keyword hostname and
// the single word my host.
std::optional<ConfigLine> split_config_line(std::string_view raw) {
  const std::string line = trim_whitespace(raw);
  if (line.empty() || line[0] == '#') return std::nullopt;
  ConfigLine out;
  std::size_t i = 0;
  // The keyword ends at white space or at one "=".
  while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '=')
    out.keyword += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i++])));
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  // One "=" is taken as the separator; a second one already belongs to the first word, so Port==22
  // yields the word =22.
  if (i < line.size() && line[i] == '=') ++i;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // A "#" opens a comment only where a word would begin; inside a word, as in a#b, it is an
    // ordinary character.
    if (i >= line.size() || line[i] == '#') break;
    // ssh's escapes: a backslash before a quote, a backslash or (outside quotes)
    // a space stands for that character; before anything else it stays.
    std::string word;
    // Holds the quote character that opened the group, so the other kind is plain text until the
    // same one closes it.
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        const char next = line[i + 1];
        if (next == '"' || next == '\'' || next == '\\' || (quote == 0 && next == ' ')) ++i;
        word += line[i];
      } else if (quote == 0 && std::isspace(static_cast<unsigned char>(c))) {
        break;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    }
    if (quote != 0) return std::nullopt;  // ssh refuses an unclosed quote
    // A pair of quotes with nothing between them still adds a word, so args can contain empty
    // strings and later code must test before reading a first character.
    out.args.push_back(std::move(word));
  }
  // A line that begins with "=" gets this far with no keyword.
  if (out.keyword.empty()) return std::nullopt;
  return out;
}

// ssh's wildcard match: "*" any run, "?" one character; case is ignored.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one point of return: star is the last "*" seen and mark the text position
  // its run currently ends at. On a mismatch the star swallows one more character and matching
  // resumes after it. For *b against abab, the first b matches too early, so mark moves on until
  // the final b fits.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  while (t < text.size()) {
    // This test precedes the star test, so a "*" in the text would be taken literally; the aliases
    // passed in are concrete and contain none.
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end match an empty run; any other leftover means the pattern wanted more
  // text.
  return p == pattern.size();
}

// A Host line's patterns against an alias: a matching negated pattern refuses,
// else any matching pattern accepts.
bool host_patterns_match(const std::vector<std::string>& patterns, const std::string& alias) {
  // A match is only noted, not returned, because a later negated pattern can still refuse: *.lan
  // !db.lan matches db.lan first and then rejects it. A line with nothing but negated patterns
  // accepts no alias.
  bool matched = false;
  for (const std::string& pattern : patterns) {
    if (!pattern.empty() && pattern[0] == '!') {
      if (wildcard_match(std::string_view(pattern).substr(1), alias)) return false;
    } else if (wildcard_match(pattern, alias)) {
      matched = true;
    }
  }
  return matched;
}

// Tells a name that can become a record from a pattern that merely supplies settings to others.
// The empty test guards the read of the first character.
bool is_concrete_alias(const std::string& alias) {
  return !alias.empty() && alias[0] != '!' && alias.find_first_of("*?") == std::string::npos;
}

// Replaces %h with the alias and %% with one percent sign in a single pass, so inserted text is
// not expanded again: %h.lan for the alias web gives web.lan, and %%h gives %h. Other tokens stay
// as written.
std::string expand_hostname(const std::string& value, const std::string& alias) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size() && (value[i + 1] == 'h' || value[i + 1] == '%')) {
      out += value[i + 1] == 'h' ? alias : "%";
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

// ssh's tokens of an IdentityFile, with what the record resolved to; a token
// whose value is unknown here stays as written.
std::string expand_identity_tokens(const std::string& value, const SavedSession& s,
                                   const std::string& alias, const OpenSshLocal& local) {
  // Must run after host, port and user are settled, since an IdentityFile line may stand above the
  // lines that set them. With host db.lan and port 2222, ~/.ssh/%h_%p becomes ~/.ssh/db.lan_2222.
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A percent sign that ends the value has no token letter and is copied like any other
    // character.
    if (value[i] != '%' || i + 1 >= value.size()) {
      out += value[i];
      continue;
    }
    const char t = value[i + 1];
    const std::string* with = nullptr;
    // Declared outside the switch because "with" may point at them until the text is appended
    // below.
    std::string port, user;
    switch (t) {
      case '%':
        out += '%';
        ++i;
        continue;
      case 'h': with = &s.host; break;
      case 'n': with = &alias; break;
      case 'p':
        port = std::to_string(s.port);
        with = &port;
        break;
      case 'r':
        user = s.username.empty() ? local.user : s.username;
        if (!user.empty()) with = &user;
        break;
      case 'd':
        if (!local.home.empty()) with = &local.home;
        break;
      case 'u':
        if (!local.user.empty()) with = &local.user;
        break;
      default: break;
    }
    if (with) {
      out += *with;
      ++i;
    } else {
      // Only the percent sign is copied here; the next round copies its letter, which leaves the
      // unknown token intact.
      out += value[i];
    }
  }
  return out;
}

// ---- PuTTY ----------------------------------------------------------------------

int hex_digit(char c) {
  // The result is 0 to 15, or -1 for any other character, so callers test for a value of at least
  // 0 before using it.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first ":" at or after `from` that is not inside "[...]": the colons of
// a bracketed IPv6 address are the address's own.
std::size_t colon_outside_brackets(const std::string& text, std::size_t from) {
  // Counts open brackets. A stray "]" is ignored so the count cannot go negative, while an
  // unclosed "[" hides all the colons after it. For [::1]:22 searched from 0 the result is 5.
  int open = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '[') ++open;
    else if (text[i] == ']' && open > 0) --open;
    else if (text[i] == ':' && open == 0) return i;
  }
  return std::string::npos;
}

// PuTTY connects a host name of the form "user@host" as that user (the part
// before the last "@" wins over the UserName value), drops a ":suffix" after a
// name with a single colon outside brackets, so an unbracketed IPv6 address
// keeps its colons and "[::1]:22" becomes "[::1]", and ignores the spaces and
// tabs typed around or inside the name.
void split_putty_host(SavedSession& s) {
  // Leading blanks go first, or they would end up in the user name cut off below. For a name of
  // blanks only the search gives npos, which min turns into the full length, so everything is
  // erased.
  s.host.erase(0, std::min(s.host.size(), s.host.find_first_not_of(" \t")));
  // Searching from the right lets the user name contain an "@" itself: bob@corp@db gives the user
  // bob@corp and the host db.
  const std::size_t at = s.host.rfind('@');
  if (at != std::string::npos) {
    s.username = s.host.substr(0, at);
    s.host.erase(0, at + 1);
  }
  const std::size_t colon = colon_outside_brackets(s.host, 0);
  // The suffix is cut only when no second colon follows: box:22 becomes box, while fe80::1 stays
  // whole.
  if (colon != std::string::npos && colon_outside_brackets(s.host, colon + 1) == std::string::npos)
    s.host.resize(colon);
  s.host.erase(
      std::remove_if(s.host.begin(), s.host.end(), [](char c) { return c == ' ' || c == '\t'; }),
      s.host.end());
}

}  // namespace

// Works in three stages: collect the lines with their block, index the blocks, then resolve each
// Host line whose first pattern is a concrete name. Further names on that line get no record of
// their own, so "Host web db" yields just web. For each setting the first value in file order
// wins.
std::vector<SavedSession> parse_openssh_config(std::string_view text, const OpenSshLocal& local) {
  // Blocks in file order: -1 lines for every host (global lines, "Match all"), -2
  // any other Match block, else the Host line's index.
  struct Entry {
    int block;
    ConfigLine line;
  };
  std::vector<std::vector<std::string>> hosts;  // patterns of each Host line
  std::vector<Entry> entries;
  int block = -1;
  for_each_trimmed_line(text, [&](const std::string& raw) {
    std::optional<ConfigLine> line = split_config_line(raw);
    if (!line) return;
    if (line->keyword == "host") {
      // The index is taken before the push, so it names the entry about to be added. A Host line
      // without patterns gets one too, which keeps its settings away from the block before it.
      block = static_cast<int>(hosts.size());
      hosts.push_back(line->args);
      return;
    }
    if (line->keyword == "match") {
      // "Match all" holds for every host; any other criterion cannot be judged
      // here, so its block applies to none.
      block = line->args.size() == 1 && core::ascii_lower(line->args[0]) == "all" ? -1 : -2;
      return;
    }
    // The block number is stored with the line because the patterns are judged later, once for
    // each alias.
    entries.push_back({block, std::move(*line)});
  });

  // A file of thousands of Host blocks must not test every block against
  // every alias: a block of plain names (no wildcard, no negation) applies
  // exactly to those names, compared as wildcard_match compares them, and is
  // found through an index; only the other blocks are matched one by one.
  // The lines of one block follow each other, so the lines are walked as runs
  // of one block, in file order.
  auto fold = [](const std::string& name) {
    std::string out = name;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::unordered_map<std::string, std::vector<std::size_t>> plain_blocks;
  std::vector<std::size_t> pattern_blocks;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const bool plain = std::all_of(hosts[i].begin(), hosts[i].end(), [](const std::string& p) {
      return !p.empty() && p[0] != '!' && p.find_first_of("*?") == std::string::npos;
    });
    // all_of also holds for an empty list, so that case is named here; host_patterns_match then
    // accepts no alias for it.
    if (!plain || hosts[i].empty()) {
      pattern_blocks.push_back(i);
      continue;
    }
    for (const std::string& pattern : hosts[i]) {
      std::vector<std::size_t>& list = plain_blocks[fold(pattern)];
      // Blocks are added in rising order, so looking at the last entry is enough to list a block
      // once even for "Host web WEB".
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
  struct Run {
    std::size_t begin, end;
  };
  std::vector<Run> runs;
  std::vector<std::size_t> everyone;  // runs of lines for every host
  // Each Host line opens a new block number, so a list here holds one run, or none when the block
  // has no settings. Lines for every host can form several runs, as "Match all" may come back
  // later in the file.
  std::vector<std::vector<std::size_t>> block_runs(hosts.size());
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    while (j < entries.size() && entries[j].block == entries[i].block) ++j;
    const int b = entries[i].block;
    // runs.size() is the index that the push below will give this run. Runs of block -2 enter
    // neither list, so no alias visits them.
    if (b == -1) everyone.push_back(runs.size());
    else if (b >= 0) block_runs[static_cast<std::size_t>(b)].push_back(runs.size());
    runs.push_back({i, j});
    i = j;
  }

  std::vector<SavedSession> out;
  std::vector<std::size_t> visit;
  for (const std::vector<std::string>& patterns : hosts) {
    if (patterns.empty() || !is_concrete_alias(patterns[0])) continue;
    const std::string& alias = patterns[0];
    // Starts from the runs that hold for every host; those of the matching blocks are appended out
    // of file order and sorted below.
    visit = everyone;
    auto add_block = [&](std::size_t b) {
      visit.insert(visit.end(), block_runs[b].begin(), block_runs[b].end());
    };
    if (auto it = plain_blocks.find(fold(alias)); it != plain_blocks.end())
      for (std::size_t b : it->second) add_block(b);
    for (std::size_t b : pattern_blocks)
      if (host_patterns_match(hosts[b], alias)) add_block(b);
    // Run indexes rise in file order, so sorting restores the order that first-value-wins depends
    // on: a global Port at the top beats one in the Host block, while one under a closing "Match
    // all" merely fills a gap.
    std::sort(visit.begin(), visit.end());
    SavedSession s;
    s.id = s.name = alias;
    s.port = 22;
    // Separate flags are needed because the fields cannot show whether they were set: an explicit
    // "Port 22" looks like the default, yet must stand against a later "Port 2222".
    bool have_host = false, have_port = false, have_user = false, have_key = false;
    std::string identity;
    for (std::size_t r : visit) {
      for (std::size_t k = runs[r].begin; k < runs[r].end; ++k) {
        const Entry& e = entries[k];
        if (e.line.args.empty()) continue;
        const std::string& value = e.line.args[0];
        const std::string& key = e.line.keyword;
        if (key == "hostname" && !have_host) {
          s.host = expand_hostname(value, alias);
          have_host = true;
        } else if (key == "port" && !have_port) {
          // The result is not consulted: the first Port line takes the slot even if its value does
          // not parse, and later ones are ignored.
          parse_port(value, 10, s.port);
          have_port = true;
        } else if (key == "user" && !have_user) {
          s.username = value;
          have_user = true;
        } else if (key == "identityfile" && !have_key && core::ascii_lower(value) != "none") {
          // The value "none" does not take the slot, so a later IdentityFile can still supply the
          // key. The raw text is kept, as its tokens depend on values that may not have been read
          // yet.
          identity = value;
          have_key = true;
        }
      }
    }
    // Without a HostName line the alias itself is the address. This has to precede the key
    // expansion, which puts s.host in place of %h.
    if (s.host.empty()) s.host = alias;
    if (have_key) set_key(s, expand_identity_tokens(identity, s, alias, local));
    out.push_back(std::move(s));
  }
  return out;
}

// Decodes %XX where two hex digits follow and copies anything else unchanged: My%20Host becomes My
// Host, since 2 * 16 + 0 is 32, the space, while 50% and %zz stay as they are.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A backslash is dropped and the character after it taken literally, so a doubled backslash
// becomes one; a lone backslash at the very end is kept.
std::string unescape_backslashes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// Undoes reg_quoted_string for a quoted value and returns any other text as it stands. The size
// test keeps a single quote character from counting as both the opening and the closing one.
std::string unquote_reg_string(std::string_view value) {
  if (value.size() > 1 && value.front() == '"' && value.back() == '"')
    return unescape_backslashes(value.substr(1, value.size() - 2));
  return std::string(value);
}

// Line breaks are dropped because parse_putty_reg reads line by line, and a break would cut the
// value short and leave its rest as a line of its own. Backslashes and quotes are escaped so that
// unquote_reg_string gives them back.
std::string reg_quoted_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Builds one record at a time: a section header closes the record before it and opens the next,
// and the value lines between them fill it in.
std::vector<SavedSession> parse_putty_reg(std::string_view text) {
  static constexpr std::string_view kSessions = "PuTTY\\Sessions\\";
  std::vector<SavedSession> out;
  SavedSession record;
  bool open = false, skipped = false, other_protocol = false;
  auto finish = [&] {
    // The host is split only when the section ends, because UserName may come after HostName and
    // would otherwise overwrite the user written inside the host name.
    split_putty_host(record);
    if (open && !skipped && !other_protocol && !record.host.empty()) {
      if (record.id.empty()) record.id = record.name;
      out.push_back(record);
    }
  };
  for_each_trimmed_line(text, [&](const std::string& line) {
    if (line.empty() || line[0] == ';') return;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      finish();
      record = SavedSession{};
      other_protocol = false;
      const std::string_view inner = std::string_view(line).substr(1, line.size() - 2);
      // The marker is searched for anywhere in the header, so the registry path before it does not
      // matter. In a section without it, the value lines are ignored.
      const std::size_t at = inner.find(kSessions);
      open = at != std::string_view::npos;
      skipped = false;
      if (!open) return;
      const std::string name = percent_decode(inner.substr(at + kSessions.size()));
      // "Default Settings" is PuTTY's template for new sessions, not a host.
      if (name.empty() || name == "Default Settings") {
        skipped = true;
        return;
      }
      record.name = record.id = name;
      record.port = 22;
      return;
    }
    if (!open || skipped || line[0] != '"') return;
    const std::size_t close = line.find('"', 1);
    if (close == std::string::npos) return;
    const std::string value_name = line.substr(1, close - 1);
    // The search starts after the closing quote, so an "=" inside the value's name is not mistaken
    // for the separator.
    const std::size_t eq = line.find('=', close + 1);
    if (eq == std::string::npos) return;
    const std::string data = trim_whitespace(std::string_view(line).substr(eq + 1));
    if (value_name == "HostName") {
      record.host = unquote_reg_string(data);
    } else if (value_name == "UserName") {
      record.username = unquote_reg_string(data);
    } else if (value_name == "PublicKeyFile") {
      const std::string key = unquote_reg_string(data);
      // An empty value means no key file; passing it to set_key would switch the record to key
      // login without a key.
      if (!key.empty()) set_key(record, key);
    } else if (value_name == "PortNumber") {
      // Registry exports write numbers in hex after "dword:", so dword:00000016 is port 22;
      // without that prefix the number is read as decimal.
      if (starts_with(data, "dword:"))
        parse_port(std::string_view(data).substr(6), 16, record.port);
      else parse_port(data, 10, record.port);
    } else if (value_name == "Protocol") {
      // A telnet or serial session must not come back as an SSH host.
      const std::string protocol = unquote_reg_string(data);
      // Assigned afresh for each Protocol line, and reset at each header, so one telnet session
      // does not hide the ones after it. A missing or empty protocol counts as ssh.
      other_protocol = !protocol.empty() && protocol != "ssh";
    }
  });
  // No header follows the last section, so its record has to be closed here.
  finish();
  return out;
}

// Returns one record or none. The session's name comes from the caller, and section names are
// compared without case while the keys must match exactly.
std::vector<SavedSession> parse_xshell_session(std::string_view text, const std::string& name) {
  SavedSession s;
  s.name = s.id = name;
  s.port = 22;
  std::string section;
  bool refused = false;
  for_each_trimmed_line(text, [&](const std::string& line) {
    if (refused || line.empty()) return;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = core::ascii_lower(line.substr(1, line.size() - 2));
      return;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    const std::string key = trim_whitespace(std::string_view(line).substr(0, eq));
    const std::string value = trim_whitespace(std::string_view(line).substr(eq + 1));
    if (section == "connection") {
      if (key == "Host") {
        s.host = value;
      } else if (key == "Port") {
        parse_port(value, 10, s.port);
      } else if (key == "UserName") {
        s.username = value;
      } else if (key == "Protocol" && !value.empty()) {
        const std::string protocol = core::ascii_lower(value);
        // The refusal is final: the remaining lines are skipped, so no later Protocol line can
        // lift it.
        if (protocol != "ssh" && protocol != "ssh2") refused = true;
      }
    } else if (starts_with(section, "connection:authentication")) {
      // The user name is accepted from this section as well as from "connection"; whichever line
      // comes last in the file stands.
      if (key == "UserName") {
        s.username = value;
      } else if (key == "KeyFilePath" && !value.empty()) {
        set_key(s, value);
      }
    }
  });
  if (refused || s.host.empty()) return {};
  return {s};
}

// Returns one record or none, named by the caller. Lines are recognised by their full prefix,
// including the type letter and the quotes, so sections play no part.
std::vector<SavedSession> parse_securecrt_session(std::string_view text, const std::string& name) {
  SavedSession s;
  s.name = s.id = name;
  s.port = 22;
  bool ssh2_port = false, refused = false;
  auto read_port = [&](const std::string& value, std::int32_t& port) {
    // Port numbers are tried as hex first, so 00000016 gives 22; decimal is tried only when
    // parse_port refuses the hex reading.
    if (!parse_port(value, 16, port)) parse_port(value, 10, port);
  };
  for_each_trimmed_line(text, [&](const std::string& line) {
    if (starts_with(line, "S:\"Hostname\"=")) {
      s.host = value_after_equals(line);
    } else if (starts_with(line, "D:\"[SSH2] Port\"=")) {
      read_port(value_after_equals(line), s.port);
      // Makes the SSH2 port win in either order: it overwrites a plain "Port" read earlier and
      // blocks one that comes later.
      ssh2_port = true;
    } else if (starts_with(line, "D:\"Port\"=")) {
      if (!ssh2_port) read_port(value_after_equals(line), s.port);
    } else if (starts_with(line, "S:\"Username\"=")) {
      s.username = value_after_equals(line);
    } else if (starts_with(line, "S:\"Identity Filename V2\"=")) {
      std::string key = value_after_equals(line);
      // SecureCRT appends the kind of the identity ("::rawkey") to the path.
      const std::size_t tag = key.rfind("::");
      // The tail is cut only when at least one character follows the "::" and all of them are
      // letters: id_rsa::rawkey becomes id_rsa, while a::b/c keeps its full path.
      if (tag != std::string::npos && tag + 2 < key.size() &&
          std::all_of(key.begin() + static_cast<std::ptrdiff_t>(tag) + 2, key.end(),
                      [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
        key.resize(tag);
      if (!key.empty()) set_key(s, key);
    } else if (starts_with(line, "S:\"Protocol Name\"=")) {
      const std::string protocol = core::ascii_lower(value_after_equals(line));
      refused = !protocol.empty() && protocol != "ssh1" && protocol != "ssh2";
    }
  });
  if (refused || s.host.empty()) return {};
  return {s};
}

// Reads session lines only in sections whose name begins with "bookmarks". A line such as
// web=#109%db.lan%2222%bob becomes the session web with host db.lan, port 2222 and user bob.
std::vector<SavedSession> parse_mobaxterm_ini(std::string_view text) {
  std::vector<SavedSession> out;
  bool bookmarks = false;
  std::string group;
  for_each_trimmed_line(text, [&](const std::string& line) {
    if (line.empty()) return;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      bookmarks = starts_with(core::ascii_lower(line.substr(1, line.size() - 2)), "bookmarks");
      group.clear();
      return;
    }
    if (!bookmarks) return;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    const std::string key = trim_whitespace(std::string_view(line).substr(0, eq));
    const std::string value = trim_whitespace(std::string_view(line).substr(eq + 1));
    const std::string lower_key = core::ascii_lower(key);
    if (lower_key == "subrep") {
      // Applies to the session lines that follow, until another SubRep or a new section header
      // clears it.
      group = value;
      return;
    }
    if (lower_key == "imgnum" || value.empty() || value[0] != '#') return;
    std::vector<std::string> fields;
    // Starts behind the leading "#". Empty fields are kept, because the fields are told apart by
    // position.
    std::size_t start = 1;
    while (true) {
      const std::size_t pct = value.find('%', start);
      fields.push_back(
          value.substr(start, pct == std::string::npos ? std::string::npos : pct - start));
      if (pct == std::string::npos) break;
      start = pct + 1;
    }
    long type = 0;
    // Lines of any type other than 109, or without a host field, are passed over.
    if (fields.size() < 2 || !parse_long_prefix(fields[0], 10, type) || type != 109) return;
    SavedSession s;
    s.name = s.id = key;
    s.port = 22;
    s.group = group;
    s.host = fields[1];
    if (fields.size() >= 3) parse_port(fields[2], 10, s.port);
    if (fields.size() >= 4) s.username = fields[3];
    // Fields from the fifth on are searched for something that looks like a private key file, and
    // the first hit wins.
    for (std::size_t i = 4; i < fields.size(); ++i) {
      const std::string lower = core::ascii_lower(fields[i]);
      // A public key is never the key to log in with.
      if (ends_with(lower, ".pub")) continue;
      const bool key_file =
          (lower.size() >= 4 &&
           (ends_with(lower, ".pem") || ends_with(lower, ".ppk") || ends_with(lower, ".key"))) ||
          (lower.size() >= 6 && lower.find("id_rsa") != std::string::npos) ||
          (lower.size() >= 10 && lower.find("id_ed25519") != std::string::npos);
      if (key_file) {
        // The lower-cased copy serves only the comparison; the path is stored with its own
        // capitals, which matter on a case-sensitive file system.
        set_key(s, fields[i]);
        break;
      }
    }
    if (!s.host.empty()) out.push_back(std::move(s));
  });
  return out;
}

}  // namespace korvel::import
