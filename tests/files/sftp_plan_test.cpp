/*
 * Checks the steps that turn a folder into a list of transfers: cleaning relative paths, joining
 * them to a root, ordering entries into a plan and scanning a local tree. The first three run on
 * literal values. The scan needs a real directory, built under a temporary home with a fifo, a
 * socket and symlinks. Plans and scans are compared as exact vectors, so a change of order fails
 * as surely as a missing entry.
 */
#include "files/sftp_transfer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_home.h"

using namespace korvel::files;

TEST(SanitizeRelativePath, Table) {
  struct Case {
    // A std::string and not a C string, so that the row with an embedded NUL keeps its three
    // bytes.
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {".", true, ""},
      {"a/b", true, "a/b"},
      {"a//b/./c/", true, "a/b/c"},
      {"/abs", false, ""},
      {"a/../b", false, ""},
      {"..", false, ""},
      {"a:b/c", true, "a:b/c"},
      {"x\\y", true, "x\\y"},
      {"\\lead", true, "\\lead"},
      {std::string("a\0b", 3), false, ""},
  };
  for (const auto& c : cases) {
    const auto [ok, out] = sanitize_relative_path(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    if (c.ok) { EXPECT_EQ(out, c.out) << c.in; }
  }
}

TEST(JoinTransferPath, Table) {
  // Two empty parts give ".", not an empty path.
  EXPECT_EQ(join_transfer_path("", ""), ".");
  EXPECT_EQ(join_transfer_path("/r", ""), "/r");
  EXPECT_EQ(join_transfer_path("", "a"), "a");
  EXPECT_EQ(join_transfer_path(".", "a"), "a");
  EXPECT_EQ(join_transfer_path("/", "a"), "/a");
  EXPECT_EQ(join_transfer_path("/r/", "a"), "/r/a");
  EXPECT_EQ(join_transfer_path("/r", "a/b"), "/r/a/b");
  EXPECT_EQ(parent_path_of("a/b/c"), "a/b");
  EXPECT_EQ(parent_path_of("a"), "");
}

TEST(PlanDirectoryTransfer, FoldersByDepthThenFilesByBytes) {
  // Only the file m/n/f2 mentions m and m/n, so their folder steps have to be derived from its
  // path. "../evil" and "/abs" must vanish.
  std::vector<TreeEntry> entries = {
      {"z", 0, true},       {"a/b/c", 0, true},    {"a/b", 0, true},
      {"a", 0, true},       {"b.txt", 5, false},   {"a/b/c/f", 7, false},
      {"m/n/f2", 3, false}, {"../evil", 1, false}, {"/abs", 1, false}};
  const auto plan =
      plan_directory_transfer(korvel::files::TransferDirection::Download, "/L", "/R", entries);
  std::vector<std::string> got;
  for (const auto& p : plan)
    got.push_back(std::to_string(static_cast<int>(p.kind)) + ":" + p.local_path + "|" +
                  p.remote_path);
  // Shallower folders come first, so each parent exists before its children, and files follow once
  // their folders are there. Ties go by name.
  EXPECT_EQ(got, (std::vector<std::string>{"0:/L|/R", "0:/L/a|/R/a", "0:/L/m|/R/m", "0:/L/z|/R/z",
                                           "0:/L/a/b|/R/a/b", "0:/L/m/n|/R/m/n",
                                           "0:/L/a/b/c|/R/a/b/c", "1:/L/a/b/c/f|/R/a/b/c/f",
                                           "1:/L/b.txt|/R/b.txt", "1:/L/m/n/f2|/R/m/n/f2"}));
  EXPECT_EQ(plan[7].size, 7);
  EXPECT_EQ(plan[0].direction, korvel::files::TransferDirection::Download);
  // An empty tree still gives one step, the root folder itself.
  EXPECT_EQ(
      plan_directory_transfer(korvel::files::TransferDirection::Upload, "/L", "/R", {}).size(), 1u);
}

TEST(ScanLocalTree, TakesFilesAndFoldersAndReportsTheRest) {
  qmtest::TempHome home;
  const std::string root = home.file("tree");
  qmtest::write_file(root + "/a b/x.txt", "xyz");
  qmtest::write_file(root + "/c:d\\e", "1");
  qmtest::write_file(root + "/.DS_Store", "junk");
  qmtest::write_file(root + "/._meta/inner", "junk");
  qmtest::write_file(root + "/empty", "");
  std::filesystem::create_directories(root + "/sub/deeper");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory_symlink(root + "/sub", root + "/link-to-sub");
  std::filesystem::create_symlink(root + "/empty", root + "/link-to-file");
  // Binding creates the socket's file, which is what the scan meets.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = root + "/sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const LocalScan scan = scan_local_tree(root);
  ::close(s);
  EXPECT_EQ(scan.error, "");
  std::vector<std::string> got;
  for (const auto& e : scan.entries)
    got.push_back((e.is_dir ? "D " : "F ") + e.path + " " + std::to_string(e.size));
  // A link to a file counts as a file with its target's size. A link to a folder becomes a folder
  // with nothing below it: "deeper" shows up under "sub" alone.
  EXPECT_EQ(got, (std::vector<std::string>{"D a b 0", "F a b/x.txt 3", "F c:d\\e 1", "F empty 0",
                                           "F link-to-file 0", "D link-to-sub 0", "D sub 0",
                                           "D sub/deeper 0"}));
  // Everything left out is named.
  std::string skipped;
  for (const auto& s2 : scan.skipped) skipped += s2 + "\n";
  // "link-to-sub" is also among the entries: the folder is taken, its contents are reported as
  // left out.
  for (const char* name : {".DS_Store", "._meta", "fifo", "sock", "link-to-sub"})
    EXPECT_NE(skipped.find(name), std::string::npos) << name << " in " << skipped;

  EXPECT_EQ(scan_local_tree(root + "/empty").error,
            "Local path is not a directory: " + root + "/empty");
  EXPECT_EQ(scan_local_tree(root + "/missing").error,
            "Local path is not a directory: " + root + "/missing");
}
