// The theme table by its computed properties, the contrast helpers, and the
// swatch and preview records.

#include "render/terminal_theme.h"

#include "app/core/ui_language.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

using namespace korvel::render;
using korvel::core::get_ui_language;
using korvel::core::set_ui_language;
using korvel::core::UiLanguageChinese;
using korvel::core::UiLanguageEnglish;

// Checks the built-in theme table and the colour arithmetic on it, without a window or a GPU
// device. Colours are 32-bit values with alpha in the top byte, then red, green and blue. The
// tests address themes by position, so the table's order matters as much as its contents. The
// contrast helper recomputes what the selection colour must satisfy, and the drawing helpers are
// judged by the panel records they append to a list. The display name depends on a process-wide
// language setting, which its test puts back.
TEST(TerminalThemeTest, FortyFiveThemesWithOpaqueColoursAndUniqueNames) {
  const auto& themes = terminal_themes();
  ASSERT_EQ(themes.size(), 45u);
  // Equal addresses show that both calls return one shared table, so references into it stay
  // usable between calls.
  EXPECT_EQ(&themes, &terminal_themes()) << "built once";
  std::set<std::string> names;
  for (const TerminalTheme& t : themes) {
    // Must hold before the insert below, which builds a std::string from the pointer.
    ASSERT_NE(t.name, nullptr);
    // insert reports false in second when the name is already in the set, which exposes a
    // duplicate.
    EXPECT_TRUE(names.insert(t.name).second) << t.name;
    EXPECT_EQ(t.background >> 24, 0xFFu) << t.name;
    EXPECT_EQ(t.foreground >> 24, 0xFFu) << t.name;
    for (std::uint32_t c : t.ansi) EXPECT_EQ(c >> 24, 0xFFu) << t.name;
    // A null Chinese name is allowed and means "use the plain name"; an empty string is not.
    if (t.chinese_name) { EXPECT_GT(std::strlen(t.chinese_name), 0u) << t.name; }
  }
  // The first and last names pin the ends of the table that the index lists and lookups below rely
  // on.
  EXPECT_STREQ(themes[0].name, "Quillmere Dark");
  EXPECT_STREQ(themes[44].name, "Winter Night");
}

TEST(TerminalThemeTest, LightAndDarkThemes) {
  // Table positions in ascending order. These 15 and the 30 dark ones below make up the 45 themes.
  const std::vector<int> light = {1, 6, 13, 16, 18, 20, 24, 27, 30, 32, 34, 35, 37, 41, 42};
  EXPECT_EQ(theme_indices_by_lightness(true), light);
  const std::vector<int> dark = theme_indices_by_lightness(false);
  EXPECT_EQ(dark.size(), 30u);
  for (int i : dark) EXPECT_FALSE(terminal_themes()[i].is_light()) << i;
}

TEST(TerminalThemeTest, MixingAndLuminance) {
  // Channels are mixed one by one and rounded: red 11 + 97 * 0.4 = 49.8 gives 50, or 0x32.
  EXPECT_EQ(mix_rgb(0xFF0B1220, 0xFF6CB6FF, 0.4f), 0xFF325479u);
  EXPECT_EQ(mix_rgb(0x000B1220, 0xFF6CB6FF, 0.0f), 0xFF0B1220u)
      << "t = 0 is the first colour, opaque";
  // At t = 1 the second colour comes out opaque although its own alpha is 0.
  EXPECT_EQ(mix_rgb(0xFF0B1220, 0x006CB6FF, 1.0f), 0xFF6CB6FFu);
  EXPECT_FLOAT_EQ(relative_luminance(0xFF000000), 0.0f);
  EXPECT_NEAR(relative_luminance(0xFFFFFFFF), 1.0f, 1e-6);
  // Channels are made linear before weighting, so the middle grey 0x80 gives about 0.216, not 0.5.
  EXPECT_NEAR(relative_luminance(0xFF808080), 0.2158605f, 1e-5);
}

// Contrast ratio of two colours as the selection search measures it.
float contrast(std::uint32_t a, std::uint32_t b) {
  const float la = relative_luminance(a), lb = relative_luminance(b);
  // The brighter colour goes on top, so the order of the arguments does not matter. White on black
  // gives 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

TEST(TerminalThemeTest, SelectionColourKeepsContrastOrFallsBackToTheWeakestMix) {
  const auto& themes = terminal_themes();
  const TerminalTheme& dark = themes[0];
  EXPECT_EQ(dark.highlight_color(), mix_rgb(dark.background, dark.ansi[4], 0.4f))
      << "first step suffices";
  const TerminalTheme& solarized_light = themes[6];
  // These stronger mixes all miss the 4.5 limit, which is why the weakest mix of 0.14 is expected
  // next.
  for (float t : {0.24f, 0.20f, 0.16f})
    EXPECT_LT(contrast(solarized_light.foreground,
                       mix_rgb(solarized_light.background, solarized_light.ansi[4], t)),
              4.5f);
  EXPECT_EQ(solarized_light.highlight_color(),
            mix_rgb(solarized_light.background, solarized_light.ansi[4], 0.14f));
  // Every theme: either the contrast holds, or the result is the 0.14 mix.
  for (const TerminalTheme& t : themes) {
    const std::uint32_t h = t.highlight_color();
    EXPECT_EQ(h >> 24, 0xFFu);
    EXPECT_TRUE(contrast(t.foreground, h) >= 4.5f || h == mix_rgb(t.background, t.ansi[4], 0.14f))
        << t.name;
  }
}

TEST(TerminalThemeTest, AccentColoursTakeTheThemesHues) {
  const TerminalTheme& t = terminal_themes()[0];
  EXPECT_EQ(t.map_accent_color(0xFF52A9FF), 0xFF6CB6FFu);
  // One step off in blue is no longer a known accent, so the colour comes back unchanged: the
  // match is exact.
  EXPECT_EQ(t.map_accent_color(0xFF52A9FE), 0xFF52A9FEu);
  EXPECT_EQ(t.map_accent_color(0xFF3DD68C), t.ansi[2]);
  EXPECT_EQ(t.map_accent_color(0xFFE5484D), t.ansi[1]);
  EXPECT_EQ(t.map_accent_color(0xFFF5A623), t.ansi[3]);
}

TEST(TerminalThemeTest, DisplayNameFollowsTheInterfaceLanguage) {
  // The language is global to the process. The checks below are EXPECTs, so a failure still
  // reaches the line that restores it.
  const int saved = get_ui_language();
  const auto& themes = terminal_themes();
  set_ui_language(UiLanguageChinese);
  EXPECT_STREQ(themes[0].display_name(), "Quillmere 深色");
  EXPECT_STREQ(themes[8].display_name(), "Nord") << "no Chinese name";
  set_ui_language(UiLanguageEnglish);
  EXPECT_STREQ(themes[0].display_name(), "Quillmere Dark");
  set_ui_language(saved);
}

TEST(TerminalThemeTest, SwatchesAndPreviewCard) {
  const TerminalTheme& t = terminal_themes()[10];
  std::vector<PanelInstance> panels;
  draw_theme_swatches(panels, 100, 50, t, 0xFF112233);
  ASSERT_EQ(panels.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    const PanelInstance& p = panels[k];
    EXPECT_FLOAT_EQ(p.rect[0], 100 + 12.0f * k);
    // The y argument is the middle of the row: 50 - 8 / 2 = 46. Radius 4 on a side of 8 makes a
    // circle, and a step of 12 leaves gaps of 4.
    EXPECT_FLOAT_EQ(p.rect[1], 46);
    EXPECT_FLOAT_EQ(p.rect[2], 8);
    EXPECT_FLOAT_EQ(p.params[0], 4);
    EXPECT_FLOAT_EQ(p.params[1], 1);
    // The swatches start at ansi[1] and leave out ansi[0].
    EXPECT_FLOAT_EQ(p.fill0[0], static_cast<float>((t.ansi[k + 1] >> 16) & 0xFF) / 255);
    EXPECT_FLOAT_EQ(p.fill0[3], 1);
    // The border takes its colour from the argument but not its alpha, which is 0.1 here despite
    // the 0xFF passed in.
    EXPECT_FLOAT_EQ(p.border[3], 0.1f);
    EXPECT_FLOAT_EQ(p.border[2], 0x33 / 255.0f);
  }

  panels.clear();
  draw_theme_preview(panels, 10, 20, 100, 40, t, false, 0xFFFFFFFF, 0xFF0000FF);
  // One card record, then three, one and two bars for the text lines.
  ASSERT_EQ(panels.size(), 1u + 3 + 1 + 2);
  EXPECT_FLOAT_EQ(panels[0].params[0], 7) << "radius min(40 * 0.22, 7)";
  EXPECT_FLOAT_EQ(panels[0].border[3], 0.14f);
  // Line 0 starts at x + w * 0.13; the second bar follows a gap of w * 0.045.
  const float d = 40 * 0.085f;
  EXPECT_FLOAT_EQ(panels[1].rect[0], 10 + 13.0f);
  EXPECT_FLOAT_EQ(panels[1].rect[1], 20 + 10.0f - d / 2);
  EXPECT_FLOAT_EQ(panels[1].rect[3], d);
  EXPECT_FLOAT_EQ(panels[2].rect[0], 10 + 13.0f + 20 + 4.5f);
  EXPECT_FLOAT_EQ(panels[3].fill0[3], 0.55f);
  // Record 4 is the bar of the second line, one line step of 40 * 0.245 = 9.8 below the first.
  EXPECT_FLOAT_EQ(panels[4].rect[1], 20 + 10.0f - d / 2 + 40 * 0.245f);
  EXPECT_FLOAT_EQ(panels[4].fill0[3], 0.85f);

  panels.clear();
  draw_theme_preview(panels, 10, 20, 100, 20, t, true, 0xFFFFFFFF, 0xFF0000FF);
  // A selected card puts its ring in front, so the indices of the card and the bars move up by
  // one.
  ASSERT_EQ(panels.size(), 2u + 3 + 1 + 2);
  // The ring lies 3 outside the card on either side: x is 10 - 3 and the width 100 + 6. Its radius
  // grows by the same 3, from 4.4 to 7.4.
  EXPECT_FLOAT_EQ(panels[0].rect[0], 7);
  EXPECT_FLOAT_EQ(panels[0].rect[2], 106);
  EXPECT_FLOAT_EQ(panels[0].params[0], 20 * 0.22f + 3);
  EXPECT_FLOAT_EQ(panels[0].params[1], 2);
  // A transparent fill leaves the ring as an outline only.
  EXPECT_FLOAT_EQ(panels[0].fill0[3], 0);
  EXPECT_FLOAT_EQ(panels[0].border[2], 1);
  // 20 * 0.085 = 1.7 would be thinner than the minimum, so the bar is raised to 2.
  EXPECT_FLOAT_EQ(panels[2].rect[3], 2) << "bar thickness at least 2";
}

}  // namespace
