#pragma once
// What the remote-screen window tests against real peers share: SDL input
// pushed into the window's queue, a suite whose run has one saved remote
// desktop host (its password in the credential file, main's callbacks), and
// the typing of a line into a remote `cat`.

#include <SDL2/SDL.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "remote_desktop/remote_screen.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace qmtest {

inline void push_key(Uint32 type, SDL_Keycode key, Uint16 mods) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.sym = key;
  e.key.keysym.mod = mods;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  SDL_PushEvent(&e);
}

inline void push_text(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
  SDL_PushEvent(&e);
}

inline void push_motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  SDL_PushEvent(&e);
}

// A left click at (x, y): press and release, with no motion first.
inline void push_click(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = x;
  e.button.y = y;
  e.button.clicks = 1;
  SDL_PushEvent(&e);
  e.type = SDL_MOUSEBUTTONUP;
  SDL_PushEvent(&e);
}

// Moves the pointer one step a frame along the row at height `y` until the
// widget `id` lies under it; true once it does, with `x` the point found. The
// pointer finds a button where the window drew it, whatever the widths of the
// texts before it.
inline bool point_at_widget(const korvel::ui::UiShellModel& m, std::uint64_t id, int& x, int y) {
  if (m.input.hover_id == id) return true;
  x += 4;
  push_motion(x, y);
  return false;
}

inline void push_quit() {
  SDL_Event e{};
  e.type = SDL_QUIT;
  SDL_PushEvent(&e);
}

class RemoteWindowPeerSuite : public WindowSuite {
 protected:
  void SetUp() override {
    WindowSuite::SetUp();
    ::unsetenv("KORVEL_PASS");
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 20000;  // an upper bound; each test quits when it is done
  }

  // Saved host 0: `protocol` on 127.0.0.1:port (an SMB host's address names
  // its share after a "/"), its password in the credential file.
  korvel::ui::UiShellState host_state(const std::string& protocol, std::uint16_t port,
                                      const std::string& user, const std::string& password,
                                      const std::string& address = "127.0.0.1") {
    korvel::core::SavedSession h;
    h.id = "HOST-DESK";
    h.name = "desk";
    h.host = address;
    h.port = port;
    h.username = user;
    h.connectionProtocol = protocol;
    const std::string path = home.file("sessions.json");
    ::setenv("KORVEL_SESSIONS", path.c_str(), 1);
    std::string error;
    EXPECT_TRUE(korvel::core::save_saved_sessions(path, {h}, error)) << error;
    EXPECT_TRUE(korvel::native::keychain_store(
        korvel::core::make_credential_targets(h, korvel::core::CredentialPassword).primary,
        password, error))
        << error;
    context =
        korvel::app::make_host_callback_context(std::make_shared<korvel::app::SharedHostList>(),
                                                std::make_shared<korvel::app::LiveState>());
    korvel::app::reload_saved_sessions(*context.hosts);
    korvel::app::install_host_callbacks(options, context);
    korvel::ui::UiShellState state = korvel::app::make_demo_shell_state({});
    state.hosts = korvel::core::make_session_items({h});
    return state;
  }

  // Asks once for the connect of host 0; true once its screen is up on its page.
  static bool connected(korvel::ui::UiShellModel& model, korvel::ui::TerminalWindow& t) {
    korvel::ui::TerminalTab* tab = t.active_tab();
    korvel::remote_desktop::RemoteScreen* s = tab ? tab->screen.get() : nullptr;
    if (model.pending_connect_host < 0 && !s && !t.connect_running())
      model.pending_connect_host = 0;
    return s && s->is_connected() && s->width() > 0 && t.page() == korvel::ui::kPageRemoteScreen;
  }

  // The window point (logical = window pixels at scale 1) over remote pixel (x, y).
  static void window_point(const korvel::ui::UiShellModel& model,
                           const korvel::remote_desktop::RemoteScreen& s, int x, int y, int& wx,
                           int& wy) {
    const korvel::ui::UiRect p =
        korvel::ui::fit_remote_picture(model.remote_screen_rect, s.width(), s.height());
    wx = static_cast<int>(p.x +
                          (static_cast<float>(x) + 0.5f) * p.w / static_cast<float>(s.width()));
    wy = static_cast<int>(p.y +
                          (static_cast<float>(y) + 0.5f) * p.h / static_cast<float>(s.height()));
  }

  // The colour at the picture's point (fx, fy) (fractions of its size).
  static Rgba picture_pixel(const Screenshot& shot, const korvel::ui::UiRect& picture, float fx,
                            float fy) {
    return pixel_at(shot.rgba, shot.width, static_cast<int>(picture.x + picture.w * fx),
                    static_cast<int>(picture.y + picture.h * fy));
  }

  // The screenshot as FILE in the build folder, to look at after a run.
  static void save_shot(const Screenshot& shot, const char* file) {
    const char* build = std::getenv("QM_BUILD_DIR");
    std::string error;
    write_png(std::string(build ? build : ".") + "/" + file, shot.rgba, shot.width, shot.height,
              error);
  }

  // A line typed into `cat > typed` running in a remote xterm whose shell writes
  // "ended" to `ended` when Ctrl+C interrupts it: the pointer goes over remote
  // pixel (150, 60) (xterm takes the keys while the pointer is over it), a few
  // frames later the line and Enter, then Ctrl+C. One call per frame; true once
  // the shell noted the interrupt.
  class CatTyping {
   public:
    CatTyping(std::string line, std::string typed, std::string ended)
        : line_(std::move(line)), typed_(std::move(typed)), ended_(std::move(ended)) {}

    bool step(const korvel::ui::UiShellModel& model,
              const korvel::remote_desktop::RemoteScreen& s) {
      switch (stage_) {
        case Stage::Point: {
          int x = 0, y = 0;
          window_point(model, s, 150, 60, x, y);
          push_motion(x, y);
          stage_ = Stage::Type;
          return false;
        }
        case Stage::Type:
          if (++wait_frames_ < 5) return false;
          push_text(line_.c_str());
          push_key(SDL_KEYDOWN, SDLK_RETURN, 0);
          push_key(SDL_KEYUP, SDLK_RETURN, 0);
          stage_ = Stage::WaitLine;
          return false;
        case Stage::WaitLine:
          // Ctrl+C only once cat has the line: the interrupt flushes unread input.
          if (read_file(typed_).find('\n') == std::string::npos) return false;
          push_key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL);
          push_key(SDL_KEYDOWN, SDLK_c, KMOD_LCTRL);
          push_key(SDL_KEYUP, SDLK_c, KMOD_LCTRL);
          push_key(SDL_KEYUP, SDLK_LCTRL, 0);
          stage_ = Stage::WaitEnded;
          return false;
        case Stage::WaitEnded: return read_file(ended_).find("ended") != std::string::npos;
      }
      return false;
    }

   private:
    enum class Stage { Point, Type, WaitLine, WaitEnded } stage_ = Stage::Point;
    int wait_frames_ = 0;
    std::string line_, typed_, ended_;
  };

  TempHome home;
  korvel::ui::UiShellWindowOptions options;
  korvel::app::HostCallbackContext context;
};

}  // namespace qmtest
