#pragma once
// Helpers of the in-process window tests of the terminal side: saved hosts
// with main's callbacks, the screen of a session as text, SDL events pushed as
// real input, and the device end of a serial pair answering what the window
// sent.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/host/host_callbacks.h"
#include "terminal/session.h"
#include "tests/support/temp_home.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/ui_shell_model.h"

namespace termtest {

// A saved telnet host at `address`:`port`.
inline korvel::core::SavedSession telnet_host(const std::string& id, const std::string& name,
                                              const std::string& address, int port) {
  korvel::core::SavedSession h;
  h.id = id;
  h.name = name;
  h.host = address;
  h.port = port;
  h.connectionProtocol = "telnet";
  return h;
}

// The sessions file (KORVEL_SESSIONS, in `home`) holds `hosts` and `options`
// get main's host callbacks over `context`; the state the window starts with
// lists the hosts and an empty connection log.
inline korvel::app::UiShellState saved_hosts_state(
    const qmtest::TempHome& home, const std::vector<korvel::core::SavedSession>& hosts,
    korvel::app::UiShellWindowOptions& options, korvel::app::HostCallbackContext& context) {
  const std::string path = home.file("sessions.json");
  ::setenv("KORVEL_SESSIONS", path.c_str(), 1);
  std::string error;
  EXPECT_TRUE(korvel::core::save_saved_sessions(path, hosts, error)) << error;
  context = korvel::app::make_host_callback_context(std::make_shared<korvel::app::SharedHostList>(),
                                                    std::make_shared<korvel::app::LiveState>());
  korvel::app::reload_saved_sessions(*context.hosts);
  korvel::app::install_host_callbacks(options, context);
  korvel::app::UiShellState state = korvel::app::make_demo_shell_state({});
  state.hosts = korvel::core::make_session_items(hosts);
  state.connection_log.clear();
  return state;
}

// The rows of a session's screen as text, one line each, without trailing blanks.
inline std::string screen_text(korvel::terminal::ShellTerminalSession& session) {
  std::string out;
  session.with_snapshot([&out](const KorvelSnapshot& s) {
    for (int r = 0; r < s.rows; ++r) {
      std::string line = korvel::ui::snapshot_row_text(s, r, 0, s.cols);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  });
  return out;
}

inline int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// Shows the terminal page and asks for the local terminal once; true once the
// active tab's shell runs.
inline bool local_tab_running(korvel::ui::UiShellModel& model, korvel::ui::TerminalWindow& t,
                              bool& asked) {
  if (!asked) {
    model.state.page = korvel::app::UiPage::Terminal;
    model.pending_focus_local_terminal = true;
    asked = true;
    return false;
  }
  korvel::ui::TerminalTab* tab = t.active_tab();
  return tab && tab->session.is_connected();
}

// A text event holds at most 31 bytes: longer text goes in pieces of at most
// 24 bytes, cut between characters.
inline void push_text(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = std::min<std::size_t>(24, text.size() - at);
    while (at + n < text.size() && n > 0 &&
           (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80)
      --n;
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", text.substr(at, n).c_str());
    SDL_PushEvent(&e);
    at += n;
  }
}

inline void push_key(SDL_Keycode key, Uint16 mods = 0) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = key;
  e.key.keysym.mod = mods;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  SDL_PushEvent(&e);
  e.type = SDL_KEYUP;
  SDL_PushEvent(&e);
}

inline void push_motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  SDL_PushEvent(&e);
}

// The left button pressed or released at (x, y), its `clicks`th click.
inline void push_button(bool down, int x, int y, int clicks) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = x;
  e.button.y = y;
  e.button.clicks = static_cast<Uint8>(clicks);
  SDL_PushEvent(&e);
}

// A left click at (x, y): press and release, the `clicks`th click.
inline void push_click(int x, int y, int clicks = 1) {
  push_button(true, x, y, clicks);
  push_button(false, x, y, clicks);
}

inline void push_quit() {
  SDL_Event e{};
  e.type = SDL_QUIT;
  SDL_PushEvent(&e);
}

// The device end of a serial pair: collects what the window sent and, once it
// holds `expect`, writes `reply` back once.
struct SerialDevice {
  int fd = -1;
  std::string received;
  bool answered = false;

  // One poll without waiting; true once the reply went out.
  bool answer(const std::string& expect, const std::string& reply) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) received.append(buf, static_cast<std::size_t>(n));
    }
    if (!answered && received.find(expect) != std::string::npos)
      answered = ::write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
    return answered;
  }
};

}  // namespace termtest
