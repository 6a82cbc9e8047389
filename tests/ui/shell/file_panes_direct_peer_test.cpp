// The file panes (FilePanes, no window) over the channels that copy at once
// instead of through the queue, FTP against vsftpd and SMB against smbd: a
// copy onto an existing file asks with the conflict dialog first, whatever
// its direction, and the answers do what they say; a rename never replaces
// an entry that has the new name; the refusals name the channel they come
// from; a copy cut off by its server keeps its failure on the status line;
// a copy over a connection lost while idle says so instead of asking; a
// batch of copies lists the panes once when it is done.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "files/file_text.h"
#include "files/shell_ftp_session.h"
#include "files/shell_smb_session.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/smbd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "ui/shell/files/file_panes.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel::ui;
namespace files = korvel::files;

enum class Proto { Ftp, Smb };

// The channels as they are, counting the folders they list.
template <typename Channel>
class Counted : public Channel {
 public:
  std::vector<files::FileEntry> list(const std::string& path, std::string& error) override {
    ++lists;
    return Channel::list(path, error);
  }
  int lists = 0;
};

int lists_of(files::RemoteBrowse& channel) {
  if (auto* ftp = dynamic_cast<Counted<files::ShellFtpSession>*>(&channel)) return ftp->lists;
  return dynamic_cast<Counted<files::ShellSmbSession>&>(channel).lists;
}

// One server of the kind and a way to open a channel to it.
struct Server {
  explicit Server(Proto p) : proto(p) {
    if (p == Proto::Ftp)
      ftp = std::make_unique<qmtest::FtpFixture>(qmtest::FtpFixture::Kind::VsftpdPlain);
    else smb = std::make_unique<qmtest::SmbdFixture>();
  }
  bool ok() const { return ftp ? ftp->ok : smb->ok; }
  std::string error() const { return ftp ? ftp->error + ftp->log() : smb->error + smb->log(); }
  std::unique_ptr<files::RemoteBrowse> open(std::string& error) const {
    if (ftp) {
      files::FtpConfig c;
      c.host = ftp->host;
      c.port = ftp->port;
      c.user = ftp->user;
      c.password = ftp->password;
      c.io_timeout_ms = 20000;
      auto s = std::make_unique<Counted<files::ShellFtpSession>>();
      if (!s->connect(c, error)) return nullptr;
      return s;
    }
    files::SmbConfig c;
    c.host = smb->host;
    c.port = smb->port;
    c.user = smb->user;
    c.domain = ".";
    c.password = smb->password;
    c.share = smb->share;
    c.io_timeout_ms = 10000;
    auto s = std::make_unique<Counted<files::ShellSmbSession>>();
    if (!s->connect(c, error)) return nullptr;
    return s;
  }
  // The folder the test works in, as the channel names it.
  std::string root() const { return ftp ? ftp->work_dir : "/"; }
  const char* name() const { return proto == Proto::Ftp ? "FTP" : "SMB"; }

  Proto proto;
  std::unique_ptr<qmtest::FtpFixture> ftp;
  std::unique_ptr<qmtest::SmbdFixture> smb;
};

class DirectPanes : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    ldir = home.file("local");
    ASSERT_EQ(::mkdir(ldir.c_str(), 0755), 0);
    for (int i = 0; i < 2; ++i) {
      tabs.push_back(make_terminal_tab(24, 80));
      tabs.back()->in_use = true;
      std::string error;
      tabs.back()->browse = server.open(error);
      ASSERT_TRUE(tabs.back()->browse) << error;
    }
    std::string error;
    rdir = files::join_remote_path(server.root(), "qm-direct-" + std::to_string(::getpid()));
    ASSERT_TRUE(channel().make_directory(rdir, error)) << error;
    panes.start({}, ldir);
    model.pending_right_pane_path = rdir;
    frame();
    ASSERT_EQ(model.state.remote_path, rdir) << model.state.status_text;
  }
  void TearDown() override { panes.shutdown(); }
  void frame() { panes.frame(tabs, active); }
  files::RemoteBrowse& channel() { return *tabs[0]->browse; }
  // A file put on the server through the channel (so its own user owns it).
  void put(const std::string& name, const std::string& data) {
    const std::string tmp = home.file("put.tmp");
    qmtest::write_file(tmp, data);
    std::string error;
    ASSERT_TRUE(channel().upload(tmp, rdir + "/" + name, error)) << error;
  }
  std::string get(const std::string& name) {
    const std::string tmp = home.file("get.tmp");
    ::unlink(tmp.c_str());
    std::string error;
    if (!channel().download(rdir + "/" + name, tmp, error)) return "<" + error + ">";
    return qmtest::read_file(tmp);
  }
  void answer(int choice) {
    model.pending_conflict_choice = choice;
    model.state.conflict_dialog_open = false;
  }

  qmtest::TempHome home;
  Server server{GetParam()};
  std::string ldir, rdir;
  UiShellModel model{UiShellState{}};
  UiShellWindowOptions options;
  FilePanes panes{model, options};
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  std::int32_t active = 0;
};

TEST_P(DirectPanes, ACopyOntoAnExistingFileAsksFirst) {
  put("clash.txt", "server copy");
  qmtest::write_file(ldir + "/clash.txt", "local copy");
  put("up.txt", "old bytes");
  qmtest::write_file(ldir + "/up.txt", "new bytes");
  const TransferRequest download{rdir + "/clash.txt", ldir + "/clash.txt", false, false};
  const TransferRequest upload{ldir + "/up.txt", rdir + "/up.txt", true, false};

  struct Step {
    TransferRequest request;
    int choice;  // 1 overwrite, 3 skip, 5 keep both
    std::string file;  // local path or remote name checked after the answer
    bool local;
    std::string before, after;
  };
  const Step steps[] = {
      {download, 3, ldir + "/clash.txt", true, "local copy", "local copy"},
      {download, 1, ldir + "/clash.txt", true, "local copy", "server copy"},
      {upload, 3, "up.txt", false, "old bytes", "old bytes"},
      {upload, 5, "up (copy).txt", false, "<", "new bytes"},
      {upload, 1, "up.txt", false, "old bytes", "new bytes"},
  };
  for (const Step& step : steps) {
    const std::string at = step.request.source + " " + std::to_string(step.choice);
    model.pending_transfers.push_back(step.request);
    frame();
    ASSERT_TRUE(model.state.conflict_dialog_open) << at << ": " << model.state.status_text;
    const std::string now = step.local ? qmtest::read_file(step.file) : get(step.file);
    EXPECT_EQ(now.substr(0, step.before.size()), step.before) << at;
    answer(step.choice);
    frame();
    EXPECT_FALSE(model.state.conflict_dialog_open) << at;
    EXPECT_EQ(step.local ? qmtest::read_file(step.file) : get(step.file), step.after) << at;
  }
  // A name that is free is copied at once.
  qmtest::write_file(ldir + "/free.txt", "free");
  model.pending_transfers.push_back({ldir + "/free.txt", rdir + "/free.txt", true, false});
  frame();
  EXPECT_FALSE(model.state.conflict_dialog_open);
  EXPECT_EQ(model.state.status_text, "Transferred free.txt");
  EXPECT_EQ(get("free.txt"), "free");
}

// Many files copied in one frame (a marked selection dropped on the other
// pane, Overwrite all) list each pane once when the batch is done, not once
// per file: a folder of thousands of marked files froze the window for hours,
// each copy listing both panes again and again. The status line still ends
// on what the copies said.
TEST_P(DirectPanes, ABatchOfCopiesListsThePanesOnceAfterIt) {
  const std::vector<std::string> names = {"b1.txt", "b2.txt", "b3.txt", "b4.txt"};
  for (const std::string& name : names) {
    qmtest::write_file(ldir + "/" + name, "bytes of " + name);
    model.pending_transfers.push_back({ldir + "/" + name, rdir + "/" + name, true, false});
  }
  model.pending_right_pane_path = rdir;  // settles the right pane in this folder first
  frame();
  const int before = lists_of(channel());
  for (const std::string& name : names)
    model.pending_transfers.push_back({ldir + "/" + name, rdir + "/again-" + name, true, false});
  frame();
  EXPECT_EQ(model.state.status_text, "Transferred b4.txt");
  // One listing for the clash test of the batch, one for the pane after it.
  EXPECT_EQ(lists_of(channel()) - before, 2);
  std::vector<std::string> shown;
  for (const auto& e : model.state.remote_entries) shown.push_back(e.name);
  for (const std::string& name : names) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), "again-" + name), shown.end()) << name;
    EXPECT_EQ(get("again-" + name), "bytes of " + name);
  }

  // A failure after the last copy stays on the status line, as it did when
  // each copy listed the panes at once.
  model.pending_transfers.push_back({ldir + "/b1.txt", rdir + "/late-b1.txt", true, false});
  model.pending_transfers.push_back({ldir + "/gone.txt", rdir + "/gone.txt", true, false});
  frame();
  EXPECT_EQ(model.state.status_text.rfind("Transfer failed: ", 0), 0u) << model.state.status_text;
  shown.clear();
  for (const auto& e : model.state.remote_entries) shown.push_back(e.name);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "late-b1.txt"), shown.end());
}

// An SMB server matches names whatever their case: a file sent under another
// case of an existing name would replace that file, so it asks first, and
// Keep both passes over copies named in another case too. FTP (vsftpd on
// Linux) tells the cases apart and takes it as a new file.
TEST_P(DirectPanes, ACopyOntoAnotherCaseOfANameAsksWhereTheServerMatchesIt) {
  const bool folds = GetParam() == Proto::Smb;
  put("report.txt", "server copy");
  put("report (copy).txt", "older copy");
  qmtest::write_file(ldir + "/Report.TXT", "local copy");
  model.pending_transfers.push_back({ldir + "/Report.TXT", rdir + "/Report.TXT", true, false});
  frame();
  EXPECT_EQ(model.state.conflict_dialog_open, folds) << model.state.status_text;
  EXPECT_EQ(get("report.txt"), "server copy");
  if (folds) {
    answer(5);
    frame();
    EXPECT_EQ(get("report.txt"), "server copy");
    EXPECT_EQ(get("report (copy).txt"), "older copy");
    EXPECT_EQ(model.state.status_text, "Transferred Report (copy) (1).TXT");
    EXPECT_EQ(get("Report (copy) (1).TXT"), "local copy");
  } else {
    EXPECT_EQ(get("Report.TXT"), "local copy");
  }
  // A name the SMB server cannot hold is no clash there: the copy says why it failed.
  qmtest::write_file(ldir + "/what?.txt", "q");
  model.pending_transfers.push_back({ldir + "/what?.txt", rdir + "/what?.txt", true, false});
  frame();
  EXPECT_FALSE(model.state.conflict_dialog_open);
  EXPECT_EQ(model.state.status_text.rfind(folds ? "Transfer failed: " : "Transferred ", 0), 0u)
      << model.state.status_text;
}

TEST_P(DirectPanes, RenameOntoAnExistingNameIsRefusedAndKeepsBoth) {
  put("a.txt", "first");
  put("b.txt", "second");
  model.pending_right_pane_path = rdir;
  frame();
  model.pending_name_change = true;
  model.name_change = {0, false, rdir + "/a.txt", "b.txt"};
  frame();
  EXPECT_EQ(model.state.status_text.rfind("Rename failed: b.txt", 0), 0u)
      << model.state.status_text;
  EXPECT_EQ(get("a.txt"), "first");
  EXPECT_EQ(get("b.txt"), "second");
}

// The confirmation asks about a folder "and all folder contents": a folder
// that holds files and folders goes with them, and the pane shows it gone.
TEST_P(DirectPanes, DeletingAFolderTakesWhatItHolds) {
  std::string error;
  ASSERT_TRUE(channel().make_directory(rdir + "/full", error)) << error;
  ASSERT_TRUE(channel().make_directory(rdir + "/full/inner", error)) << error;
  put("full/a.txt", "a");
  put("full/inner/b.txt", "b");
  put("keep.txt", "k");
  model.pending_right_pane_path = rdir;
  frame();
  model.pending_delete_files = true;
  model.delete_request_from_left = false;
  model.delete_request = {{rdir + "/full", true}};
  frame();
  EXPECT_EQ(model.state.status_text, "Deleted 1 items");
  std::vector<std::string> names;
  for (const auto& e : model.state.remote_entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"..", "keep.txt"}));
  EXPECT_TRUE(channel().list(rdir + "/full", error).empty());
  EXPECT_FALSE(error.empty());
}

TEST_P(DirectPanes, RefusalsNameTheChannel) {
  const std::string p = server.name();
  std::string error;
  ASSERT_TRUE(channel().make_directory(rdir + "/sub", error)) << error;
  ASSERT_EQ(::mkdir((ldir + "/dir").c_str(), 0755), 0);
  // A folder either way.
  model.pending_transfers.push_back({rdir + "/sub", ldir + "/sub", false, true});
  frame();
  EXPECT_EQ(model.state.status_text, p + " directory transfer not supported");
  model.dropped_files.push_back(ldir + "/dir");
  frame();
  EXPECT_EQ(model.state.status_text, p + " directory upload not supported");
  // Both panes on this kind of channel.
  model.state.pane_source[0] = 1;
  model.pending_left_pane_path = rdir;
  frame();
  ASSERT_EQ(model.state.local_path, rdir) << model.state.status_text;
  put("x.txt", "x");
  model.pending_transfers.push_back({rdir + "/x.txt", rdir + "/y.txt", true, false});
  frame();
  EXPECT_EQ(model.state.status_text, p + " remote↔remote transfer not supported");
}

// Every process below the one whose command line names `marker`: the
// sessions of that server, with the processes each of them started.
std::vector<int> sessions_of(const std::string& marker) {
  std::vector<std::pair<int, int>> all;  // pid, parent
  int server = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string dir = "/proc/" + std::string(e->d_name);
      std::string cmdline = qmtest::read_file(dir + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      const std::string stat = qmtest::read_file(dir + "/stat");
      const auto close = stat.rfind(')');
      int ppid = 0;
      char state = 0;
      if (close == std::string::npos ||
          std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        continue;
      all.emplace_back(pid, ppid);
      if (cmdline.find(marker) != std::string::npos && server == 0) server = pid;
    }
    ::closedir(d);
  }
  std::vector<int> out;
  if (server == 0) return out;
  std::vector<int> todo{server};
  while (!todo.empty()) {
    const int parent = todo.back();
    todo.pop_back();
    for (const auto& [pid, ppid] : all)
      if (ppid == parent) {
        out.push_back(pid);
        todo.push_back(pid);
      }
  }
  return out;
}

// A connection lost while the panes were idle is found out by the look for the
// copy's destination: the copy stops there and says so, where it asked about a
// name taken on the server before, with nothing there. A dropped file alike.
TEST_P(DirectPanes, ACopyOverALostConnectionSaysSoWithoutAsking) {
  const std::string marker =
      server.ftp ? server.ftp->temp_dir + "/vsftpd.conf" : server.smb->conf_path;
  qmtest::write_file(ldir + "/new.txt", "new");
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "copied");
    // A fresh connection, lost while nothing is asked of it.
    std::string error;
    tabs[0]->browse = server.open(error);
    ASSERT_TRUE(tabs[0]->browse) << error;
    frame();
    ASSERT_TRUE(channel().is_connected());
    for (int pid : sessions_of(marker)) ::kill(pid, SIGKILL);
    tabs[0]->shown_connected = true;
    if (dropped) model.dropped_files.push_back(ldir + "/new.txt");
    else model.pending_transfers.push_back({ldir + "/new.txt", rdir + "/new.txt", true, false});
    frame();
    EXPECT_FALSE(model.state.conflict_dialog_open);
    EXPECT_EQ(model.state.status_text, "file channel not connected");
    EXPECT_FALSE(tabs[0]->shown_connected);
    EXPECT_FALSE(channel().is_connected());
  }
}

// A copy whose server goes away in the middle fails, and the failure stays on
// the status line: the tab's disconnect notice of the frames after does not
// take its place, so the partial file it leaves is not passed over in silence.
TEST(DirectPanesLost, ACopyCutOffByItsServerKeepsItsFailureShown) {
  qmtest::TempHome home;
  qmtest::FtpFixture server(qmtest::FtpFixture::Kind::VsftpdPlain, "local_max_rate=1000000\n");
  ASSERT_TRUE(server.ok) << server.error;
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  std::int32_t active = 0;
  tabs.push_back(make_terminal_tab(24, 80));
  tabs.back()->in_use = true;
  tabs.back()->name = "ftp-cut";
  files::FtpConfig c;
  c.host = server.host;
  c.port = server.port;
  c.user = server.user;
  c.password = server.password;
  c.io_timeout_ms = 20000;
  auto channel = std::make_unique<files::ShellFtpSession>();
  std::string error;
  ASSERT_TRUE(channel->connect(c, error)) << error;
  tabs.back()->browse = std::move(channel);
  UiShellModel model{UiShellState{}};
  UiShellWindowOptions options;
  FilePanes panes{model, options};
  TerminalWindow term(model, options, tabs, active, [] {
    return static_cast<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  });
  const auto frame = [&] {
    term.note_tab_states();
    panes.frame(tabs, active);
  };
  const std::string ldir = home.file("local");
  ASSERT_EQ(::mkdir(ldir.c_str(), 0755), 0);
  qmtest::write_file(ldir + "/up.bin", std::string(16 << 20, 'u'));
  panes.start({}, ldir);
  model.pending_right_pane_path = server.work_dir;
  frame();
  ASSERT_EQ(model.state.remote_path, server.work_dir) << model.state.status_text;
  // The copy runs inside the frame; the server's sessions end once data came.
  const std::string target = server.work_dir + "/up.bin";
  std::thread cutter([&] {
    qmtest::wait_until(
        [&] {
          struct stat st {};
          return ::stat(target.c_str(), &st) == 0 && st.st_size > 0;
        },
        std::chrono::seconds(60));
    for (int pid : sessions_of(server.temp_dir + "/vsftpd.conf")) ::kill(pid, SIGKILL);
  });
  model.pending_transfers.push_back({ldir + "/up.bin", target, true, false});
  frame();
  cutter.join();
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(model.state.status_text.rfind("Transfer failed: ", 0), 0u) << model.state.status_text;
  EXPECT_FALSE(tabs[0]->browse->is_connected());
  panes.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Channels, DirectPanes, ::testing::Values(Proto::Ftp, Proto::Smb),
                         [](const auto& info) {
                           return std::string(info.param == Proto::Ftp ? "Ftp" : "Smb");
                         });

}  // namespace
