// A sheet with a caret field (the host editor, the name prompt) that another
// question covers has no keyboard: what is typed, Enter and Esc belong to the
// question on top, which a connect in the background may raise at any time.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ui/screens/overlays.h"
#include "ui/shell/text_fields.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel::ui;

// The event starts zeroed and the copy stops one byte short of the buffer, so the text stays
// NUL-terminated; longer text would be cut.
SDL_Event text_event(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::strncpy(e.text.text, text, sizeof e.text.text - 1);
  return e;
}

// Only the keycode is set: the scancode and modifiers stay zero, so the key counts as pressed
// without Ctrl or Shift.
SDL_Event key_event(SDL_Keycode key) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = key;
  return e;
}

// The callbacks take the model as an argument, so one table entry serves a fresh model in each
// case.
struct Sheet {
  std::string name;
  std::function<void(UiShellModel&)> open;
  std::function<bool(const UiShellModel&)> is_open;
  std::function<std::string(const UiShellModel&)> text;
  std::function<bool(const UiShellModel&)> submitted;
};

// `overlay` is what active_overlay() must return once `raise` has run on a model with a sheet
// open.
struct Cover {
  std::string name;
  std::function<void(UiShellModel&)> raise;
  std::int32_t overlay;
};

TEST(CoveredSheetKeys, TheQuestionOnTopKeepsTheKeysFromTheSheetBeneath) {
  const std::vector<Sheet> sheets = {
      {"host editor",
       [](UiShellModel& m) {
         m.begin_new_host();
         m.state.host_form.host = "127.0.0.1";
         m.state.host_editor_focus = 0;  // the name field
         // The uncovered case expects the new letter after the old text, which needs the caret at
         // the end: "old" must become "oldx" in the name prompt.
         m.caret_to_end();
       },
       [](const UiShellModel& m) { return m.state.host_editor_open; },
       [](const UiShellModel& m) { return m.state.host_form.name; },
       [](const UiShellModel& m) { return m.pending_add_host; }},
      {"name prompt",
       [](UiShellModel& m) {
         m.state.name_prompt_open = true;
         m.state.name_prompt_text = "old";
         m.caret_to_end();
       },
       [](const UiShellModel& m) { return m.state.name_prompt_open; },
       [](const UiShellModel& m) { return m.state.name_prompt_text; },
       [](const UiShellModel& m) { return m.pending_name_change; }},
  };
  const std::vector<Cover> covers = {
      {"unencrypted remote desktop",
       [](UiShellModel& m) { m.state.unencrypted_prompt_open = true; }, kOverlayUnencryptedPrompt},
      {"untrusted certificate", [](UiShellModel& m) { m.certificate_question.open = true; },
       kOverlayCertificatePrompt},
  };
  for (const Sheet& sheet : sheets) {
    {
      // Without this control, the covered cases would also pass if routing took no event at all.
      SCOPED_TRACE(sheet.name + " uncovered");
      UiShellModel model{UiShellState{}};
      sheet.open(model);
      const std::string before = sheet.text(model);
      EXPECT_TRUE(route_text_field_event(model, text_event("x")));
      EXPECT_EQ(sheet.text(model), before + "x");  // the routing itself works
    }
    for (const Cover& cover : covers) {
      SCOPED_TRACE(sheet.name + " under " + cover.name);
      UiShellModel model{UiShellState{}};
      sheet.open(model);
      cover.raise(model);
      // Fatal, because with the sheet still on top the checks below would say nothing about
      // covering.
      ASSERT_EQ(model.active_overlay(), cover.overlay);
      const std::string before = sheet.text(model);
      // All five events go to the same model, and the checks after the loop see their sum. Leaked
      // edits cannot cancel out: "typed" and then Backspace would leave "oldtype", not "old".
      for (const SDL_Event& e :
           {text_event("typed"), key_event(SDLK_BACKSPACE), key_event(SDLK_RETURN),
            key_event(SDLK_KP_ENTER), key_event(SDLK_ESCAPE)})
        EXPECT_FALSE(route_text_field_event(model, e)) << "event " << e.type;
      // A false return alone does not prove that the sheet was left untouched, so its state is
      // compared too.
      EXPECT_EQ(sheet.text(model), before);
      EXPECT_TRUE(sheet.is_open(model));
      EXPECT_FALSE(sheet.submitted(model));
      EXPECT_EQ(model.active_overlay(), cover.overlay);
    }
  }
}

}  // namespace
