#pragma once
// Helpers of the in-process window tests of the terminal side: the screen of
// a session as text, SDL events pushed as real input, and the device end of a
// serial pair answering what the window sent.

#include <SDL2/SDL.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "terminal/session.h"
#include "ui/shell/terminal/terminal_text.h"

namespace termtest {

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
