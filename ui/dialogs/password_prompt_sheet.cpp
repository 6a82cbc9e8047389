// The verification sheet of the password reveal, the model's operations on its
// answer, and the filling of the host editor with a revealed password.

#include "ui/dialogs/password_prompt_sheet.h"

#include <string.h>

#include "ui/dialogs/confirm_sheet.h"

namespace korvel::ui {

namespace {

// Passed to text_edit_insert as the limit for the answer. The limit applies at insertion, and
// submit_password_prompt does not check the length again.
constexpr std::size_t kAnswerLimit = 255;
constexpr std::int32_t kPasswordField = 4;

}  // namespace

// Runs once per frame while the sheet is open. The guard covers the whole draw, and the returned
// code is acted on only after drawing, so the frame that takes the click still shows the sheet.
void draw_password_prompt_overlay(UiShellModel& model, const UiRect& window,
                                  render::FontAtlas& font, PanelList& panels, GlyphList& glyphs,
                                  bool enabled) {
  UiShellState& s = model.state;
  UiInputEnabledGuard guard(model.input, enabled);
  const int code = draw_password_prompt(
      model.layer_breaks, window, s.password_prompt_message, s.password_prompt_user,
      s.password_prompt_pam_text, s.password_prompt_echo, model.password_prompt_answer,
      model.password_prompt_edit, font, model.input, panels, glyphs);
  if (code == 1) model.submit_password_prompt();
  // Closes without touching password_prompt_accepted. That flag is what tells a cancel from an
  // answer once the sheet is gone.
  if (code == 2) s.password_prompt_open = false;
}

// Text that arrives after the sheet has closed is dropped, so nothing is added to an answer
// already submitted.
void UiShellModel::password_prompt_insert(const std::string& text) {
  if (!state.password_prompt_open) return;
  text_edit_insert(password_prompt_edit, password_prompt_answer, text, kAnswerLimit, false, false);
}

// An empty answer is refused and the sheet stays open.
void UiShellModel::submit_password_prompt() {
  if (!state.password_prompt_open || password_prompt_answer.empty()) return;
  password_prompt_accepted = true;
  state.password_prompt_open = false;
}

void UiShellModel::wipe_password_prompt_answer() {
  // explicit_bzero: a plain fill of memory that is freed next may be dropped
  // by the compiler.
  if (!password_prompt_answer.empty())
    ::explicit_bzero(password_prompt_answer.data(), password_prompt_answer.size());
  // Must follow the fill above: clear() sets the size to zero, and the fill covers size() bytes.
  password_prompt_answer.clear();
  password_prompt_edit = TextEditState{};
  password_prompt_accepted = false;
}

// The revealed flag drops first, so every early return leaves it false. A password wins over an
// error if both are given; with both empty the form stays as it was.
void UiShellModel::apply_revealed_password(const std::string& password, const std::string& error) {
  UiShellState& s = state;
  s.host_password_revealed = false;
  if (!s.host_editor_open || s.host_editor_index < 0 || s.host_form.auth_method != "password")
    return;
  if (!password.empty()) {
    s.host_editor_notice.clear();
    s.host_form.password = password;
    focus_host_field(kPasswordField);
    s.host_password_revealed = true;
  } else if (!error.empty()) {
    set_host_editor_notice(error, false);
    set_status(error);
  }
}

}  // namespace korvel::ui
