#include "app/core/transfer_records.h"

#include "tests/support/small_disk.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

using namespace korvel::core;

namespace {
struct TransferFiles : ::testing::Test {
  qmtest::TempHome home;
  std::string history = home.file("transfer_history.tsv");
  std::string queue = home.file("transfer_queue.tsv");
  void SetUp() override {
    ::setenv("KORVEL_XFER_HISTORY", history.c_str(), 1);
    ::setenv("KORVEL_XFER_QUEUE", queue.c_str(), 1);
  }
};

SavedTransfer job(bool upload, const std::string& src, const std::string& dst) {
  SavedTransfer t;
  t.host = "files.example";
  t.port = 2022;
  t.user = "deploy";
  t.upload = upload;
  t.source = src;
  t.destination = dst;
  t.label = "label";
  return t;
}
}  // namespace

TEST_F(TransferFiles, HistoryAppendsEscapesAndLoadsNewestFirst) {
  TransferHistoryEntry a{1700000000, true, true, 4096, "up\tload", "/srv/a\\b"};
  TransferHistoryEntry b{1700000100, false, false, -1, "evil\nname", "/home/u/evil\nname"};
  ASSERT_TRUE(append_transfer_history(a));
  ASSERT_TRUE(append_transfer_history(b));
  EXPECT_EQ(qmtest::read_file(history),
            "1700000000\tU\t1\t4096\tup\\tload\t/srv/a\\\\b\n"
            "1700000100\tD\t0\t-1\tevil\\nname\t/home/u/evil\\nname\n");
  std::vector<TransferHistoryEntry> out;
  std::string err = "untouched";
  ASSERT_TRUE(load_transfer_history(out, err));
  EXPECT_EQ(err, "untouched");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].destination, "/home/u/evil\nname");
  EXPECT_EQ(out[0].label, "evil\nname");
  EXPECT_FALSE(out[0].upload);
  EXPECT_EQ(out[1].label, "up\tload");
  EXPECT_EQ(out[1].destination, "/srv/a\\b");
  EXPECT_TRUE(out[1].ok);
  EXPECT_EQ(out[1].bytes, 4096);
}

TEST_F(TransferFiles, HistoryKeepsNewest500AndSkipsBadLines) {
  std::string text;
  for (int i = 0; i < 501; ++i) text += std::to_string(i + 1) + "\tU\t1\t10\tl\t/d\n";
  text += "9\tU\t1\t10\tfive fields only\n";
  text += "9\tU\t1\t10\tl\t/d\textra\n";  // a seventh field would mean shifted data
  text += "777\tu\t1\t10\tl\t/d\r\n";  // lower-case u: a download; CR stays
  qmtest::write_file(history, text);
  std::vector<TransferHistoryEntry> out;
  std::string err;
  load_transfer_history(out, err);
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out[0].finished_at, 777);
  EXPECT_FALSE(out[0].upload);
  EXPECT_EQ(out[0].destination, "/d\r");
  EXPECT_EQ(out[1].finished_at, 501);
  EXPECT_EQ(out[499].finished_at, 3);  // the two oldest lines fall off
}

TEST_F(TransferFiles, QueueRoundTripWithHostileNames) {
  std::vector<SavedTransfer> jobs = {job(true, "/home/u/a\tb\\c", "/srv/x\ny"),
                                     job(false, "/remote/../etc\tpasswd", "/home/u/Downloads/f")};
  jobs[0].is_dir = true;
  jobs[1].label = "a\\tb";  // a literal backslash-t survives too
  ASSERT_TRUE(save_transfer_queue(jobs));
  std::vector<SavedTransfer> back;
  ASSERT_TRUE(load_transfer_queue(back));
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].host, jobs[i].host);
    EXPECT_EQ(back[i].port, 2022);
    EXPECT_EQ(back[i].user, jobs[i].user);
    EXPECT_EQ(back[i].upload, jobs[i].upload);
    EXPECT_EQ(back[i].is_dir, jobs[i].is_dir);
    EXPECT_EQ(back[i].source, jobs[i].source);
    EXPECT_EQ(back[i].destination, jobs[i].destination);
    EXPECT_EQ(back[i].label, jobs[i].label);
  }
  // An empty list deletes the file; again with no file is still fine.
  ASSERT_TRUE(save_transfer_queue({}));
  EXPECT_EQ(qmtest::file_mode(queue), -1);
  ASSERT_TRUE(save_transfer_queue({}));
}

// A record keeps the connection its job was queued with, so that the next
// run hands it to a tab connected the same way; a line of an earlier version,
// without it, still reads back.
TEST_F(TransferFiles, QueueRecordsKeepTheirConnection) {
  std::vector<SavedTransfer> jobs = {job(true, "/home/u/a", "/srv/a"),
                                     job(false, "/srv/b", "/home/u/b")};
  jobs[0].connection = "9:127.0.0.1\t4:2022\n2:me\\";  // any bytes survive
  ASSERT_TRUE(save_transfer_queue(jobs));
  qmtest::write_file(queue,
                     qmtest::read_file(queue) + "old.example\t22\tu\tD\t0\t/srv/c\t/home/u/c\tc\n");
  std::vector<SavedTransfer> back;
  ASSERT_TRUE(load_transfer_queue(back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].connection, jobs[0].connection);
  EXPECT_EQ(back[0].label, jobs[0].label);
  EXPECT_EQ(back[1].connection, "");
  EXPECT_EQ(back[2].destination, "/home/u/c");
  EXPECT_EQ(back[2].connection, "");
  // Records of two routes to one host are two records.
  SavedTransfer other_route = jobs[0];
  other_route.connection = "another";
  ASSERT_TRUE(save_transfer_queue({jobs[0], other_route}));
  ASSERT_TRUE(save_transfer_queue_at_exit({}, {jobs[0]}));
  ASSERT_TRUE(load_transfer_queue(back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].connection, "another");
}

TEST_F(TransferFiles, QueueAtExitKeepsOnlyAnotherWindowsRecords) {
  const SavedTransfer finished = job(true, "/home/u/done", "/srv/done");
  const SavedTransfer still = job(true, "/home/u/still", "/srv/still");
  const SavedTransfer others = job(false, "/srv/theirs", "/home/u/theirs");
  const SavedTransfer mine = job(false, "/srv/mine", "/home/u/mine");
  // This window restored two; the other window has since written its own queue
  // (with the restored ones it did not finish) over the file.
  ASSERT_TRUE(save_transfer_queue({finished, still, others}));
  ASSERT_TRUE(save_transfer_queue_at_exit({still, mine}, {finished, still}));
  std::vector<SavedTransfer> back;
  load_transfer_queue(back);
  std::vector<std::string> sources;
  for (const SavedTransfer& t : back) sources.push_back(t.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"/home/u/still", "/srv/mine", "/srv/theirs"}));

  // Nothing of anyone left: the file goes.
  ASSERT_TRUE(save_transfer_queue_at_exit({}, {still, mine, others}));
  EXPECT_EQ(qmtest::file_mode(queue), -1);
}

// One window at a time restores the queue: a second claim fails while the
// first is held, and succeeds once it is let go or its holder is gone.
TEST_F(TransferFiles, OnlyOneWindowAtATimeHoldsTheQueue) {
  auto first = std::make_unique<TransferQueueClaim>();
  ASSERT_TRUE(first->take());
  EXPECT_TRUE(first->take());  // again by its holder
  TransferQueueClaim second;
  EXPECT_FALSE(second.take());
  first->release();
  EXPECT_TRUE(second.take());
  first.reset();
  TransferQueueClaim third;
  EXPECT_FALSE(third.take());
  second.release();
  EXPECT_TRUE(third.take());
}

TEST_F(TransferFiles, QueueRefusesShiftedAndEscapingRows) {
  struct Case {
    const char* name;
    const char* line;
    bool kept;
  };
  const Case cases[] = {
      {"plain upload", "h\t22\tu\tU\t0\t/home/u/f\t/srv/f\tl", true},
      {"plain download", "h\t22\tu\tD\t1\t/srv/d\t/home/u/d\tl", true},
      {"seven fields", "h\t22\tu\tU\t0\t/home/u/f\t/srv/f", false},
      {"nine fields (unescaped tab)", "h\t22\tu\tU\t0\t/home/u/a\tb\t/srv/f\tl", false},
      {"with its connection", "h\t22\tu\tU\t0\t/home/u/f\t/srv/f\tl\tconnection=1:h", true},
      {"ten fields", "h\t22\tu\tU\t0\t/home/u/f\t/srv/f\tl\tconnection=1:h\tx", false},
      {"download into parent", "h\t22\tu\tD\t0\t/srv/f\t/home/u/../../etc/cron.d/x\tl", false},
      {"download ending in ..", "h\t22\tu\tD\t0\t/srv/f\t/home/..\tl", false},
      {"relative local path", "h\t22\tu\tD\t0\t/srv/f\t.bashrc\tl", false},
      {"upload from relative", "h\t22\tu\tU\t0\tsecret\t/srv/f\tl", false},
      {"empty local path", "h\t22\tu\tU\t0\t\t/srv/f\tl", false},
      {"dots inside a name are fine", "h\t22\tu\tD\t0\t/srv/f\t/home/u/a..b/..c\tl", true},
      {"remote .. is the server's business", "h\t22\tu\tU\t0\t/home/u/f\t/srv/../f\tl", true},
  };
  for (const Case& c : cases) {
    qmtest::write_file(queue, std::string(c.line) + "\n");
    std::vector<SavedTransfer> out;
    ASSERT_TRUE(load_transfer_queue(out));
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u) << c.name;
  }
  qmtest::write_file(queue, "h\tnot-a-port\tu\tD\t0\t/srv/f\t/home/u/f\tl\n");
  std::vector<SavedTransfer> out;
  load_transfer_queue(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].port, 0);
}

TEST_F(TransferFiles, WritersNeverCreateDirectories) {
  ::setenv("KORVEL_XFER_HISTORY", home.file("no/h.tsv").c_str(), 1);
  ::setenv("KORVEL_XFER_QUEUE", home.file("no/q.tsv").c_str(), 1);
  EXPECT_FALSE(append_transfer_history({1, true, true, 1, "l", "/d"}));
  EXPECT_FALSE(save_transfer_queue({job(true, "/a", "/b")}));
  EXPECT_EQ(qmtest::file_mode(home.file("no")), -1);
}

TEST_F(TransferFiles, HistoryLineCutOffByAFullDiskIsNotLeftBehind) {
  // The disk fills up in the middle of a line: the append fails and the file
  // keeps only whole lines, so the next line, written once there is room
  // again, is not glued onto half a line and lost with it.
  qmtest::SmallDisk disk(8);
  QM_REQUIRE_SMALL_DISK(disk);
  const std::string path = disk.file("transfer_history.tsv");
  ::setenv("KORVEL_XFER_HISTORY", path.c_str(), 1);
  qmtest::write_file(disk.file("filler"), std::string(4096, 'f'));
  const std::string long_name(1500, 'n');
  std::string whole;
  bool refused = false;
  for (int i = 0; i < 4 && !refused; ++i) {
    const TransferHistoryEntry e{1700000000 + i, true, true, 1, long_name, "/d"};
    refused = !append_transfer_history(e);
    if (!refused) whole = qmtest::read_file(path);
  }
  ASSERT_TRUE(refused) << "the small disk never filled";
  EXPECT_EQ(qmtest::read_file(path), whole);

  ASSERT_EQ(::unlink(disk.file("filler").c_str()), 0);
  ASSERT_TRUE(append_transfer_history({1800000000, false, true, 2, "after", "/a"}));
  std::vector<TransferHistoryEntry> out;
  std::string err;
  load_transfer_history(out, err);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].label, "after");
  EXPECT_EQ(out.size(), 1 + std::count(whole.begin(), whole.end(), '\n'));
}
