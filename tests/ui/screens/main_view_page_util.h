#pragma once
// A page of the main view drawn at 1280 x 800 without a window, with scripted
// pointer frames; English texts and the toolkit's process-wide state reset
// around each test. The content rect of a sidebar page is (236, 64, 1020, 708).

#include <memory>

#include "app/core/ui_language.h"
#include "tests/ui/ui_test_util.h"
#include "ui/screens/main_view.h"
#include "ui/shell/ui_shell_model.h"

namespace uitest {

class MainViewPage : public ToolkitState {
 protected:
  void SetUp() override {
    ToolkitState::SetUp();
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    font = make_mono_atlas();
  }
  void TearDown() override {
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    ToolkitState::TearDown();
  }
  void frame(const korvel::ui::UiFrameInput& in) {
    panels.clear();
    glyphs.clear();
    korvel::ui::draw_main_view(model, 1280, 800, in, korvel::ui::UiNavKey::None, *font, panels,
                               glyphs);
  }
  // Hover, press, release at (x, y).
  void click(float x, float y) {
    frame(at(x, y));
    frame(press(x, y));
    frame(release(x, y));
  }

  std::unique_ptr<korvel::render::FontAtlas> font;
  korvel::ui::UiShellModel model{korvel::ui::UiShellState{}};
  korvel::ui::PanelList panels;
  korvel::ui::GlyphList glyphs;
};

}  // namespace uitest
