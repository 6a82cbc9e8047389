/*
 * Checks how raw SFTP directory entries become rows of a file list, and how names are judged or
 * made up beside existing files. Entries built by a small helper go through the conversion, and
 * the tests read back order, sizes and modes. The naming tests need no server either: a predicate
 * answers whether a path is taken, and a generated upload name is fed back to the recogniser that
 * must accept it.
 */
#include "files/remote_browse.h"

#include <gtest/gtest.h>

#include "files/file_text.h"
#include "files/shell_sftp_session.h"

using korvel::files::FileEntry;
using korvel::files::make_copy_name;
using korvel::files::sftp_entries_to_file_entries;
using korvel::files::SftpDirEntry;

namespace {
SftpDirEntry raw(const std::string& name, bool dir, std::int64_t size = 10,
                 std::uint32_t perms = 0) {
  SftpDirEntry e;
  e.name = name;
  e.is_dir = dir;
  e.size = size;
  e.mtime = 0;
  // Permissions of 0 mean a default by kind, octal 040755 for a folder and 0100644 for a file, so
  // this helper cannot make an entry whose mode really is 0.
  e.permissions = perms ? perms : (dir ? 0x41EDu : 0x81A4u);
  return e;
}
std::vector<std::string> names(const std::vector<FileEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}
}  // namespace

TEST(SftpRows, OrderDropsDotsAndLeadsWithParent) {
  std::vector<SftpDirEntry> in = {raw("alpha", false), raw(".", true),      raw("zeta", true),
                                  raw("Zeta", false),  raw("..", true),     raw("abc", false),
                                  raw("ab", false),    raw("file2", false), raw("file10", false),
                                  raw("B", true),      raw("a", true)};
  // Folders come before files and each group is in byte order: B sorts before a, Zeta before ab,
  // and file10 before file2 because '1' is less than '2'. Both dot entries of the input go; the
  // leading .. is there because the second argument is true.
  const auto rows = sftp_entries_to_file_entries(in, true);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"..", "B", "a", "zeta", "Zeta", "ab", "abc",
                                                   "alpha", "file10", "file2"}));
  const FileEntry& up = rows[0];
  EXPECT_TRUE(up.is_dir);
  EXPECT_EQ(up.size_text, "\xE2\x80\x94");
  EXPECT_EQ(up.size, -1);
  EXPECT_EQ(up.mtime, 0);
  // The raw .. entry carried mode 0x41ED, so a 0 here shows the row is made afresh, not copied.
  EXPECT_EQ(up.mode, 0u);
  EXPECT_EQ(up.mtime_text, "");
  EXPECT_EQ(names(sftp_entries_to_file_entries(in, false)).front(), "B");
}

TEST(SftpRows, FieldsOfFolderAndFileRows) {
  const auto rows =
      sftp_entries_to_file_entries({raw("d", true, 4096), raw("f", false, 123456789)}, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size, -1);
  EXPECT_EQ(rows[0].size_text, "\xE2\x80\x94");
  EXPECT_EQ(rows[0].mode, 0x41EDu);  // file-type bits kept
  EXPECT_EQ(rows[1].size, 123456789);
  EXPECT_EQ(rows[1].size_text, korvel::files::format_file_size(123456789));
  EXPECT_TRUE(sftp_entries_to_file_entries({}, false).empty());
  EXPECT_EQ(names(sftp_entries_to_file_entries({raw(".", true), raw("..", true)}, true)),
            std::vector<std::string>{".."});
}

TEST(SftpRows, PlainEntryNames) {
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/"})
    EXPECT_FALSE(korvel::files::is_plain_entry_name(bad)) << bad;
  // The length is given because the literal alone would end at the NUL and test a plain "a".
  EXPECT_FALSE(korvel::files::is_plain_entry_name(std::string("a\0b", 3)));
  for (const char* good : {"a:b", "back\\slash", "with blank",
                           "donn\xC3\xA9"
                           "es",
                           "...", ".hidden"})
    EXPECT_TRUE(korvel::files::is_plain_entry_name(good)) << good;
}

TEST(MakeCopyName, Table) {
  auto none = [](const std::string&) { return false; };
  EXPECT_EQ(make_copy_name("/home/u/report.txt", none), "/home/u/report (1).txt");
  EXPECT_EQ(make_copy_name("/home/u/archive.tar.gz", none), "/home/u/archive.tar (1).gz");
  EXPECT_EQ(make_copy_name("/home/u/.profile", none), "/home/u/.profile (1)");
  EXPECT_EQ(make_copy_name("bare.txt", none), "bare (1).txt");
  // The predicate answers true for a taken path, so (1) and (2) are passed over and (3) is the
  // first free one.
  EXPECT_EQ(make_copy_name("/d/x", [](const std::string& p) { return p != "/d/x (3)"; }),
            "/d/x (3)");
  int asked = 0;
  EXPECT_EQ(make_copy_name("/d/a.b",
                           [&](const std::string&) {
                             ++asked;
                             return true;
                           }),
            "/d/a (copy).b");
  // After 999 tries the numbering gives up, and the (copy) name comes back although the predicate
  // calls every path taken.
  EXPECT_EQ(asked, 999);
}

// An upload's hidden sibling is recognised as the file's own only in the form
// that names the file, so clearing leftovers never touches another file's.
TEST(HiddenUploadSibling, NamedAfterTheFileAndRecognisedOnlyForIt) {
  using korvel::files::hidden_upload_sibling;
  using korvel::files::is_hidden_upload_sibling;
  const std::string made = hidden_upload_sibling("/srv/a b.txt");
  ASSERT_EQ(made.rfind("/srv/.a b.txt.", 0), 0u) << made;
  EXPECT_TRUE(is_hidden_upload_sibling(made.substr(5), "a b.txt")) << made;
  EXPECT_NE(hidden_upload_sibling("/srv/a b.txt"), made);
  // A name near the limit leaves no room: the short form names no file.
  const std::string long_name(250, 'n');
  // 250 characters plus two dots, twelve digits and .part would make 269, above the usual limit of
  // 255.
  const std::string short_form = hidden_upload_sibling("/" + long_name);
  EXPECT_EQ(short_form.rfind("/.part-", 0), 0u) << short_form;
  EXPECT_FALSE(is_hidden_upload_sibling(short_form.substr(1), long_name));

  // A match takes exactly twelve lowercase hex digits: eleven, thirteen or capitals fail. The
  // .f.bin entry belongs to f.bin, so sharing the start .f. is not enough.
  const struct {
    const char* entry;
    const char* name;
    bool mine;
  } cases[] = {
      {".f.0123456789ab.part", "f", true},      {".f.0123456789ab.part", "g", false},
      {".f.bin.0123456789ab.part", "f", false}, {".f.0123456789AB.part", "f", false},
      {".f.0123456789a.part", "f", false},      {".f.0123456789abc.part", "f", false},
      {".f.0123456789ab.parts", "f", false},    {"f.0123456789ab.part", "f", false},
      {".f-0123456789ab.part", "f", false},     {"..0123456789ab.part", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_hidden_upload_sibling(c.entry, c.name), c.mine) << c.entry << " of " << c.name;
}
