// The clipboard's text as a paste takes it, from a real owner (xclip) on a
// private Xvfb: a small copy, and a copy large enough that the owner sends it
// in pieces, which SDL2 alone reads as nothing.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/files/pane_field_keys.h"
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/text_fields.h"
#include "ui/shell/ui_shell_model.h"

namespace {

// xclip owns the clipboard with the file's bytes until it is stopped.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, const std::string& file) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DISPLAY", display.c_str(), 1);
      ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-i", file.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~ClipboardOwner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(ClipboardText, SmallAndLargeCopiesArePastedWhole) {
  qmtest::XServer server({"-screen", "0", "640x480x24"});
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("clip", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  korvel::ui::watch_clipboard_owner(window);
  qmtest::TempHome home;
  EXPECT_EQ(korvel::ui::clipboard_text(), "");  // nothing owns it
  // Numbered lines, so that a piece out of place or missing shows.
  std::string large;
  for (unsigned i = 0; large.size() < (3u << 20); ++i) large += "line " + std::to_string(i) + "\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {{"small", "echo 中文 $HOME\n"}, {"large", large}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = home.file(c.name);
    qmtest::write_file(file, c.text);
    ClipboardOwner owner(server.display(), file);
    // A Ctrl+V that the file pane does not take (no field of it is open)
    // leaves the owner alone: it used to ask SDL for the text first, which
    // left the owner of a large copy waiting, and the paste then got nothing.
    korvel::ui::UiShellModel model{korvel::app::UiShellState{}};
    SDL_KeyboardEvent ctrl_v{};
    ctrl_v.type = SDL_KEYDOWN;
    ctrl_v.keysym.sym = SDLK_v;
    ctrl_v.keysym.mod = KMOD_LCTRL | KMOD_LSHIFT;
    ::usleep(300000);  // xclip takes the selection
    EXPECT_FALSE(korvel::ui::handle_pane_sdl_key(model, ctrl_v));
    std::string got;
    qmtest::wait_until(
        [&] {
          got = korvel::ui::clipboard_text();
          return !got.empty();
        },
        std::chrono::seconds(10));
    EXPECT_EQ(got.size(), c.text.size());
    EXPECT_TRUE(got == c.text);
  }
  // Our own copy comes back as it was: the frame loop that would answer a
  // request of ours is the one waiting for it.
  korvel::ui::write_clipboard_counted("ours 中文");
  EXPECT_EQ(korvel::ui::clipboard_text(), "ours 中文");
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
