// The password reveal without a window: the worker with a stand-in callback
// that asks through the window's prompt as PAM's conversation would, the
// sheet's answer handed over or cancelled, the result applied only to the
// editor still open on the same host, the sheet's keyboard, and the filling
// of the host editor.

#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "app/core/ui_language.h"
#include "platform/user_auth.h"
#include "tests/support/wait_until.h"
#include "ui/screens/overlays.h"
#include "ui/shell/requests/password_reveal.h"

namespace {

using namespace korvel::ui;
using namespace std::chrono_literals;
using korvel::platform::PasswordQuestion;

constexpr const char* kRight = "hunter2";

// Derives host, subtitle and id from the title, so rows with different titles differ in all of
// them: "a" gives host "a.example" and id "id-a".
korvel::core::SessionItem saved_row(const std::string& title) {
  korvel::core::SessionItem r;
  r.title = title;
  r.host = title + ".example";
  r.port = 22;
  r.subtitle = "root@" + title + ".example:22";
  r.protocol = "ssh";
  r.id = "id-" + title;
  r.saved = true;
  return r;
}

// Row 0 is "a" and row 1 is "b". Two rows are needed so that a result can arrive while the other
// host is being edited.
UiShellState two_hosts() {
  UiShellState s;
  s.hosts = {saved_row("a"), saved_row("b")};
  return s;
}

SDL_Event text_event(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  // The event's text is a fixed array and strncpy adds no terminator when it fills it. Copying one
  // byte less than the size into a zeroed event keeps the last byte NUL; a longer text would be
  // cut.
  std::strncpy(e.text.text, text, sizeof e.text.text - 1);
  return e;
}

SDL_Event key_event(SDL_Keycode key, Uint16 mods = KMOD_NONE) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = key;
  e.key.keysym.mod = mods;
  return e;
}

// Joins the two sides of a reveal: the callback records what it was given, and the tests drive
// frames and the sheet. A test reads the recorded values only once busy() is false, when the
// callback no longer writes them.
class PasswordRevealFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    // Stands in for on_reveal_password: asks once through the installed prompt
    // the way PAM's conversation does, and reveals only for the right answer.
    options.on_reveal_password = [this](int index, void* window, std::string& password,
                                        std::string& message) {
      seen_index = index;
      seen_window = window;
      PasswordQuestion q;
      q.message = "Reveal the saved Quillmere connection password";
      q.user = "alice";
      q.pam_text = "Password: ";
      std::string answer;
      // Looked up anew at each call. An empty function counts as not entered, just like a prompt
      // that returns false.
      const auto prompt = korvel::platform::installed_password_prompt();
      const bool entered = prompt && prompt(q, answer);
      // Recorded before the outcome is checked, so that after a cancel a test can see whether
      // typed text was handed over all the same.
      got_answer = answer;
      if (!entered) {
        message = "Password reveal cancelled";
        return false;
      }
      if (answer != kRight) {
        message = "Login password check failed or the saved credential could not be read";
        return false;
      }
      // The row index is part of the password, so a reveal for the wrong row shows: row 1 must
      // give "server-pw-1".
      password = "server-pw-" + std::to_string(index);
      return true;
    };
  }

  // Frames until `done` holds (each frame runs the reveal's step).
  bool frames_until(PasswordReveal& reveal, UiShellModel& model,
                    const std::function<bool()>& done) {
    return qmtest::wait_until(
        [&] {
          // The step runs before the check, so done() sees the state this frame left. The result
          // is false if the condition does not hold within ten seconds.
          reveal.frame(model, options, &window_marker);
          return done();
        },
        10s);
  }

  // Only flags the request; nothing starts until a later frame() picks it up, so the caller has to
  // run frames next.
  void open_editor(UiShellModel& model, std::int32_t row) {
    model.begin_edit_host(row);
    model.state.host_editor_tab = 1;
    model.pending_reveal_password = true;
  }

  UiShellWindowOptions options;
  // Only its address is used, as a window pointer that can be recognised again in the callback.
  int window_marker = 0;
  // Starts at a value that is no row, so a callback that never ran cannot pass for row 0 or 1.
  std::atomic<int> seen_index{-2};
  void* seen_window = nullptr;
  std::string got_answer;
};

TEST_F(PasswordRevealFlow, RightAnswerFillsTheEditorAndWipesTheTypedText) {
  UiShellModel model(two_hosts());
  PasswordReveal reveal;
  open_editor(model, 1);
  ASSERT_TRUE(frames_until(reveal, model, [&] { return model.state.password_prompt_open; }));
  // The callback is still waiting inside the prompt, so the reveal counts as busy for as long as
  // the sheet is open.
  EXPECT_TRUE(reveal.busy());
  EXPECT_EQ(model.active_overlay(), kOverlayPasswordPrompt);
  EXPECT_EQ(model.state.password_prompt_message, "Reveal the saved Quillmere connection password");
  EXPECT_EQ(model.state.password_prompt_user, "alice");
  EXPECT_EQ(model.state.password_prompt_pam_text, "Password: ");
  EXPECT_FALSE(model.state.password_prompt_echo);
  // A second request while the first runs is dropped.
  model.pending_reveal_password = true;
  // Sent as two events, so the second has to be appended to the first and not replace it.
  for (const char* part : {"hun", "ter2"}) {
    const SDL_Event e = text_event(part);
    EXPECT_TRUE(route_password_prompt_event(model, e));
  }
  EXPECT_TRUE(route_password_prompt_event(model, key_event(SDLK_RETURN)));
  // The sheet closes while the key is handled, before another frame runs; the password itself
  // arrives only in later frames.
  EXPECT_FALSE(model.state.password_prompt_open);
  // No frame runs after this wait, so the result must already be in the editor in the frame in
  // which busy() turns false.
  ASSERT_TRUE(frames_until(reveal, model, [&] { return !reveal.busy(); }));
  EXPECT_EQ(got_answer, kRight);
  EXPECT_EQ(seen_index, 1);
  EXPECT_EQ(seen_window, &window_marker);
  EXPECT_EQ(model.state.host_form.password, "server-pw-1");
  EXPECT_TRUE(model.state.host_password_revealed);
  EXPECT_EQ(model.state.host_editor_focus, 4);
  EXPECT_TRUE(model.password_prompt_answer.empty());
  EXPECT_FALSE(model.password_prompt_accepted);
  EXPECT_FALSE(model.state.password_prompt_open);
}

// Each case answers the open sheet in its own way, with a fresh model and row 1 being edited. No
// case may fill in a password; the notice appears only if the same editor is still open, otherwise
// the result is dropped silently.
TEST_F(PasswordRevealFlow, WrongCancelledAndMovedAwayShowNothing) {
  struct Case {
    const char* name;
    std::function<void(UiShellModel&)> answer;  // while the sheet is open
    std::string notice;  // the editor's notice afterwards
    bool editor_open;
  } cases[] = {
      {"wrong password",
       [](UiShellModel& m) {
         route_password_prompt_event(m, text_event("guess"));
         // The keypad's Enter has to submit just as Return does, or the callback would go on
         // waiting and the case time out.
         route_password_prompt_event(m, key_event(SDLK_KP_ENTER));
       },
       "Login password check failed or the saved credential could not be read", true},
      {"Esc",
       [](UiShellModel& m) {
         route_password_prompt_event(m, text_event(kRight));
         route_password_prompt_event(m, key_event(SDLK_ESCAPE));
       },
       "Password reveal cancelled", true},
      {"Esc through the overlay order",
       [](UiShellModel& m) {
         route_password_prompt_event(m, text_event(kRight));
         EXPECT_TRUE(m.close_top_overlay());
       },
       "Password reveal cancelled", true},
      {"Enter on an empty answer does nothing, then a click outside",
       [](UiShellModel& m) {
         route_password_prompt_event(m, key_event(SDLK_RETURN));
         EXPECT_TRUE(m.state.password_prompt_open);
         // Clearing the flag is all that happens here, so the next frames must take a sheet closed
         // without a submitted answer as a cancel.
         m.state.password_prompt_open = false;
       },
       "Password reveal cancelled", true},
      {"editor closed meanwhile",
       [](UiShellModel& m) {
         route_password_prompt_event(m, text_event(kRight));
         m.close_host_editor();
         m.submit_password_prompt();
       },
       "", false},
      {"editor on another host meanwhile",
       [](UiShellModel& m) {
         route_password_prompt_event(m, text_event(kRight));
         m.submit_password_prompt();
         // No frame runs between the submit and the switch to row 0, so the result for row 1 meets
         // an open editor of host "a". A check merely that some editor is open would put
         // "server-pw-1" there.
         m.close_host_editor();
         m.begin_edit_host(0);
       },
       "", true},
  };
  for (const Case& c : cases) {
    UiShellModel model(two_hosts());
    PasswordReveal reveal;
    open_editor(model, 1);
    ASSERT_TRUE(frames_until(reveal, model, [&] { return model.state.password_prompt_open; }))
        << c.name;
    c.answer(model);
    ASSERT_TRUE(frames_until(reveal, model, [&] { return !reveal.busy(); })) << c.name;
    EXPECT_TRUE(model.state.host_form.password.empty()) << c.name;
    EXPECT_FALSE(model.state.host_password_revealed) << c.name;
    EXPECT_EQ(model.state.host_editor_open, c.editor_open) << c.name;
    EXPECT_EQ(model.state.host_editor_notice, c.notice) << c.name;
    EXPECT_TRUE(model.password_prompt_answer.empty()) << c.name;
  }
}

TEST_F(PasswordRevealFlow, ShutdownCancelsAWaitingQuestion) {
  UiShellModel model(two_hosts());
  auto reveal = std::make_unique<PasswordReveal>();
  open_editor(model, 0);
  ASSERT_TRUE(frames_until(*reveal, model, [&] { return model.state.password_prompt_open; }));
  route_password_prompt_event(model, text_event(kRight));
  // No frame runs from here on, so shutdown() itself has to release the callback waiting in the
  // prompt.
  reveal->shutdown();  // returns: the worker got a cancel
  EXPECT_FALSE(reveal->busy());
  // The right answer was typed but never submitted, so the cancel must not pass it on.
  EXPECT_TRUE(got_answer.empty());
  reveal.reset();
  // Without a window, nobody answers: the prompt cancels at once.
  std::string answer;
  // Both outcomes pass: no prompt installed any more, or one that returns false.
  const auto prompt = korvel::platform::installed_password_prompt();
  EXPECT_FALSE(prompt && prompt(PasswordQuestion{}, answer));
}

TEST_F(PasswordRevealFlow, WithoutACallbackTheEditorSaysItIsUnavailable) {
  options.on_reveal_password = nullptr;
  UiShellModel model(two_hosts());
  PasswordReveal reveal;
  open_editor(model, 0);
  // One frame is enough, since without a callback there is nothing to wait for.
  reveal.frame(model, options, &window_marker);
  EXPECT_FALSE(reveal.busy());
  EXPECT_EQ(model.state.host_editor_notice, "Biometric password reveal is unavailable");
  EXPECT_EQ(model.state.status_text, "Biometric password reveal is unavailable");
}

TEST(PasswordPromptKeys, EditsTheAnswerNeverCopiesItAndLetsTheQuitChordThrough) {
  UiShellModel model(UiShellState{});
  EXPECT_FALSE(route_password_prompt_event(model, text_event("x")));  // closed: not its event
  model.state.password_prompt_open = true;
  // The hex escape ends at the "s", which is no hex digit; a letter from a to f there would become
  // part of the escape.
  route_password_prompt_event(model, text_event("pa\x01ss"));  // control characters dropped
  EXPECT_EQ(model.password_prompt_answer, "pass");
  route_password_prompt_event(model, key_event(SDLK_BACKSPACE));
  route_password_prompt_event(model, key_event(SDLK_LEFT));
  // Backspace turned "pass" into "pas" and Left put the caret before the last letter, so the
  // insert gives "paXs".
  route_password_prompt_event(model, text_event("X"));
  EXPECT_EQ(model.password_prompt_answer, "paXs");
  // Selects the whole answer first: without a selection, a cut that did work could leave the text
  // unchanged and go unnoticed.
  route_password_prompt_event(model, key_event(SDLK_a, KMOD_LCTRL));
  // Copy and cut are taken and do nothing: the answer and its selection stay.
  EXPECT_TRUE(route_password_prompt_event(model, key_event(SDLK_c, KMOD_LCTRL)));
  EXPECT_TRUE(route_password_prompt_event(model, key_event(SDLK_x, KMOD_LCTRL)));
  EXPECT_EQ(model.password_prompt_answer, "paXs");
  // Other keys stay with the sheet (nothing reaches a terminal or a hotkey) ...
  EXPECT_TRUE(route_password_prompt_event(model, key_event(SDLK_TAB)));
  EXPECT_TRUE(route_password_prompt_event(model, key_event(SDLK_F5)));
  // ... but the quit chord quits.
  EXPECT_FALSE(route_password_prompt_event(model, key_event(SDLK_q, KMOD_LCTRL | KMOD_LSHIFT)));
  std::string long_text(300, 'a');
  model.wipe_password_prompt_answer();
  // 300 bytes are refused whole, not cut to fit. The wipe before it makes an empty answer prove
  // that nothing was inserted.
  model.password_prompt_insert(long_text);
  EXPECT_TRUE(model.password_prompt_answer.empty());  // longer than 255 bytes: refused
}

TEST(RevealedPassword, FillsOnlyAnOpenEditorOfASavedHostWithThePasswordMethod) {
  struct Case {
    const char* name;
    std::function<void(UiShellModel&)> setup;
    const char* password;
    const char* error;
    bool filled;
    const char* notice;
  } cases[] = {
      {"password method", nullptr, "pw", "", true, ""},
      {"key method", [](UiShellModel& m) { m.state.host_form.auth_method = "publicKey"; }, "pw", "",
       false, ""},
      {"new host", [](UiShellModel& m) { m.begin_new_host(); }, "pw", "", false, ""},
      {"closed editor", [](UiShellModel& m) { m.close_host_editor(); }, "pw", "", false, ""},
      {"error", nullptr, "", "No saved password was found for this host", false,
       "No saved password was found for this host"},
      {"error for the key method",
       [](UiShellModel& m) { m.state.host_form.auth_method = "publicKey"; }, "", "refused", false,
       ""},
      {"nothing at all", nullptr, "", "", false, ""},
  };
  for (const Case& c : cases) {
    UiShellModel model(two_hosts());
    model.begin_edit_host(0);
    // Set beforehand, so a case that fills nothing must also end with the flag cleared, not merely
    // left alone.
    model.state.host_password_revealed = true;
    // Several cases have no setup, and calling an empty std::function would throw.
    if (c.setup) c.setup(model);
    model.apply_revealed_password(c.password, c.error);
    EXPECT_EQ(model.state.host_password_revealed, c.filled) << c.name;
    EXPECT_EQ(model.state.host_form.password, c.filled ? c.password : "") << c.name;
    // An error becomes the notice only while the password method is chosen; for the key method it
    // is dropped.
    EXPECT_EQ(model.state.host_editor_notice, c.notice) << c.name;
    if (c.filled) {
      EXPECT_EQ(model.state.host_editor_focus, 4) << c.name;
      // The caret ends up behind the filled text: "pw" is two bytes long.
      EXPECT_EQ(model.field_edit.caret, 2) << c.name;
    }
  }
}

}  // namespace
