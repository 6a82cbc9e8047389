#pragma once
// What the remote-screen window tests against real peers share: SDL input
// pushed into the window's queue, and a suite whose run has one saved remote
// desktop host (its password in the credential file, main's callbacks).

#include <SDL2/SDL.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/host/host_callbacks.h"
#include "native/keychain.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/shell/shell_window.h"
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
    options.frame_limit = 3000;  // an upper bound; each test quits when it is done
  }

  // Saved host 0: `protocol` on 127.0.0.1:port, its password in the credential file.
  korvel::ui::UiShellState host_state(const std::string& protocol, std::uint16_t port,
                                      const std::string& user, const std::string& password) {
    korvel::core::SavedSession h;
    h.id = "HOST-DESK";
    h.name = "desk";
    h.host = "127.0.0.1";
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

  TempHome home;
  korvel::ui::UiShellWindowOptions options;
  korvel::app::HostCallbackContext context;
};

}  // namespace qmtest
