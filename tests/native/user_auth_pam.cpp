// Verified password reveal through real PAM calls, answered by pam_wrapper's
// pam_matrix module from a password file of the test's own. Run by ctest with
// pam_wrapper preloaded (see CMakeLists.txt).
#include "native/keychain.h"
#include "platform/user_auth.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>

using namespace korvel::native;
using korvel::platform::PasswordQuestion;

namespace {

const char* const kService = "quillmere_test";
const char* const kPassword = "Corr3ct horse";
int window_marker = 0;
void* const kWindow = &window_marker;

std::string current_user() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

class PamReveal : public ::testing::Test {
 protected:
  // pam_wrapper takes in the service folder once per process, so the folder and
  // the password file live as long as the test program.
  static void SetUpTestSuite() {
    char templ[] = "/tmp/qm-pam-XXXXXX";
    if (!::mkdtemp(templ)) return;
    pam_dir_ = templ;
    const std::string passdb = pam_dir_ + "/passdb";
    qmtest::write_file(passdb, current_user() + ":" + kPassword + ":" + kService + "\n");
    std::string module = std::string(QM_PAM_MATRIX) + " passdb=" + passdb;
    qmtest::write_file(pam_dir_ + "/services/" + kService,
                       "auth required " + module + "\naccount required " + module + "\n");
    ::setenv("PAM_WRAPPER_SERVICE_DIR", (pam_dir_ + "/services").c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (!pam_dir_.empty()) std::filesystem::remove_all(pam_dir_);
  }

  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || std::string(preload).find("pam_wrapper") == std::string::npos)
      GTEST_SKIP() << "needs pam_wrapper preloaded (run through ctest)";
    ASSERT_FALSE(pam_dir_.empty());
    korvel::platform::set_pam_service(kService);
  }
  void TearDown() override {
    korvel::platform::set_pam_service("");
    korvel::platform::set_password_prompt({});
  }

  // A prompt that answers `answer` (or cancels when null) and records what it was asked.
  korvel::platform::PasswordPrompt answering(const char* answer) {
    return [this, answer](const PasswordQuestion& q, std::string& out) {
      ++asked_;
      last_ = q;
      if (!answer) return false;
      out = answer;
      return true;
    };
  }

  PasswordRevealResult reveal(const korvel::platform::PasswordPrompt& prompt, std::string& secret,
                              std::string& error) {
    return keychain_load_for_reveal("host:22", "id:password",
                                    "Reveal the saved Quillmere connection password", secret, error,
                                    {"old:password"}, kWindow, prompt);
  }

  static inline std::string pam_dir_;
  qmtest::TempHome home_;
  int asked_ = 0;
  PasswordQuestion last_;
};

}  // namespace

TEST_F(PamReveal, RightPasswordRevealsTheStoredPassword) {
  std::string error;
  ASSERT_TRUE(keychain_store("host:22", "server-pw", error)) << error;
  std::string secret;
  EXPECT_EQ(reveal(answering(kPassword), secret, error), PasswordRevealResult::Revealed) << error;
  EXPECT_EQ(secret, "server-pw");
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(last_.message, "Reveal the saved Quillmere connection password");
  EXPECT_EQ(last_.user, current_user());
  EXPECT_FALSE(last_.echo);
}

TEST_F(PamReveal, WrongPasswordFailsAndRevealsNothing) {
  std::string error;
  ASSERT_TRUE(keychain_store("host:22", "server-pw", error));
  std::string secret = "x";
  EXPECT_EQ(reveal(answering("wrong"), secret, error), PasswordRevealResult::Failed);
  EXPECT_EQ(secret, "");
  EXPECT_EQ(error.rfind("PAM password verification failed (code ", 0), 0u) << error;
  EXPECT_EQ(reveal(answering(""), secret, error), PasswordRevealResult::Failed);
  EXPECT_EQ(secret, "");
}

TEST_F(PamReveal, CancelledPromptIsCancelled) {
  std::string error;
  ASSERT_TRUE(keychain_store("host:22", "server-pw", error));
  std::string secret;
  EXPECT_EQ(reveal(answering(nullptr), secret, error), PasswordRevealResult::Cancelled);
  EXPECT_EQ(secret, "");
}

TEST_F(PamReveal, VerifiedButNothingUsableStored) {
  std::string error, secret;
  EXPECT_EQ(reveal(answering(kPassword), secret, error), PasswordRevealResult::NotFound);
  ASSERT_TRUE(keychain_store("host:22", "", error));
  EXPECT_EQ(reveal(answering(kPassword), secret, error), PasswordRevealResult::NotFound);
  EXPECT_EQ(secret, "");
  qmtest::write_file(resolve_keychain_path(), "broken line\n");
  EXPECT_EQ(reveal(answering(kPassword), secret, error), PasswordRevealResult::Failed);
  EXPECT_EQ(error, "credential file is malformed");
}

TEST_F(PamReveal, InstalledPromptAndMissingPrompt) {
  std::string error, secret;
  ASSERT_TRUE(keychain_store("host:22", "pw", error));
  EXPECT_EQ(keychain_load_for_reveal("host:22", "", "p", secret, error, {}, kWindow),
            PasswordRevealResult::Failed);
  EXPECT_EQ(error, "no password prompt is available");
  korvel::platform::set_password_prompt(answering(kPassword));
  EXPECT_EQ(keychain_load_for_reveal("host:22", "", "p", secret, error, {}, kWindow),
            PasswordRevealResult::Revealed);
  EXPECT_EQ(secret, "pw");
}

TEST_F(PamReveal, UnknownServiceFailsClosed) {
  korvel::platform::set_pam_service("quillmere_no_such_service");
  std::string error, secret;
  ASSERT_TRUE(keychain_store("host:22", "pw", error));
  EXPECT_EQ(reveal(answering(kPassword), secret, error), PasswordRevealResult::Failed);
  EXPECT_EQ(secret, "");
}
