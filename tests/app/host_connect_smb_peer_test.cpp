// The connect callback for a saved "smb" host against a real Samba server: the
// stored password opens the share as the tab's file channel, and a failed
// connect leaves the tab's channel as it was.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/sessions_file.h"
#include "app/host/host_callbacks.h"
#include "files/shell_smb_session.h"
#include "native/keychain.h"
#include "tests/support/smbd_fixture.h"
#include "tests/support/temp_home.h"

using namespace korvel;

namespace {

core::SavedSession smb_host(const qmtest::SmbdFixture& f, const std::string& share) {
  core::SavedSession h;
  h.id = "S";
  h.name = "files";
  h.host = f.host + "\\" + share;
  h.port = f.port;
  h.connectionProtocol = "smb";
  h.username = f.user;
  return h;
}

struct SmbTab {
  terminal::ShellTerminalSession terminal{24, 80};
  files::ShellSftpSession sftp;
  std::unique_ptr<files::RemoteBrowse> browse;
  std::unique_ptr<remote_desktop::RemoteScreen> screen;
  terminal::ConnectionCredentialRequest request;
  std::string error;

  bool connect(const app::HostCallbackContext& context, int index) {
    error.clear();
    return app::on_connect(context, index, terminal, sftp, browse, screen, 1024, 768, error,
                           request);
  }
};

}  // namespace

TEST(HostConnectSmbPeer, SavedHostBecomesTheFilePane) {
  qmtest::SmbdFixture f;
  ASSERT_TRUE(f.ok) << f.error << f.log();
  qmtest::TempHome home;
  const std::string path = home.file("sessions.json");
  ::setenv("KORVEL_SESSIONS", path.c_str(), 1);
  std::string error;
  ASSERT_TRUE(core::save_saved_sessions(path, {smb_host(f, f.share), smb_host(f, "nosuch")}, error))
      << error;
  app::HostCallbackContext context = app::make_host_callback_context(
      std::make_shared<app::SharedHostList>(), std::make_shared<app::LiveState>());
  app::reload_saved_sessions(*context.hosts);

  SmbTab tab;
  // No stored password: the password is asked for, nothing is connected.
  EXPECT_FALSE(tab.connect(context, 0));
  EXPECT_EQ(tab.request.kind, terminal::ConnectionCredentialKind::Password);
  EXPECT_EQ(tab.browse, nullptr);

  const std::string account = f.host + "\\" + f.share + ":" + std::to_string(f.port);
  ASSERT_TRUE(native::keychain_store(account, f.password, error)) << error;
  ASSERT_TRUE(tab.connect(context, 0)) << tab.error << f.log();
  ASSERT_NE(tab.browse, nullptr);
  EXPECT_TRUE(tab.browse->is_connected());
  EXPECT_EQ(tab.browse->ssh_config(), nullptr);
  EXPECT_EQ(tab.browse->current_path(), "/");
  qmtest::write_file(f.share_dir + "/seen.txt", "x");
  const auto rows = tab.browse->list("/", error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "seen.txt");
  EXPECT_TRUE(context.live->connected);

  // A share that does not exist: the failure is reported and the connected
  // channel stays in the tab.
  const files::RemoteBrowse* before = tab.browse.get();
  const std::string other = f.host + "\\nosuch:" + std::to_string(f.port);
  ASSERT_TRUE(native::keychain_store(other, f.password, error)) << error;
  EXPECT_FALSE(tab.connect(context, 1));
  EXPECT_EQ(tab.error, "TREE_CONNECT failed (BAD_NETWORK_NAME)");
  EXPECT_EQ(tab.browse.get(), before);
  EXPECT_TRUE(tab.browse->is_connected());
}
