// Tab and Shift+Tab in the sheets whose fields the window steps through itself
// (the host editor, the New port forward sheet, the Add key sheet): Tab goes
// on to the next field, Shift+Tab back to the one before, both wrapping.

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/shell/requests/key_requests.h"
#include "ui/shell/requests/list_requests.h"
#include "ui/shell/text_fields.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel::ui;

SDL_Keysym tab_key(bool shift) {
  SDL_Keysym k{};
  k.sym = SDLK_TAB;
  k.scancode = SDL_SCANCODE_TAB;
  k.mod = shift ? KMOD_LSHIFT : KMOD_NONE;
  return k;
}

struct Sheet {
  std::string name;
  std::function<void(UiShellModel&)> open;
  std::function<bool(UiShellModel&, const SDL_Keysym&)> route;
  std::function<int(const UiShellModel&)> focus;
  std::vector<int> forward;  // the focus after each Tab from the opened sheet
  std::vector<int> back;  // after each Shift+Tab from the opened sheet
};

TEST(FieldOrderKeys, ShiftTabGoesBackThroughTheFields) {
  const std::vector<Sheet> sheets = {
      {"host editor",
       [](UiShellModel& m) { m.begin_new_host(); },
       [](UiShellModel& m, const SDL_Keysym& k) {
         SDL_Event e{};
         e.type = SDL_KEYDOWN;
         e.key.keysym = k;
         return route_text_field_event(m, e);
       },
       [](const UiShellModel& m) { return m.state.host_editor_focus; },
       {1, 2, 0, 1},
       {2, 1, 0, 2}},
      {"port forward sheet",
       [](UiShellModel& m) {
         m.state.page = UiPage::PortForwarding;
         m.open_forward_dialog(0);
       },
       [](UiShellModel& m, const SDL_Keysym& k) { return route_list_key(m, k); },
       [](const UiShellModel& m) { return m.state.forward_focus; },
       {1, 2, 0, 1},
       {2, 1, 0, 2}},
      {"add key sheet",
       [](UiShellModel& m) {
         m.state.page = UiPage::Keychain;
         m.state.open_key_sheet();
       },
       [](UiShellModel& m, const SDL_Keysym& k) { return route_key_sheet_key(m, k); },
       [](const UiShellModel& m) { return m.state.key_sheet_focus; },
       {1, 2, 3, 0, 1},
       {3, 2, 1, 0, 3}},
  };
  for (const Sheet& sheet : sheets) {
    for (const bool shift : {false, true}) {
      SCOPED_TRACE(sheet.name + (shift ? " Shift+Tab" : " Tab"));
      UiShellModel model{UiShellState{}};
      sheet.open(model);
      ASSERT_EQ(sheet.focus(model), 0);
      std::vector<int> seen;
      const std::vector<int>& want = shift ? sheet.back : sheet.forward;
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(sheet.route(model, tab_key(shift)));
        seen.push_back(sheet.focus(model));
      }
      EXPECT_EQ(seen, want);
    }
  }
}

}  // namespace
