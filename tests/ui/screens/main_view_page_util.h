#pragma once
// A page of the main view drawn at 1280 x 800 without a window, with scripted
// pointer frames; English texts and the toolkit's process-wide state reset
// around each test. The content rect of a sidebar page is (236, 64, 1020, 708).

#include <initializer_list>
#include <memory>
#include <vector>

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
    korvel::ui::draw_main_view(model, view_w, view_h, in, korvel::ui::UiNavKey::None, *font, panels,
                               glyphs);
  }
  // The panels of a side sheet at `left` from the top of the content: its own panel and what is
  // drawn on it after it.
  std::vector<const korvel::ui::PanelInstance*> sheet_panels(float left) const {
    std::vector<const korvel::ui::PanelInstance*> out;
    for (const korvel::ui::PanelInstance& p : panels)
      if (p.rect[0] >= left && (!out.empty() || (p.rect[0] == left && p.rect[1] == 64)))
        out.push_back(&p);
    EXPECT_FALSE(out.empty()) << "no sheet at x = " << left;
    return out;
  }
  // Runs `body(px, chinese)` at each interface text size (the font's pixel size) in English and
  // in Chinese; English again afterwards.
  template <typename Body>
  void each_size_and_language(std::initializer_list<int> sizes, Body body) {
    for (const int px : sizes) {
      font->set_pixel_size(px);
      font->set_base_size(1.0f);
      for (const bool chinese : {false, true}) {
        korvel::core::set_ui_language(chinese ? korvel::core::UiLanguageChinese
                                              : korvel::core::UiLanguageEnglish);
        body(px, chinese);
      }
    }
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  }
  // Hover, press, release at (x, y).
  void click(float x, float y) {
    frame(at(x, y));
    frame(press(x, y));
    frame(release(x, y));
  }

  int view_w = 1280, view_h = 800;  // the window's logical size
  std::unique_ptr<korvel::render::FontAtlas> font;
  korvel::ui::UiShellModel model{korvel::ui::UiShellState{}};
  korvel::ui::PanelList panels;
  korvel::ui::GlyphList glyphs;
};

}  // namespace uitest
