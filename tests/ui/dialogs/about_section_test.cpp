// The About section of the settings window drawn on its own (no settings
// window): the software update card in each of its states, light and dark,
// English and Chinese, on llvmpipe through the panel and text renderers.
// Written as PNG files when QM_SCREENSHOT_DIR is set.

#include "ui/dialogs/about_section.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "app/core/ui_language.h"
#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "render/ui_renderer.h"
#include "render/ui_text_renderer.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/ui/ui_test_util.h"
#include "ui/toolkit/ui_palette.h"

namespace {

using namespace korvel::ui;
using korvel::render::UiRenderer;
using korvel::render::UiTextRenderer;

// Size in pixels of the offscreen picture; draw() insets the section by 16 at the top and bottom,
// which leaves it 568 of the 600 rows.
constexpr int kWidth = 760, kHeight = 600;

class AboutSection : public uitest::ToolkitState {
 protected:
  // The order matters: both renderers need the device, and the text renderer is built on an atlas
  // that must already be initialised. A failed ASSERT ends SetUp early, and gtest then skips the
  // test body but still runs TearDown.
  void SetUp() override {
    ToolkitState::SetUp();
    ASSERT_TRUE(gpu.ok) << gpu.error;
    std::string error;
    ASSERT_TRUE(UiRenderer::create(renderer, gpu.device, error)) << error;
    ASSERT_TRUE(atlas.init(korvel::render::default_ui_font_path(),
                           korvel::render::fallback_font_paths(), 24, error))
        << error;
    atlas.set_base_size(1);
    ASSERT_TRUE(UiTextRenderer::create(text, gpu.device, atlas, error)) << error;
  }
  // The test leaves the language on Chinese after its last round, so it is put back to English for
  // whatever runs next in this process.
  void TearDown() override {
    UiTextRenderer::destroy(text);
    UiRenderer::destroy(renderer);
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    ToolkitState::TearDown();
  }

  // Renders one frame and returns its RGBA bytes. The pointer sits at (-100, -100), outside the
  // picture, so nothing is drawn as hovered. draw_about_section only fills the two lists; panels
  // are then painted before glyphs so that text lands on top of its card.
  std::vector<std::uint8_t> draw(const UiShellModel& model) {
    UiInput input;
    input.begin_frame(uitest::at(-100, -100), UiNavKey::None);
    PanelList panels;
    GlyphList glyphs;
    draw_about_section(model, {0, 16, kWidth, kHeight - 32}, atlas, input, panels, glyphs);
    qmtest::OffscreenTarget target(kWidth, kHeight);
    const UiColor& bg = palette(UiRole::window_background);
    target.clear(bg.r, bg.g, bg.b, 1);
    UiRenderer::render(renderer, target.target(), kWidth, kHeight, panels);
    UiTextRenderer::render(text, target.target(), kWidth, kHeight, glyphs);
    return target.read_rgba();
  }

  qmtest::TempHome home;
  // Declared ahead of the renderers, so the device is destroyed after them.
  qmtest::TestGpu gpu;
  std::unique_ptr<UiRenderer> renderer;
  korvel::render::FontAtlas atlas;
  std::unique_ptr<UiTextRenderer> text;
};

// Counts distinct colours, ignoring alpha: a pixel (1, 2, 3, 255) is packed as 0x010203. An empty
// buffer gives 0.
std::size_t colours(const std::vector<std::uint8_t>& rgba) {
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
    seen.insert(rgba[i] << 16 | rgba[i + 1] << 8 | rgba[i + 2]);
  return seen.size();
}

TEST_F(AboutSection, EveryCardStateInBothThemesAndLanguages) {
  struct View {
    const char* name;
    // "available" and "downloading" share state 3; only the downloading flag and the status text
    // tell them apart.
    std::int32_t state;
    bool available, downloading;
    const char* status;
  } views[] = {
      {"idle", 0, false, false, ""},
      {"checking", 1, false, false, ""},
      {"failed", 4, false, false, ""},
      {"available", 3, true, false, ""},
      {"downloading", 3, true, true, "Downloading…"},
  };
  for (bool dark : {false, true}) {
    for (bool zh : {false, true}) {
      // Theme and language are global settings read while drawing, so both are set before draw()
      // is called.
      use_dark_palette(dark);
      korvel::core::set_ui_language(zh ? korvel::core::UiLanguageChinese
                                       : korvel::core::UiLanguageEnglish);
      for (const View& v : views) {
        // A fresh model for each view keeps one state's fields from leaking into the next.
        UiShellModel model{UiShellState{}};
        model.state.update_check_state = v.state;
        model.state.update_available = v.available;
        model.state.update_version = "9.1.0";
        model.state.update_downloading = v.downloading;
        model.state.update_download_status = v.status;
        model.state.update_check_error =
            "network error (libcurl 7: Couldn't connect to server) — 127.0.0.1:9 and a reason "
            "long enough to be cut at the end of the line";
        const auto pixels = draw(model);
        // A blank picture would hold a single colour; smoothed text and card shades give many
        // more. This shows that something was drawn, not that the layout is right.
        EXPECT_GT(colours(pixels), 50u) << v.name;
        // The name carries view, theme and language, such as about_idle_dark_zh.png, so the 20
        // pictures don't overwrite each other.
        if (const char* dir = std::getenv("QM_SCREENSHOT_DIR")) {
          const std::string file = std::string(dir) + "/about_" + v.name +
                                   (dark ? "_dark" : "_light") + (zh ? "_zh" : "_en") + ".png";
          std::string error;
          EXPECT_TRUE(qmtest::write_png(file, pixels, kWidth, kHeight, error)) << error;
        }
      }
    }
  }
}

}  // namespace
