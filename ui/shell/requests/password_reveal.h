#pragma once
// The host editor's password reveal: the user is verified (PAM, through the
// window's options) and only then is the saved password shown in the editor.
//
// `UiShellWindowOptions::on_reveal_password` runs on a worker thread of its
// own, so frames go on through PAM's delays. The window installs a
// `platform::PasswordPrompt` for the process (set_password_prompt) while a
// PasswordReveal exists: called on the worker, it posts PAM's question to the
// UI thread and waits; the frame shows it as the verification sheet (overlay
// 22) and hands the answer back when the sheet closes: OK gives the typed text,
// anything else (Cancel, a click outside, Esc, the window closing) a cancel.
//
// Fails closed: only the callback's true (PAM verified the user and the
// password was read) shows a password. The typed answer is wiped with
// explicit_bzero once handed over and whenever the sheet closes; a revealed
// password reaches the editor only while it is still open on the host the
// reveal started for (same host id), else it is wiped.
//
// Threads: construct, call and destroy on the UI thread; the prompt and the
// callback run on the worker. One reveal at a time: a request while one runs
// is dropped.

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "app/host/window_options.h"
#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

class PasswordReveal {
 public:
  PasswordReveal();  // installs the window's prompt
  ~PasswordReveal();  // shutdown(), then removes the prompt
  PasswordReveal(const PasswordReveal&) = delete;
  PasswordReveal& operator=(const PasswordReveal&) = delete;

  // Once per frame after the host requests: takes the reveal request and
  // starts the worker (the callback gets the editor's host index and
  // `window`); opens the sheet for a question PAM asked; hands the closed
  // sheet's answer over; applies a finished result.
  //
  // Without a callback the editor shows "Biometric password reveal is
  // unavailable" / "此设备不支持生物识别查看密码".
  void frame(UiShellModel& model, const UiShellWindowOptions& options, void* window);
  // Cancels a waiting question and joins the worker (the window is closing).
  void shutdown();
  bool busy() const { return worker_.joinable(); }

  struct Shared;

 private:
  void finish(UiShellModel& model);

  std::shared_ptr<Shared> shared_;
  std::thread worker_;
  std::string host_id_;  // the editor's host when the reveal started
  std::int32_t host_index_ = -1;
};

// The keyboard of the verification sheet while it is open: typed text and
// Ctrl+V go to the answer; Backspace, Left, Right (Shift extends) and Ctrl+A
// edit it; Enter is OK; Esc cancels; copying (Ctrl+C, Ctrl+X) does nothing. It
// takes every key but the quit chord (Ctrl+Shift+Q). True when used.
bool route_password_prompt_event(UiShellModel& model, const SDL_Event& event);

}  // namespace korvel::ui
