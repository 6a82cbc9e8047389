// The file panes' pure parts without a window or a server: path helpers and
// texts, the local listing, the table's order, find and breadcrumbs, the
// transfer panel's texts, transfer settings, the permissions text, the
// keep-both name, marks that follow their names through a relist, and local
// file operations through FilePanes on the local disk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "files/connection_key.h"
#include "files/resume_manifest.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "ui/dialogs/permissions_sheet.h"
#include "ui/screens/file_table.h"
#include "ui/screens/transfer_panel.h"
#include "ui/shell/files/file_panes.h"
#include "ui/shell/files/pane_field_keys.h"
#include "ui/shell/files/pane_paths.h"
#include "ui/shell/files/zmodem_notices.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel::ui;
namespace files = korvel::files;

// Builds a listing row by hand. A folder gets size -1 whatever size is passed, the same value
// list_local_directory gives a real folder. The other fields keep their defaults, so tests on
// size_text or mode need a real listing.
files::FileEntry entry(const std::string& name, bool dir, std::int64_t size = 0,
                       std::int64_t mtime = 0) {
  files::FileEntry e;
  e.name = name;
  e.is_dir = dir;
  e.size = dir ? -1 : size;
  e.mtime = mtime;
  return e;
}

// sorted_file_order gives row numbers into rows and leaves rows as it is. Turning them into names
// here makes a failed expectation print names instead of numbers.
std::vector<std::string> names_in_order(const std::vector<files::FileEntry>& rows, int key,
                                        bool asc) {
  std::vector<std::string> out;
  for (std::int32_t i : sorted_file_order(rows, key, asc))
    out.push_back(rows[static_cast<std::size_t>(i)].name);
  return out;
}

// These helpers work on the text alone, so none of the paths has to exist. The odd results are
// part of what they promise: a path without a slash has an empty parent, and a relative path
// normalises to an empty string, which a caller has to tell from "/".
TEST(PanePaths, ParentJoinNormaliseAndSplit) {
  EXPECT_EQ(remote_parent_path("file"), "");
  EXPECT_EQ(remote_parent_path("/file"), "/");
  EXPECT_EQ(remote_parent_path("/a/b"), "/a");
  // The parent is cut at the last slash, so a trailing slash costs one step: "/a/b/" gives "/a/b",
  // not "/a". Normalise first where that matters.
  EXPECT_EQ(remote_parent_path("/a/b/"), "/a/b");
  EXPECT_EQ(join_pane_path("", "x"), "/x");
  EXPECT_EQ(join_pane_path("/", "x"), "/x");
  // Just the base "/" is joined without a second slash. Any other trailing slash is kept and
  // doubles, here to "/a//b".
  EXPECT_EQ(join_pane_path("/a/", "b"), "/a//b");
  // Part by part: a is kept, "." is skipped, b is added and taken off again by "..", c is added,
  // the empty part between the slashes is skipped, d is added. That leaves /a/c/d.
  EXPECT_EQ(normalize_remote_path("/a/./b/../c//d/"), "/a/c/d");
  EXPECT_EQ(normalize_remote_path("/.."), "/");
  EXPECT_EQ(normalize_remote_path("a/b"), "");
  struct Case {
    const char* typed;
    const char* cwd;
    bool ok;
    const char* dir;
    const char* name;
  };
  // The typed text is split at its last slash into a folder and the start of a name. "src/ma"
  // under "/home/u/" gives /home/u/src and "ma", while "/etc/ho" ignores the folder on show. "ma"
  // under "~" is refused because that folder is not absolute, so no absolute folder can be made
  // from it.
  const Case cases[] = {{"src/ma", "/home/u/", true, "/home/u/src", "ma"},
                        {"/etc/ho", "/home/u/", true, "/etc", "ho"},
                        {"ma", "/home/u/", true, "/home/u", "ma"},
                        {"ma", "~", false, "", ""},
                        {"", "/", false, "", ""}};
  for (const Case& c : cases) {
    std::string dir, name;
    EXPECT_EQ(split_typed_remote_path(c.typed, c.cwd, dir, name), c.ok) << c.typed;
    // After a refusal the two outputs are not looked at, so nothing here promises what they hold
    // then.
    if (c.ok) {
      EXPECT_EQ(dir, c.dir) << c.typed;
      EXPECT_EQ(name, c.name) << c.typed;
    }
  }
}

// Rates step by 1000 and sizes by 1024: 1500 B/s reads 1.5 kB/s, but it takes 1536 bytes to read
// 1.5K. The values sit on both sides of each step, where a wrong comparison would show.
TEST(PanePaths, RatesAndSizes) {
  EXPECT_EQ(format_transfer_rate(999.4, "↓"), "↓ 999 B/s");
  EXPECT_EQ(format_transfer_rate(1500, "↓"), "↓ 1.5 kB/s");
  EXPECT_EQ(format_transfer_rate(2500000, "↓"), "↓ 2.5 MB/s");
  EXPECT_EQ(format_transfer_size(512), "512B");
  EXPECT_EQ(format_transfer_size(1023), "1023B");
  EXPECT_EQ(format_transfer_size(1024), "1.0K");
  EXPECT_EQ(format_transfer_size(1536), "1.5K");
  EXPECT_EQ(format_transfer_size(1048576), "1.0M");
  // T is the last unit: 2^50 bytes are 1024 times 2^40, and the number grows past 1023 instead of
  // moving on to another letter.
  EXPECT_EQ(format_transfer_size(1ll << 50), "1024.0T");
  // Below 60 seconds the text is plain seconds, below 3600 it is minutes with two-digit seconds,
  // and from there hours with one decimal. The flag picks the Chinese units, with the same steps.
  EXPECT_EQ(format_duration_short(59, false), "59s");
  EXPECT_EQ(format_duration_short(60, false), "1m00s");
  EXPECT_EQ(format_duration_short(3599, false), "59m59s");
  EXPECT_EQ(format_duration_short(3600, false), "1.0h");
  EXPECT_EQ(format_duration_short(59, true), "59秒");
  EXPECT_EQ(format_duration_short(60, true), "1分00秒");
  EXPECT_EQ(format_duration_short(3600, true), "1.0小时");
}

TEST(PanePaths, LocalListingOrderAndRows) {
  qmtest::TempHome home;
  const std::string dir = home.file("list");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The three sizes lie around the first step: 1023 bytes stay in bytes, 1024 become 1.0K and 1536
  // become 1.5K.
  qmtest::write_file(dir + "/b", std::string(1023, 'x'));
  qmtest::write_file(dir + "/A", std::string(1024, 'x'));
  qmtest::write_file(dir + "/a", std::string(1536, 'x'));
  ASSERT_EQ(::mkdir((dir + "/Z").c_str(), 0700), 0);
  // The mode a new file gets depends on the umask of whoever runs the test, so it is set outright
  // before the listing is read.
  ASSERT_EQ(::chmod((dir + "/b").c_str(), 0640), 0);
  const std::vector<files::FileEntry> rows = list_local_directory(dir);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  // The folder Z comes before the files although its name sorts last. Among the files the case is
  // ignored first, which puts b after both spellings of a, and then settles the tie with "A"
  // before "a".
  EXPECT_EQ(names, (std::vector<std::string>{"..", "Z", "A", "a", "b"}));
  EXPECT_TRUE(rows[1].is_dir);
  EXPECT_EQ(rows[1].size, -1);
  EXPECT_EQ(rows[2].size_text, "1.0K");
  EXPECT_EQ(rows[3].size_text, "1.5K");
  // The listing writes bytes with a space, "1023 B", where format_transfer_size gives "1023B". The
  // two texts are made apart and are not interchangeable.
  EXPECT_EQ(rows[4].size_text, "1023 B");
  EXPECT_EQ(rows[4].mode, 0640u);  // local rows carry their permission bits
  // A folder that cannot be read still gives the way up, so an empty result is not the sign of a
  // failure here.
  EXPECT_EQ(list_local_directory(home.file("missing")).size(), 1u);  // ".." only
}

// An empty path lists "/": its entries are what "/" holds, not what namesakes
// in the program's working folder are.
TEST(PanePaths, EmptyPathListsTheRootAsItIs) {
  qmtest::TempHome home;
  // The names are taken from the machine the test runs on, since what "/" holds differs between
  // systems. ".." is left out because it is a row of the pane and cannot be made as a file below.
  std::vector<std::string> root_dirs;
  for (const files::FileEntry& row : list_local_directory("/"))
    if (row.is_dir && row.name != "..") root_dirs.push_back(row.name);
  ASSERT_FALSE(root_dirs.empty());
  // The working folder belongs to the whole process, so it is kept here and put back right after
  // the listing, before the checks that could end the test early.
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(home.path().c_str()), 0);
  // Each folder of "/" gets a plain file of the same name in the working folder. If the listing
  // looked up its entries by relative name, it would find these files and is_dir would come out
  // false.
  for (const std::string& name : root_dirs) qmtest::write_file(home.file(name), "plain file");
  const std::vector<files::FileEntry> rows = list_local_directory("");
  ASSERT_EQ(::chdir(old_cwd), 0);
  for (const std::string& name : root_dirs) {
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const files::FileEntry& r) { return r.name == name; });
    ASSERT_NE(it, rows.end()) << name;
    EXPECT_TRUE(it->is_dir) << name;
  }
}

TEST(FileTable, OrderByEveryKey) {
  const std::vector<files::FileEntry> rows = {
      entry("b.txt", false, 10, 5),  entry("..", true),    entry("Zeta", true),
      entry("a.PNG", false, 30, -1), entry("alpha", true), entry("c", false, 20, 7)};
  EXPECT_EQ(names_in_order(rows, 0, true),
            (std::vector<std::string>{"..", "alpha", "Zeta", "a.PNG", "b.txt", "c"}));
  // Descending turns the names round within the folders and within the files, but ".." stays on
  // top and the folders stay before the files.
  EXPECT_EQ(names_in_order(rows, 0, false),
            (std::vector<std::string>{"..", "Zeta", "alpha", "c", "b.txt", "a.PNG"}));
  // Size descending: ".." first, folders before files, equal folders by name.
  EXPECT_EQ(names_in_order(rows, 3, false),
            (std::vector<std::string>{"..", "alpha", "Zeta", "a.PNG", "c", "b.txt"}));
  // A negative time sorts after every other one ascending (unsigned compare).
  EXPECT_EQ(names_in_order(rows, 2, true),
            (std::vector<std::string>{"..", "alpha", "Zeta", "b.txt", "c", "a.PNG"}));
  EXPECT_EQ(names_in_order(rows, 1, true),
            (std::vector<std::string>{"..", "alpha", "Zeta", "a.PNG", "b.txt", "c"}));
}

// Checks sorted_file_order against a plain stable sort with compare_file_entries, which serves as
// the definition of the order. A faster way of sorting may replace the one in use as long as it
// gives the same row numbers, ties included.
TEST(FileTable, OrderMatchesTheComparatorOnRandomListings) {
  // The fixed seed gives the same listings on every run of one build, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // The stems are chosen to collide: pairs that differ just in case, names that begin with one
  // another, and two long names that part only after their first 24 characters. An order decided
  // on a short prefix alone would go wrong on them.
  const char* stems[] = {"a",
                         "A",
                         "ab",
                         "Ab",
                         "abc",
                         "b",
                         "readme",
                         "README",
                         "x.txt",
                         "X.TXT",
                         "longer-name-than-sixteen",
                         "longer-name-than-sixteen-b",
                         "z.tar.gz"};
  for (int round = 0; round < 40; ++round) {
    std::vector<files::FileEntry> rows;
    if (round % 2 == 0) rows.push_back(entry("..", true));
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      // The 13 is the number of stems above and has to change with the list.
      std::string name = stems[rng() % 13];
      if (rng() % 3 == 0) name += std::to_string(rng() % 5);
      // Sizes run from -1 to 3 and times from -1 to 2, so ties and negative values turn up often.
      // The cast comes before the subtraction because rng() is unsigned: 0 minus 1 would wrap
      // round to a huge number instead of giving -1.
      rows.push_back(entry(name, rng() % 4 == 0, static_cast<std::int64_t>(rng() % 5) - 1,
                           static_cast<std::int64_t>(rng() % 4) - 1));
    }
    for (int key = 0; key < 4; ++key)
      for (bool asc : {true, false}) {
        std::vector<std::int32_t> want(rows.size());
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::int32_t>(i);
        // The stable sort keeps equal rows in the order they came in, and random listings do hold
        // equal rows. sorted_file_order has to keep that order too, or rows that tie could change
        // places from one listing to the next.
        std::stable_sort(want.begin(), want.end(), [&](std::int32_t a, std::int32_t b) {
          return compare_file_entries(rows[a], rows[b], key, asc);
        });
        EXPECT_EQ(sorted_file_order(rows, key, asc), want) << "key " << key << " asc " << asc;
      }
  }
}

TEST(FileTable, TypesFindAndCrumbs) {
  EXPECT_EQ(file_type_text(entry("..", true)), "");
  EXPECT_EQ(file_type_text(entry("d", true)), "文件夹");
  // Only the part after the last dot counts, in capitals. The plain file text stands in where
  // there is no usable extension: a name that merely starts with a dot, one that ends with a dot,
  // or one whose last part is too long.
  EXPECT_EQ(file_type_text(entry("a.tar.gz", false)), "GZ");
  EXPECT_EQ(file_type_text(entry(".bashrc", false)), "文件");
  EXPECT_EQ(file_type_text(entry("x.", false)), "文件");
  EXPECT_EQ(file_type_text(entry("x.toolongext", false)), "文件");
  // The last argument chooses between a match at the start of the name (true) and one anywhere in
  // it (false). Case is ignored both ways: "read" finds "Readme.md" from the start, and "ME."
  // finds it in the middle.
  EXPECT_TRUE(file_entry_matches(entry("Readme.md", false), "read", true));
  EXPECT_FALSE(file_entry_matches(entry("Readme.md", false), "me.", true));
  EXPECT_TRUE(file_entry_matches(entry("Readme.md", false), "ME.", false));
  // ".." holds the typed dot but is not a match, so a search does not stop on the way up.
  EXPECT_FALSE(file_entry_matches(entry("..", true), ".", false));
  EXPECT_FALSE(file_entry_matches(entry("ab", false), "abc", false));
  // The root is a crumb of its own, followed by home and user, which makes 3. The slash at the end
  // adds no empty crumb, and the path of the last one comes back without it.
  const auto crumbs = split_path_breadcrumbs("/home/user/");
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[1].label, "home");
  EXPECT_EQ(crumbs[2].path, "/home/user");
  EXPECT_EQ(split_path_breadcrumbs("/").size(), 1u);
}

TEST(TransferPanel, StateTexts) {
  files::TransferJobView r;
  r.state = files::TransferState::Running;
  r.transferred = 1000;
  r.total = 4096;
  r.speed = 1024;
  // 1000 of 4096 bytes is 24.4%, shown as 24%. The 3096 bytes left at 1024 a second take 3.02
  // seconds, shown as 3.
  EXPECT_EQ(transfer_state_text(r, false), "24% · 1000B/4.0K · 1.0K/s · 3s left");
  EXPECT_EQ(transfer_state_text(r, true), "24% · 1000B/4.0K · 1.0K/s · 剩3秒");
  r.state = files::TransferState::Paused;
  // An unknown total is 0 and must not be divided by: the text falls back to 0% and leaves the
  // byte counts out, although 1000 bytes have gone over.
  r.total = 0;
  EXPECT_EQ(transfer_state_text(r, false), "Paused · 0%");
  r.state = files::TransferState::Done;
  r.total = 2048;
  EXPECT_EQ(transfer_state_text(r, false), "Done · 2.0K");
  r.state = files::TransferState::Queued;
  EXPECT_EQ(transfer_state_text(r, false), "Queued · 2.0K");
  EXPECT_EQ(transfer_panel_height(0), 0.0f);
  EXPECT_EQ(transfer_panel_height(5), 228.0f);
}

// A job put back from the last run shows at once how far it got: the row of
// a download whose resume manifest marks 3 of its 4 chunks done, and of an
// upload with nothing kept but its file's size; in both languages.
TEST(RestoredTransferRows, ShowWhatTheResumeRecordKnows) {
  qmtest::TempHome home;
  const std::string dst = home.file("big.iso");
  const std::string remote = "/srv/big.iso";
  korvel::core::SshConfig route;
  route.host = "files.example";
  route.port = 2222;
  route.user = "deploy";
  const std::string connection = files::transfer_connection_key(route);
  // 1 KiB short of 4 MiB, so there are 4 chunks of 1 MiB with the last one shorter. That covers a
  // last chunk that is not full while the texts still round to 4.0M.
  const std::uint64_t size = 4 * 1024 * 1024 - 1024;
  const std::string partial = home.file(".part-abc123");
  // The partial file has its full length although chunk 2 is still to come. Its size therefore
  // says nothing about how far the job got; the marks in the manifest have to.
  qmtest::write_file(partial, std::string(size, 'x'));
  struct stat st {};
  // The size and time read here go into the manifest below, so the partial file must not be
  // written again after this line.
  ASSERT_EQ(::stat(partial.c_str(), &st), 0);
  {
    // The manifest object lives in a scope of its own and is gone before FilePanes starts, so the
    // panes work from what was stored on disk.
    files::ResumeManifest m;
    files::ResumeIdentity id;
    // Direction, connection, remote path and local path, parted by newlines, tie the record to one
    // job. They are built from the same values as the saved download further down; if the two
    // drift apart, the record belongs to another job.
    id.transfer = "download\n" + connection + "\n" + remote + "\n" + dst;
    id.source_mtime = 1700000000;
    id.partial_name = ".part-abc123";
    std::string err;
    ASSERT_TRUE(m.create(files::resume_manifest_path(dst), {size, 1024 * 1024, 4}, id, err)) << err;
    m.mark_done(0);
    m.mark_done(1);
    m.mark_done(3);
    // The time is given in nanoseconds: the seconds times 1000000000 plus the rest.
    m.record_partial(st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  }
  const std::string src = home.file("notes.txt");
  // 3000 bytes divided by 1024 is 2.93, hence the 2.9K expected for the upload. Its total comes
  // from this file, since the saved job carries no size.
  qmtest::write_file(src, std::string(3000, 'n'));

  korvel::core::SavedTransfer down;
  down.host = route.host;
  down.port = route.port;
  down.user = route.user;
  down.upload = false;
  down.source = remote;
  down.destination = dst;
  down.label = "big.iso";
  down.connection = connection;
  // The upload starts as a copy to keep host, port, user and connection; what differs is set after
  // it.
  korvel::core::SavedTransfer up = down;
  up.upload = true;
  up.source = src;
  up.destination = "/srv/notes.txt";
  up.label = "notes.txt";

  UiShellModel model{UiShellState{}};
  UiShellWindowOptions options;
  FilePanes panes{model, options};
  panes.start({down, up}, home.path());
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  tabs.push_back(make_terminal_tab(24, 80));
  std::int32_t active = 0;
  // start takes the saved jobs, and the rows are read after a first frame. The one tab is given no
  // connection, and both jobs show as paused.
  panes.frame(tabs, active);
  ASSERT_EQ(model.transfer_rows.size(), 2u);
  EXPECT_EQ(transfer_state_text(model.transfer_rows[0], false), "Paused · 75% · 3.0M/4.0M");
  EXPECT_EQ(transfer_state_text(model.transfer_rows[0], true), "已暂停 · 75% · 3.0M/4.0M");
  EXPECT_EQ(transfer_state_text(model.transfer_rows[1], false), "Paused · 0% · 0B/2.9K");
  EXPECT_EQ(transfer_state_text(model.transfer_rows[1], true), "已暂停 · 0% · 0B/2.9K");
  panes.shutdown();
}

// The tab a restored job runs with: the one connected the way the job was
// queued, never another route to the same host, port and user.
TEST(RestoredTransferRows, RunOnlyWithTheConnectionTheyWereQueuedWith) {
  korvel::core::SshConfig a;
  a.host = "10.0.0.5";
  a.port = 22;
  a.user = "root";
  a.private_key_path = "/home/me/.ssh/id_a";
  // b reaches the same host, port and user as a, but with another key file and through a proxy.
  // Just the connection key tells the two apart.
  korvel::core::SshConfig b = a;
  b.private_key_path = "/home/me/.ssh/id_b";
  b.proxy_host = "jump.example";
  korvel::core::SshConfig other_user = a;
  other_user.user = "admin";
  const std::string key_a = files::transfer_connection_key(a);
  const std::string key_b = files::transfer_connection_key(b);
  // With a recorded connection, that very key has to be among the connected tabs. Without one, a
  // tab with the right host, port and user is taken as long as there is a single route to choose:
  // {a, a} is one route twice and passes, {a, b} are two and fail, and {other_user, b} leaves just
  // b.
  const struct {
    std::vector<korvel::core::SshConfig> connected;
    std::string connection;
    bool found;
    std::string key;  // of the one taken
  } cases[] = {
      {{a, b}, key_b, true, key_b},
      {{b, a}, key_a, true, key_a},
      {{a}, key_b, false, ""},
      {{other_user}, key_a, false, ""},
      {{a, b}, "", false, ""},  // a record without one cannot
                                // tell which
      {{other_user, b}, "", true, key_b},
      {{a, a}, "", true, key_a},
      {{}, key_a, false, ""},
  };
  for (const auto& c : cases) {
    korvel::core::SshConfig out;
    const bool found = pick_restored_config(c.connected, "10.0.0.5", 22, "root", c.connection, out);
    EXPECT_EQ(found, c.found) << c.connected.size() << " " << c.connection;
    if (found) { EXPECT_EQ(files::transfer_connection_key(out), c.key); }
  }
}

TEST(FilePanesSettings, RowsBecomeQueueSettings) {
  // Values arrive as text under the labels of the settings page, and the KB ones become bytes:
  // 2048 gives 2048 * 1024, and 512 gives 524288. Resume is read from the toggle and not from the
  // value. A changed label would leave its setting unread.
  std::vector<korvel::core::SettingRow> rows(5);
  rows[0].label = "并发传输数";
  rows[0].value = "5";
  rows[1].label = "分块大小 (KB)";
  rows[1].value = "2048";
  rows[2].label = "传输限速 (KB/s)";
  rows[2].value = "512";
  rows[3].label = "断点续传";
  rows[3].toggle = false;
  rows[4].label = "分块连接数";
  rows[4].value = "2";
  TransferSettings s = transfer_settings_from(rows);
  EXPECT_EQ(s.concurrency, 5);
  EXPECT_EQ(s.options.chunk_size, 2048 * 1024);
  EXPECT_EQ(s.options.speed_limit, 524288u);
  EXPECT_FALSE(s.options.resume);
  EXPECT_EQ(s.chunk_connections, 2);
  EXPECT_EQ(s.options.timeout_ms, 30000);
  EXPECT_EQ(s.retries, 3);  // no row: the default
  rows[2].value = "0";
  EXPECT_EQ(transfer_settings_from(rows).options.speed_limit, 0u);
  // Retries are found under either language's label. "0" is a real choice and is kept, while "-1"
  // is out of range and gives the default of 3.
  for (const auto& [label, value, retries] : std::vector<std::tuple<std::string, std::string, int>>{
           {"重试次数", "5", 5}, {"Retries", "0", 0}, {"重试次数", "-1", 3}}) {
    std::vector<korvel::core::SettingRow> with = rows;
    with.emplace_back();
    with.back().label = label;
    with.back().value = value;
    EXPECT_EQ(transfer_settings_from(with).retries, retries) << label << " " << value;
  }
}

TEST(FilePanesNames, KeepBothAndModeText) {
  std::vector<std::string> taken = {"/d/a (copy).txt"};
  auto is_taken = [&](const std::string& p) {
    return std::find(taken.begin(), taken.end(), p) != taken.end();
  };
  EXPECT_EQ(keep_both_name("/d/a.txt", {}), "/d/a (copy).txt");
  // The predicate is asked about each name before it is given out. An empty one, as in the line
  // above, means nothing is known to be taken, and the first proposal stands.
  EXPECT_NE(keep_both_name("/d/a.txt", is_taken), "/d/a (copy).txt");
  EXPECT_EQ(keep_both_name("/d/noext", {}), "/d/noext (copy)");
  EXPECT_EQ(permissions_mode_text(0755), "0755    rwxr-xr-x");
  // The set-user-ID bit shows in the digits, 4755, while the letters spell just the nine
  // permission bits and stay as for 0755.
  EXPECT_EQ(permissions_mode_text(04755), "4755    rwxr-xr-x");
  EXPECT_EQ(permissions_mode_text(0), "0000    ---------");
}

TEST(FilePanesModel, MarksFollowTheirNamesThroughARelist) {
  UiShellModel model(UiShellState{});
  model.set_left_pane("/d", {entry("..", true), entry("b", false), entry("c", false)});
  // Marks are row numbers into the listing on show, so they are set after it: rows 1 and 2 are b
  // and c. set_left_pane has to carry them over by name each time it replaces the rows.
  model.state.local_selection = {1, 2};
  model.state.selected_local_entry = 2;
  // A finished transfer adds "a" before them.
  model.set_left_pane("/d",
                      {entry("..", true), entry("a", false), entry("b", false), entry("c", false)});
  EXPECT_EQ(model.state.local_selection, (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(model.state.selected_local_entry, 3);
  // Another folder drops them.
  model.set_left_pane("/e", {entry("..", true), entry("b", false)});
  // The new folder has a b too, in row 1. The mark is still dropped, because a name stands for the
  // same file just within one folder.
  EXPECT_TRUE(model.state.local_selection.empty());
}

// A row picked up for a drag to the right pane is the one dropped, also when
// the left pane is listed again while it is dragged (before, the drop took the
// entry that had moved into its row and uploaded another file).
TEST(FilePanesModel, ADraggedRowFollowsItsNameThroughARelist) {
  UiShellModel model(UiShellState{});
  model.set_left_pane("/d", {entry("..", true), entry("b", false), entry("c", false)});
  model.dragging = true;
  model.drag_row = 1;  // b
  // A finished download adds "a" before it.
  model.set_left_pane("/d",
                      {entry("..", true), entry("a", false), entry("b", false), entry("c", false)});
  EXPECT_TRUE(model.dragging);
  EXPECT_EQ(model.drag_row, 2);
  // Gone from the folder, or another folder on show: nothing is dropped.
  model.set_left_pane("/d", {entry("..", true), entry("a", false), entry("c", false)});
  // c sits in row 2 now, where b was. Had the old number stayed, the drop would have sent c.
  EXPECT_EQ(model.drag_row, -1);
  model.drag_row = 1;
  // This folder has an "a" in row 1 just as the last one did, so neither the name nor the row
  // number may keep the drag alive once the path differs.
  model.set_left_pane("/e", {entry("..", true), entry("a", false)});
  EXPECT_EQ(model.drag_row, -1);
}

// FilePanes on the local disk alone: rename, new folder, chmod, delete, sizes.
class LocalPanes : public ::testing::Test {
 protected:
  // start opens the left pane on the work folder with no saved transfers. With the right pane
  // local as well, the requests below run against the disk and need no server.
  void SetUp() override {
    dir = home.file("work");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    panes.start({}, dir);
    tabs.push_back(make_terminal_tab(24, 80));
    model.state.pane_source[1] = -1;  // both panes local
  }
  // The tests put a request into the model, as the window's controls would, and this one call
  // carries it out and sets the status text.
  void frame() { panes.frame(tabs, active); }

  // Declared first and so destroyed last: the folder is still there while the panes are taken
  // down.
  qmtest::TempHome home;
  std::string dir;
  UiShellModel model{UiShellState{}};
  UiShellWindowOptions options;
  // Has to stay below model and options. Members are built in the order they are declared, and the
  // panes are built from these two.
  FilePanes panes{model, options};
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  std::int32_t active = 0;
};

TEST_F(LocalPanes, RenameNeverReplacesAndNewFolderReports) {
  qmtest::write_file(dir + "/one", "1");
  qmtest::write_file(dir + "/two", "2");
  // The name change holds the kind (0 renames, 1 makes a folder), whether it is for the left pane,
  // a path and the new name. For a rename the path is the entry itself; for a new folder it is the
  // parent.
  model.pending_name_change = true;
  model.name_change = {0, true, dir + "/one", "two"};
  frame();
  EXPECT_EQ(qmtest::read_file(dir + "/two"), "2");
  EXPECT_EQ(qmtest::read_file(dir + "/one"), "1");
  // Just the start is compared, because the reason after the dash is not fixed by this test.
  EXPECT_EQ(model.state.status_text.rfind("Rename failed: two — ", 0), 0u)
      << model.state.status_text;
  model.pending_name_change = true;
  model.name_change = {0, true, dir + "/one", "three"};
  frame();
  EXPECT_EQ(model.state.status_text, "Rename ok: three");
  EXPECT_EQ(qmtest::read_file(dir + "/three"), "1");
  model.pending_name_change = true;
  model.name_change = {1, true, dir, "sub"};
  frame();
  EXPECT_EQ(model.state.status_text, "New folder ok: " + dir + "/sub");
  model.pending_name_change = true;
  // The same folder a second time: an existing one counts as a failure and not as done already.
  // The failure names what was typed, while the success above gives the full path.
  model.name_change = {1, true, dir, "sub"};
  frame();
  EXPECT_EQ(model.state.status_text, "New folder failed: sub");
}

TEST_F(LocalPanes, ChmodIsRealAndDeleteReportsTheFirstFailure) {
  qmtest::write_file(dir + "/f", "x");
  model.pending_chmod = {0, dir + "/f", 0640, true};
  frame();
  EXPECT_EQ(model.state.status_text, "Permissions updated");
  EXPECT_EQ(qmtest::file_mode(dir + "/f"), 0640);

  ASSERT_EQ(::mkdir((dir + "/tree").c_str(), 0755), 0);
  qmtest::write_file(dir + "/tree/inner", "y");
  model.pending_delete_files = true;
  // Each item carries its path and whether it is a folder. The folder goes with the file inside
  // it, but the count is of the items asked for: 2, not 3.
  model.delete_request = {{dir + "/f", false}, {dir + "/tree", true}};
  model.delete_request_from_left = true;
  frame();
  EXPECT_EQ(model.state.status_text, "Deleted 2 items");
  EXPECT_NE(::access((dir + "/tree").c_str(), F_OK), 0);
  ASSERT_EQ(model.state.local_entries.size(), 1u);  // relisted: ".." only
}

TEST_F(LocalPanes, FolderSizeIsTheSumAndLinksDoNotCount) {
  ASSERT_EQ(::mkdir((dir + "/t").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/t/s").c_str(), 0755), 0);
  qmtest::write_file(dir + "/t/a", std::string(100, 'a'));
  qmtest::write_file(dir + "/t/s/b", std::string(250, 'b'));
  // A walk that followed this link would add everything under /usr, and one that counted the link
  // itself would add its own few bytes. Either way the sum would miss 100 + 250 = 350.
  ASSERT_EQ(::symlink("/usr", (dir + "/t/link").c_str()), 0);
  model.request_folder_size(0, dir + "/t");
  const std::string key = UiShellModel::folder_size_key(0, dir + "/t");
  // -2 stands for a size still being worked out. It is set by the request itself, before any
  // frame, so the loop below can wait for it to change.
  EXPECT_EQ(model.background_results[key], -2);
  // The walk runs beside the frames, so the result is polled. The limit of 2000 rounds turns a
  // walk that never ends into a failed check instead of a test that hangs.
  for (int i = 0; i < 2000 && model.background_results[key] == -2; ++i) {
    frame();
    ::usleep(1000);
  }
  EXPECT_EQ(model.background_results[key], 350);
  // The same path on the right pane is another folder.
  EXPECT_EQ(model.background_results.count(UiShellModel::folder_size_key(1, dir + "/t")), 0u);
}

TEST_F(LocalPanes, ShutdownStopsAWalkUnderWay) {
  model.request_folder_size(0, "/usr");
  frame();  // the walk starts
  panes.shutdown();  // tells it to stop and joins it
  panes.shutdown();  // a second call does nothing
  // There is no value to compare: coming back from both calls is the result.
  SUCCEED();
}

// Two windows of the program on one home: the one that ends last, with no
// unfinished transfer of its own, must not delete the other one's.
TEST_F(LocalPanes, ExitKeepsTheUnfinishedTransfersAnotherWindowSaved) {
  korvel::core::SavedTransfer other;
  other.host = "files.example";
  other.user = "deploy";
  other.upload = false;
  other.source = "/srv/big.iso";
  other.destination = home.file("big.iso");
  other.label = "big.iso";
  ::setenv("KORVEL_XFER_QUEUE", home.file("transfer_queue.tsv").c_str(), 1);
  // Stored after SetUp has started these panes, as a second window would do while this one is
  // open. The panes were started with no jobs, so writing out their own list on exit would empty
  // the file.
  ASSERT_TRUE(korvel::core::save_transfer_queue({other}));
  panes.shutdown();
  std::vector<korvel::core::SavedTransfer> stored;
  korvel::core::load_transfer_queue(stored);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].source, "/srv/big.iso");
}

// A relative path typed into the path field names a folder under the one the
// pane shows, never one under the program's working folder.
TEST_F(LocalPanes, ATypedRelativePathIsUnderTheShownFolder) {
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  const std::string cwd = home.file("cwd");
  ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
  // If a typed "sub" were looked up from the working folder, it would be found here, and the pane
  // would show this folder without any error.
  ASSERT_EQ(::mkdir((cwd + "/sub").c_str(), 0755), 0);  // a namesake
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  frame();
  ASSERT_EQ(model.state.local_path, dir);
  // Each step starts from where the last one ended: down into sub, back up, then down again by a
  // path that has to be tidied first.
  const struct {
    const char* typed;
    std::string shown;
  } steps[] = {{"sub", dir + "/sub"}, {"..", dir}, {"./sub/../sub", dir + "/sub"}};
  for (const auto& step : steps) {
    model.pending_left_pane_path = step.typed;
    frame();
    EXPECT_EQ(model.state.local_path, step.shown) << step.typed << ": " << model.state.status_text;
  }
  model.pending_left_pane_path = "missing";
  frame();
  EXPECT_EQ(model.state.status_text, "List failed: missing");
  // A failed listing leaves the pane on the folder it showed, so the next relative path still has
  // a sound base.
  EXPECT_EQ(model.state.local_path, dir + "/sub");
  ASSERT_EQ(::chdir(before), 0);
}

TEST_F(LocalPanes, BothLocalPanesRefuseATransfer) {
  // Neither file exists. The message about the panes shows that the choice of sides is checked
  // before the files are looked at.
  model.pending_transfers.push_back({dir + "/x", dir + "/y", true, false});
  frame();
  EXPECT_EQ(model.state.status_text, "Both panes are local");
}

// The file channel a files tab opens by itself through the window's one
// connect, with a callback that fails:
// a missing secret opens the host editor on the field with the notice, any
// other failure says so in the right pane with the action to add a session.
TEST(FileChannelConnect, AMissingSecretOpensTheEditorAndAFailureSaysWhy) {
  using Kind = korvel::terminal::ConnectionCredentialKind;
  struct Case {
    Kind kind;
    std::int32_t field;  // the editor's focused field; -1: no editor
    const char* text;  // the editor's notice, or the start of the pane's message
  };
  // Each kind of missing secret leads to its own editor field and notice. Kind None means nothing
  // the user could fill in is missing, so the pane's message carries the reason, which ends in the
  // error the callback gave.
  const Case cases[] = {
      {Kind::Password, 4, "No password on this device; enter it to reconnect"},
      {Kind::KeyPassphrase, 6, "Enter the key passphrase, then save to reconnect"},
      {Kind::PrivateKeyFile, 5, "Choose a local private key, then save to reconnect"},
      {Kind::None, -1,
       "File transfer connection failed\nCheck this host's SSH credentials and SFTP service.\n"
       "refused by test"},
  };
  for (const Case& c : cases) {
    qmtest::TempHome home;
    UiShellState state;
    korvel::core::SessionItem host;
    host.title = "box";
    host.id = "box-1";
    host.host = "127.0.0.1";
    host.saved = true;
    state.hosts.push_back(host);
    UiShellModel model{std::move(state)};
    UiShellWindowOptions options;
    // Takes the place of the real connect: it fails at once, and the kind it fills in is what
    // decides between the editor and the message in the pane.
    options.on_connect_sftp = [&](int, files::ShellSftpSession&, std::string& error,
                                  korvel::terminal::ConnectionCredentialRequest& request) {
      error = "refused by test";
      request.kind = c.kind;
      request.status = korvel::native::CredentialLoadStatus::NotFound;
      return false;
    };
    int drafts = 0;
    // Counts its calls so the test can tell that the editor was filled once and not again on each
    // frame. It accepts index 0 alone, the one host in the state.
    options.on_load_host_draft = [&](int index, HostDraft& draft) {
      ++drafts;
      draft.name = "box";
      return index == 0;
    };
    std::vector<std::unique_ptr<TerminalTab>> tabs;
    tabs.push_back(make_terminal_tab(24, 80));
    std::int32_t active = 0;
    {
      TerminalWindow term(model, options, tabs, active, [] {
        return static_cast<std::int64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
      });
      FilePanes panes{model, options};
      panes.start({}, home.path());
      // The panes get a pointer into term, so term is declared before them and outlives them. The
      // shutdowns at the end keep to the same order, panes first.
      panes.set_connect_job(&term.job);
      model.pending_open_files_tab = 0;
      // The outcome shows up in some later frame, so rounds are run until either ending is seen.
      // After 30 seconds without one the test fails and prints what the pane says.
      const bool ended = qmtest::wait_until(
          [&] {
            term.take_requests();
            panes.frame(tabs, active);
            return model.state.host_editor_open ||
                   model.state.remote_pane_message.rfind("File transfer", 0) == 0;
          },
          std::chrono::seconds(30));
      ASSERT_TRUE(ended) << model.state.remote_pane_message;
      ASSERT_EQ(tabs.size(), 2u);
      EXPECT_TRUE(model.state.remote_entries.empty());
      if (c.field >= 0) {
        EXPECT_EQ(drafts, 1);
        EXPECT_EQ(model.state.host_editor_notice, c.text);
        EXPECT_TRUE(model.state.host_editor_connect_after_save);
        EXPECT_EQ(model.state.host_editor_focus, c.field);
        EXPECT_EQ(model.state.remote_pane_message, "refused by test");
        EXPECT_EQ(model.state.status_text, "refused by test");
        // The files tab is the second one, added after the tab the test began with. The request to
        // reconnect names that tab and is marked as a file channel, so that saving the host is
        // tied to it and not to a terminal.
        EXPECT_EQ(model.pending_host_reconnect.tab_id, tabs[1]->id);
        EXPECT_TRUE(model.pending_host_reconnect.file_channel);
        EXPECT_EQ(model.pending_host_reconnect.host_id, "box-1");
      } else {
        EXPECT_EQ(drafts, 0);
        EXPECT_FALSE(model.state.host_editor_open);
        EXPECT_EQ(model.state.remote_pane_message, c.text);
        EXPECT_EQ(model.state.remote_pane_action, "+ Add SSH session for this host");
      }
      panes.shutdown();
      term.shutdown();
    }
  }
}

TEST(PaneFieldKeys, PathEditorEditsAndRequestsTheTrimmedPath) {
  UiShellModel model(UiShellState{});
  model.state.page = static_cast<UiPage>(2);
  model.set_right_pane("/srv/data", {entry("..", true)});
  model.state.pane_path_popover = 1;
  model.state.pane_field_text = "/srv/data";
  // 9 is the length of "/srv/data", so the caret stands at its end. Plain inserting would give
  // "/srv/data/etc/ ".
  model.state.pane_field_caret = 9;
  std::string clip;
  bool written = false;
  // The first edit beginning with "/" replaces the whole path.
  EXPECT_TRUE(handle_pane_text(model, "/etc/ \t"));
  EXPECT_EQ(model.state.pane_field_text, "/etc/ ");  // the tab (a control) is dropped
  model.state.pane_field_caret = 0;  // later edits insert at the caret
  EXPECT_TRUE(handle_pane_text(model, "  "));
  EXPECT_EQ(model.state.pane_field_text, "  /etc/ ");
  PaneKey enter;
  enter.kind = PaneKey::Enter;
  EXPECT_TRUE(handle_pane_key(model, enter, clip, written));
  // Spaces at both ends and the trailing slash are taken off only when the path is requested: the
  // field held "  /etc/ " until then.
  EXPECT_EQ(model.take_right_pane_path(), "/etc");
  EXPECT_EQ(model.state.pane_path_popover, -1);
  // Spaces only request nothing.
  model.state.pane_path_popover = 0;
  model.state.pane_field_text = "   ";
  // The key still counts as handled, though no path comes of it. The pane must not be sent to an
  // empty path, which would list "/".
  EXPECT_TRUE(handle_pane_key(model, enter, clip, written));
  EXPECT_EQ(model.take_left_pane_path(), "");
}

// A paste refused for its length leaves the path field as it was: its text,
// caret and selection, and an untouched path's replace-on-slash for the next
// edit.
TEST(PaneFieldKeys, ARefusedPasteLeavesThePathFieldAsItWas) {
  // 1025 bytes, one more than the field takes; its first 1024 are accepted at the end of this
  // test.
  const std::string too_long = "/" + std::string(1024, 'p');
  struct Case {
    const char* name;
    bool touched;
    std::int32_t caret, anchor;
    std::string pasted;
  } cases[] = {
      {"untouched path, leading slash", false, 9, -1, too_long},
      {"untouched path with a selection, leading slash", false, 5, 1, too_long},
      {"edited path, selection kept", true, 4, 1, too_long.substr(1)},
  };
  for (const Case& c : cases) {
    UiShellModel model(UiShellState{});
    model.state.page = static_cast<UiPage>(2);
    model.state.pane_path_popover = 1;
    model.state.pane_field_text = "/srv/data";
    model.state.pane_field_caret = c.caret;
    model.state.pane_field_anchor = c.anchor;
    // The flag tells whether the path has been edited since the field opened. While it is false,
    // text that starts with a slash replaces the whole path. In the third case it is true, so 1024
    // bytes go in place of 3 selected ones: 9 - 3 + 1024 = 1030, which is too long again.
    model.path_edit_touched = c.touched;
    // A refused paste still returns true, so the text is used up and does not go on to something
    // else.
    EXPECT_TRUE(handle_pane_text(model, c.pasted)) << c.name;
    EXPECT_EQ(model.state.pane_field_text, "/srv/data") << c.name;
    EXPECT_EQ(model.state.pane_field_caret, c.caret) << c.name;
    EXPECT_EQ(model.state.pane_field_anchor, c.anchor) << c.name;
    EXPECT_EQ(model.path_edit_touched, c.touched) << c.name;
  }
  // What fits is still taken, the untouched path replaced.
  UiShellModel model(UiShellState{});
  model.state.page = static_cast<UiPage>(2);
  model.state.pane_path_popover = 1;
  model.state.pane_field_text = "/srv/data";
  model.state.pane_field_caret = 9;
  // Exactly at the limit. It fits because it replaces the 9 bytes that were there; inserted at the
  // caret it would come to 1033 and be refused.
  EXPECT_TRUE(handle_pane_text(model, too_long.substr(0, 1024)));
  EXPECT_EQ(model.state.pane_field_text, too_long.substr(0, 1024));
  EXPECT_EQ(model.state.pane_field_anchor, -1);
}

TEST(PaneFieldKeys, CaretSelectionClipboardAndFind) {
  UiShellModel model(UiShellState{});
  model.state.page = static_cast<UiPage>(2);
  std::string clip;
  bool written = false;
  PaneKey key;
  key.kind = PaneKey::Letter;
  key.letter = 'f';
  key.ctrl = true;
  model.state.active_pane = 0;
  EXPECT_TRUE(handle_pane_key(model, key, clip, written));
  EXPECT_TRUE(model.pane_find_active);
  EXPECT_EQ(model.state.pane_path_popover, 0);
  // The é takes two bytes in UTF-8, which makes the steps of the caret and of Backspace differ
  // from steps of one byte.
  handle_pane_text(model, "héllo");
  PaneKey left;
  left.kind = PaneKey::Left;
  // Shift keeps the start of the selection at the end of the text while the caret moves left, so
  // two presses select "lo".
  left.shift = true;
  handle_pane_key(model, left, clip, written);
  handle_pane_key(model, left, clip, written);
  PaneKey copy = key;
  // Control was carried over from key, so this is Ctrl+X: the selection goes to the clipboard and
  // out of the field.
  copy.letter = 'x';
  handle_pane_key(model, copy, clip, written);
  EXPECT_TRUE(written);
  EXPECT_EQ(clip, "lo");
  EXPECT_EQ(model.state.pane_field_text, "hél");
  PaneKey back;
  back.kind = PaneKey::Backspace;
  handle_pane_key(model, back, clip, written);
  EXPECT_EQ(model.state.pane_field_text, "hé");
  handle_pane_key(model, back, clip, written);
  EXPECT_EQ(model.state.pane_field_text, "h");  // a whole code point
  PaneKey enter;
  enter.kind = PaneKey::Enter;
  handle_pane_key(model, enter, clip, written);
  EXPECT_TRUE(model.pane_find_submitted);  // find mode: search on, field stays
  EXPECT_EQ(model.state.pane_path_popover, 0);
  PaneKey esc;
  esc.kind = PaneKey::Escape;
  handle_pane_key(model, esc, clip, written);
  EXPECT_EQ(model.state.pane_path_popover, -1);
  // Escape has to clear the find mode along with the field, or the next path field would open as a
  // search.
  EXPECT_FALSE(model.pane_find_active);
  // A letter with no field open is the type-ahead.
  PaneKey letter;
  letter.kind = PaneKey::Letter;
  letter.letter = 'q';
  EXPECT_TRUE(handle_pane_key(model, letter, clip, written));
  EXPECT_EQ(model.type_ahead_letter, 'q');
}

TEST(ZmodemNotices, TheLastNoticeReachesTheStatusLineOnce) {
  UiShellModel model(UiShellState{});
  zmodem_upload_notice("/tmp/a", false);
  // A notice may come from another thread. Joining it at once makes sure it is the later of the
  // two, and the later one takes the place of the upload's.
  std::thread([] { zmodem_download_notice("/tmp/b", true); }).join();
  drain_zmodem_notice(model);
  EXPECT_EQ(model.state.status_text, "Downloaded: /tmp/b");
  // The status is emptied by hand so that a notice kept after the first drain would show up again
  // here.
  model.set_status("");
  drain_zmodem_notice(model);
  EXPECT_EQ(model.state.status_text, "");
}

TEST(FolderSize, StopsWhenTold) {
  // Set before the walk begins. The result 0 for a folder that is not empty shows that the flag is
  // looked at before anything is added, and that a stopped walk returns what it has so far.
  std::atomic<bool> stop{true};
  EXPECT_EQ(local_folder_size("/usr", stop), 0);
}

}  // namespace
