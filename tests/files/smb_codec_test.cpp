// The SMB2 pieces that need no server: framing and header, paths, directory
// entries, the READ, QUERY_DIRECTORY and SESSION_SETUP answers, and the file
// channel's host split, path resolution and rows.

#include <gtest/gtest.h>

#include "files/shell_smb_session.h"
#include "files/smb_client.h"

using namespace korvel::files;

namespace {

// One FileIdBothDirectoryInformation entry.
Bytes dir_entry(const std::string& name, bool dir, std::uint64_t size, std::uint64_t write_time,
                std::uint32_t next = 0, std::uint64_t change_time = 0) {
  // The name's length field counts UTF-16 bytes, not characters: "sub" takes 6, an emoji outside
  // the basic plane 4.
  const Bytes wide = utf8_to_utf16le(name);
  // The fixed part is 104 bytes and the name starts right after it. Fields not set below stay
  // zero.
  Bytes e(104, 0);
  // Little-endian, lowest byte first, whatever the byte order of the machine running the test.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) e[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto put64 = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) e[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, next);
  put64(24, write_time);
  put64(32, change_time);
  put64(40, size);
  put32(56, dir ? 0x10 : 0x20);
  put32(60, static_cast<std::uint32_t>(wide.size()));
  e.insert(e.end(), wide.begin(), wide.end());
  return e;
}

// Entries chained with 8-byte alignment, as servers send them.
Bytes chain(const std::vector<Bytes>& entries) {
  Bytes out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Bytes e = entries[i];
    if (i + 1 < entries.size()) {
      // Rounds up to a multiple of 8: an entry named "a" is 104 + 2 = 106 bytes and grows to 112,
      // which is also its offset to the next one. The last entry is neither padded nor relinked,
      // so its next offset of 0 ends the chain.
      e.resize((e.size() + 7) / 8 * 8, 0);
      const auto next = static_cast<std::uint32_t>(e.size());
      for (int k = 0; k < 4; ++k) e[k] = static_cast<std::uint8_t>(next >> (8 * k));
    }
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// 1970-01-01 as a FILETIME, which counts steps of 100 ns from 1601-01-01.
constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ull;

}  // namespace

TEST(SmbFrame, HeaderRoundTripAndRefusals) {
  Smb2Header h;
  h.credit_charge = 1;
  h.command = smb2::kCreate;
  h.credits = 1;
  // The upper and lower halves differ and neither is zero, so an id cut to 32 bits on either side
  // would read back as another value.
  h.message_id = 0x0102030405060708ull;
  h.tree_id = 7;
  h.session_id = 0x1122334455667788ull;
  const Bytes head = append_smb2_header(h);
  ASSERT_EQ(head.size(), 64u);
  EXPECT_EQ(Bytes(head.begin(), head.begin() + 6), (Bytes{0xFE, 'S', 'M', 'B', 64, 0}));
  Smb2Header back;
  ASSERT_TRUE(parse_smb2_header(head.data(), head.size(), back));
  EXPECT_EQ(back.command, h.command);
  EXPECT_EQ(back.message_id, h.message_id);
  EXPECT_EQ(back.tree_id, 7u);
  EXPECT_EQ(back.session_id, h.session_id);
  // One byte short of a whole header is refused.
  EXPECT_FALSE(parse_smb2_header(head.data(), 63, back));
  Bytes smb1 = head;
  // 0xFF is the first byte of an SMB1 header, where SMB2 has 0xFE.
  smb1[0] = 0xFF;
  EXPECT_FALSE(parse_smb2_header(smb1.data(), smb1.size(), back));

  // The length in front is big-endian, unlike the SMB2 fields, and leaves out its own four bytes:
  // 0x012345 gives 01 23 45 after the zero byte.
  const Bytes frame = prepend_netbios_header(Bytes(0x012345, 0));
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0, 0x01, 0x23, 0x45}));
  EXPECT_EQ(frame.size(), 0x012345u + 4);
}

TEST(SmbFrame, SessionSetupBodyAndBlob) {
  // 24 fixed bytes and the 3 of the blob make 27. The size field still says 25, as the protocol
  // counts one byte of the variable part in it.
  const Bytes req = smb_session_setup_request({1, 2, 3});
  ASSERT_EQ(req.size(), 27u);
  EXPECT_EQ(read_u16_le(&req[0]), 25);
  EXPECT_EQ(req[3], 1);
  // Offsets count from the start of the SMB2 header, which is not part of this body: 64 + 24 = 88.
  EXPECT_EQ(read_u16_le(&req[12]), 88);
  EXPECT_EQ(read_u16_le(&req[14]), 3);

  // Answer body: offset at 4, length at 6, the blob at offset - 64.
  Bytes body = {9, 0, 0, 0, 72, 0, 3, 0, 0xA, 0xB, 0xC};
  Bytes blob;
  std::string error;
  // Offset 72 less the 64 header bytes is 8, where 0xA stands.
  ASSERT_TRUE(smb_session_setup_blob(body, blob, error));
  EXPECT_EQ(blob, (Bytes{0xA, 0xB, 0xC}));
  // Seven bytes end inside the length field. Offset 63 points into the header, so taking 64 from
  // it would go below zero. Length 4 asks for one byte more than the three present.
  const struct {
    Bytes body;
    const char* message;
  } bad[] = {
      {{9, 0, 0, 0, 72, 0, 3}, "SESSION_SETUP response too short"},
      {{9, 0, 0, 0, 63, 0, 0, 0}, "bad security buffer"},
      {{9, 0, 0, 0, 72, 0, 4, 0, 0xA, 0xB, 0xC}, "bad security buffer"},
      {{9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, "bad security buffer"},
  };
  for (const auto& c : bad) {
    // Cleared so that the message of the case before cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(smb_session_setup_blob(c.body, blob, error));
    EXPECT_EQ(error, c.message);
  }
}

TEST(SmbPaths, ShareRelativeNames) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"/", ""}, {"//", ""}, {"", ""}, {"/docs/a.txt", "docs\\a.txt"}, {"docs", "docs"}};
  // The share's root is the empty name, so leading slashes go and the inner ones turn into
  // backslashes.
  for (const auto& c : cases) EXPECT_EQ(to_smb_path(c.in), c.out) << c.in;
}

TEST(SmbDirectoryInfo, EntriesTimesAndNames) {
  // The 5 extra steps are 500 ns, which must be dropped when the time is cut to whole seconds.
  const std::uint64_t t = kUnixEpochFiletime + 1700000000ull * 10000000ull + 5;
  const Bytes buf =
      chain({dir_entry(".", true, 0, t), dir_entry("..", true, 0, t),
             dir_entry("sub", true, 4096, t), dir_entry("file", false, 12345, 0, 0, t),
             dir_entry("\xF0\x9F\x98\x80", false, 1, kUnixEpochFiletime)});
  const auto rows = parse_smb2_directory_info(buf.data(), buf.size());
  // Five entries went in; "." and ".." are left out.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "sub");
  EXPECT_TRUE(rows[0].is_dir);
  EXPECT_EQ(rows[0].size, 0);  // whatever the server says for a folder
  EXPECT_EQ(rows[0].mtime, 1700000000);
  EXPECT_EQ(rows[1].name, "file");
  EXPECT_EQ(rows[1].size, 12345);
  EXPECT_EQ(rows[1].mtime, 0);  // the last write time counts, not the change time
  EXPECT_EQ(rows[2].name, "\xF0\x9F\x98\x80");
  // This entry's write time is the Unix epoch itself, hence 0. The row before had a write time of
  // zero, which also reads as 0 and not as a date in 1601.
  EXPECT_EQ(rows[2].mtime, 0);
}

TEST(SmbDirectoryInfo, HostileBuffers) {
  // Names a local path must never get, and a name running past the buffer.
  Bytes bad_names =
      chain({dir_entry("", false, 1, 0), dir_entry("a/b", false, 1, 0),
             dir_entry(std::string("n\0ul", 4), false, 1, 0), dir_entry("ok", false, 1, 0)});
  auto rows = parse_smb2_directory_info(bad_names.data(), bad_names.size());
  // A refused name skips just its own entry: the walk goes on and still reaches "ok".
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "ok");

  Bytes cut = chain({dir_entry("first", false, 1, 0), dir_entry("second", false, 1, 0)});
  // "second" needs 12 bytes and 11 are left, so that entry is dropped while the one before it
  // stays.
  cut.resize(cut.size() - 1);
  rows = parse_smb2_directory_info(cut.data(), cut.size());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "first");

  // A name length that wraps 32 bits, a next offset past the end: no read outside.
  Bytes wrap = dir_entry("x", false, 1, 0, 0xFFFFFFF8u);
  // Bytes 60 to 63 hold the name length. In 32 bits 104 + 0xFFFFFFFF wraps to 103, which would
  // seem to fit in this buffer of 106 bytes, so the bounds check must not wrap.
  wrap[60] = wrap[61] = wrap[62] = wrap[63] = 0xFF;
  EXPECT_TRUE(parse_smb2_directory_info(wrap.data(), wrap.size()).empty());
  Bytes far = dir_entry("x", false, 1, 0, 0xFFFFFFF8u);
  // The entry itself is whole and counts; its next offset leads outside, so the walk ends there.
  EXPECT_EQ(parse_smb2_directory_info(far.data(), far.size()).size(), 1u);
  // 103 bytes cannot hold even the fixed part.
  EXPECT_TRUE(parse_smb2_directory_info(far.data(), 103).empty());

  // A lone surrogate reads as U+FFFD; an odd last byte is ignored.
  Bytes lone = dir_entry("ab", false, 1, 0);
  // Turns the first unit into 0xD800, a high surrogate, followed by "b" and not by a low one.
  lone[104] = 0x00;
  lone[105] = 0xD8;
  // Two whole units and half of a third. The byte added below keeps the length of 5 inside the
  // buffer, so only the odd length is under test.
  lone[60] = 5;
  lone.push_back(0x41);
  rows = parse_smb2_directory_info(lone.data(), lone.size());
  ASSERT_EQ(rows.size(), 1u);
  // Written as two literals because "b" is a hex digit and would otherwise be read as part of the
  // last escape.
  EXPECT_EQ(rows[0].name,
            "\xEF\xBF\xBD"
            "b");
}

TEST(SmbAnswers, Read) {
  // An answer with 16 fixed bytes, so its data starts at offset 64 + 16 = 80. The claimed length
  // and the bytes really added are separate arguments, so that a case can make them disagree.
  const auto body = [](std::uint16_t offset, std::uint32_t length, std::size_t data) {
    Bytes b;
    append_u16_le(b, 17);
    append_u16_le(b, offset);
    append_u32_le(b, length);
    append_u32_le(b, 0);
    append_u32_le(b, 0);
    b.resize(b.size() + data, 0x5A);
    return b;
  };
  const struct {
    const char* what;
    std::uint32_t status;
    Bytes body;
    SmbReadResult result;
    std::size_t n;
  } cases[] = {
      {"data", 0, body(80, 3, 3), SmbReadResult::Data, 3},
      {"end of file", smb2::kStatusEndOfFile, {}, SmbReadResult::End, 0},
      {"no data", 0, body(80, 0, 0), SmbReadResult::End, 0},
      {"error", 0xC0000022, body(80, 3, 3), SmbReadResult::Failed, 0},
      {"short body", 0, Bytes(15, 0), SmbReadResult::Failed, 0},
      {"offset in the header", 0, body(63, 3, 3), SmbReadResult::Failed, 0},
      {"data past the body", 0, body(80, 4, 3), SmbReadResult::Failed, 0},
      {"more than asked", 0, body(80, 65537, 65537), SmbReadResult::Failed, 0},
      {"huge length", 0, body(80, 0xFFFFFFFFu, 3), SmbReadResult::Failed, 0},
  };
  for (const auto& c : cases) {
    const std::uint8_t* data = nullptr;
    std::size_t n = 0;
    std::string error;
    // 65536 is the most the caller asked for. The 65537 case carries all its data, so only this
    // limit can refuse it.
    EXPECT_EQ(smb_read_answer(c.status, c.body, 65536, data, n, error), c.result) << c.what;
    EXPECT_EQ(n, c.n) << c.what;
    if (c.result == SmbReadResult::Failed) {
      // The suffix comes from the status; an answer that is malformed under status 0 has none to
      // name.
      EXPECT_EQ(error, c.status ? "READ failed (ACCESS_DENIED)" : "READ failed") << c.what;
    }
    // The data is handed out as a pointer into the body, not copied, so it is good only as long as
    // the body lives.
    if (c.result == SmbReadResult::Data) { EXPECT_EQ(data, c.body.data() + 16) << c.what; }
  }
}

TEST(SmbAnswers, QueryDirectory) {
  const Bytes entries = chain({dir_entry("a", false, 1, 0), dir_entry("b", true, 0, 0)});
  // The fixed part is 8 bytes, so the entries start at offset 72. They are all there in each body;
  // just the claimed offset and length change.
  const auto body = [&](std::uint16_t offset, std::uint32_t length) {
    Bytes b;
    append_u16_le(b, 9);
    append_u16_le(b, offset);
    append_u32_le(b, length);
    b.insert(b.end(), entries.begin(), entries.end());
    return b;
  };
  // The listing goes on only after an answer that brought rows. An empty or tiny answer with
  // status 0 ends it without an error, and a failure ends it too, so a caller looping until done
  // cannot spin.
  const struct {
    const char* what;
    std::uint32_t status;
    Bytes body;
    bool ok;
    bool done;
    std::size_t rows;
  } cases[] = {
      {"rows", 0, body(72, static_cast<std::uint32_t>(entries.size())), true, false, 2},
      {"no more files", smb2::kStatusNoMoreFiles, {}, true, true, 0},
      {"tiny body", 0, Bytes(7, 0), true, true, 0},
      {"empty buffer", 0, body(72, 0), true, true, 0},
      {"refused", 0xC0000022, {}, false, true, 0},
      {"buffer past the body", 0, body(72, static_cast<std::uint32_t>(entries.size()) + 1), false,
       true, 0},
      {"offset in the header", 0, body(60, 4), false, true, 0},
      {"length that wraps", 0, body(72, 0xFFFFFFFFu), false, true, 0},
  };
  for (const auto& c : cases) {
    std::vector<SmbDirEntry> out;
    bool done = false;
    std::string error;
    EXPECT_EQ(smb_query_directory_answer(c.status, c.body, out, done, error), c.ok) << c.what;
    EXPECT_EQ(done, c.done) << c.what;
    EXPECT_EQ(out.size(), c.rows) << c.what;
    if (!c.ok) {
      EXPECT_EQ(error,
                c.status ? "QUERY_DIRECTORY failed (ACCESS_DENIED)" : "QUERY_DIRECTORY failed")
          << c.what;
    }
  }
}

TEST(SmbAnswers, StatusNames) {
  const struct {
    std::uint32_t status;
    const char* name;
  } cases[] = {
      {0xC0000022, "ACCESS_DENIED"},         {0xC0000035, "OBJECT_NAME_COLLISION"},
      {0xC0000034, "OBJECT_NAME_NOT_FOUND"}, {0xC000003A, "OBJECT_PATH_NOT_FOUND"},
      {0xC0000043, "SHARING_VIOLATION"},     {0xC000007F, "DISK_FULL"},
      {0xC00000CC, "BAD_NETWORK_NAME"},      {0xC0000101, "DIRECTORY_NOT_EMPTY"},
      {0xC00000FF, "status 0xC00000FF"},     {0x12345678, "status 0x12345678"},
  };
  for (const auto& c : cases) {
    // Statuses outside the table come out as eight hex digits. 0xC00000FF lies between known ones,
    // so a match by range would show.
    EXPECT_EQ(smb_status_name(c.status), c.name);
    EXPECT_EQ(smb_status_suffix(c.status), std::string(" (") + c.name + ")");
  }
}

TEST(SmbChannel, ConfigFromSavedHost) {
  // Either slash splits the host, and what follows the share is dropped: "docs" is gone. Ports
  // outside the valid range fall back to 445; 65536 + 139 would turn into 139 if it were merely
  // cut to 16 bits. Leading backslashes leave both server and share empty.
  const struct {
    const char* host;
    int port;
    const char* server;
    const char* share;
    int want_port;
  } cases[] = {
      {"fileserver\\public", 0, "fileserver", "public", 445},
      {"fileserver/public/docs", 4450, "fileserver", "public", 4450},
      {"fileserver", -3, "fileserver", "", 445},
      {"fileserver/public", 70000, "fileserver", "public", 445},
      {"fileserver/public", 65536 + 139, "fileserver", "public", 445},
      {"\\\\fileserver\\public", 445, "", "", 445},
  };
  for (const auto& c : cases) {
    korvel::core::SavedSession h;
    h.host = c.host;
    h.port = c.port;
    h.username = "u";
    const SmbConfig config = smb_config_from_session(h, "pw");
    EXPECT_EQ(config.host, c.server) << c.host;
    EXPECT_EQ(config.share, c.share) << c.host;
    EXPECT_EQ(config.port, c.want_port) << c.host;
    EXPECT_EQ(config.user, "u");
    EXPECT_EQ(config.domain, ".");
    EXPECT_EQ(config.password, "pw");
    EXPECT_EQ(config.timeout_ms, 15000);
    EXPECT_EQ(config.step_timeout_ms, korvel::files::kWindowStepTimeoutMs);
    if (config.share.empty()) {
      ShellSmbSession s;
      std::string error;
      // No server runs here: the missing share has to be refused with its own message and not with
      // a network error.
      EXPECT_FALSE(s.connect(config, error));
      EXPECT_EQ(error, "SMB 需要共享名：请在主机填 服务器/共享名");
    }
  }
}

TEST(SmbChannel, PathResolutionAndRows) {
  // Never connected, so paths resolve against the starting folder "/", and ".." cannot climb above
  // it.
  ShellSmbSession s;
  EXPECT_EQ(s.current_path(), "/");
  EXPECT_EQ(s.resolve_path(""), "/");
  EXPECT_EQ(s.resolve_path("."), "/");
  EXPECT_EQ(s.resolve_path(".."), "/");
  EXPECT_EQ(s.resolve_path("docs"), "/docs");
  EXPECT_EQ(s.resolve_path("/abs/x"), "/abs/x");
  // Not connected: operations fail with the client's text, nothing is sent.
  std::string error;
  EXPECT_TRUE(s.list("/", error).empty());
  EXPECT_EQ(error, "smb not connected");
  // A failed listing leaves the current path alone.
  EXPECT_EQ(s.current_path(), "/");

  SmbDirEntry dir{"zeta", true, 0, 100};
  SmbDirEntry old{"Zeta", false, 10, -5};
  SmbDirEntry file{"alpha", false, 2048, 0};
  // Passed in the wrong order on purpose. ".." comes first, then folders, then files by byte
  // value, which puts "Zeta" (0x5A) before "alpha" (0x61).
  const auto rows = smb_entries_to_file_entries({file, old, dir, {"..", true, 0, 0}}, true);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "..");
  EXPECT_EQ(rows[1].name, "zeta");
  // A folder has no size to show: -1 stands for it, and the text is a dash.
  EXPECT_EQ(rows[1].size, -1);
  EXPECT_EQ(rows[1].size_text, "\xE2\x80\x94");
  EXPECT_EQ(rows[2].name, "Zeta");
  // The -5 given above, a time before 1970, becomes 0 and is shown as blank.
  EXPECT_EQ(rows[2].mtime, 0);
  EXPECT_EQ(rows[2].mtime_text, "");
  EXPECT_EQ(rows[3].name, "alpha");
  for (const auto& r : rows) EXPECT_EQ(r.mode, 0u);
  // With no entries and false as the second argument, not even a ".." row is added.
  EXPECT_EQ(smb_entries_to_file_entries({}, false).size(), 0u);
}
