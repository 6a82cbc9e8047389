#pragma once
// What the connect-callback peer tests share: a temporary home whose sessions
// file holds the test's hosts, loaded into the callbacks' shared list the way
// main does it, and the parts of a tab that a connect fills in.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/core/sessions_file.h"
#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "tests/support/temp_home.h"

namespace qmtest {

struct ConnectEnv {
  TempHome home;
  korvel::app::HostCallbackContext context;

  explicit ConnectEnv(const std::vector<korvel::core::SavedSession>& hosts) {
    const std::string path = home.file("sessions.json");
    ::setenv("KORVEL_SESSIONS", path.c_str(), 1);
    std::string error;
    EXPECT_TRUE(korvel::core::save_saved_sessions(path, hosts, error)) << error;
    context =
        korvel::app::make_host_callback_context(std::make_shared<korvel::app::SharedHostList>(),
                                                std::make_shared<korvel::app::LiveState>());
    korvel::app::reload_saved_sessions(*context.hosts);
  }
};

struct ConnectTab {
  korvel::terminal::ShellTerminalSession terminal{30, 100};
  korvel::files::ShellSftpSession sftp;
  std::unique_ptr<korvel::files::RemoteBrowse> browse;
  std::unique_ptr<korvel::remote_desktop::RemoteScreen> screen;
  korvel::terminal::ConnectionCredentialRequest request;
  std::string error;

  bool connect(const korvel::app::HostCallbackContext& context, int index) {
    return korvel::app::on_connect(context, index, terminal, sftp, browse, screen, 1024, 768, error,
                                   request);
  }
};

// Puts a secret into the keychain the connect reads from.
inline void store_secret(const std::string& account, const std::string& secret) {
  std::string error;
  ASSERT_TRUE(korvel::native::keychain_store(account, secret, error)) << error;
}

}  // namespace qmtest
