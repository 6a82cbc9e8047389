// The credential store's key in the Secret Service: a private session bus with
// an unlocked gnome-keyring for each test (no desktop needed), and the same
// bus without the keyring for the key-file fallback.

#include "native/keychain.h"
#include "native/secret_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>

#include "platform/data_protect.h"
#include "platform/fs.h"
#include "tests/support/background_process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

using namespace korvel::native;
namespace platform = korvel::platform;

namespace {

auto soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

// A session bus of the test's own (no service activation, so nothing but what
// the test starts answers on it) and, when asked, gnome-keyring's Secret
// Service on it with its login keyring unlocked by a password on standard input.
class PrivateSecretService {
 public:
  PrivateSecretService(const qmtest::TempHome& home, bool keyring) {
    const std::string dir = home.file("bus");
    ::mkdir(dir.c_str(), 0700);
    const std::string socket = dir + "/bus";
    qmtest::write_file(
        dir + "/bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
        "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path=" +
            socket +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus_ = std::make_unique<qmtest::BackgroundProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork"},
        dir + "/bus.log");
    struct stat st;
    if (!qmtest::wait_until([&] { return ::stat(socket.c_str(), &st) == 0; }, soon())) {
      error = "dbus-daemon did not start: " + qmtest::read_file(dir + "/bus.log");
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    if (keyring) {
      keyring_ = std::make_unique<qmtest::BackgroundProcess>(
          std::vector<std::string>{"/bin/sh", "-c",
                                   "printf %s test-login | exec gnome-keyring-daemon "
                                   "--foreground --unlock --components=secrets"},
          dir + "/keyring.log");
      if (!qmtest::wait_until([] { return secret_service_answers(); }, soon())) {
        error = "gnome-keyring-daemon did not answer: " + qmtest::read_file(dir + "/keyring.log");
        return;
      }
    }
    ok = true;
  }

  // The service goes away; the bus stays.
  // Waits until the bus no longer finds it: the daemon may still answer a
  // request or two while it handles its SIGTERM.
  void stop_keyring() {
    keyring_.reset();
    qmtest::wait_until([] { return !secret_service_answers(); }, soon());
  }

  bool ok = false;
  std::string error;

 private:
  std::unique_ptr<qmtest::BackgroundProcess> bus_;
  std::unique_ptr<qmtest::BackgroundProcess> keyring_;
};

std::string cred_path(const qmtest::TempHome& home) {
  return home.file(".config/quillmere/creds.dat");
}

std::map<std::string, int> blob_versions() {
  std::map<std::string, std::string> entries;
  std::map<std::string, int> versions;
  if (keychain_read_file(entries).status != CredentialLoadStatus::Ok) return versions;
  for (const auto& [account, value] : entries) {
    std::string blob;
    versions[account] =
        platform::base64_decode(value, blob) ? platform::protected_blob_version(blob) : -1;
  }
  return versions;
}

std::string loaded(const std::string& account) {
  std::string secret;
  const CredentialLoadResult r = keychain_load(account, secret);
  return r.status == CredentialLoadStatus::Ok ? secret : "<" + r.message + ">";
}

}  // namespace

// Created on first use in the Secret Service: nothing beside the store opens
// it, so a copy of the folder (a backup, a synced dotfile folder) is useless.
TEST(KeychainSecretService, KeyIsCreatedInTheServiceAndNeverBesideTheStore) {
  qmtest::TempHome home;
  PrivateSecretService service(home, true);
  ASSERT_TRUE(service.ok) << service.error;
  std::string error;
  ASSERT_TRUE(keychain_store("root@h:22", "pw-1", error)) << error;
  ASSERT_TRUE(keychain_store("deploy@h:22", "pw-2", error)) << error;
  EXPECT_FALSE(platform::path_exists(platform::protect_key_path()));
  EXPECT_EQ(qmtest::file_mode(cred_path(home)), 0600);
  std::string key, detail;
  ASSERT_EQ(secret_service_lookup_key(resolve_keychain_path(), key, detail),
            SecretServiceStatus::Ok)
      << detail;
  std::string raw;
  ASSERT_TRUE(platform::base64_decode(key, raw));
  EXPECT_EQ(raw.size(), 32u);
  EXPECT_EQ(loaded("root@h:22"), "pw-1");
  EXPECT_EQ(loaded("deploy@h:22"), "pw-2");
  EXPECT_EQ(credential_key_notice(false), "");

  // The same folder where the service does not hold the key: nothing opens,
  // and reading makes no key file.
  service.stop_keyring();
  EXPECT_EQ(loaded("root@h:22"), "<AES-GCM credential decryption failed>");
  EXPECT_FALSE(platform::path_exists(platform::protect_key_path()));
}

// A store of an older version (a key file beside it, entries not bound to
// their account) moves on first use: the key goes into the service, every
// entry is sealed again bound to its account, and the key file is removed.
TEST(KeychainSecretService, OlderStoreMovesItsKeyIntoTheService) {
  qmtest::TempHome home;
  std::string blob, error;
  int code = 0;
  ASSERT_TRUE(platform::protect_data("old-secret", blob, code)) << code;  // makes the key file
  ASSERT_EQ(platform::protected_blob_version(blob), 1);
  ASSERT_TRUE(keychain_write_file({{"h:22", platform::base64_encode(blob)}}, error)) << error;
  ASSERT_TRUE(keychain_store("root@h:22", "newer", error)) << error;  // no service yet
  EXPECT_EQ(loaded("h:22"), "old-secret");
  EXPECT_EQ(blob_versions(), (std::map<std::string, int>{{"h:22", 1}, {"root@h:22", 2}}));

  PrivateSecretService service(home, true);
  ASSERT_TRUE(service.ok) << service.error;
  EXPECT_EQ(loaded("h:22"), "old-secret");
  EXPECT_FALSE(platform::path_exists(platform::protect_key_path()));
  EXPECT_EQ(blob_versions(), (std::map<std::string, int>{{"h:22", 2}, {"root@h:22", 2}}));
  EXPECT_EQ(loaded("root@h:22"), "newer");
  std::string key, detail;
  EXPECT_EQ(secret_service_lookup_key(resolve_keychain_path(), key, detail),
            SecretServiceStatus::Ok);
  ASSERT_TRUE(keychain_store("other@h:22", "third", error)) << error;
  EXPECT_EQ(loaded("other@h:22"), "third");
}

// Where a bus runs but no Secret Service answers on it, or no bus runs at all,
// the key file serves as before, and the window is told so.
TEST(KeychainSecretService, WithoutAServiceTheKeyFileServesAndItIsSaid) {
  qmtest::TempHome home;
  PrivateSecretService bus_only(home, false);
  ASSERT_TRUE(bus_only.ok) << bus_only.error;
  const struct {
    const char* name;
    bool bus;
  } cases[] = {{"bus without a Secret Service", true}, {"no session bus", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bus) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string error;
    ASSERT_TRUE(keychain_store(std::string("acct ") + c.name, "pw", error)) << error;
    EXPECT_EQ(qmtest::file_mode(platform::protect_key_path()), 0600);
    EXPECT_EQ(loaded(std::string("acct ") + c.name), "pw");
    EXPECT_EQ(credential_key_notice(false),
              "No Secret Service answered: the credential key is kept in a file in the "
              "configuration folder");
    EXPECT_EQ(credential_key_notice(true),
              "未找到系统密钥环（Secret Service）：凭据密钥保存在本机配置目录的文件中");
  }
}
