// The window's parts that need no display: placement fitting over fake
// displays, pacing and the debounced save on a fake clock, the layered flush
// into recording renderers, appearance, utilities, the icon search and the
// scale helpers.

#include <gtest/gtest.h>

#include "tests/support/process_table.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "ui/shell/appearance.h"
#include "ui/shell/draw_flush.h"
#include "ui/shell/frame_pacing.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/window_icon.h"
#include "ui/shell/window_placement.h"
#include "ui/shell/window_util.h"
#include "ui/toolkit/ui_palette.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace korvel::ui;
using korvel::core::SettingRow;
namespace fs = std::filesystem;

// [SECTION] Placement

DisplayLayout two_displays() {
  DisplayLayout l;
  l.displays = std::vector<DisplayRect>{{0, 0, 1920, 1050}, {1920, 0, 1280, 1000}};
  l.primary = DisplayRect{0, 0, 1920, 1050};
  return l;
}

TEST(WindowPlacement, FitsOntoTheDisplayItOverlapsMost) {
  struct Case {
    const char* name;
    WindowPlacement in;
    WindowPlacement want;
  };
  const Case cases[] = {
      {"not valid gets the default size, keeps its position",
       {false, 5, 6, 10, 10},
       {false, 5, 6, 1280, 800}},
      {"fits as it is", {true, 100, 100, 1000, 700}, {true, 100, 100, 1000, 700}},
      {"mostly on the second display", {true, 1800, 50, 1000, 700}, {true, 1920, 50, 1000, 700}},
      {"larger than its display gets the usable size",
       {true, 2000, 0, 3000, 2000},
       {true, 1920, 0, 1280, 1000}},
      {"smaller than the minimum grows", {true, 10, 10, 300, 200}, {true, 10, 10, 720, 480}},
      {"on no display: moved onto the primary",
       {true, 9000, 9000, 800, 600},
       {true, 1120, 450, 800, 600}},
      {"hanging off the right edge moves left",
       {true, 1500, 900, 800, 600},
       {true, 1120, 450, 800, 600}},
  };
  for (const Case& c : cases) {
    const WindowPlacement got = fit_window_placement(c.in, 1280, 800, 720, 480, two_displays());
    EXPECT_EQ(got, c.want) << c.name << ": " << got.x << "," << got.y << " " << got.width << "x"
                           << got.height;
  }
}

TEST(WindowPlacement, TieKeepsTheFirstDisplayAndSmallDisplaysCutTheMinimum) {
  DisplayLayout l;
  l.displays = std::vector<DisplayRect>{{0, 0, 600, 400}, {600, 0, 600, 400}};
  l.primary = DisplayRect{0, 0, 600, 400};
  // Half on each: the first wins; the minimum shrinks to the display.
  EXPECT_EQ(fit_window_placement({true, 300, 0, 600, 400}, 1, 1, 720, 480, l),
            (WindowPlacement{true, 0, 0, 600, 400}));
  // Without a display list the primary bounds are used.
  DisplayLayout none;
  none.primary = DisplayRect{0, 0, 1000, 700};
  EXPECT_EQ(fit_window_placement({true, 5000, 5000, 800, 600}, 1, 1, 720, 480, none),
            (WindowPlacement{true, 200, 100, 800, 600}));
  // Nothing known: unchanged.
  EXPECT_EQ(fit_window_placement({true, 5000, 5000, 800, 600}, 1, 1, 720, 480, DisplayLayout{}),
            (WindowPlacement{true, 5000, 5000, 800, 600}));
}

// The pages' smallest layout is 720 x 480 units at any scale: the window's smallest size grows with
// the scale, up to the primary display, never below 720 x 480.
TEST(WindowPlacement, SmallestWindowGrowsWithTheScale) {
  DisplayLayout small;
  small.primary = DisplayRect{0, 0, 1000, 700};
  struct Case {
    float scale;
    DisplayLayout layout;
    std::int32_t w, h;
  } cases[] = {
      {1.0f, two_displays(), 720, 480},  {1.5f, two_displays(), 1080, 720},
      {2.0f, two_displays(), 1440, 960}, {1.25f, DisplayLayout{}, 900, 600},
      {1.5f, small, 1000, 700},          {0.75f, two_displays(), 720, 480},
  };
  for (const Case& c : cases) {
    const DisplayRect got = minimum_window_size(c.scale, c.layout);
    EXPECT_EQ(got.w, c.w) << c.scale;
    EXPECT_EQ(got.h, c.h) << c.scale;
  }
}

// [SECTION] Pacing and saving on a fake clock

TEST(FramePacing, DeadlineAccumulatesAndALateFrameResets) {
  FramePacer pacer;
  pacer.start(0, 16000000);
  // 4 ms spent in the frame: sleep to the 16 ms deadline, not 16 ms more.
  EXPECT_EQ(pacer.end_frame(4000000, true), 12000000);
  EXPECT_EQ(pacer.end_frame(20000000, false), 12000000);  // deadline 32 ms
  // A frame that ends after its deadline does not catch up: deadline = now.
  EXPECT_EQ(pacer.end_frame(100000000, false), 0);
  EXPECT_EQ(pacer.deadline(), 100000000);
  // Over 500 ms without an event: the idle interval of 30 ms.
  EXPECT_EQ(pacer.end_frame(700000000, false), 0);
  EXPECT_EQ(pacer.end_frame(700000000, false), 30000000);
  EXPECT_EQ(pacer.deadline(), 730000000);
  // An event brings the display interval back.
  EXPECT_EQ(pacer.end_frame(730000000, true), 16000000);
}

// The pacing sleep on a fake clock whose sleeps only add up: news that
// arrives mid-sleep ends it, but never before the minimum has been slept.
TEST(FramePacing, NewsEndsTheSleepEarlyButNotBeforeTheMinimum) {
  constexpr std::int64_t kMs = 1000000;
  struct Case {
    std::int64_t ns, min_ns, news_at;  // news_at < 0: none arrives
    std::int64_t slept;
  };
  const Case cases[] = {
      {30 * kMs, 16 * kMs, -1, 30 * kMs},  // nothing new: the whole interval
      {30 * kMs, 16 * kMs, 3 * kMs, 16 * kMs},  // early news waits for the minimum
      {30 * kMs, 16 * kMs, 20 * kMs, 20 * kMs},  // later news ends the sleep at once
      {30 * kMs, 0, 5 * kMs, 6 * kMs},  // seen after the slice it arrived in
      {30 * kMs, -4 * kMs, 0, 0},  // already there after a late frame
      {16 * kMs, 16 * kMs, 1 * kMs, 16 * kMs},  // the active interval is the minimum
      {0, 0, -1, 0},
  };
  for (const Case& c : cases) {
    std::int64_t now = 0;
    std::vector<std::int64_t> sleeps;
    FrameClock clock;
    clock.sleep_ns = [&](std::int64_t ns) {
      sleeps.push_back(ns);
      now += ns;
    };
    const std::int64_t slept = sleep_until_woken(
        clock, c.ns, c.min_ns, [&] { return c.news_at >= 0 && now >= c.news_at; });
    EXPECT_EQ(slept, c.slept) << c.ns << " " << c.min_ns << " " << c.news_at;
    EXPECT_EQ(now, c.slept);
    for (const std::int64_t s : sleeps) {
      EXPECT_GT(s, 0);
      EXPECT_LE(s, kWakeSliceNs);
    }
  }
}

// A window with neither events nor new pictures for a second sleeps the rest
// interval; a present or an event brings the faster rates back.
TEST(FramePacing, AWindowAtRestStepsDownToTheRestInterval) {
  constexpr std::int64_t kMs = 1000000;
  FramePacer pacer;
  pacer.start(0, 16 * kMs);
  // Idle but recently changed: the idle interval.
  EXPECT_EQ(pacer.end_frame(600 * kMs, false, false), 0);
  EXPECT_EQ(pacer.end_frame(600 * kMs, false, false), 30 * kMs);
  // A second without a present or an event: the rest interval.
  EXPECT_EQ(pacer.end_frame(1000 * kMs, false, false), 0);
  EXPECT_EQ(pacer.end_frame(1000 * kMs, false, false), 250 * kMs);
  EXPECT_EQ(pacer.end_frame(1250 * kMs, false, false), 250 * kMs);
  // Something presented (output, a transfer's progress): back to 30 ms.
  EXPECT_EQ(pacer.end_frame(1500 * kMs, false, true), 30 * kMs);
  EXPECT_EQ(pacer.end_frame(1530 * kMs, false, false), 30 * kMs);
  // An event: the display interval.
  EXPECT_EQ(pacer.end_frame(1560 * kMs, true, false), 16 * kMs);
}

// With a clock that can wait for news, the sleep ends the moment news arrives
// (never before the minimum) and nothing is looked at in between.
TEST(FramePacing, AWaitingClockEndsTheSleepWhenNewsArrives) {
  constexpr std::int64_t kMs = 1000000;
  struct Case {
    std::int64_t ns, min_ns, news_at;  // news_at < 0: none arrives
    std::int64_t slept;
    int max_looks;  // calls of `woken`
  };
  const Case cases[] = {
      {30 * kMs, 16 * kMs, -1, 30 * kMs, 2},  // nothing new: one wait for the whole interval
      {30 * kMs, 16 * kMs, 3 * kMs, 16 * kMs, 3},  // early news waits for the minimum
      {30 * kMs, 16 * kMs, 20 * kMs, 20 * kMs, 3},  // later news ends the sleep at once
      {30 * kMs, 0, 5 * kMs, 5 * kMs, 3},  // no slice to finish
      {100 * kMs, -4 * kMs, 0, 0, 1},  // already there after a late frame
  };
  for (const Case& c : cases) {
    std::int64_t now = 0;
    int looks = 0;
    FrameClock clock;
    clock.sleep_ns = [&](std::int64_t ns) { now += ns; };
    clock.wait_ns = [&](std::int64_t ns) {
      const std::int64_t until = c.news_at > now ? std::min(now + ns, c.news_at) : now + ns;
      const std::int64_t waited = until - now;
      now = until;
      return waited;
    };
    const std::int64_t slept = sleep_until_woken(clock, c.ns, c.min_ns, [&] {
      ++looks;
      return c.news_at >= 0 && now >= c.news_at;
    });
    EXPECT_EQ(slept, c.slept) << c.ns << " " << c.min_ns << " " << c.news_at;
    EXPECT_EQ(now, c.slept);
    EXPECT_LE(looks, c.max_looks) << c.news_at;
  }
}

TEST(FramePacing, DisplayIntervalFromTheRefreshRate) {
  EXPECT_EQ(display_interval_ns(60.0), 16666666);
  EXPECT_EQ(display_interval_ns(144.0), 6944444);
  EXPECT_EQ(display_interval_ns(0.0), 16666667);
  EXPECT_EQ(display_interval_ns(1.0), 16666667);
}

TEST(PreferenceSaving, ThreeMovesWithin300msSaveOnce) {
  PreferenceSaver saver;
  int saves = 0;
  korvel::core::UiPreferences prefs;
  const PreferenceSaver::SaveFn save = [&saves](const korvel::core::UiPreferences&) { ++saves; };
  std::int64_t now = 1000000000;
  for (int move = 0; move < 3; ++move) {
    saver.mark_changed(now);
    now += 100000000;
    saver.save_if_due(now, false, prefs, save);
  }
  EXPECT_EQ(saves, 0);
  EXPECT_FALSE(saver.save_if_due(now + 199999999, false, prefs, save));
  EXPECT_TRUE(saver.save_if_due(now + 200000000, false, prefs, save));
  EXPECT_FALSE(saver.save_if_due(now + 900000000, false, prefs, save));
  EXPECT_EQ(saves, 1);
  // Forced saves always write; a missing callback clears the flag all the same.
  EXPECT_TRUE(saver.save_if_due(now, true, prefs, save));
  saver.mark_changed(now);
  EXPECT_FALSE(saver.save_if_due(now + 400000000, false, prefs, nullptr));
  EXPECT_FALSE(saver.dirty());
}

// [SECTION] Layered flush into recording renderers

struct Recorder {
  std::vector<std::string> calls;
  DrawSink sink() {
    DrawSink s;
    s.panels = [this](const PanelList& list,
                      const std::optional<korvel::render::ClearColor>& clear) {
      calls.push_back("P" + std::to_string(list.size()) + (clear ? "c" : ""));
    };
    s.glyphs = [this](const GlyphList& list) {
      calls.push_back("G" + std::to_string(list.size()));
    };
    return s;
  }
};

TEST(DrawFlush, SegmentsAtTheLayerBreaks) {
  const PanelList panels(8);
  const GlyphList glyphs(20);
  const korvel::render::ClearColor clear{0, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<LayerBreak> breaks;
    DrawPosition start, end;
    bool clear;
    std::vector<std::string> want;
    DrawPosition start_after;
  };
  const std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"no breaks: one segment", {}, {0, 0}, {kAll, kAll}, false, {"P8", "G20"}, {0, 0}},
      {"breaks (3,10) and (5,10)",
       {{3, 10}, {5, 10}},
       {0, 0},
       {kAll, kAll},
       true,
       {"P3c", "G10", "P2", "P3", "G10"},
       {0, 0}},
      {"start beyond the end: only the clear", {}, {9, 30}, {4, 5}, true, {"P1c"}, {4, 5}},
      {"break before the cursor is ignored",
       {{1, 1}, {6, 12}},
       {4, 8},
       {8, 20},
       false,
       {"P2", "G4", "P2", "G8"},
       {4, 8}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    DrawPosition start = c.start, end = c.end;
    std::optional<korvel::render::ClearColor> cc;
    if (c.clear) cc = clear;
    flush_draw_lists(rec.sink(), panels, glyphs, c.breaks, cc, start, end);
    EXPECT_EQ(rec.calls, c.want) << c.name;
    EXPECT_EQ(start, c.start_after) << c.name;
    EXPECT_LE(end.panels, panels.size()) << c.name;
  }
}

TEST(DrawFlush, ClearWithEmptyListsDrawsOneZeroPanel) {
  Recorder rec;
  DrawPosition start, end{5, 5};
  PanelList seen;
  DrawSink sink = rec.sink();
  sink.panels = [&seen](const PanelList& list,
                        const std::optional<korvel::render::ClearColor>& clear) {
    EXPECT_TRUE(clear.has_value());
    seen = list;
  };
  flush_draw_lists(sink, {}, {}, {}, korvel::render::ClearColor{1, 1, 1, 1}, start, end);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rect[2], 0.0f);
  EXPECT_EQ(end, (DrawPosition{0, 0}));
}

// [SECTION] Appearance

TEST(Appearance, DarkModeRowAndToggle) {
  use_dark_palette(false);
  std::vector<SettingRow> rows(1);
  rows[0].label = "深色模式";
  rows[0].toggle = true;
  apply_dark_mode_setting(rows);
  EXPECT_EQ(dark_mode, 1);
  EXPECT_EQ(live_palette, dark_palette());
  apply_dark_mode_setting(rows);
  EXPECT_EQ(live_palette, dark_palette());
  // Toggle to light, then any settings application restores the row's choice.
  toggle_dark_palette();
  EXPECT_EQ(live_palette, light_palette());
  apply_dark_mode_setting(rows);
  EXPECT_EQ(live_palette, dark_palette());
  // An English label containing "Dark mode"; no row at all changes nothing.
  rows[0].label = "Appearance: Dark mode";
  rows[0].toggle = false;
  apply_dark_mode_setting(rows);
  EXPECT_EQ(dark_mode, 0);
  toggle_dark_palette();
  apply_dark_mode_setting({});
  EXPECT_EQ(dark_mode, 1);
  use_dark_palette(false);
}

TEST(Appearance, ArgbToUiColor) {
  EXPECT_EQ(argb_to_ui_color(0xFF000000u), (UiColor{0, 0, 0, 1}));
  const UiColor c = argb_to_ui_color(0x80FF0000u);
  EXPECT_FLOAT_EQ(c.r, 1.0f);
  EXPECT_FLOAT_EQ(c.g, 0.0f);
  EXPECT_FLOAT_EQ(c.a, 128.0f / 255.0f);
}

// [SECTION] Utilities

TEST(WindowUtil, GeometryAndText) {
  const UiRect r{10, 20, 30, 40};
  EXPECT_TRUE(point_in_rect(10, 20, r));
  EXPECT_FALSE(point_in_rect(40, 30, r));
  EXPECT_FALSE(point_in_rect(20, 60, r));
  float v = 8;
  clamp_add(v, 5, 10);
  EXPECT_EQ(v, 10);
  v = 8;
  clamp_add(v, -25, 10);
  EXPECT_EQ(v, -10);
  EXPECT_TRUE(position_after({2, 0}, {1, 9}));
  EXPECT_TRUE(position_after({1, 3}, {1, 2}));
  EXPECT_FALSE(position_after({1, 2}, {1, 2}));

  struct Utf8Case {
    std::uint32_t cp;
    const char* want;
  };
  for (const Utf8Case& c :
       {Utf8Case{0x41, "A"}, Utf8Case{0xE9, "é"}, Utf8Case{0x4E2D, "中"}, Utf8Case{0x1F600, "😀"}}) {
    std::string s;
    append_utf8(s, c.cp);
    EXPECT_EQ(s, c.want);
  }
  EXPECT_EQ(display_columns("中a"), 3);
  EXPECT_EQ(display_columns("🌟"), 2);
  EXPECT_EQ(display_columns("\x80"), 1);
  EXPECT_EQ(display_columns("\xE4\xB8"), 1);  // cut short
  EXPECT_EQ(display_columns("\xE4"
                            "ab"),
            3);  // lead byte, then two letters

  const std::string ninety_nine(99, 'x');
  EXPECT_EQ(shorten_to_100_bytes(ninety_nine + "中"), ninety_nine + "…");
  EXPECT_EQ(shorten_to_100_bytes(std::string(100, 'y')), std::string(100, 'y'));
  EXPECT_EQ(shorten_to_100_bytes(std::string(98, 'z') + "é" + "tail"), std::string(98, 'z') + "é…");
}

TEST(WindowUtil, ReadFileTrimmedAndDebugLog) {
  qmtest::TempHome home;
  qmtest::write_file(home.file("f"), "line\r\n\n\r\n");
  EXPECT_EQ(read_file_trimmed(home.file("f")), "line");
  EXPECT_EQ(read_file_trimmed(home.file("missing")), "");
  append_debug_log("=== app start, build test");
  const std::string log = qmtest::read_file(home.file(".config/quillmere/debug.log"));
  ASSERT_EQ(log.size(), 20u + std::string("=== app start, build test\n").size()) << log;
  EXPECT_EQ(log.substr(4, 1), "-");
  EXPECT_EQ(log.substr(19), " === app start, build test\n");
  // A name or server text with control bytes stays on its one line.
  append_debug_log("rename a\n2026-01-01 00:00:00 === app start\r\x1b[2J\t\x7f.");
  const std::string both = qmtest::read_file(home.file(".config/quillmere/debug.log"));
  EXPECT_EQ(both.substr(log.size() + 19),
            " rename a\\n2026-01-01 00:00:00 === app start\\r\\x1b[2J\\x09\\x7f.\n");
}

// A named pipe (or a folder) in the debug log's place is left alone at once:
// the start-up line must not wait for a reader. The child is killed if it waits.
TEST(WindowUtil, DebugLogThatIsNoRegularFileIsSkippedWithoutWaiting) {
  for (const bool pipe : {true, false}) {
    qmtest::TempHome home;
    const std::string dir = home.file(".config/quillmere");
    std::filesystem::create_directories(dir);
    const std::string log = dir + "/debug.log";
    if (pipe) ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    else std::filesystem::create_directory(log);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      append_debug_log("=== app start, build test");
      ::_exit(0);
    }
    int status = -1;
    const bool ended = qmtest::wait_child_or_kill(child, status, std::chrono::seconds(30));
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pipe " << pipe;
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_TRUE(pipe ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
  }
}

TEST(WindowUtil, NumbersWithoutUndefinedBehaviour) {
  struct IntCase {
    const char* text;
    std::int32_t want;
  };
  for (const IntCase& c :
       {IntCase{"3", 3}, IntCase{"  12abc", 12}, IntCase{"letters", 0}, IntCase{"", 0},
        IntCase{"99999999999999999999", INT32_MAX}, IntCase{"-99999999999", INT32_MIN}}) {
    EXPECT_EQ(parse_int_saturating(c.text), c.want) << c.text;
  }
  EXPECT_EQ(parse_int_saturating(nullptr), 0);
  double d = 0;
  EXPECT_TRUE(parse_finite_float("2.5", d));
  EXPECT_EQ(d, 2.5);
  for (const char* bad : {"nan", "inf", "1e400", "abc", ""})
    EXPECT_FALSE(parse_finite_float(bad, d)) << bad;
}

// [SECTION] Scale

TEST(WindowScale, UiAndTerminalScale) {
  EXPECT_FLOAT_EQ(ui_scale_from(1.5f, nullptr), 1.5f);
  EXPECT_FLOAT_EQ(ui_scale_from(0.4f, nullptr), 1.0f);
  EXPECT_FLOAT_EQ(ui_scale_from(1.0f, "2"), 2.0f);
  for (const char* ignored : {"0.5", "0.2", "abc", "nan", "inf", "1e300", "-3"})
    EXPECT_FLOAT_EQ(ui_scale_from(1.5f, ignored), 1.5f) << ignored;
  EXPECT_EQ(terminal_scale_for(1.9995f), 2);
  EXPECT_EQ(terminal_scale_for(1.5f), 1);
  EXPECT_EQ(terminal_scale_for(0.7f), 1);
  EXPECT_EQ(ui_font_pixels(14), 24);
  EXPECT_EQ(ui_font_pixels(20), 34);
  EXPECT_EQ(ui_font_pixels(11), 19);
  EXPECT_EQ(scroll_offset_px(-3.0f), 0);
  EXPECT_EQ(scroll_offset_px(12.9f), 12);
  PanelList bars;
  push_rotated_bar(bars, 50, 60, 20, 4, 0.5f, UiColor{1, 0, 0, 1});
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].rect[0], 40.0f);
  EXPECT_EQ(bars[0].rect[1], 58.0f);
  EXPECT_EQ(bars[0].params[0], 2.0f);
  EXPECT_EQ(bars[0].extra[1], 0.5f);
}

TEST(WindowScale, IdenticalListsHashAlike) {
  PanelList a(2), b(2);
  GlyphList g(3);
  EXPECT_EQ(hash_draw_lists(a, g), hash_draw_lists(b, g));
  b[1].rect[0] = 1.0f;
  EXPECT_NE(hash_draw_lists(a, g), hash_draw_lists(b, g));
  EXPECT_NE(hash_draw_lists(a, {}), hash_draw_lists(a, g));
}

// [SECTION] Icon search

TEST(WindowIcon, SearchOrder) {
  qmtest::TempHome home;
  const fs::path root = home.path();
  const fs::path asset =
      root / "checkout/Quillmere/Assets.xcassets/AppIcon.appiconset/icon_256.png";
  fs::create_directories(asset.parent_path());
  qmtest::write_file(asset.string(), "png");
  fs::create_directories(root / "checkout/build/app");
  ::unsetenv("KORVEL_APP_ICON_PATH");

  // From a build folder inside the checkout, the asset in a parent folder is found.
  EXPECT_EQ(find_app_icon_path_in("", {root / "checkout/build/app"}), asset.string());
  // Beside the program beats the upward search.
  qmtest::write_file((root / "checkout/build/app/korvel-icon.png").string(), "png");
  EXPECT_EQ(
      find_app_icon_path_in((root / "checkout/build/app").string(), {root / "checkout/build/app"}),
      (root / "checkout/build/app/korvel-icon.png").string());
  // The variable wins when it names something; a missing file falls through.
  ::setenv("KORVEL_APP_ICON_PATH", (root / "nothing.png").c_str(), 1);
  EXPECT_EQ(find_app_icon_path_in("", {root / "checkout"}), asset.string());
  ::setenv("KORVEL_APP_ICON_PATH", asset.c_str(), 1);
  EXPECT_EQ(find_app_icon_path_in("", {}), asset.string());
  ::unsetenv("KORVEL_APP_ICON_PATH");
  // From the root of the file system the search ends after the root itself.
  EXPECT_EQ(find_app_icon_path_in("", {fs::path("/")}), "");
  EXPECT_EQ(find_app_icon_path_in("", {root / "elsewhere/deeper"}), "");

  // Installed: the share folder beside the program's, then the prefix's.
  const fs::path shared = root / "prefix/share/quillmere/korvel-icon.png";
  fs::create_directories(shared.parent_path());
  fs::create_directories(root / "prefix/bin");
  qmtest::write_file(shared.string(), "png");
  EXPECT_EQ(find_app_icon_path_in((root / "prefix/bin").string(), {root / "prefix/bin"}),
            shared.string());
  EXPECT_EQ(find_app_icon_path_in("", {root / "elsewhere"}, (root / "prefix/share").string()),
            shared.string());
  EXPECT_EQ(find_app_icon_path_in("", {root / "elsewhere"}, (root / "nowhere").string()), "");
  // The checkout's asset still comes before an installed copy.
  EXPECT_EQ(find_app_icon_path_in((root / "prefix/bin").string(), {root / "checkout/build/app"}),
            asset.string());
}

TEST(WindowIcon, PngLoading) {
  qmtest::TempHome home;
  RgbaImage image;
  qmtest::write_file(home.file("bad.png"), "not a png");
  EXPECT_FALSE(load_png_rgba(home.file("bad.png"), image));
  EXPECT_FALSE(load_png_rgba(home.file("missing.png"), image));
  const char* source = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // Any PNG of the source tree: the toolkit's golden pictures.
  std::string png;
  for (const auto& e : fs::recursive_directory_iterator(std::string(source) + "/tests/ui/golden")) {
    if (e.path().extension() == ".png") {
      png = e.path().string();
      break;
    }
  }
  ASSERT_FALSE(png.empty());
  ASSERT_TRUE(load_png_rgba(png, image));
  EXPECT_GT(image.width, 0);
  EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height * 4);
}

}  // namespace
