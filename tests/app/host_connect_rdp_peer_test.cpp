// The connect callback for a saved "rdp" host against a real xrdp: the stored
// password is loaded, the RDP screen becomes the tab's remote screen with the
// view's size, and a failed connect leaves the tab's screen as it was.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "tests/support/temp_home.h"
#include "tests/support/xrdp_fixture.h"

using namespace korvel;

namespace {

core::SavedSession rdp_host(const std::string& id, std::uint16_t port) {
  core::SavedSession h;
  h.id = id;
  h.name = "desktop";
  h.host = "127.0.0.1";
  h.port = port;
  h.connectionProtocol = "rdp";
  h.username = "qmtest";
  return h;
}

}  // namespace

TEST(HostConnectRdpPeer, SavedHostBecomesTheRemoteScreen) {
  qmtest::TempHome home;
  qmtest::XrdpFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  qmtest::LocalPort refused(false);
  const std::string path = home.file("sessions.json");
  ::setenv("KORVEL_SESSIONS", path.c_str(), 1);
  std::string error;
  ASSERT_TRUE(
      core::save_saved_sessions(path, {rdp_host("R", f.port), rdp_host("Q", refused.port)}, error))
      << error;
  app::HostCallbackContext context = app::make_host_callback_context(
      std::make_shared<app::SharedHostList>(), std::make_shared<app::LiveState>());
  app::reload_saved_sessions(*context.hosts);

  terminal::ShellTerminalSession terminal{24, 80};
  files::ShellSftpSession sftp;
  std::unique_ptr<files::RemoteBrowse> browse;
  std::unique_ptr<remote_desktop::RemoteScreen> screen;
  terminal::ConnectionCredentialRequest request;

  // No stored password: it is asked for and nothing connects.
  EXPECT_FALSE(
      app::on_connect(context, 0, terminal, sftp, browse, screen, 1366, 500, error, request));
  EXPECT_EQ(request.kind, terminal::ConnectionCredentialKind::Password);
  EXPECT_EQ(screen, nullptr);

  for (const auto& h : {rdp_host("R", f.port), rdp_host("Q", refused.port)})
    ASSERT_TRUE(native::keychain_store(core::make_credential_targets(h, 0).primary, "pw", error))
        << error;
  ASSERT_TRUE(
      app::on_connect(context, 0, terminal, sftp, browse, screen, 1366, 500, error, request))
      << error << f.log();
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->is_connected());
  EXPECT_EQ(screen->width(), 1364);
  EXPECT_EQ(screen->height(), 640);
  EXPECT_TRUE(context.live->connected);

  const remote_desktop::RemoteScreen* before = screen.get();
  EXPECT_FALSE(
      app::on_connect(context, 1, terminal, sftp, browse, screen, 800, 600, error, request));
  EXPECT_NE(error.find("TCP connect to 127.0.0.1:"), std::string::npos) << error;
  EXPECT_EQ(screen.get(), before);
  EXPECT_TRUE(screen->is_connected());
}
