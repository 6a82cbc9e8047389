// The password reveal in the real window (this process, its own Xvfb,
// llvmpipe) with the real host callbacks and real PAM calls, answered by
// pam_wrapper's pam_matrix module under the program's default service name.
// The editor's reveal button is clicked, the verification sheet appears while
// the reveal thread waits in PAM's conversation, frames keep coming, and the
// answer typed into the sheet decides: the right password shows the saved one,
// a wrong one or Esc shows nothing. Screenshots of the sheet (light and dark,
// English and Chinese) go to QM_SCREENSHOT_DIR when it is set. Run by ctest
// with pam_wrapper preloaded (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <SDL.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "app/host/host_callbacks.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_events.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_palette.h"

namespace {

using namespace korvel;
using namespace korvel::ui;

const char* const kLoginPassword = "Corr3ct horse";
const char* const kSaved = "server-pw";

std::string current_user() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

// What one run saw.
struct RevealRun {
  int frames_with_sheet = 0;  // frames drawn while the sheet was up
  int frames_after_answer = 0;  // frames drawn until the result came
  bool done = false;
  std::string password;  // the editor's password field at the end
  bool revealed = false;
  std::string notice;
  std::string sheet_user, sheet_pam_text, sheet_message;
};

class RevealWindow : public qmtest::WindowSuite {
 protected:
  // pam_wrapper reads its service folder once per process: it lives as long
  // as the test program. The service is the program's default, "quillmere".
  static void SetUpTestSuite() {
    qmtest::WindowSuite::SetUpTestSuite();
    char templ[] = "/tmp/qm-pam-window-XXXXXX";
    if (!::mkdtemp(templ)) return;
    pam_dir_ = templ;
    const std::string passdb = pam_dir_ + "/passdb";
    qmtest::write_file(passdb, current_user() + ":" + kLoginPassword + ":quillmere\n");
    const std::string module = std::string(QM_PAM_MATRIX) + " passdb=" + passdb;
    qmtest::write_file(pam_dir_ + "/services/quillmere",
                       "auth required " + module + "\naccount required " + module + "\n");
    ::setenv("PAM_WRAPPER_SERVICE_DIR", (pam_dir_ + "/services").c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (!pam_dir_.empty()) std::filesystem::remove_all(pam_dir_);
    qmtest::WindowSuite::TearDownTestSuite();
  }

  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || std::string(preload).find("pam_wrapper") == std::string::npos)
      GTEST_SKIP() << "needs pam_wrapper preloaded (run through ctest)";
    ASSERT_FALSE(pam_dir_.empty());
    home_ = std::make_unique<qmtest::TempHome>();
    ::setenv("KORVEL_SESSIONS", home_->file("sessions.json").c_str(), 1);
    std::filesystem::create_directories(home_->file(".config/Quillmere"));
    core::SavedSession host;
    host.id = "8F0C1D2E-3A4B-4C5D-9E6F-708192A3B4C5";
    host.name = "build-box";
    host.host = "127.0.0.1";
    host.port = 2222;
    host.username = "ci";
    std::string error;
    ASSERT_TRUE(core::save_saved_sessions(home_->file("sessions.json"), {host}, error)) << error;
    ASSERT_TRUE(app::store_host_secret(host, 0, kSaved, error)) << error;
    hosts_ = std::make_shared<app::SharedHostList>();
    app::reload_saved_sessions(*hosts_);
    context_ = app::make_host_callback_context(hosts_, std::make_shared<app::LiveState>());
    app::install_host_callbacks(options_, context_);
    options_.panel_shader_path = "ui_panel.glsl";
    options_.text_shader_path = "ui_text.glsl";
    options_.frame_limit = 600;  // a bound only: the run quits once the result came
    rows_ = core::make_session_items(hosts_->snapshot());
  }
  void TearDown() override {
    ::unsetenv("KORVEL_SESSIONS");
    core::set_ui_language(core::UiLanguageEnglish);
    use_dark_palette(false);
    home_.reset();
  }

  // Opens the editor on the saved host, clicks its reveal button, and once the
  // sheet is up runs `answer` (pushing events) one frame later.
  // With `close_window` the window closes two frames after the answer, whatever
  // came of it.
  RevealRun run(const std::function<void()>& answer, const std::string& shot_name = {},
                bool close_window = false, bool dark = false) {
    UiShellState state;
    state.hosts = rows_;
    state.selected_host = -1;
    if (dark) {
      state.settings.resize(1);
      state.settings[0].label = "深色模式";
      state.settings[0].toggle = true;
    }
    RevealRun r;
    int sheet_frame = -1, answered_frame = -1, quit_frame = -1;
    ShellWindowHooks hooks;
    hooks.before_main_view = [&](UiShellModel& m, std::int32_t frame) {
      if (frame == 0) {
        m.begin_edit_host(0);
        m.set_host_editor_tab(1);
      }
    };
    hooks.after_events = [&](SDL_Window* w, std::int32_t frame) {
      window_ = w;
      // The reveal button of the password row (the sheet is 760 x 500 at (260, 150)).
      if (frame == 2) click(950, 376);
      if (sheet_frame >= 0 && frame == sheet_frame + 2 && answered_frame < 0) {
        answer();
        answered_frame = frame;
      }
      if (quit_frame < 0 &&
          (r.done || (close_window && answered_frame >= 0 && frame == answered_frame + 3))) {
        quit_frame = frame;
        SDL_Event e{};
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
      }
    };
    hooks.after_main_view = [&](UiShellModel& m, std::int32_t frame) {
      const UiShellState& s = m.state;
      if (s.password_prompt_open) {
        if (sheet_frame < 0) sheet_frame = frame;
        ++r.frames_with_sheet;
        r.sheet_user = s.password_prompt_user;
        r.sheet_pam_text = s.password_prompt_pam_text;
        r.sheet_message = s.password_prompt_message;
      }
    };
    hooks.after_requests = [&](UiShellModel& m, std::int32_t) {
      const UiShellState& s = m.state;
      if (answered_frame >= 0 && !r.done) {
        ++r.frames_after_answer;
        if (s.host_password_revealed || !s.host_editor_notice.empty()) r.done = true;
      }
      r.password = s.host_form.password;
      r.revealed = s.host_password_revealed;
      r.notice = s.host_editor_notice;
    };
    hooks.before_present = [&](std::int32_t frame, int w, int h) {
      // The sheet with the typed bullets, the frame after the text went in.
      if (!shot_name.empty() && frame == sheet_frame + 3 && w == 1280 && h == 800) {
        const std::vector<std::uint8_t> pixels = qmtest::read_rgba_top_down(w, h);
        if (const char* dir = std::getenv("QM_SCREENSHOT_DIR")) {
          std::string error;
          EXPECT_TRUE(
              qmtest::write_png(std::string(dir) + "/" + shot_name + ".png", pixels, w, h, error))
              << error;
        }
      }
    };
    EXPECT_EQ(run_ui_shell_window(std::move(state), options_, hooks), 0);
    return r;
  }

  void click(int x, int y) {
    qmtest::push_motion(window_, x, y);
    qmtest::push_button(window_, true, SDL_BUTTON_LEFT, x, y);
    qmtest::push_button(window_, false, SDL_BUTTON_LEFT, x, y);
  }
  void type(const char* text) { qmtest::push_text(window_, text); }
  void key(SDL_Keycode code) { qmtest::push_key(window_, code); }

  static inline std::string pam_dir_;
  std::unique_ptr<qmtest::TempHome> home_;
  std::shared_ptr<app::SharedHostList> hosts_;
  app::HostCallbackContext context_;
  UiShellWindowOptions options_;
  std::vector<core::SessionItem> rows_;
  SDL_Window* window_ = nullptr;
};

TEST_F(RevealWindow, RightLoginPasswordShowsTheSavedPassword) {
  const RevealRun r = run([this] {
    type(kLoginPassword);
    key(SDLK_RETURN);
  });
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.password, kSaved);
  EXPECT_TRUE(r.revealed);
  EXPECT_EQ(r.notice, "");
  EXPECT_EQ(r.sheet_user, current_user());
  EXPECT_EQ(r.sheet_message, "Reveal the saved Quillmere connection password");
  EXPECT_FALSE(r.sheet_pam_text.empty());
  // The window kept drawing while the reveal thread waited for the answer.
  EXPECT_GE(r.frames_with_sheet, 2);
  EXPECT_GE(r.frames_after_answer, 1);
}

TEST_F(RevealWindow, WrongPasswordOrEscShowsNothing) {
  const RevealRun wrong = run([this] {
    type("not it");
    key(SDLK_RETURN);
  });
  ASSERT_TRUE(wrong.done);
  EXPECT_EQ(wrong.password, "");
  EXPECT_FALSE(wrong.revealed);
  EXPECT_EQ(wrong.notice, "Login password check failed or the saved credential could not be read");

  // Esc closes the sheet above the editor (the editor stays open).
  const RevealRun esc = run([this] {
    type(kLoginPassword);
    key(SDLK_ESCAPE);
  });
  ASSERT_TRUE(esc.done);
  EXPECT_EQ(esc.password, "");
  EXPECT_FALSE(esc.revealed);
  EXPECT_EQ(esc.notice, "Password reveal cancelled");
}

TEST_F(RevealWindow, SheetInBothThemesAndLanguages) {
  for (bool chinese : {false, true}) {
    for (bool dark : {false, true}) {
      core::set_ui_language(chinese ? core::UiLanguageChinese : core::UiLanguageEnglish);
      use_dark_palette(dark);
      const std::string name =
          std::string("reveal_sheet") + (dark ? "_dark" : "_light") + (chinese ? "_zh" : "_en");
      const RevealRun r = run([this] { type("typed"); }, name, true, dark);
      // Never answered: the window closing cancels the waiting question.
      EXPECT_GE(r.frames_with_sheet, 2) << name;
      EXPECT_EQ(r.sheet_message, chinese ? "查看 Quillmere 中已保存的连接密码"
                                         : "Reveal the saved Quillmere connection password")
          << name;
    }
  }
}

}  // namespace
