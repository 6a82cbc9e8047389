// The FTP client's text side without a network: reply lines and replies,
// passive replies, listing lines, timestamps, listing rows, path resolution
// and the settings of a saved host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/ftp_parse.h"
#include "files/shell_ftp_session.h"

namespace {

using namespace korvel::files;

// Feeds `text` byte by byte the way the control connection does.
struct ByteStream {
  std::string text;
  // Shared by all reads, so each line starts where the one before it ended, even when that one was
  // cut short.
  std::size_t at = 0;
  // The cast keeps high bytes positive. Where char is signed, a 0xFF byte would otherwise come out
  // as -1, which means the end of the stream.
  int next() { return at < text.size() ? static_cast<unsigned char>(text[at++]) : -1; }
  bool line(std::string& out) {
    return read_ftp_line([this] { return next(); }, out);
  }
};

// Runs the whole path from raw bytes through lines to a parsed reply, since the reply reader takes
// a source of lines and not of bytes.
FtpReplyStatus reply_of(const std::string& text, FtpReply& reply, std::string& error) {
  ByteStream s{text};
  return read_ftp_reply([&](std::string& l) { return s.line(l); }, reply, error);
}

// A reply whose first line has "-" after the code goes on until a line with the same code and no
// "-". Inner lines are kept as they are, even "250-b", while the first and last lose their code.
// Closed means that not even one full line came, Truncated that the stream ended after the opening
// line.
TEST(FtpReply, Cases) {
  struct Case {
    const char* name;
    std::string wire;
    FtpReplyStatus status;
    int code;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"single line", "200 Command okay.\r\n", FtpReplyStatus::Ok, 200, "Command okay.", ""},
      {"three digits only", "226\r\n", FtpReplyStatus::Ok, 226, "", ""},
      {"four characters", "226 \r\n", FtpReplyStatus::Ok, 226, "", ""},
      {"two-line greeting", "220-Welcome\r\n220 ready\r\n", FtpReplyStatus::Ok, 220,
       "Welcome\nready", ""},
      {"three lines", "211-Features:\r\n MLSD\r\n211 End\r\n", FtpReplyStatus::Ok, 211,
       "Features:\n MLSD\nEnd", ""},
      {"closing line short", "211-a\r\n211 \r\n", FtpReplyStatus::Ok, 211, "a\n", ""},
      {"inner line like the code", "250-a\r\n250-b\r\n250 c\r\n", FtpReplyStatus::Ok, 250,
       "a\n250-b\nc", ""},
      {"bare LF", "200 ok\n", FtpReplyStatus::Ok, 200, "ok", ""},
      {"two characters", "25\r\n", FtpReplyStatus::Malformed, 0, "", "malformed reply"},
      {"no digits", "abc def\r\n", FtpReplyStatus::Malformed, 0, "", "malformed reply"},
      {"nothing", "", FtpReplyStatus::Closed, 0, "", "control connection closed"},
      {"no line feed", "200 ok", FtpReplyStatus::Closed, 0, "", "control connection closed"},
      {"unfinished multi-line", "220-a\r\nmore\r\n", FtpReplyStatus::Truncated, 220, "",
       "control connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpReply reply;
    std::string error;
    EXPECT_EQ(reply_of(c.wire, reply, error), c.status);
    EXPECT_EQ(error, c.error);
    // Code and text are compared for complete replies alone; in the other rows only the status and
    // the error count.
    if (c.status == FtpReplyStatus::Ok) {
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.text, c.text);
    }
  }
}

// An overlong line is split, not dropped. Of kFtpMaxLine + 10 letters the first read returns
// kFtpMaxLine + 1 without having seen a line feed, and the second returns the other 9 up to the
// line ending.
TEST(FtpReply, LongLinesAndEndlessRepliesAreBounded) {
  std::string line;
  ByteStream s{std::string(kFtpMaxLine + 10, 'a') + "\r\n"};
  ASSERT_TRUE(s.line(line));
  EXPECT_EQ(line.size(), kFtpMaxLine + 1);
  ASSERT_TRUE(s.line(line));
  EXPECT_EQ(line, std::string(9, 'a'));

  // Only one carriage return goes.
  ByteStream crs{"x\r\r\n"};
  ASSERT_TRUE(crs.line(line));
  EXPECT_EQ(line, "x\r");

  // No closing line ever comes. The text is twice the reply limit, so the limit is met before the
  // stream ends; a shorter text would give Truncated instead.
  std::string endless = "250-start\r\n";
  while (endless.size() < 2 * kFtpMaxReply) endless += "250-more of the same\r\n";
  FtpReply reply;
  std::string error;
  EXPECT_EQ(reply_of(endless, reply, error), FtpReplyStatus::TooLong);
  EXPECT_EQ(error, "reply too long");
}

// Control characters and line breaks become blanks, runs of blanks shrink to one, and blanks at
// the ends go, so "\r", 0x7F and a blank in a row leave a single blank. In the long text the first
// three-byte character would end at byte 201; it is dropped whole and an ellipsis follows the 198
// letters.
TEST(FtpReply, ServerWordsForMessages) {
  struct Case {
    std::int32_t code;
    std::string text;
    std::string words;  // what follows "MKD failed: "
  };
  const std::vector<Case> cases = {
      {553, "Could not create file.", "553 Could not create file."},
      {550, "", "550"},
      {550, "   ", "550"},
      // A multi-line reply becomes one line.
      {550, "Permission denied\n550-more\nend", "550 Permission denied 550-more end"},
      // Controls a hostile server might send are no part of the words.
      {550, "a\x1b[31mb\tc\r\x7f d", "550 a [31mb c d"},
      // Long texts are cut at a character boundary.
      {550, std::string(198, 'x') + "\xE6\x96\x87\xE6\x96\x87",
       "550 " + std::string(198, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FtpReply reply;
    reply.code = c.code;
    reply.text = c.text;
    EXPECT_EQ(ftp_code_and_words(reply), c.words);
  }
}

// -1 stands for no usable port, and only 1 to 65535 are usable. A number too long for an integer
// must be refused without overflowing. In the last row a ")" stands before the "(", so the search
// for the end has to start at the opening one.
TEST(FtpPassive, EpsvPorts) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"Entering Extended Passive Mode (|||6446|)", 6446},
      {"(|||1|)", 1},
      {"(|||65535|)", 65535},
      {"(|||65536|)", -1},
      {"(|||0|)", -1},
      {"()", -1},
      {"no parentheses 1234", -1},
      {"(|||", -1},
      {"(|||abc|)", -1},
      {"(|||99999999999999999999999|)", -1},
      {"x) (|||21|)", 21},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_epsv_port(text), port) << text;
}

// The port is the fifth number times 256 plus the sixth: 19 * 256 + 137 = 5001. The range check is
// on that result, not on each part, so 1,300 gives 556 while 256,0 gives 65536 and is refused, as
// is port 0. The parentheses may be missing, and the stray 12 in the second row is not taken for
// part of the address.
TEST(FtpPassive, PasvReplies) {
  struct Case {
    std::string text;
    bool ok;
    std::string address;
    int port;
  };
  const std::vector<Case> cases = {
      {"Entering Passive Mode (192,168,1,2,19,137)", true, "192.168.1.2", 5001},
      {"227 text 12 (10,0,0,1,0,21)", true, "10.0.0.1", 21},
      {"=1,2,3,4,5,6", true, "1.2.3.4", 1286},
      {"(1,2,3,4,0,0)", false, "", 0},
      {"(1,2,3,4,256,0)", false, "", 0},
      {"(1,2,3,4,5)", false, "", 0},
      {"(1,2,3,4,99999999999999999999,1)", false, "", 0},
      {"(1,2,3,4,1,300)", true, "1.2.3.4", 556},
  };
  for (const auto& c : cases) {
    std::string address;
    int port = 0;
    EXPECT_EQ(parse_pasv_reply(c.text, address, port), c.ok) << c.text;
    // After a refusal the outputs are not looked at, so callers should not rely on them either.
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(FtpPassive, PrivateAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.1.2.3", true},     {"192.168.0.1", true}, {"127.0.0.1", true},  {"0.0.0.0", true},
      {"169.254.1.1", true},  {"172.16.0.1", true},  {"172.31.9.9", true}, {"172.32.0.1", false},
      {"172.15.0.1", false},  {"172.", false},       {"172.20", false},    {"8.8.8.8", false},
      {"1720.16.0.1", false}, {"100.64.0.1", false},
  };
  for (const auto& [address, is_private] : cases)
    EXPECT_EQ(is_private_address(address), is_private) << address;
}

// The facts end at the first blank and the rest is the name, which may hold blanks itself. Fact
// names and type values match in either case. A fact that cannot be read is skipped without losing
// the line, so "modify=2024" leaves the time at 0, and a size too large stops at INT64_MAX. Lines
// for the folder itself, its parent or an empty name are refused.
TEST(FtpListing, MlsdLines) {
  struct Case {
    std::string line;
    bool ok;
    std::string name;
    bool is_dir, is_link;
    std::int64_t size, mtime;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"type=file;size=1024;modify=20240102030405;unix.mode=0644; a b.txt", true, "a b.txt", false,
       false, 1024, 1704164645, "0644"},
      {"Type=DIR;Modify=20240102030405.123; docs", true, "docs", true, false, 0, 1704164645, ""},
      {"type=cdir; .", false, "", false, false, 0, 0, ""},
      {"type=pdir; ..", false, "", false, false, 0, 0, ""},
      {"type=OS.unix=symlink;size=3; ln", true, "ln", false, true, 3, 0, ""},
      {"type=os.unix=symlink; ln", true, "ln", false, true, 0, 0, ""},
      {"type=OS.unix=slink:/etc/passwd;unix.mode=0777; ln", true, "ln", false, true, 0, 0, "0777"},
      {"nofacts", false, "", false, false, 0, 0, ""},
      {"type=file; ", false, "", false, false, 0, 0, ""},
      {"size=12;junk;modify=2024; x", true, "x", false, false, 12, 0, ""},
      {"size=99999999999999999999999; big", true, "big", false, false, INT64_MAX, 0, ""},
  };
  for (const auto& c : cases) {
    FtpListEntry e;
    EXPECT_EQ(parse_mlsd_line(c.line, e), c.ok) << c.line;
    // A refused line promises nothing about the entry, so its fields are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(e.name, c.name) << c.line;
    EXPECT_EQ(e.is_dir, c.is_dir) << c.line;
    EXPECT_EQ(e.is_link, c.is_link) << c.line;
    EXPECT_EQ(e.size, c.size) << c.line;
    EXPECT_EQ(e.mtime, c.mtime) << c.line;
    EXPECT_EQ(e.mode, c.mode) << c.line;
  }
}

// Where lines end in CR LF, a lone LF belongs to the name, as in "x new\nline"; LF alone splits
// only in a listing without CR LF. Just one CR is taken off, blank lines are dropped, and a last
// line without an ending still counts.
TEST(FtpListing, LinesOfAListing) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"x new\nline\r\ny lead\r\n", {"x new\nline", "y lead"}},
      {"x cr\r\r\n\r\ny\r\n", {"x cr\r", "y"}},
      {"a\r\nb", {"a", "b"}},
      {"", {}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(split_ftp_listing(text), lines) << text;
}

// In the Unix form exactly one blank divides the date from the name and any more belong to the
// name: three blanks after 06:00 leave two in front. Trailing blanks stay as well. The type letter
// is not part of the mode, and for a link the name ends before " -> ". The DOS form has no mode,
// and there the blanks before the name are padding.
TEST(FtpListing, ListLines) {
  struct Case {
    std::string line;
    bool ok;
    std::string name;
    bool is_dir, is_link;
    std::int64_t size;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"-rw-r--r--    1 1000     1000         5 Jan 02 03:04 plain.txt", true, "plain.txt", false,
       false, 5, "rw-r--r--"},
      {"drwxr-xr-x    2 0        0         4096 Jan 02  2023 sub  dir ", true, "sub  dir ", true,
       false, 4096, "rwxr-xr-x"},
      {"lrwxrwxrwx 1 u g 7 Jan 2 03:04 link -> target", true, "link", false, true, 7, "rwxrwxrwx"},
      {"-rw-------    1 0        0            0 Dec 17 06:00   two blanks first", true,
       "  two blanks first", false, false, 0, "rw-------"},
      {"drwxr-xr-x    2 0        0         4096 Jan 02  2023  lead", true, " lead", true, false,
       4096, "rwxr-xr-x"},
      {"lrwxrwxrwx 1 u g 7 Jan 2 03:04  link -> target", true, " link", false, true, 7,
       "rwxrwxrwx"},
      {"total 12", false, "", false, false, 0, ""},
      {"-rw-r--r-- 1 u g 5 Jan 02", false, "", false, false, 0, ""},
      {"01-02-24  03:04PM       <DIR>          Program Files", true, "Program Files", true, false,
       0, ""},
      {"01-02-24  03:04PM                 1234 report 1.doc", true, "report 1.doc", false, false,
       1234, ""},
      {"01-02-24  03:04PM  1234", false, "", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    FtpListEntry e;
    EXPECT_EQ(parse_ftp_list_line(c.line, e), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(e.name, c.name) << c.line;
    EXPECT_EQ(e.is_dir, c.is_dir) << c.line;
    EXPECT_EQ(e.is_link, c.is_link) << c.line;
    EXPECT_EQ(e.size, c.size) << c.line;
    EXPECT_EQ(e.mode, c.mode) << c.line;
    // The date in a LIST line is not turned into a time in either form.
    EXPECT_EQ(e.mtime, 0) << c.line;
  }
}

// Fourteen digits are read as UTC and a fraction after them is ignored. Bad input gives 0, the
// same value as the first row's valid epoch, so 0 has to be treated as unknown. The last row is
// the end of a leap day, one second before 1 March 2000.
TEST(FtpListing, Timestamps) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"19700101000000", 0},
      {"20240102030405", 1704164645},
      {"20240102030405.999", 1704164645},
      {"2024010203040", 0},
      {"", 0},
      {"2024010203040x", 0},
      {"20241302030405", 0},
      {"20000229235959", 951868799},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_ftp_timestamp(text), seconds) << text;
}

// Folders come before files, and each group is sorted by byte value, which puts "Zeta" ahead of
// "ab". The server's own "." and ".." are dropped.
TEST(FtpListing, RowsOfAListing) {
  auto entry = [](std::string name, bool dir, std::int64_t size, std::int64_t mtime,
                  std::string mode) {
    FtpListEntry e;
    e.name = std::move(name);
    e.is_dir = dir;
    e.size = size;
    e.mtime = mtime;
    e.mode = std::move(mode);
    return e;
  };
  std::vector<FtpListEntry> raw = {
      entry("alpha", false, 10, 5, "755"),  entry("zeta", true, 4096, 0, "0644"),
      entry(".", true, 0, 0, ""),           entry("..", true, 0, 0, ""),
      entry("Zeta", false, 1, -7, "12345"), entry("abc", false, 1, 0, "rwx"),
      entry("ab", false, 1, 0, ""),         entry("b", false, 2048, 0, "7777"),
  };
  // The flag asks for a parent row. That row is made here and not taken from the listing, so it
  // appears just once, and even for an empty listing.
  const auto rows = ftp_entries_to_file_entries(raw, true);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"..", "zeta", "Zeta", "ab", "abc", "alpha", "b"}));
  // The 4096 the server sent for the folder is replaced by -1, which the size text shows as a
  // dash.
  EXPECT_EQ(rows[1].size, -1);
  EXPECT_EQ(rows[1].size_text, "\xE2\x80\x94");
  // The mode text is read as octal, with or without a leading zero.
  EXPECT_EQ(rows[1].mode, 0644u);
  EXPECT_EQ(rows[2].mtime, 0);  // negative times become 0
  EXPECT_EQ(rows[2].mtime_text, "");
  EXPECT_EQ(rows[2].mode, 0u);  // five characters
  EXPECT_EQ(rows[4].mode, 0u);  // letters
  EXPECT_EQ(rows[5].mode, 0755u);
  EXPECT_EQ(rows[6].mode, 07777u);
  EXPECT_EQ(rows[6].size_text, "2.0K");
  EXPECT_TRUE(ftp_entries_to_file_entries({}, false).empty());
  ASSERT_EQ(ftp_entries_to_file_entries({}, true).size(), 1u);
}

// Octal text may have five characters only when the first is 0. In the letter form s and t add the
// special bits, and a capital S or T does so without the execute bit: "rwSr-Sr-T" is 07000 + 0644.
// One closing "+", "." or "@" is ignored. A letter in the wrong place gives 0 for the whole mode,
// never a part of it.
TEST(FtpListing, PermissionsOfAListing) {
  const struct {
    const char* text;
    std::uint32_t mode;
  } cases[] = {
      {"02775", 02775},     {"00644", 0644},     {"12345", 0},         {"002775", 0},
      {"rw-r--r--", 0644},  {"rwxr-x---", 0750}, {"---------", 0},     {"rwsr-sr-t", 07755},
      {"rwSr-Sr-T", 07644}, {"rwxrwxrwx", 0777}, {"rw-r--r--+", 0644}, {"rw-r--r--.", 0644},
      {"rw-r--r--@", 0644}, {"rw-r--r--x", 0},   {"rw-r--r-", 0},      {"rwtr--r--", 0},
      {"rw-r-sr-s", 0},     {"wr-r--r--", 0},    {"rw-r--r--++", 0},   {"rwx", 0},
  };
  for (const auto& c : cases) {
    FtpListEntry e;
    e.name = "f";
    e.mode = c.text;
    // The texts go through the row conversion; without the parent row, rows[0] is the entry
    // itself.
    const auto rows = ftp_entries_to_file_entries({e}, false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mode, c.mode) << c.text;
  }
}

// An absolute path replaces the current one, and an empty current path counts as root. Going up
// stops at the root, and a current path without any slash also leads there.
TEST(FtpChannel, PathResolution) {
  struct Case {
    const char* current;
    const char* path;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"/pub/linux", "..", "/pub"},
      {"/pub", "..", "/"},
      {"/", "..", "/"},
      {"", "..", "/"},
      {"/pub/linux", "docs", "/pub/linux/docs"},
      {"/", "docs", "/docs"},
      {"", "docs", "/docs"},
      {"/pub", "", "/pub"},
      {"/pub", ".", "/pub"},
      {"/pub", "/etc/x", "/etc/x"},
      {"relative", "..", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_channel_path(c.current, c.path), c.want) << c.current << " + " << c.path;
}

TEST(FtpChannel, DefaultPortsAndSettingsOfASavedHost) {
  // Names match in lower case only: "FTP" falls back to 22 like an empty name.
  const std::vector<std::pair<std::string, int>> ports = {
      {"ssh", 22},  {"telnet", 23}, {"ftp", 21}, {"ftps", 990}, {"vnc", 5900},
      {"smb", 445}, {"rdp", 3389},  {"FTP", 22}, {"", 22},
  };
  for (const auto& [protocol, port] : ports)
    EXPECT_EQ(default_port_for_protocol(protocol), port) << protocol;

  struct Case {
    const char* protocol;
    int saved_port;
    int port;
    int tls_mode;
  };
  // A port outside 1 to 65535 is replaced by the protocol's default before the TLS mode is chosen,
  // so ftps with 0 gets 990 and mode 2. For ftps the mode then depends on the port, 2 at 990 and 1
  // elsewhere; plain ftp stays at 0 even on 990.
  const std::vector<Case> cases = {
      {"ftps", 0, 990, 2},   {"ftps", -3, 990, 2},    {"ftps", 990, 990, 2},
      {"ftps", 21, 21, 1},   {"ftp", 0, 21, 0},       {"ftp", 990, 990, 0},
      {"ftp", 70000, 21, 0}, {"ftps", 66526, 990, 2}, {"ftp", 65535, 65535, 0},
  };
  for (const auto& c : cases) {
    korvel::core::SavedSession host;
    host.host = "files.example";
    host.connectionProtocol = c.protocol;
    host.port = c.saved_port;
    host.username = "ann";
    const FtpConfig config = ftp_config_from_session(host, "pw");
    EXPECT_EQ(config.port, c.port) << c.protocol << " " << c.saved_port;
    EXPECT_EQ(config.tls_mode, c.tls_mode) << c.protocol << " " << c.saved_port;
    EXPECT_EQ(config.host, "files.example");
    EXPECT_EQ(config.user, "ann");
    EXPECT_EQ(config.password, "pw");
    // Holds for every row: building the config from a saved host must not by itself accept an
    // unverified certificate.
    EXPECT_FALSE(config.accept_any_certificate);
    EXPECT_EQ(config.timeout_ms, 15000);
    EXPECT_EQ(config.step_timeout_ms, korvel::files::kWindowStepTimeoutMs);
  }
}

TEST(FtpChannel, FreshChannelAndClient) {
  ShellFtpSession s;
  EXPECT_EQ(s.current_path(), "/");
  EXPECT_FALSE(s.is_connected());
  // An FTP channel has no SSH settings to hand out, so callers have to expect null here.
  EXPECT_EQ(s.ssh_config(), nullptr);
  // quit() has to be harmless on a client that never connected, and the state queries below must
  // still answer afterwards.
  s.client().quit();
  EXPECT_FALSE(s.client().logged_in());
  EXPECT_FALSE(s.client().tls_active());
  EXPECT_FALSE(s.client().protect_data());
  std::string error;
  EXPECT_FALSE(s.make_directory("/x", error));
  EXPECT_EQ(error, "not connected");
  // A download that cannot open its local file never reaches the server.
  std::string e2;
  // This channel is not connected either. Getting the local file's error instead of "not
  // connected" shows that the file is opened before the connection is checked.
  EXPECT_FALSE(s.download("/x", "/nonexistent-dir-qm/y", e2));
  EXPECT_EQ(e2, "cannot open local file: /nonexistent-dir-qm/y");
}

}  // namespace
