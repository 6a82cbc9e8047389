// The file panes' run-time part (FilePanes) against real SSH servers, without a
// window: name clashes and their answers, an unlistable destination folder, an
// overwriting download cut off by a killed server, relays between two tabs and
// their temporary files, the transfer panel's actions and the history, remote
// folder sizes, chmod, rename and the background delete; the right pane
// following the active tab while every operation stays with the channel that
// listed what it acts on; the remembered folder of a host; a folder size asked
// twice; paths typed with "." and ".." parts; a server gone under an open pane;
// the local pane after a resumable upload whose progress file it listed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/file_text.h"
#include "files/shell_sftp_session.h"
#include "tests/support/process_table.h"
#include "tests/support/server_end.h"
#include "tests/support/ssh_fixture_config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "ui/screens/file_transfer_page.h"
#include "ui/shell/files/file_panes.h"
#include "ui/shell/files/pane_paths.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel::ui;
namespace files = korvel::files;
using files::TransferState;

korvel::core::SshConfig config_of(const qmtest::SshdFixture& f) {
  korvel::core::SshConfig c = qmtest::fixture_config(f);
  c.password = f.password;
  return c;
}

bool has(const std::vector<files::FileEntry>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.name == name) return true;
  return false;
}

std::vector<std::string> dir_names(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

class RemotePanes : public ::testing::Test {
 protected:
  // `server` null: the shared fixture. `speed_kib`: a speed limit for the queue.
  void start(qmtest::SshdFixture* server = nullptr, int speed_kib = 0, int tab_count = 1) {
    f = server ? server : &qmtest::SshdFixture::shared();
    ASSERT_TRUE(f->ok) << f->error;
    std::string error;
    ASSERT_TRUE(admin.connect(config_of(*f), error)) << error;
    static int counter = 0;
    rdir =
        f->user_home + "/qm-panes-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ASSERT_TRUE(admin.make_directory(rdir, error)) << error;
    ldir = home.file("local");
    // main makes the configuration folder before the window runs; the history
    // is appended there.
    ::mkdir(home.file(".config").c_str(), 0700);
    ::mkdir(home.file(".config/quillmere").c_str(), 0700);
    ASSERT_EQ(::mkdir(ldir.c_str(), 0755), 0);
    if (speed_kib > 0) {
      korvel::core::SettingRow row;
      row.label = "传输限速 (KB/s)";
      row.value = std::to_string(speed_kib);
      model.state.settings.push_back(row);
    }
    panes.set_folder_opener([this](const std::string& folder, std::string&) {
      opened.push_back(folder);
      return true;
    });
    panes.start({}, ldir);
    for (int i = 0; i < tab_count; ++i) {
      tabs.push_back(make_terminal_tab(24, 80));
      tabs.back()->in_use = true;
      ASSERT_TRUE(tabs.back()->sftp.connect(config_of(*f), error)) << error;
    }
    model.pending_right_pane_path = rdir;
    frame();
    ASSERT_EQ(model.state.remote_path, rdir) << model.state.status_text;
  }
  void TearDown() override {
    panes.shutdown();
    if (rdir.empty()) return;
    // Every server here shares the test user's home; a killed one is replaced
    // by the shared server for the clean-up.
    std::string error;
    files::ShellSftpSession cleaner;
    files::ShellSftpSession& s = admin.is_connected() ? admin : cleaner;
    if (&s == &cleaner && !cleaner.connect(config_of(qmtest::SshdFixture::shared()), error))
      ADD_FAILURE() << error;
    if (!s.remove_tree(rdir, error, {}, {})) ADD_FAILURE() << "clean-up: " << error;
  }
  void frame() { panes.frame(tabs, active); }
  bool pump(const std::function<bool()>& done, int seconds = 30) {
    return qmtest::wait_until(
        [&] {
          frame();
          return done();
        },
        std::chrono::seconds(seconds));
  }
  void put_remote(const std::string& path, const std::string& data) {
    const std::string tmp = home.file("put.tmp");
    qmtest::write_file(tmp, data);
    std::string error;
    ASSERT_TRUE(admin.upload(tmp, path, error)) << error;
  }
  std::string get_remote(const std::string& path) {
    const std::string tmp = home.file("get.tmp");
    ::unlink(tmp.c_str());
    std::string error;
    if (!admin.download(path, tmp, error)) return "<" + error + ">";
    return qmtest::read_file(tmp);
  }
  // The queue's rows as the panel sees them.
  const std::vector<files::TransferJobView>& rows() const { return model.transfer_rows; }
  bool all_finished(std::size_t n) {
    if (rows().size() < n) return false;
    for (const auto& r : rows())
      if (!files::transfer_finished(r.state)) return false;
    return true;
  }
  // What the conflict dialog does with a click.
  void answer(int choice) {
    model.pending_conflict_choice = choice;
    model.state.conflict_dialog_open = false;
  }

  qmtest::TempHome home;
  qmtest::SshdFixture* f = nullptr;
  files::ShellSftpSession admin;
  std::string rdir, ldir;
  UiShellModel model{UiShellState{}};
  UiShellWindowOptions options;
  FilePanes panes{model, options};
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  std::int32_t active = 0;
  std::vector<std::string> opened;
};

TEST_F(RemotePanes, ClashesAskOneByOneKeepBothAndEscSkipsTheRest) {
  start();
  put_remote(rdir + "/a.txt", "remote a");
  put_remote(rdir + "/b.txt", "remote b");
  for (const char* n : {"a.txt", "b.txt", "c.txt"})
    qmtest::write_file(ldir + "/" + n, std::string("local ") + n);
  for (const char* n : {"a.txt", "b.txt", "c.txt"})
    model.pending_transfers.push_back({ldir + "/" + n, rdir + "/" + n, true, false});
  frame();
  EXPECT_EQ(model.state.status_text, "Queued transfer: c.txt");
  ASSERT_TRUE(model.state.conflict_dialog_open);
  EXPECT_EQ(model.state.conflict_name, "a.txt");
  EXPECT_EQ(model.state.conflict_remaining, 1);
  answer(5);  // keep both
  frame();
  ASSERT_TRUE(model.state.conflict_dialog_open);
  EXPECT_EQ(model.state.conflict_name, "b.txt");
  EXPECT_EQ(model.state.conflict_remaining, 0);
  answer(4);  // Esc
  frame();
  EXPECT_FALSE(model.state.conflict_dialog_open);
  ASSERT_TRUE(pump([&] { return all_finished(2); }));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(get_remote(rdir + "/a (copy).txt"), "local a.txt");
  EXPECT_EQ(get_remote(rdir + "/a.txt"), "remote a");
  EXPECT_EQ(get_remote(rdir + "/b.txt"), "remote b");
  EXPECT_EQ(get_remote(rdir + "/c.txt"), "local c.txt");
  // Both panes were listed again when the jobs were done.
  EXPECT_TRUE(has(model.state.remote_entries, "a (copy).txt"));
  EXPECT_EQ(model.state.status_text, "Transfers finished: 2 ok");
}

// A copy queued a moment ago has not made its file yet. Before, a second copy
// onto the same name was queued without a question and replaced the first
// once it ran, and Keep both chose a name that a queued copy was about to
// write; both are asked now, and every copy keeps its own file.
TEST_F(RemotePanes, ACopyOntoANameAQueuedCopyWillWriteAsks) {
  start(nullptr, 64);
  std::string error;
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    const std::string from_dir = upload ? ldir : rdir;
    const std::string to_dir = (upload ? rdir : ldir) + (upload ? "/up" : "/down");
    if (upload) {
      ASSERT_TRUE(admin.make_directory(to_dir, error)) << error;
    } else {
      ASSERT_EQ(::mkdir(to_dir.c_str(), 0755), 0);
    }
    const std::size_t rows_before = rows().size();
    for (const char* folder : {"x", "y", "z"}) {
      const std::string dir = from_dir + "/" + (upload ? "l" : "r") + folder;
      // Big enough to keep the first copy running at the speed limit.
      const std::string data = std::string(folder) + std::string(96 << 10, *folder);
      if (upload) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        qmtest::write_file(dir + "/a.txt", data);
      } else {
        ASSERT_TRUE(admin.make_directory(dir, error)) << error;
        put_remote(dir + "/a.txt", data);
      }
      model.pending_transfers.push_back({dir + "/a.txt", to_dir + "/a.txt", upload, false});
      frame();
      if (std::string(folder) == "x") {
        EXPECT_FALSE(model.state.conflict_dialog_open);
        continue;
      }
      ASSERT_TRUE(model.state.conflict_dialog_open) << folder;
      answer(5);  // keep both
      frame();
      EXPECT_FALSE(model.state.conflict_dialog_open);
    }
    ASSERT_TRUE(pump([&] { return all_finished(rows_before + 3); }, 60));
    auto read = [&](const std::string& name) {
      return upload ? get_remote(to_dir + "/" + name) : qmtest::read_file(to_dir + "/" + name);
    };
    EXPECT_EQ(read("a.txt").substr(0, 1), "x");
    EXPECT_EQ(read("a (copy).txt").substr(0, 1), "y");
    std::vector<std::string> names;
    if (upload) {
      for (const auto& e : admin.list(to_dir, error))
        if (e.name != "..") names.push_back(e.name);
    } else {
      names = dir_names(to_dir);
    }
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& n : names) {
      if (n == "a.txt" || n == "a (copy).txt") continue;
      EXPECT_EQ(read(n).substr(0, 1), "z") << n;
    }
  }
}

TEST_F(RemotePanes, AnUnlistableDestinationFolderStillAsks) {
  start();
  std::string error;
  ASSERT_TRUE(admin.make_directory(rdir + "/locked", error)) << error;
  put_remote(rdir + "/locked/x", "old");
  ASSERT_TRUE(admin.chmod(rdir + "/locked", 0311, error)) << error;
  qmtest::write_file(ldir + "/x", "new");
  model.pending_transfers.push_back({ldir + "/x", rdir + "/locked/x", true, false});
  model.pending_transfers.push_back({ldir + "/x", rdir + "/locked/y", true, false});
  frame();
  ASSERT_TRUE(model.state.conflict_dialog_open);  // x exists: asked
  EXPECT_EQ(model.state.conflict_remaining, 0);  // y does not: queued
  answer(3);
  frame();
  ASSERT_TRUE(pump([&] { return all_finished(1); }));
  EXPECT_EQ(rows().size(), 1u);
  ASSERT_TRUE(admin.chmod(rdir + "/locked", 0755, error)) << error;
  EXPECT_EQ(get_remote(rdir + "/locked/x"), "old");
  EXPECT_EQ(get_remote(rdir + "/locked/y"), "new");
}

TEST_F(RemotePanes, OverwriteCutOffByAKilledServerKeepsTheOldLocalFile) {
  qmtest::SshdFixture server;
  start(&server, 256);
  put_remote(rdir + "/big.bin", std::string(4 << 20, 'n'));
  qmtest::write_file(ldir + "/big.bin", "old local bytes");
  model.pending_transfers.push_back({rdir + "/big.bin", ldir + "/big.bin", false, false});
  frame();
  ASSERT_TRUE(model.state.conflict_dialog_open);
  answer(1);  // overwrite
  ASSERT_TRUE(pump([&] {
    return !rows().empty() && rows()[0].state == TransferState::Running &&
           rows()[0].transferred > 0;
  }));
  qmtest::kill_tree(server.pid);
  ASSERT_TRUE(pump([&] { return all_finished(1); }, 60));
  EXPECT_EQ(rows()[0].state, TransferState::Failed);
  EXPECT_TRUE(qmtest::read_file(ldir + "/big.bin") == "old local bytes");
  EXPECT_EQ(dir_names(ldir).size(), 1u);  // no partial file left beside it
  admin.client().disconnect();  // the server is gone; the shared one cleans up
}

// A server that goes away under an open pane (killed, restarted with its
// sessions): the channel then counts as lost (before, the pane showed it
// connected for good, failed every action and the file page never opened a
// new channel in its place). A frame notices the end by itself; a channel
// whose first action comes before any frame fails that action saying why.
TEST_F(RemotePanes, AChannelWhoseServerIsGoneCountsAsLost) {
  qmtest::SshdFixture server;
  start(&server, 0, 2);
  ASSERT_TRUE(model.state.remote_pane_connected);
  qmtest::kill_tree(server.pid);
  files::ShellSftpSession& unseen = tabs[1]->sftp;
  std::string error;
  EXPECT_TRUE(unseen.list(rdir, error).empty());
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error, "not connected");
  EXPECT_FALSE(unseen.is_connected());
  EXPECT_TRUE(pump([&] { return !model.state.remote_pane_connected; }));
  EXPECT_FALSE(tabs[0]->sftp.is_connected());
  model.pending_right_pane_path = rdir;
  frame();
  EXPECT_EQ(model.state.status_text.rfind("not connected", 0), 0u) << model.state.status_text;
  EXPECT_FALSE(model.state.remote_pane_connected);
  admin.client().disconnect();  // the server is gone; the shared one cleans up
}

TEST_F(RemotePanes, RelayBetweenTwoTabsLeavesTheTemporaryFolderEmpty) {
  start(nullptr, 0, 2);
  std::string error;
  ASSERT_TRUE(admin.make_directory(rdir + "/src", error)) << error;
  ASSERT_TRUE(admin.make_directory(rdir + "/dst", error)) << error;
  put_remote(rdir + "/src/r.txt", "relayed bytes");
  model.state.pane_source[0] = 0;
  model.state.pane_source[1] = 1;
  model.pending_left_pane_path = rdir + "/src";
  model.pending_right_pane_path = rdir + "/dst";
  frame();
  ASSERT_EQ(model.state.local_path, rdir + "/src") << model.state.status_text;
  model.pending_transfers.push_back({rdir + "/src/r.txt", rdir + "/dst/r.txt", true, false});
  frame();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].label, "r.txt · relay 1/2");
  EXPECT_EQ(rows()[0].direction, files::TransferDirection::Download);
  ASSERT_TRUE(pump([&] { return all_finished(2); }));
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[1].label, "r.txt · relay 2/2");
  EXPECT_EQ(rows()[1].state, TransferState::Done) << rows()[1].error;
  EXPECT_EQ(get_remote(rdir + "/dst/r.txt"), "relayed bytes");
  const std::string relay = panes.relay_dir();
  ASSERT_FALSE(relay.empty());
  EXPECT_EQ(qmtest::file_mode(relay), 0700);
  EXPECT_TRUE(dir_names(relay).empty()) << (dir_names(relay).empty() ? "" : dir_names(relay)[0]);

  // A relay whose first leg is cancelled leaves nothing either.
  put_remote(rdir + "/src/big.bin", std::string(2 << 20, 'b'));
  files::TransferOptions limited;
  limited.speed_limit = 128 * 1024;
  panes.queue()->set_options(limited);
  model.pending_transfers.push_back({rdir + "/src/big.bin", rdir + "/dst/big.bin", true, false});
  frame();
  ASSERT_EQ(rows().size(), 3u);
  const std::uint64_t first_leg = rows()[2].id;
  ASSERT_TRUE(pump([&] { return rows()[2].state == TransferState::Running; }));
  model.pending_transfer_panel_action = {3, first_leg};
  ASSERT_TRUE(pump([&] { return all_finished(3); }));
  EXPECT_EQ(rows()[2].state, TransferState::Cancelled);
  EXPECT_EQ(rows().size(), 3u);  // no second leg
  EXPECT_TRUE(dir_names(relay).empty()) << (dir_names(relay).empty() ? "" : dir_names(relay)[0]);
  panes.shutdown();
  EXPECT_NE(::access(relay.c_str(), F_OK), 0);  // removed at exit
}

// Clear done in the frame in which the first leg of a relay is found done
// (it ended between two frames) still carries the relay on to its second leg,
// and the history has the first leg.
TEST_F(RemotePanes, ClearDoneAsTheFirstLegOfARelayEndsKeepsTheRelay) {
  start(nullptr, 0, 2);
  std::string error;
  ASSERT_TRUE(admin.make_directory(rdir + "/src", error)) << error;
  ASSERT_TRUE(admin.make_directory(rdir + "/dst", error)) << error;
  put_remote(rdir + "/src/r.txt", "relayed bytes");
  model.state.pane_source[0] = 0;
  model.state.pane_source[1] = 1;
  model.pending_left_pane_path = rdir + "/src";
  model.pending_right_pane_path = rdir + "/dst";
  frame();
  ASSERT_EQ(model.state.local_path, rdir + "/src") << model.state.status_text;
  model.pending_transfers.push_back({rdir + "/src/r.txt", rdir + "/dst/r.txt", true, false});
  frame();
  ASSERT_EQ(rows().size(), 1u);
  const std::uint64_t first_leg = rows()[0].id;
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        for (const auto& job : panes.queue()->snapshot())
          if (job.id == first_leg) return job.state == TransferState::Done;
        return false;
      },
      std::chrono::seconds(30)));
  ASSERT_NE(rows()[0].state, TransferState::Done);  // not yet seen by the window
  model.pending_transfer_panel_action = {6, 0};
  ASSERT_TRUE(pump([&] { return all_finished(2); }));
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[1].label, "r.txt · relay 2/2");
  EXPECT_EQ(rows()[1].state, TransferState::Done) << rows()[1].error;
  EXPECT_EQ(get_remote(rdir + "/dst/r.txt"), "relayed bytes");
  EXPECT_TRUE(dir_names(panes.relay_dir()).empty());
  std::vector<korvel::core::TransferHistoryEntry> history;
  korvel::core::load_transfer_history(history, error);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].label, "r.txt · relay 1/2");
  EXPECT_EQ(history[0].label, "r.txt · relay 2/2");
  // Shown done, both go.
  model.pending_transfer_panel_action = {6, 0};
  frame();
  EXPECT_TRUE(rows().empty());
}

// The relay folder goes at exit, so a relay cut off by the exit is not put
// back in the next run, while a plain transfer cut off with it is.
TEST_F(RemotePanes, AnExitKeepsPlainTransfersButNotRelaysForTheNextRun) {
  start(nullptr, 64, 2);
  std::string error;
  ASSERT_TRUE(admin.make_directory(rdir + "/src", error)) << error;
  ASSERT_TRUE(admin.make_directory(rdir + "/dst", error)) << error;
  put_remote(rdir + "/src/big.bin", std::string(2 << 20, 'b'));
  qmtest::write_file(ldir + "/up.bin", std::string(2 << 20, 'u'));
  model.state.pane_source[0] = 0;
  model.state.pane_source[1] = 1;
  model.pending_left_pane_path = rdir + "/src";
  model.pending_right_pane_path = rdir + "/dst";
  frame();
  ASSERT_EQ(model.state.local_path, rdir + "/src") << model.state.status_text;
  model.pending_transfers.push_back({rdir + "/src/big.bin", rdir + "/dst/big.bin", true, false});
  frame();
  files::TransferQueue& queue = *panes.queue();
  queue.enqueue(config_of(*f), ldir + "/up.bin", rdir + "/dst/up.bin",
                files::TransferDirection::Upload, false, "up.bin");
  ASSERT_TRUE(pump([&] {
    return rows().size() == 2 && rows()[0].state == TransferState::Running &&
           rows()[1].state == TransferState::Running;
  }));
  EXPECT_EQ(rows()[0].label, "big.bin · relay 1/2");
  panes.shutdown();

  std::vector<korvel::core::SavedTransfer> saved;
  korvel::core::load_transfer_queue(saved);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].label, "up.bin");
  EXPECT_EQ(saved[0].source, ldir + "/up.bin");
}

// A small file is often moved whole while the stop reaches its job. Saved
// as unfinished just before, such a job came back at the next start and
// moved the file again; now no saved job has its file in place.
TEST_F(RemotePanes, AJobThatEndsWellWhileTheWindowStopsIsNotKeptForTheNextRun) {
  start();
  const int kFiles = 48;
  for (int i = 0; i < kFiles; ++i)
    put_remote(rdir + "/f" + std::to_string(i), std::string(3000 + i, 'f'));
  const std::string queue_file = home.file(".config/quillmere/transfer_queue.tsv");
  int saved_in_place = 0;
  // A shutdown that keeps such a job shows it in nearly every round (34 of 36
  // measured), so five rounds miss it about once in a million runs; every
  // round logs in anew from a new queue, which makes rounds costly.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string into = ldir + "/round" + std::to_string(round);
    ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
    ::unlink(queue_file.c_str());
    UiShellModel m{UiShellState{}};
    FilePanes p{m, options};
    p.start({}, ldir);
    files::TransferQueue& q = *p.queue();
    q.set_max_concurrent(8);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i);
      q.enqueue(config_of(*f), rdir + "/" + name, into + "/" + name,
                files::TransferDirection::Download, false, name);
    }
    ASSERT_TRUE(qmtest::wait_until(
        [&] {
          int done = 0;
          for (const auto& j : q.snapshot()) done += j.state == TransferState::Done;
          return done >= kFiles / 4;
        },
        std::chrono::seconds(60)));
    p.shutdown();
    std::vector<korvel::core::SavedTransfer> saved;
    korvel::core::load_transfer_queue(saved);
    // A download is renamed into place only when it ended well.
    for (const auto& t : saved) {
      struct stat st {};
      if (::stat(t.destination.c_str(), &st) == 0) {
        ++saved_in_place;
        ADD_FAILURE() << "saved but in place: " << t.label;
      }
    }
  }
  EXPECT_EQ(saved_in_place, 0);
}

// The queue file keeps the jobs put back at start until the next exit, so a
// crash loses none of them; one that ends or is cancelled meanwhile must
// leave it at once, or a crash after it brings a finished job back.
TEST_F(RemotePanes, ARestoredJobThatEndsOrIsCancelledLeavesTheQueueFileAtOnce) {
  start();
  put_remote(rdir + "/back.bin", std::string(300000, 'r'));
  put_remote(rdir + "/keep.bin", std::string(1000, 'k'));
  put_remote(rdir + "/drop.bin", std::string(1000, 'd'));
  const korvel::core::SshConfig c = config_of(*f);
  auto record = [&](const std::string& name) {
    return korvel::core::SavedTransfer{
        c.host, c.port, c.user, false, false, rdir + "/" + name, ldir + "/" + name, name, {}};
  };
  ASSERT_TRUE(korvel::core::save_transfer_queue(
      {record("back.bin"), record("keep.bin"), record("drop.bin")}));
  std::vector<korvel::core::SavedTransfer> restored;
  korvel::core::load_transfer_queue(restored);
  ASSERT_EQ(restored.size(), 3u);
  UiShellModel m{UiShellState{}};
  FilePanes p{m, options};
  p.start(restored, ldir);
  auto labels_in_file = [] {
    std::vector<korvel::core::SavedTransfer> saved;
    korvel::core::load_transfer_queue(saved);
    std::vector<std::string> out;
    for (const auto& t : saved) out.push_back(t.label);
    return out;
  };
  auto state_of = [&](const std::string& label) {
    for (const auto& j : p.queue()->snapshot())
      if (j.label == label) return std::pair{j.id, j.state};
    return std::pair{std::uint64_t{0}, TransferState::Failed};
  };
  auto run = [&](const std::function<bool()>& done) {
    return qmtest::wait_until(
        [&] {
          p.frame(tabs, active);
          return done();
        },
        std::chrono::seconds(60));
  };
  p.frame(tabs, active);
  EXPECT_EQ(labels_in_file(), (std::vector<std::string>{"back.bin", "keep.bin", "drop.bin"}));

  m.pending_transfer_panel_action = {2, state_of("back.bin").first};  // resume
  ASSERT_TRUE(run([&] { return state_of("back.bin").second == TransferState::Done; }));
  p.frame(tabs, active);
  EXPECT_EQ(qmtest::read_file(ldir + "/back.bin"), std::string(300000, 'r'));
  EXPECT_EQ(labels_in_file(), (std::vector<std::string>{"keep.bin", "drop.bin"}));

  m.pending_transfer_panel_action = {3, state_of("drop.bin").first};  // cancel
  ASSERT_TRUE(run([&] { return state_of("drop.bin").second == TransferState::Cancelled; }));
  p.frame(tabs, active);
  EXPECT_EQ(labels_in_file(), (std::vector<std::string>{"keep.bin"}));

  // The exit still keeps the one left paused, once.
  p.shutdown();
  EXPECT_EQ(labels_in_file(), (std::vector<std::string>{"keep.bin"}));
}

TEST_F(RemotePanes, PanelActionsHistoryAndShowInFolder) {
  start(nullptr, 128);
  qmtest::write_file(ldir + "/slow.bin", std::string(1 << 20, 's'));
  model.pending_transfers.push_back({ldir + "/slow.bin", rdir + "/slow.bin", true, false});
  model.pending_transfers.push_back({ldir + "/slow.bin", rdir + "/nope/slow.bin", true, false});
  frame();
  ASSERT_EQ(rows().size(), 2u);
  const std::uint64_t good = rows()[0].id, bad = rows()[1].id;
  ASSERT_TRUE(pump([&] { return rows()[0].state == TransferState::Running; }));
  model.pending_transfer_panel_action = {1, good};  // pause
  ASSERT_TRUE(pump([&] { return rows()[0].state == TransferState::Paused; }));
  ASSERT_TRUE(pump([&] { return rows()[1].state == TransferState::Failed; }));
  model.pending_transfer_panel_action = {5, bad};  // retry: fails again
  frame();
  EXPECT_NE(rows()[1].state, TransferState::Failed);
  ASSERT_TRUE(pump([&] { return rows()[1].state == TransferState::Failed; }));
  model.pending_transfer_panel_action = {2, good};  // resume
  frame();
  EXPECT_NE(rows()[0].state, TransferState::Paused);
  panes.queue()->set_options(files::TransferOptions{});
  ASSERT_TRUE(pump([&] { return rows()[0].state == TransferState::Done; }, 60));
  // Download it back and show it in its folder.
  ::unlink((ldir + "/slow.bin").c_str());
  model.pending_transfers.push_back({rdir + "/slow.bin", ldir + "/slow.bin", false, false});
  frame();
  ASSERT_TRUE(pump([&] { return all_finished(3); }));
  model.pending_transfer_panel_action = {10, rows()[2].id};
  frame();
  EXPECT_EQ(opened, (std::vector<std::string>{ldir}));
  // Cancel of a queued job, then History.
  model.pending_transfers.push_back({ldir + "/slow.bin", rdir + "/again.bin", true, false});
  frame();
  model.pending_transfer_panel_action = {3, rows()[3].id};
  ASSERT_TRUE(pump([&] { return all_finished(4); }));
  EXPECT_EQ(rows()[3].state, TransferState::Cancelled);
  model.pending_transfer_panel_action = {11, 0};
  frame();
  ASSERT_TRUE(model.state.transfer_history_open);
  // Newest first: the download, the failed retry, the upload, the first failure.
  ASSERT_GE(model.state.transfer_history.size(), 4u);
  EXPECT_EQ(model.state.transfer_history[0].label, "slow.bin");
  EXPECT_FALSE(model.state.transfer_history[0].upload);
  EXPECT_TRUE(model.state.transfer_history[0].ok);
  model.pending_transfer_panel_action = {11, 0};
  frame();
  EXPECT_FALSE(model.state.transfer_history_open);
}

// Show in folder of a finished upload lists the upload's folder only through
// a right pane on the upload's own server: through another server's channel,
// or the local disk, the same path would be a namesake folder passed off as
// the destination (before, it was listed there).
TEST_F(RemotePanes, ShowInFolderOfAnUploadListsOnlyThroughItsOwnServer) {
  qmtest::SshdFixture other;
  ASSERT_TRUE(other.ok) << other.error;
  start();
  std::string error;
  tabs.push_back(make_terminal_tab(24, 80));
  tabs.back()->in_use = true;
  ASSERT_TRUE(tabs.back()->sftp.connect(config_of(other), error)) << error;
  ASSERT_TRUE(admin.make_directory(rdir + "/up", error)) << error;
  qmtest::write_file(ldir + "/u.txt", "up");
  model.pending_transfers.push_back({ldir + "/u.txt", rdir + "/up/u.txt", true, false});
  frame();
  ASSERT_TRUE(pump([&] { return all_finished(1); }));
  ASSERT_EQ(rows()[0].state, TransferState::Done) << rows()[0].error;
  const std::uint64_t job = rows()[0].id;

  struct Case {
    std::int32_t right_source;  // tab row, or -1 for the local disk
    bool listed;
  };
  const Case cases[] = {{1, false}, {-1, false}, {0, true}};
  for (const Case& c : cases) {
    model.state.pane_source[1] = c.right_source;
    frame();  // the pane shows its new source
    const std::string before = model.state.remote_path;
    ASSERT_NE(before, rdir + "/up");
    model.pending_transfer_panel_action = {10, job};
    frame();
    if (c.listed) {
      EXPECT_EQ(model.state.remote_path, rdir + "/up") << model.state.status_text;
      EXPECT_TRUE(has(model.state.remote_entries, "u.txt"));
    } else {
      EXPECT_EQ(model.state.remote_path, before) << c.right_source;
      EXPECT_EQ(model.state.status_text, "The right pane does not show the upload's host");
    }
  }
}

TEST_F(RemotePanes, SizeChmodRenameAndBackgroundDelete) {
  start();
  std::string error;
  ASSERT_TRUE(admin.make_directory(rdir + "/t", error)) << error;
  ASSERT_TRUE(admin.make_directory(rdir + "/t/s", error)) << error;
  put_remote(rdir + "/t/a", std::string(1000, 'a'));
  put_remote(rdir + "/t/s/b", std::string(2345, 'b'));
  model.request_folder_size(1, rdir + "/t");
  const std::string key = UiShellModel::folder_size_key(1, rdir + "/t");
  ASSERT_TRUE(pump([&] { return model.background_results[key] != -2; }));
  EXPECT_EQ(model.background_results[key], 3345);

  model.pending_chmod = {1, rdir + "/t/a", 0604, true};
  frame();
  EXPECT_EQ(model.state.status_text, "Permissions updated");
  files::SftpDirEntry st;
  ASSERT_TRUE(admin.client().stat(rdir + "/t/a", st));
  EXPECT_EQ(st.permissions & 07777, 0604u);
  model.pending_chmod = {1, rdir + "/t/missing", 0604, true};
  frame();
  EXPECT_EQ(model.state.status_text,
            "chmod failed: " + rdir + "/t/missing (SFTP Protocol Error: no such file)");

  put_remote(rdir + "/other", "o");
  model.pending_name_change = true;
  model.name_change = {0, false, rdir + "/other", "t"};  // onto an existing name
  frame();
  EXPECT_EQ(model.state.status_text.rfind("Rename failed: t", 0), 0u) << model.state.status_text;
  model.pending_name_change = true;
  model.name_change = {1, false, rdir, "made"};
  frame();
  EXPECT_EQ(model.state.status_text, "New folder ok: " + rdir + "/made");
  EXPECT_TRUE(has(model.state.remote_entries, "made"));

  model.pending_delete_files = true;
  model.delete_request = {{rdir + "/t", true}, {rdir + "/other", false}};
  frame();
  EXPECT_EQ(model.state.status_text, "Deleting in background…");
  ASSERT_TRUE(pump([&] { return model.state.status_text.rfind("Deleted ", 0) == 0; }));
  EXPECT_EQ(model.state.status_text.rfind("Deleted 2 items (", 0), 0u) << model.state.status_text;
  EXPECT_FALSE(has(model.state.remote_entries, "t"));
  EXPECT_TRUE(has(model.state.remote_entries, "made"));
}

TEST_F(RemotePanes, AFolderGoesUpAndComesBackWhole) {
  start();
  ASSERT_EQ(::mkdir((ldir + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((ldir + "/tree/sub").c_str(), 0755), 0);
  const std::string one(70000, '1'), two(123, '2');
  qmtest::write_file(ldir + "/tree/one", one);
  qmtest::write_file(ldir + "/tree/sub/two", two);
  model.pending_transfers.push_back({ldir + "/tree", rdir + "/tree", true, true});
  frame();
  ASSERT_TRUE(pump([&] { return all_finished(1); }));
  EXPECT_EQ(rows()[0].state, TransferState::Done) << rows()[0].error;
  EXPECT_TRUE(has(model.state.remote_entries, "tree"));
  model.pending_transfers.push_back({rdir + "/tree", ldir + "/back", false, true});
  frame();
  ASSERT_TRUE(pump([&] { return all_finished(2); }));
  EXPECT_EQ(rows()[1].state, TransferState::Done) << rows()[1].error;
  EXPECT_TRUE(qmtest::read_file(ldir + "/back/one") == one);
  EXPECT_TRUE(qmtest::read_file(ldir + "/back/sub/two") == two);

  // A folder dropped from the desktop with a closing slash goes up under its
  // own name, not into the open remote folder itself.
  ASSERT_EQ(::rename((ldir + "/tree").c_str(), (ldir + "/dropped").c_str()), 0);
  model.dropped_files.push_back(ldir + "/dropped/");
  frame();
  EXPECT_FALSE(model.state.conflict_dialog_open);
  ASSERT_EQ(rows().size(), 3u) << model.state.status_text;
  EXPECT_EQ(rows()[2].label, "dropped");
  EXPECT_EQ(rows()[2].destination, rdir + "/dropped");
  EXPECT_TRUE(rows()[2].is_dir);
  ASSERT_TRUE(pump([&] { return all_finished(3); }));
  EXPECT_EQ(rows()[2].state, TransferState::Done) << rows()[2].error;
  EXPECT_EQ(get_remote(rdir + "/dropped/sub/two"), two);
}

TEST_F(RemotePanes, AFinishedJobListsOnlyThePaneOnTheSideItWrote) {
  // Each finished download listed the remote folder it came from again, once
  // a frame through a batch of small files: a 20,000-entry folder held the
  // window up for the whole batch. What a job did not write is not listed; a
  // file another program adds there shows at the next refresh.
  start();
  for (const char* name : {"a", "b", "c"}) put_remote(rdir + "/" + name, name);
  model.pending_right_pane_path = rdir;
  frame();
  put_remote(rdir + "/late-remote", "x");
  qmtest::write_file(ldir + "/late-local", "y");
  for (const char* name : {"a", "b", "c"})
    model.pending_transfers.push_back({rdir + "/" + name, ldir + "/" + name, false, false});
  frame();
  ASSERT_TRUE(pump([&] { return all_finished(3); }));
  frame();
  for (const auto& r : rows()) EXPECT_EQ(r.state, TransferState::Done) << r.error;
  EXPECT_TRUE(has(model.state.local_entries, "c"));
  EXPECT_TRUE(has(model.state.local_entries, "late-local"));
  EXPECT_FALSE(has(model.state.remote_entries, "late-remote"));

  // An upload lists the remote pane, not the local one.
  qmtest::write_file(ldir + "/later-local", "z");
  model.pending_transfers.push_back({ldir + "/a", rdir + "/up", true, false});
  frame();
  ASSERT_TRUE(pump([&] { return all_finished(4); }));
  frame();
  EXPECT_EQ(rows()[3].state, TransferState::Done) << rows()[3].error;
  EXPECT_TRUE(has(model.state.remote_entries, "up"));
  EXPECT_TRUE(has(model.state.remote_entries, "late-remote"));
  EXPECT_FALSE(has(model.state.local_entries, "later-local"));
}

// A resumable upload keeps its progress in a file beside its source until it
// is done. A local pane listed while that file was there (as it is after a
// restart, with the restored uploads waiting) showed it for good once the
// upload was done: only the remote pane was listed again.
TEST_F(RemotePanes, AFinishedUploadTakesItsProgressFileOutOfTheLocalPane) {
  start(nullptr, 2048);
  const std::string source = ldir + "/big upload.bin";
  qmtest::write_file(source, std::string(12 << 20, 'u'));
  const std::string manifest = source + ".korvelresume";
  model.pending_transfers.push_back({source, rdir + "/big upload.bin", true, false});
  frame();
  ASSERT_TRUE(pump([&] { return ::access(manifest.c_str(), F_OK) == 0; }));
  model.pending_left_pane_path = ldir;
  frame();
  ASSERT_TRUE(has(model.state.local_entries, "big upload.bin.korvelresume"))
      << "the upload ended before the pane listed its progress file";
  ASSERT_TRUE(pump([&] { return all_finished(1); }, 120));
  frame();
  ASSERT_EQ(rows()[0].state, TransferState::Done) << rows()[0].error;
  EXPECT_NE(::access(manifest.c_str(), F_OK), 0);
  EXPECT_FALSE(has(model.state.local_entries, "big upload.bin.korvelresume"));
  EXPECT_TRUE(has(model.state.local_entries, "big upload.bin"));
}

TEST_F(RemotePanes, UnsafeServerNamesNeverBecomeLocalPaths) {
  start();
  model.pending_transfers.push_back({rdir + "/..", ldir + "/..", false, true});
  frame();
  EXPECT_EQ(model.state.status_text, "Refused unsafe file name: ..");
  EXPECT_TRUE(rows().empty());
}

// The right pane shows the active tab's listing; requests made on a listing
// go to the channel that listed it, whatever became active meanwhile.
TEST_F(RemotePanes, TheRightPaneFollowsTheActiveTabAndOperationsStayWithTheirListing) {
  start(nullptr, 0, 2);
  tabs.push_back(make_terminal_tab(24, 80));  // a third tab without a file channel
  tabs.back()->in_use = true;
  std::string error;
  ASSERT_TRUE(admin.make_directory(rdir + "/one", error)) << error;
  ASSERT_TRUE(admin.make_directory(rdir + "/two", error)) << error;
  put_remote(rdir + "/one/a", "a");
  put_remote(rdir + "/two/b", "b");
  model.pending_right_pane_path = rdir + "/one";
  frame();
  ASSERT_EQ(model.state.remote_path, rdir + "/one");
  active = 1;
  model.pending_right_pane_path = rdir + "/two";
  frame();
  ASSERT_EQ(model.state.remote_path, rdir + "/two");

  struct Step {
    std::int32_t active;
    std::string path;  // what the pane shows after the switch
    std::string entry;
    std::string message;
  };
  const Step steps[] = {
      {0, rdir + "/one", "a", ""},
      {1, rdir + "/two", "b", ""},
      {2, "", "",
       "No file channel connected\nConnect an SSH/SFTP, FTP or SMB session to browse files here"},
      {0, rdir + "/one", "a", ""},
  };
  for (const Step& step : steps) {
    active = step.active;
    frame();
    EXPECT_EQ(model.state.remote_path, step.path) << step.active;
    if (!step.entry.empty()) EXPECT_TRUE(has(model.state.remote_entries, step.entry));
    else EXPECT_TRUE(model.state.remote_entries.empty());
    EXPECT_EQ(model.state.remote_pane_message, step.message) << step.active;
  }

  // The pane shows tab 0's folder; tab 2 (no channel) becomes active in the
  // same frame as a rename made on that listing: the rename still happens.
  active = 2;
  model.pending_name_change = true;
  model.name_change = {0, false, rdir + "/one/a", "renamed"};
  frame();
  EXPECT_EQ(model.state.status_text, "Rename ok: renamed");
  EXPECT_EQ(get_remote(rdir + "/one/renamed"), "a");
  EXPECT_TRUE(model.state.remote_entries.empty());  // and the pane followed tab 2
}

// A path typed with "." and ".." parts shows the folder it names under that
// folder's own path, on both panes: the pane's ".." row, a new folder and a
// delete then work from there (before, the pane kept the typed text, its ".."
// row went down into the typed folder again and folders could not be deleted).
TEST_F(RemotePanes, ATypedPathWithDotPartsShowsTheFolderItNames) {
  start();
  std::string error;
  ASSERT_TRUE(admin.make_directory(rdir + "/sub", error)) << error;
  ASSERT_TRUE(admin.make_directory(rdir + "/sub/deeper", error)) << error;
  ASSERT_EQ(::mkdir((ldir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((ldir + "/sub/deeper").c_str(), 0755), 0);
  struct Case {
    std::int32_t side;
    std::string base, typed;  // typed below base
    std::string shown;  // below base
  };
  const Case cases[] = {
      {1, rdir, "/sub/..", ""},
      {1, rdir, "/sub/./deeper/..", "/sub"},
      {1, rdir, "/./sub/deeper/../..", ""},
      {0, ldir, "/sub/..", ""},
      {0, ldir, "/sub/./deeper/..", "/sub"},
      {0, ldir, "/./sub/deeper/../..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.side) + " " + c.typed);
    std::string& pending =
        c.side == 0 ? model.pending_left_pane_path : model.pending_right_pane_path;
    const std::string& shown = c.side == 0 ? model.state.local_path : model.state.remote_path;
    pending = c.base + c.typed;
    frame();
    EXPECT_EQ(shown, c.base + c.shown) << model.state.status_text;
    if (c.side == 1) { EXPECT_EQ(tabs[0]->cached_dir, c.base + c.shown); }
    // The ".." row leads to the parent of what is shown.
    pending = files::join_remote_path(shown, "..");
    frame();
    EXPECT_EQ(shown, remote_parent_path(c.base + c.shown)) << model.state.status_text;
  }
  // A relative local path names a folder below the one the pane shows, which
  // the pane then shows under its full path.
  model.pending_left_pane_path = ldir;
  frame();
  model.pending_left_pane_path = "sub/deeper";
  frame();
  EXPECT_EQ(model.state.local_path, ldir + "/sub/deeper") << model.state.status_text;
  // A folder of a pane reached that way is deleted like any other.
  model.pending_right_pane_path = rdir + "/sub/deeper/..";
  frame();
  model.pending_delete_files = true;
  model.delete_request = {{files::join_remote_path(model.state.remote_path, "deeper"), true}};
  frame();
  ASSERT_TRUE(pump([&] { return model.state.status_text.rfind("Deleted ", 0) == 0; }));
  EXPECT_EQ(model.state.status_text, "Deleted 1 items (1 entries removed)");
  EXPECT_EQ(model.state.remote_path, rdir + "/sub");
  EXPECT_FALSE(has(model.state.remote_entries, "deeper"));
}

// A pane showing a chosen tab that is closed shows nothing and acts on
// nothing; the paths of its old listing never reach the local disk.
TEST_F(RemotePanes, APaneWhoseTabIsClosedIsEmptiedAndDeletesNothing) {
  start(nullptr, 0, 2);
  put_remote(rdir + "/keep.txt", "still here");
  model.state.pane_source[1] = 1;  // the second tab
  model.pending_right_pane_path = rdir;
  frame();
  ASSERT_TRUE(has(model.state.remote_entries, "keep.txt")) << model.state.status_text;
  // The tab closes; a delete chosen on the listing before arrives after.
  tabs.erase(tabs.begin() + 1);
  model.pending_delete_files = true;
  model.delete_request = {{rdir + "/keep.txt", false}};
  frame();
  EXPECT_EQ(model.state.status_text, "That session is closed");
  EXPECT_EQ(get_remote(rdir + "/keep.txt"), "still here");
  EXPECT_EQ(qmtest::read_file(rdir + "/keep.txt"), "still here");  // same machine
  EXPECT_TRUE(model.state.remote_entries.empty());
  EXPECT_EQ(model.state.remote_path, "");
  EXPECT_EQ(model.state.remote_pane_message, "That session is closed");
  // A rename and a transfer from that pane do nothing either.
  model.pending_name_change = true;
  model.name_change = {0, false, rdir + "/keep.txt", "gone.txt"};
  model.pending_transfers.push_back({rdir + "/keep.txt", ldir + "/keep.txt", false, false});
  frame();
  EXPECT_EQ(get_remote(rdir + "/keep.txt"), "still here");
  EXPECT_NE(::access((ldir + "/keep.txt").c_str(), F_OK), 0);
  EXPECT_TRUE(rows().empty());
}

// A files tab of a host opens its channel in the folder the host's pane was
// last in.
TEST_F(RemotePanes, ALaterFileChannelOfAHostStartsInItsRememberedFolder) {
  start();
  korvel::core::SessionItem host;
  host.title = "fixture";
  host.host = f->host;
  host.port = f->port;
  host.saved = true;
  model.state.hosts.push_back(host);
  int connects = 0;
  options.on_connect_sftp = [&](int index, files::ShellSftpSession& sftp, std::string& error,
                                korvel::terminal::ConnectionCredentialRequest&) {
    ++connects;
    return index == 0 && sftp.connect(config_of(*f), error);
  };
  tabs.clear();
  tabs.push_back(make_terminal_tab(24, 80));
  active = 0;
  // The files tab and its channel are the window's: its one connect opens the
  // channel, and the panes keep the folder each host was last in.
  TerminalWindow term(model, options, tabs, active, [] {
    return static_cast<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  });
  term.remembered_dir = [this](std::int32_t h) { return panes.remembered_dir(h); };
  term.remember_dir = [this](std::int32_t h, const std::string& d) { panes.remember_dir(h, d); };
  panes.set_connect_job(&term.job);
  const std::string folders[] = {f->user_home, rdir};
  for (const std::string& expected : folders) {
    model.pending_open_files_tab = 0;
    ASSERT_TRUE(pump([&] {
      term.take_requests();
      return !model.state.remote_path.empty();
    })) << model.state.remote_pane_message;
    EXPECT_EQ(model.state.remote_path, expected);
    // The user goes to the test folder; then the files tab is closed.
    model.pending_right_pane_path = rdir;
    frame();
    ASSERT_EQ(model.state.remote_path, rdir);
    ASSERT_GE(tabs.size(), 2u);
    tabs.erase(tabs.begin() + 1);
    active = 0;
    frame();
  }
  EXPECT_EQ(connects, 2);
  panes.set_connect_job(nullptr);
  term.shutdown();
}

// The server ends the SFTP connection of a tab whose shell stays up: the pane
// says so at once with a grey dot, and the next listing (a typed folder, or
// the host opened again) opens a new channel for the tab's host in the folder
// asked, the shell untouched.
TEST_F(RemotePanes, ADroppedFileChannelOfAnOpenShellIsOpenedAgainByTheNextListing) {
  qmtest::SshdFixture server;
  start(&server);
  korvel::core::SessionItem host;
  host.title = "fixture";
  host.host = server.host;
  host.port = server.port;
  host.saved = true;
  model.state.hosts.push_back(host);
  int connects = 0;
  options.on_connect_sftp = [&](int index, files::ShellSftpSession& sftp, std::string& error,
                                korvel::terminal::ConnectionCredentialRequest&) {
    ++connects;
    return index == 0 && sftp.connect(config_of(server), error);
  };
  TerminalWindow term(model, options, tabs, active, [] {
    return static_cast<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  });
  panes.set_connect_job(&term.job);
  panes.set_channel_reopener(
      [&](TerminalTab& tab, const std::string& dir) { return term.reopen_file_channel(tab, dir); });
  TerminalTab& tab = *tabs[0];
  tab.saved_host = 0;
  std::string error;
  ASSERT_TRUE(admin.make_directory(rdir + "/sub", error)) << error;
  model.pending_right_pane_path = rdir + "/sub";
  frame();
  ASSERT_EQ(model.state.remote_path, rdir + "/sub");
  const auto tick = [&] {
    term.take_requests();
    term.publish_tabs();
    frame();
  };

  struct Case {
    const char* what;
    std::function<void()> ask;
    std::string folder;  // where the new channel's listing shows
  };
  const Case cases[] = {
      {"a typed folder", [&] { model.pending_right_pane_path = rdir; }, rdir},
      // The folder the pane showed last.
      {"the host opened again",
       [&] {
         model.pending_connect_host = 0;
         model.pending_connect_reuse_tab = true;
       },
       rdir},
  };
  ASSERT_TRUE(tab.session.connect_ssh(config_of(server), error)) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tab's file channel is a connection of its own: the sshd processes
    // holding the server's end of it go while the shell's stay.
    tab.sftp.client().disconnect();
    ASSERT_TRUE(tab.sftp.connect(config_of(server), error)) << error;
    tick();
    ASSERT_EQ(pane_source_connected(model, 1), 1);
    const int connects_before = connects;
    ASSERT_TRUE(qmtest::end_server_side(tab.sftp.client().socket(), server.pid));
    EXPECT_TRUE(pump([&] {
      term.publish_tabs();
      return !tab.sftp.is_connected();
    }));
    EXPECT_TRUE(model.state.remote_path.empty());
    EXPECT_EQ(model.state.remote_pane_message.rfind("No file channel connected", 0), 0u)
        << model.state.remote_pane_message;
    EXPECT_EQ(pane_source_connected(model, 1), 0);
    EXPECT_FALSE(model.state.remote_pane_connected);
    c.ask();
    EXPECT_TRUE(pump([&] {
      tick();
      return model.state.remote_path == c.folder && !term.connect_running();
    })) << model.state.remote_pane_message
        << " / " << model.state.status_text;
    EXPECT_EQ(connects, connects_before + 1);
    EXPECT_TRUE(tab.sftp.is_connected());
    EXPECT_TRUE(tab.session.is_connected());
    EXPECT_EQ(pane_source_connected(model, 1), 1);
    EXPECT_TRUE(has(model.state.remote_entries, "sub"));
  }
  panes.set_connect_job(nullptr);
  term.shutdown();
}

// A files tab opens its file channel by itself on the file page; the server
// ends that connection while the page stays in view, again and again: each
// drop gets a new channel (before, only the first one did until the person
// left the page and came back).
TEST_F(RemotePanes, AFilesTabReopensItsChannelAfterEveryDropWhileItsPageIsShown) {
  qmtest::SshdFixture server;
  start(&server);
  korvel::core::SessionItem host;
  host.title = "fixture";
  host.host = server.host;
  host.port = server.port;
  host.saved = true;
  model.state.hosts.push_back(host);
  int connects = 0;
  options.on_connect_sftp = [&](int index, files::ShellSftpSession& sftp, std::string& error,
                                korvel::terminal::ConnectionCredentialRequest&) {
    ++connects;
    return index == 0 && sftp.connect(config_of(server), error);
  };
  TerminalWindow term(model, options, tabs, active, [] {
    return static_cast<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  });
  panes.set_connect_job(&term.job);
  TerminalTab& tab = *tabs[0];
  tab.files_tab = true;
  tab.saved_host = 0;
  tab.sftp.client().disconnect();
  model.state.page = UiPage::FileTransfer;
  const auto tick = [&] {
    term.take_requests();
    term.publish_tabs();
    frame();
  };
  ASSERT_TRUE(pump([&] {
    tick();
    return tab.sftp.is_connected() && !term.connect_running() && !model.state.remote_path.empty();
  })) << model.state.remote_pane_message;
  ASSERT_EQ(connects, 1);
  for (int drop = 1; drop <= 3; ++drop) {
    SCOPED_TRACE("drop " + std::to_string(drop));
    tick();  // a frame of the window with the channel standing
    ASSERT_TRUE(qmtest::end_server_side(tab.sftp.client().socket(), server.pid));
    EXPECT_TRUE(pump([&] {
      tick();
      return connects == drop + 1 && tab.sftp.is_connected() && !term.connect_running() &&
             !model.state.remote_path.empty();
    })) << model.state.remote_pane_message;
    EXPECT_EQ(connects, drop + 1);
  }
  panes.set_connect_job(nullptr);
  term.shutdown();
}

// A pane showing a tab other than the active one loses it when that tab's file
// channel drops; a listing asked there opens a new channel for the tab, and
// its first listing fills that pane as it would the active tab's (before, the
// pane stayed empty until its source was chosen anew).
TEST_F(RemotePanes, APaneOfAnotherTabListsAgainOnceThatTabsChannelIsReopened) {
  qmtest::SshdFixture server;
  start(&server, 0, 2);
  korvel::core::SessionItem host;
  host.title = "fixture";
  host.host = server.host;
  host.port = server.port;
  host.saved = true;
  model.state.hosts.push_back(host);
  options.on_connect_sftp = [&](int index, files::ShellSftpSession& sftp, std::string& error,
                                korvel::terminal::ConnectionCredentialRequest&) {
    return index == 0 && sftp.connect(config_of(server), error);
  };
  TerminalWindow term(model, options, tabs, active, [] {
    return static_cast<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  });
  panes.set_connect_job(&term.job);
  panes.set_channel_reopener(
      [&](TerminalTab& tab, const std::string& dir) { return term.reopen_file_channel(tab, dir); });
  TerminalTab& other = *tabs[1];
  other.saved_host = 0;
  std::string error;
  ASSERT_TRUE(other.session.connect_ssh(config_of(server), error)) << error;
  ASSERT_TRUE(admin.make_directory(rdir + "/sub", error)) << error;
  const auto tick = [&] {
    term.take_requests();
    term.publish_tabs();
    frame();
  };
  for (std::int32_t side = 0; side < 2; ++side) {
    SCOPED_TRACE(side == 0 ? "left pane" : "right pane");
    const auto shown = [&]() -> const std::string& {
      return side == 0 ? model.state.local_path : model.state.remote_path;
    };
    const auto rows = [&]() -> const std::vector<files::FileEntry>& {
      return side == 0 ? model.state.local_entries : model.state.remote_entries;
    };
    std::string& ask = side == 0 ? model.pending_left_pane_path : model.pending_right_pane_path;
    if (!other.sftp.is_connected()) {
      ASSERT_TRUE(other.sftp.connect(config_of(server), error)) << error;
    }
    active = 0;
    model.state.pane_source[side] = 1;  // the second tab, not the active one
    ask = rdir;
    tick();
    ASSERT_EQ(shown(), rdir) << model.state.status_text;
    ASSERT_TRUE(qmtest::end_server_side(other.sftp.client().socket(), server.pid));
    ASSERT_TRUE(pump([&] { return !other.sftp.is_connected() && shown().empty(); }));
    ask = rdir + "/sub";
    EXPECT_TRUE(pump([&] {
      tick();
      return shown() == rdir + "/sub" && !term.connect_running();
    })) << model.state.status_text;
    EXPECT_TRUE(other.sftp.is_connected());
    EXPECT_EQ(active, 0);
    // Listed again through the tab's new channel.
    ASSERT_TRUE(admin.make_directory(rdir + "/sub/inner-" + std::to_string(side), error));
    ask = rdir + "/sub";
    tick();
    EXPECT_TRUE(has(rows(), "inner-" + std::to_string(side))) << model.state.status_text;
    model.state.pane_source[side] = side == 0 ? -1 : -2;
    tick();
  }
  panes.set_connect_job(nullptr);
  term.shutdown();
}

// A folder whose size is asked for twice before the first answer is walked
// once: one more login on the server, not two.
TEST_F(RemotePanes, AFolderSizeAskedTwiceIsWalkedOnce) {
  start();
  std::string error;
  ASSERT_TRUE(admin.make_directory(rdir + "/t", error)) << error;
  put_remote(rdir + "/t/a", std::string(777, 'a'));
  auto logins = [&] {
    std::istringstream lines(f->log());
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find("Accepted password for") != std::string::npos) ++n;
    return n;
  };
  const int before = logins();
  model.request_folder_size(1, rdir + "/t");
  model.request_folder_size(1, rdir + "/t");
  const std::string key = UiShellModel::folder_size_key(1, rdir + "/t");
  ASSERT_TRUE(pump([&] { return model.background_results[key] != -2; }));
  EXPECT_EQ(model.background_results[key], 777);
  panes.shutdown();  // every walk has logged in once it is joined
  EXPECT_EQ(logins() - before, 1);
}

}  // namespace
