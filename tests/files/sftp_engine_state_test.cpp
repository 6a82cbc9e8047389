/*
 * Drives an SftpEngine with no server behind it. Control calls are tried in states forced through
 * set_state, and transfers are started where they have to be refused, either because one counts as
 * running or because no session is attached. Errors come back in two ways, through the completion
 * callback and through last_error(), and the tests check which one is used. The status texts are
 * checked last.
 */
#include <gtest/gtest.h>

#include "files/sftp_engine.h"

using korvel::files::SftpEngine;
using korvel::files::SftpEngineState;

TEST(SftpEngineState, ControlCallsOnlyActInTheirStates) {
  SftpEngine e;
  e.pause();
  EXPECT_EQ(e.state(), SftpEngineState::Idle);
  e.cancel();
  EXPECT_EQ(e.state(), SftpEngineState::Idle);
  e.set_state(SftpEngineState::Starting);
  e.pause();  // ignored while starting
  EXPECT_EQ(e.state(), SftpEngineState::Starting);
  e.set_state(SftpEngineState::Running);
  e.pause();
  EXPECT_EQ(e.state(), SftpEngineState::Paused);
  e.resume();
  EXPECT_EQ(e.state(), SftpEngineState::Running);
  e.cancel();
  EXPECT_EQ(e.state(), SftpEngineState::Cancelled);
}

TEST(SftpEngineState, SecondTransferWhileRunningIsRefused) {
  SftpEngine e;
  e.set_state(SftpEngineState::Running);
  std::string message;
  bool called = false;
  // The state alone causes the refusal. The callback has to run before download_file returns,
  // since called and message are read right after.
  EXPECT_FALSE(e.download_file("/r", "/tmp/never", nullptr, [&](bool ok, const std::string& m) {
    called = true;
    EXPECT_FALSE(ok);
    message = m;
  }));
  EXPECT_TRUE(called);
  EXPECT_EQ(message, "Transfer already in progress");
  EXPECT_EQ(e.last_error(), "");
  EXPECT_EQ(e.state(), SftpEngineState::Running);
  // Null callbacks must be tolerated on the refused path too.
  EXPECT_FALSE(e.upload_directory("/nowhere", "/r", nullptr, nullptr));
  EXPECT_EQ(e.state(), SftpEngineState::Running);
}

TEST(SftpEngineState, WithoutASession) {
  SftpEngine e;
  EXPECT_FALSE(e.attach(nullptr, -1));
  EXPECT_EQ(e.last_error(), "Invalid session or socket");
  EXPECT_TRUE(e.list_directory("/").empty());
  EXPECT_EQ(e.last_error(), "");  // listings clear it first
  EXPECT_FALSE(e.make_directory("/x"));
  korvel::files::SftpDirEntry st;
  EXPECT_FALSE(e.stat("/x", st, true));
  std::string message;
  EXPECT_FALSE(e.download_file("/r", "/tmp/never", nullptr,
                               [&](bool, const std::string& m) { message = m; }));
  EXPECT_EQ(message, "not connected");
  // Unlike a refused second transfer, this one moves the state to Failed.
  EXPECT_EQ(e.state(), SftpEngineState::Failed);

  korvel::files::SftpClient c;
  std::string err;
  EXPECT_FALSE(c.upload_file("/etc/hostname", "/r", nullptr, err));
  EXPECT_EQ(err, "not connected");
}

TEST(SftpStatusText, Table) {
  // 0 is success in SFTP and gets the same fallback text as 22, the code after link loop.
  EXPECT_EQ(korvel::files::sftp_status_text(0), "unknown SFTP status");
  EXPECT_EQ(korvel::files::sftp_status_text(2), "no such file");
  EXPECT_EQ(korvel::files::sftp_status_text(4), "server refused (already exists / not permitted)");
  EXPECT_EQ(korvel::files::sftp_status_text(18), "directory not empty");
  EXPECT_EQ(korvel::files::sftp_status_text(21), "link loop");
  EXPECT_EQ(korvel::files::sftp_status_text(22), "unknown SFTP status");
}
