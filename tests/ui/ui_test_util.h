#pragma once
// Shared pieces of the toolkit tests: the UI font on the installed fonts,
// scripted pointer frames and a fixed blink clock.

#include "render/font_atlas.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_widgets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace uitest {

inline const std::string kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
inline const std::string kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// DejaVu Sans Mono at 16 px with the CJK face as fallback, base size 16: at
// scale 16 layout units are atlas pixels and every Latin letter has one advance.
inline std::unique_ptr<korvel::render::FontAtlas> make_mono_atlas() {
  auto atlas = std::make_unique<korvel::render::FontAtlas>();
  std::string error;
  EXPECT_TRUE(atlas->init(kMono, {kCjk}, 16, error)) << error;
  atlas->set_base_size(16);
  return atlas;
}

// Pointer input of one frame.
inline korvel::ui::UiFrameInput at(float x, float y) {
  korvel::ui::UiFrameInput f;
  f.mouse_x = x;
  f.mouse_y = y;
  return f;
}
inline korvel::ui::UiFrameInput press(float x, float y, bool double_click = false,
                                      bool triple_click = false) {
  auto f = at(x, y);
  f.down = f.pressed = 1;
  f.double_click = double_click || triple_click;
  f.triple_click = triple_click;
  return f;
}
inline korvel::ui::UiFrameInput drag(float x, float y) {
  auto f = at(x, y);
  f.down = 1;
  return f;
}
inline korvel::ui::UiFrameInput release(float x, float y) {
  auto f = at(x, y);
  f.released = 1;
  return f;
}

// A clock the tests set by hand (milliseconds).
inline std::int64_t fake_now_ms = 0;
inline std::int64_t fake_clock() { return fake_now_ms; }

// Resets the process-wide toolkit state around each test: light palette,
// no focus ring, no caret, the fake clock at 0 (caret visible).
class ToolkitState : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    reset();
    korvel::ui::set_ui_clock(nullptr);
  }
  static void reset() {
    korvel::ui::use_dark_palette(false);
    korvel::ui::focus_ring_visible = false;
    korvel::ui::caret_shown = false;
    korvel::ui::caret_rect = {};
    fake_now_ms = 0;
    korvel::ui::set_ui_clock(&fake_clock);
  }
};

}  // namespace uitest
