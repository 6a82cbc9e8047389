// The crash banner without a window: the report excerpt, the sheet drawn by the
// main view on top of every other overlay, its answers, and the frame loop's
// copy of the report.

#include "ui/dialogs/crash_banner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/ui_language.h"
#include "tests/ui/ui_test_util.h"
#include "ui/screens/main_view.h"
#include "ui/screens/overlays.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using uitest::at;
using uitest::press;
using uitest::release;

TEST(CrashBanner, ExcerptStartsAtTheFaultingThreadAndSkipsBlankLines) {
  const std::string report =
      "Quillmere crash report\nIncident: 1\n\n  thread 0 crashed\n\n#0 main\n\n\n#1 start\n";
  const std::vector<std::string> expected = {"  thread 0 crashed", "#0 main", "#1 start"};
  EXPECT_EQ(crash_report_excerpt(report), expected);
}

TEST(CrashBanner, ExcerptWithoutAThreadLineShowsTheFirstTwelveLines) {
  std::string report;
  for (int i = 0; i < 20; ++i) report += "line " + std::to_string(i) + "\n\n";
  const std::vector<std::string> lines = crash_report_excerpt(report);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 11");
  // Shorter than 9 bytes: from the start even when it holds the marker text.
  EXPECT_EQ(crash_report_excerpt("a\n  thre"), (std::vector<std::string>{"a", "  thre"}));
  EXPECT_TRUE(crash_report_excerpt("").empty());
}

class CrashBannerDraw : public uitest::ToolkitState {
 protected:
  void SetUp() override {
    ToolkitState::SetUp();
    core::set_ui_language(core::UiLanguageEnglish);
    font = uitest::make_mono_atlas();
    UiShellState& s = model.state;
    s.crash_notice_visible = true;
    s.crash_summary = "SIGSEGV · 2026-12-14 23:01";
    s.crash_report_text = "header\n  thread 3 crashed\n#0 frame\n";
    s.crash_report_file = "/home/u/.local/state/crash-reports/one.txt";
    // Other overlays are open too: the banner is on top of them.
    s.close_confirm_open = s.permissions_open = true;
  }
  void TearDown() override {
    core::set_ui_language(core::UiLanguageEnglish);
    ToolkitState::TearDown();
  }
  void frame(const UiFrameInput& in) {
    panels.clear();
    glyphs.clear();
    draw_main_view(model, 1280, 800, in, UiNavKey::None, *font, panels, glyphs);
  }
  void click(float x, float y) {
    frame(at(x, y));
    frame(press(x, y));
    frame(release(x, y));
  }
  // The sheet's corner in a 1280 x 800 window.
  static constexpr float kSx = 640 - 280, kSy = 400 - 200;
  std::unique_ptr<render::FontAtlas> font;
  UiShellModel model{UiShellState{}};
  PanelList panels;
  GlyphList glyphs;
};

TEST_F(CrashBannerDraw, CopyReportClosesTheBannerAndTheFrameLoopCopiesTheText) {
  EXPECT_EQ(model.active_overlay(), kOverlayCrashBanner);
  click(kSx + 428 + 54, kSy + 342 + 19);
  EXPECT_FALSE(model.state.crash_notice_visible);
  EXPECT_TRUE(model.state.close_confirm_open);  // only the banner answered
  EXPECT_TRUE(model.state.permissions_open);
  EXPECT_TRUE(model.pending_copy_crash_report);
  EXPECT_EQ(take_crash_report_copy(model), model.state.crash_report_text);
  EXPECT_FALSE(model.pending_copy_crash_report);
  EXPECT_EQ(model.state.status_text, "Crash report copied to clipboard");
  EXPECT_EQ(take_crash_report_copy(model), "");  // taken once
}

TEST_F(CrashBannerDraw, CopyWithAnEmptyReportTouchesNeitherClipboardNorStatus) {
  model.state.crash_report_text.clear();
  model.state.status_text = "before";
  click(kSx + 428 + 54, kSy + 342 + 19);
  EXPECT_FALSE(model.state.crash_notice_visible);
  EXPECT_EQ(take_crash_report_copy(model), "");
  EXPECT_EQ(model.state.status_text, "before");
}

TEST_F(CrashBannerDraw, DismissAndAClickOutsideOnlyClose) {
  click(kSx + 308 + 54, kSy + 342 + 19);
  EXPECT_FALSE(model.state.crash_notice_visible);
  EXPECT_FALSE(model.pending_copy_crash_report);
  model.state.crash_notice_visible = true;
  click(20, 780);
  EXPECT_FALSE(model.state.crash_notice_visible);
  EXPECT_FALSE(model.pending_copy_crash_report);
  EXPECT_TRUE(model.state.close_confirm_open);
}

TEST_F(CrashBannerDraw, SavedLineOnlyWithAPath) {
  // The glyphs of the "Saved: …" line lie in its row of the sheet.
  const auto glyphs_in_saved_row = [&] {
    int n = 0;
    for (const auto& g : glyphs) {
      const float cy = g.dest[1] + g.dest[3] / 2;
      if (cy >= kSy + 316 && cy < kSy + 334) ++n;
    }
    return n;
  };
  frame(at(-100, -100));
  EXPECT_GT(glyphs_in_saved_row(), 0);
  model.state.crash_report_file.clear();
  frame(at(-100, -100));
  EXPECT_EQ(glyphs_in_saved_row(), 0);
}

}  // namespace
