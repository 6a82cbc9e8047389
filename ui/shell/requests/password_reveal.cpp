// The reveal worker, the prompt that carries PAM's questions between the
// worker and the frame loop, and the keyboard of the verification sheet.

#include "ui/shell/requests/password_reveal.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "app/core/ui_language.h"
#include "platform/user_auth.h"
#include "ui/shell/text_fields.h"

namespace korvel::ui {

namespace {

// clear() alone would leave the bytes in the buffer, so they are overwritten first. explicit_bzero
// may not be optimised away, as a plain memset before a clear may be.
void wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

// Shared by the UI thread and the worker, always under `mutex`.
struct PasswordReveal::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;  // every question from now on is cancelled
  // A question the worker waits on; `shown` once the sheet shows it.
  bool asking = false;
  bool shown = false;
  platform::PasswordQuestion question;
  bool answered = false;
  bool accepted = false;
  std::string answer;
  // The callback's result.
  bool done = false;
  bool ok = false;
  std::string password;
  std::string message;
};

PasswordReveal::PasswordReveal() : shared_(std::make_shared<Shared>()) {
  // The prompt holds the record weakly: a prompt called after the window went
  // away cancels instead of waiting for a frame that never comes.
  std::weak_ptr<Shared> weak = shared_;
  platform::set_password_prompt([weak](const platform::PasswordQuestion& q, std::string& answer) {
    const std::shared_ptr<Shared> s = weak.lock();
    if (!s) return false;
    std::unique_lock<std::mutex> lock(s->mutex);
    if (s->closing) return false;
    s->question = q;
    s->asking = true;
    s->shown = false;
    s->answered = false;
    // Waiting releases the mutex, which is what lets frame() read the question and store the
    // answer. The predicate looks at `closing` too, or shutdown() would join a worker that never
    // wakes.
    s->changed.wait(lock, [&] { return s->answered || s->closing; });
    s->asking = false;
    // Woken by closing alone, `answered` is still false and the result is a cancel; `accepted` is
    // not reset between questions and means nothing without it.
    const bool accepted = s->answered && s->accepted;
    if (accepted) answer = s->answer;
    wipe(s->answer);
    return accepted;
  });
}

PasswordReveal::~PasswordReveal() {
  shutdown();
  platform::set_password_prompt({});
}

// The order matters: `closing` is set under the mutex, so a prompt about to wait cannot miss it,
// and the lock is released before the join, because the worker needs it to wake and to store its
// result. A second call finds no joinable worker and only wipes again.
void PasswordReveal::shutdown() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->changed.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(shared_->mutex);
  wipe(shared_->password);
  shared_->done = false;
}

void PasswordReveal::frame(UiShellModel& model, const UiShellWindowOptions& options, void* window) {
  UiShellState& s = model.state;
  // The request is taken first, so one made while a worker runs is used up rather than left to
  // start a second reveal later.
  if (model.take_reveal_password() && !busy()) {
    if (!options.on_reveal_password) {
      model.apply_revealed_password({}, core::ui_language_is_chinese()
                                            ? "此设备不支持生物识别查看密码"
                                            : "Biometric password reveal is unavailable");
    } else {
      host_id_ = s.host_editor_host_id;
      host_index_ = s.host_editor_index;
      {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->done = false;
        // An earlier shutdown() left this true, which would cancel the new worker's questions.
        shared_->closing = false;
      }
      // The worker gets its own copy of the callback and of the shared pointer, so the lambda
      // reaches neither the model nor this object; its result waits in the record for a later
      // frame.
      worker_ = std::thread(
          [call = options.on_reveal_password, shared = shared_, index = host_index_, window] {
            std::string password, message;
            bool ok = false;
            // An exception that left the thread function would end the process.
            try {
              ok = call(index, window, password, message);
            } catch (...) { ok = false; }
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->ok = ok;
            shared->password = password;
            shared->message = message;
            shared->done = true;
            wipe(password);
          });
    }
  }

  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Shared& sh = *shared_;
    // A question with `shown` false opens the sheet; once shown, a later frame that finds the
    // sheet closed answers it. If PAM asks again, the prompt resets `shown` and the sheet opens
    // anew.
    if (sh.asking && !sh.shown) {
      s.password_prompt_open = true;
      s.password_prompt_message = sh.question.message;
      s.password_prompt_user = sh.question.user;
      s.password_prompt_pam_text = sh.question.pam_text;
      s.password_prompt_echo = sh.question.echo;
      model.wipe_password_prompt_answer();
      sh.shown = true;
    } else if (sh.asking && !s.password_prompt_open && !sh.answered) {
      // Closed: OK hands the answer over, every other way is a cancel.
      sh.accepted = model.password_prompt_accepted;
      if (sh.accepted) sh.answer = model.password_prompt_answer;
      sh.answered = true;
      sh.changed.notify_all();
    }
    // Only noted here: finish() locks the same mutex, which is not recursive.
    finished = sh.done;
  }
  // Has to follow the hand-over above, which still reads the typed answer.
  if (!s.password_prompt_open) model.wipe_password_prompt_answer();
  if (finished) finish(model);
}

void PasswordReveal::finish(UiShellModel& model) {
  worker_.join();
  std::string password, message;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ok = shared_->ok;
    password = shared_->password;
    message = shared_->message;
    wipe(shared_->password);
    shared_->done = false;
  }
  const UiShellState& s = model.state;
  // A host without an id (never saved) can only be named by its row.
  const bool same_editor =
      s.host_editor_open &&
      (host_id_.empty() ? s.host_editor_index == host_index_ : s.host_editor_host_id == host_id_);
  // A failed reveal passes on an empty password with the callback's message, whatever the callback
  // wrote to its password argument.
  if (!ok) wipe(password);
  if (same_editor) model.apply_revealed_password(password, ok ? std::string() : message);
  wipe(password);
}

bool route_password_prompt_event(UiShellModel& model, const SDL_Event& event) {
  if (!model.state.password_prompt_open) return false;
  if (event.type == SDL_TEXTINPUT) {
    model.password_prompt_insert(event.text.text);
    return true;
  }
  if (event.type != SDL_KEYDOWN) return false;
  const SDL_Keycode key = event.key.keysym.sym;
  const Uint16 mods = event.key.keysym.mod;
  const bool ctrl = (mods & KMOD_CTRL) != 0;
  const bool shift = (mods & KMOD_SHIFT) != 0;
  if (ctrl && shift && key == SDLK_q) return false;  // the quit chord still quits
  std::string& answer = model.password_prompt_answer;
  TextEditState& edit = model.password_prompt_edit;
  switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: model.submit_password_prompt(); return true;
    case SDLK_ESCAPE: model.state.password_prompt_open = false; return true;
    case SDLK_BACKSPACE: text_edit_backspace(edit, answer); return true;
    case SDLK_LEFT: text_edit_move_caret(edit, answer, -1, shift); return true;
    case SDLK_RIGHT: text_edit_move_caret(edit, answer, 1, shift); return true;
    default: break;
  }
  // These two go on to the final return, as do keys without a case, so they too are reported as
  // used.
  if (ctrl && key == SDLK_a) text_edit_select_all(edit, answer);
  if (ctrl && key == SDLK_v) {
    std::string pasted = clipboard_text();
    model.password_prompt_insert(pasted);
    wipe(pasted);
  }
  return true;
}

}  // namespace korvel::ui
