// Widgets and icons drawn by the panel renderer on llvmpipe, in the light and
// the dark palette, compared with golden pictures. The scenes hold only panels
// (no labels), so they depend on the toolkit's geometry and colours alone.

#include "render/ui_renderer.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/ui/ui_test_util.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_widgets.h"

#include <gtest/gtest.h>

namespace {

using namespace korvel::ui;
using korvel::render::UiRenderer;

class UiGoldenTest : public uitest::ToolkitState, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ToolkitState::SetUp();
        ASSERT_TRUE(gpu.ok) << gpu.error;
        std::string error;
        ASSERT_TRUE(UiRenderer::create(renderer, gpu.device, error)) << error;
        use_dark_palette(GetParam());
    }
    void TearDown() override {
        UiRenderer::destroy(renderer);
        ToolkitState::TearDown();
    }

    std::vector<std::uint8_t> draw(const PanelList& panels) {
        const UiColor& bg = palette(UiRole::window_background);
        target.clear(bg.r, bg.g, bg.b, 1);
        UiRenderer::render(renderer, target.target(), 200, 120, panels);
        return target.read_rgba();
    }
    std::string name(const char* scene) const { return std::string(scene) + (GetParam() ? "_dark" : "_light"); }

    qmtest::TempHome home;
    qmtest::TestGpu gpu;
    std::unique_ptr<UiRenderer> renderer;
    qmtest::OffscreenTarget target{200, 120};
};

TEST_P(UiGoldenTest, Widgets) {
    PanelList p;
    draw_card(p, {6, 6, 188, 108});
    draw_button_background(p, {16, 16, 50, 22}, UiWidgetState::Normal, true);
    draw_button_background(p, {74, 16, 50, 22}, UiWidgetState::Hover, false);
    draw_button_background(p, {132, 16, 50, 22}, UiWidgetState::Disabled, false);
    draw_toggle_switch(p, {16, 48, 36, 20}, true, UiWidgetState::Normal);
    draw_toggle_switch(p, {60, 48, 36, 20}, false, UiWidgetState::Normal);
    focus_ring_visible = true;
    draw_button_background(p, {108, 48, 50, 20}, UiWidgetState::Focused, false);
    draw_scrollbar(p, {176, 46, 6, 60}, 0.3f, 0.35f, UiWidgetState::Hover);
    draw_text_field_frame(p, {16, 78, 90, 26}, true);
    p.push_back(make_panel(30, 82, 30, 18, 2, with_alpha(palette(UiRole::accent), 0.25f)));
    draw_text_caret(p, {61, 82, 2, 18}, 1);
    draw_list_row(p, {112, 76, 60, 30}, false, true, UiWidgetState::Normal, 0);
    draw_chevron(p, 162, 58, 8, palette(UiRole::text_secondary), false);
    EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("ui"), name("widgets"), draw(p), 200, 120));
}

TEST_P(UiGoldenTest, Icons) {
    PanelList p;
    const UiColor tiles[] = {palette(UiRole::accent), palette(UiRole::success), palette(UiRole::warning),
                             palette(UiRole::purple), palette(UiRole::danger)};
    for (int k = 0; k < 14; ++k) {
        const float x = 4 + static_cast<float>(k % 7) * 28, y = 4 + static_cast<float>(k / 7) * 28;
        draw_icon_tile(p, {x, y, 24, 24}, tiles[k % 5], static_cast<TileIcon>(k));
    }
    const UiColor ink = palette(UiRole::text_secondary), bg = palette(UiRole::window_background);
    for (int k = 0; k < 8; ++k)
        draw_sidebar_icon(p, static_cast<SidebarIcon>(k), {2 + static_cast<float>(k) * 24.5f, 60, 24, 24}, ink, bg);
    for (int k = 0; k < 7; ++k)
        draw_toolbar_icon(p, static_cast<ToolbarIcon>(k), {4 + static_cast<float>(k) * 28, 90, 24, 24}, ink, bg);
    EXPECT_TRUE(qmtest::matches_golden(qmtest::golden_dir("ui"), name("icons"), draw(p), 200, 120));
}

INSTANTIATE_TEST_SUITE_P(Palettes, UiGoldenTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Dark") : std::string("Light"); });

}  // namespace
