// Widget interaction frame by frame with scripted pointer and navigation input:
// hover and press of the top-most widget, clicks on release, double and right
// clicks, keyboard focus, disabled widgets and input, popup backdrops.

#include "ui/toolkit/ui_input.h"
#include "tests/ui/ui_test_util.h"

#include <gtest/gtest.h>

namespace {

using namespace korvel::ui;
using uitest::at;
using uitest::drag;
using uitest::press;
using uitest::release;

constexpr UiRect kA{10, 10, 100, 30};
constexpr UiRect kB{10, 50, 100, 30};
constexpr UiRect kBig{0, 0, 200, 200};  // under both

class UiInputTest : public uitest::ToolkitState {
 protected:
  UiInput in;
  UiWidgetState a = UiWidgetState::Normal, b = UiWidgetState::Normal;

  // One frame with widgets 1 (kA) and 2 (kB), both focusable.
  void frame(const UiFrameInput& f, UiNavKey key = UiNavKey::None) {
    in.begin_frame(f, key);
    a = in.interact(1, kA, true, false, UiCursor::Hand);
    b = in.interact(2, kB, true, false, UiCursor::IBeam);
  }
};

TEST_F(UiInputTest, DefaultsAndFrameStart) {
  UiInput fresh;
  EXPECT_EQ(fresh.enabled, 1);
  EXPECT_EQ(fresh.focused_id, 0u);
  EXPECT_TRUE(fresh.focus_order.empty());
  frame(at(20, 20));
  EXPECT_EQ(a, UiWidgetState::Hover);  // nothing was top-most last frame
  EXPECT_EQ(b, UiWidgetState::Normal);
  EXPECT_EQ(in.hovered_id(), 1u);
  EXPECT_EQ(in.requested_cursor(), UiCursor::Hand);
  EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), in.focus_order);
  frame(at(20, 60));
  EXPECT_EQ(in.last_hover_id, 1u);
  EXPECT_EQ(in.last_focus_order, (std::vector<std::uint64_t>{1, 2}));
  // Hover is decided by last frame's top-most widget: 1 was top, so 2 waits a frame.
  EXPECT_EQ(b, UiWidgetState::Normal);
  frame(at(20, 60));
  EXPECT_EQ(b, UiWidgetState::Hover);
  EXPECT_EQ(in.requested_cursor(), UiCursor::IBeam);
}

TEST_F(UiInputTest, RectEdgesLeftTopInsideRightBottomOutside) {
  struct Case {
    float x, y;
    bool inside;
  } cases[] = {{10, 10, true},
               {109.99f, 39.99f, true},
               {110, 20, false},
               {20, 40, false},
               {9.99f, 20, false}};
  for (const Case& c : cases) {
    UiInput fresh;
    fresh.begin_frame(at(c.x, c.y), UiNavKey::None);
    fresh.interact(1, kA, false, false, UiCursor::Hand);
    EXPECT_EQ(fresh.hovered_id() == 1, c.inside) << c.x << "," << c.y;
  }
}

TEST_F(UiInputTest, ClickOnReleaseOverThePressedWidgetOnly) {
  frame(at(20, 20));
  frame(press(20, 20));
  EXPECT_EQ(a, UiWidgetState::Pressed);
  EXPECT_EQ(in.active_id, 1u);
  EXPECT_EQ(in.focused_id, 1u);
  EXPECT_FALSE(in.clicked(1));
  frame(release(20, 20));
  EXPECT_TRUE(in.clicked(1));
  EXPECT_EQ(in.last_clicked_id, 1u);
  EXPECT_EQ(in.active_id, 1u);  // kept through the release frame
  frame(at(20, 20));
  EXPECT_FALSE(in.clicked(1));
  EXPECT_EQ(in.active_id, 0u);

  // Press, drag off, release elsewhere: no click; drag back and release: click.
  frame(press(20, 20));
  frame(drag(20, 60));
  EXPECT_EQ(a, UiWidgetState::Focused);  // held elsewhere: neither pressed nor hover
  frame(release(20, 60));
  EXPECT_FALSE(in.clicked(1));
  EXPECT_FALSE(in.clicked(2));
  frame(press(20, 20));
  frame(drag(20, 60));
  frame(drag(20, 20));
  frame(release(20, 20));
  EXPECT_TRUE(in.clicked(1));
}

TEST_F(UiInputTest, DoubleClickNeedsTheFirstClickOnTheSameWidget) {
  frame(press(20, 60));
  frame(release(20, 60));  // first click on 2
  frame(press(20, 20, true));
  frame(release(20, 20));
  EXPECT_TRUE(in.clicked(1));
  EXPECT_FALSE(in.double_clicked(1));
  frame(press(20, 20, true));
  frame(release(20, 20));
  EXPECT_TRUE(in.double_clicked(1));
  EXPECT_EQ(in.press_double, 1);
}

TEST_F(UiInputTest, OnlyTheSecondClickOfASeriesIsTheDoubleClickThatStartsWork) {
  // Each click: where (1 = widget 1, 2 = widget 2) and the platform's click
  // count; what double_clicked and double_clicked_once report for it.
  struct Click {
    int widget, count;
    bool repeat, once;
  };
  struct Case {
    const char* name;
    std::vector<Click> clicks;
  } cases[] = {
      {"double", {{1, 1, false, false}, {1, 2, true, true}}},
      {"triple", {{1, 1, false, false}, {1, 2, true, true}, {1, 3, true, false}}},
      {"quadruple",
       {{1, 1, false, false}, {1, 2, true, true}, {1, 3, true, false}, {1, 4, true, false}}},
      // Two quick double clicks on neighbours: the platform counts on, yet the
      // second pair is the other widget's own double click.
      {"one pair each",
       {{1, 1, false, false}, {1, 2, true, true}, {2, 3, false, false}, {2, 4, true, true}}},
      {"a slow click starts anew",
       {{1, 1, false, false}, {1, 2, true, true}, {1, 1, false, false}, {1, 2, true, true}}},
  };
  for (const Case& c : cases) {
    UiInput fresh;
    auto run = [&](const UiFrameInput& f) {
      fresh.begin_frame(f, UiNavKey::None);
      fresh.interact(1, kA, true, false, UiCursor::Hand);
      fresh.interact(2, kB, true, false, UiCursor::Hand);
    };
    for (std::size_t i = 0; i < c.clicks.size(); ++i) {
      const Click& k = c.clicks[i];
      const float y = k.widget == 1 ? 20.0f : 60.0f;
      run(press(20, y, k.count >= 2, k.count >= 3));
      run(release(20, y));
      const auto id = static_cast<std::uint64_t>(k.widget);
      EXPECT_TRUE(fresh.clicked(id)) << c.name << " click " << i;
      EXPECT_EQ(fresh.double_clicked(id), k.repeat) << c.name << " click " << i;
      EXPECT_EQ(fresh.double_clicked_once(id), k.once) << c.name << " click " << i;
      // A further click of a series begun on the other widget is not this one's own.
      EXPECT_EQ(fresh.clicked_own(id), k.count < 2 || k.repeat) << c.name << " click " << i;
    }
  }
  // Enter on the focused widget opens it every time.
  frame(press(20, 20));
  frame(release(20, 20));
  for (int i = 0; i < 2; ++i) {
    frame(at(20, 20), UiNavKey::Enter);
    EXPECT_TRUE(in.double_clicked_once(1));
  }
}

TEST_F(UiInputTest, DoubleTapCountsForTheTopMostWidget) {
  // Taps (press and release in one frame, as a touchpad sends them) on widget
  // 1 over a big widget registered first: the big one takes each tap's click
  // before widget 1 takes the press, yet the second tap is widget 1's double
  // click, as with clicks whose button is held a frame.
  auto tap = [](float x, float y, bool second) {
    UiFrameInput f = press(x, y, second);
    f.down = 0;
    f.released = 1;
    return f;
  };
  auto run = [&](const UiFrameInput& f) {
    in.begin_frame(f, UiNavKey::None);
    in.interact(9, kBig, false, false, UiCursor::Arrow);
    in.interact(1, kA, true, false, UiCursor::Hand);
  };
  run(at(20, 20));
  run(tap(20, 20, false));
  EXPECT_TRUE(in.clicked(1));
  EXPECT_EQ(in.last_clicked_id, 1u);
  run(tap(20, 20, true));
  EXPECT_TRUE(in.double_clicked(1));
  EXPECT_TRUE(in.double_clicked_once(1));
  EXPECT_FALSE(in.double_clicked(9));
  // A third tap repeats the double click but starts nothing.
  run(tap(20, 20, true));
  EXPECT_TRUE(in.double_clicked(1));
  EXPECT_FALSE(in.double_clicked_once(1));
  // A tap on the big widget alone is still its click.
  run(tap(150, 150, false));
  EXPECT_TRUE(in.clicked(9));
  EXPECT_EQ(in.last_clicked_id, 9u);
}

TEST_F(UiInputTest, RightClickAtThePress) {
  auto f = at(20, 60);
  f.right_pressed = 1;
  frame(f);
  EXPECT_TRUE(in.right_clicked(2));
  EXPECT_FALSE(in.right_clicked(1));
  EXPECT_EQ(in.active_id, 0u);
}

TEST_F(UiInputTest, TopMostWidgetOfLastFrameTakesHoverAndPress) {
  // A big widget registered first, widget 1 on top of it.
  auto run = [&](const UiFrameInput& f) {
    in.begin_frame(f, UiNavKey::None);
    const auto under = in.interact(9, kBig, true, false, UiCursor::Arrow);
    a = in.interact(1, kA, true, false, UiCursor::Hand);
    return under;
  };
  // First frame: nothing was top-most before, so both read hover.
  EXPECT_EQ(run(at(20, 20)), UiWidgetState::Hover);
  EXPECT_EQ(a, UiWidgetState::Hover);
  // From then on only widget 1, registered last, is top-most.
  EXPECT_EQ(run(at(20, 20)), UiWidgetState::Normal);
  run(press(20, 20));
  EXPECT_EQ(in.active_id, 1u);  // the last registered under the pointer keeps the press
  EXPECT_EQ(a, UiWidgetState::Pressed);
  EXPECT_EQ(in.focused_id, 1u);
}

TEST_F(UiInputTest, PressOutsideFocusableWidgetsKeepsFocusAndHidesTheRing) {
  frame(at(0, 0), UiNavKey::None);
  frame(at(0, 0), UiNavKey::Tab);
  EXPECT_EQ(in.focused_id, 1u);
  EXPECT_TRUE(focus_ring_visible);
  EXPECT_EQ(a, UiWidgetState::Focused);
  frame(press(500, 500));
  EXPECT_EQ(in.focused_id, 1u);
  EXPECT_FALSE(focus_ring_visible);
  frame(release(500, 500), UiNavKey::Tab);
  EXPECT_EQ(in.focused_id, 2u);
  EXPECT_TRUE(focus_ring_visible);
}

TEST_F(UiInputTest, KeyboardNavigationWrapsAndEscapeClears) {
  struct Step {
    UiNavKey key;
    std::uint64_t focus;
  } steps[] = {
      {UiNavKey::None, 0},  // no focus order yet
      {UiNavKey::ShiftTab, 2},  // no focus: backward takes the last
      {UiNavKey::Tab, 1},  // past the last wraps to the first
      {UiNavKey::ShiftTab, 2},  // before the first wraps to the last
      {UiNavKey::Up, 1},       {UiNavKey::Down, 2},  {UiNavKey::Right, 1}, {UiNavKey::Left, 2},
      {UiNavKey::Escape, 0},   {UiNavKey::Enter, 0}, {UiNavKey::Tab, 1},  // no focus: forward takes
                                                                          // the first
  };
  for (const Step& s : steps) {
    frame(at(-100, -100), s.key);
    EXPECT_EQ(in.focused_id, s.focus) << static_cast<int>(s.key);
  }
}

TEST_F(UiInputTest, NoFocusableWidgetsLastFrameMeansTabDoesNothing) {
  in.begin_frame(at(0, 0), UiNavKey::None);
  in.interact(5, kA, false, false, UiCursor::Arrow);
  in.begin_frame(at(0, 0), UiNavKey::Tab);
  EXPECT_EQ(in.focused_id, 0u);
  EXPECT_TRUE(focus_ring_visible);
}

TEST_F(UiInputTest, EnterClicksAndDoubleClicksTheFocusedWidget) {
  frame(at(-100, -100));
  frame(at(-100, -100), UiNavKey::Tab);
  frame(at(-100, -100), UiNavKey::Enter);
  EXPECT_TRUE(in.clicked(1));
  EXPECT_TRUE(in.double_clicked(1));
  EXPECT_FALSE(in.clicked(2));
}

TEST_F(UiInputTest, DisabledWidgetIsNeverRegistered) {
  auto run = [&](const UiFrameInput& f, UiNavKey key) {
    in.begin_frame(f, key);
    a = in.interact(1, kA, true, true, UiCursor::Hand);
    b = in.interact(2, kB, true, false, UiCursor::Hand);
  };
  run(at(20, 20), UiNavKey::None);
  EXPECT_EQ(a, UiWidgetState::Disabled);
  EXPECT_EQ(in.hovered_id(), 0u);
  EXPECT_EQ(in.focus_order, (std::vector<std::uint64_t>{2}));
  run(press(20, 20), UiNavKey::None);
  run(release(20, 20), UiNavKey::Tab);
  EXPECT_FALSE(in.clicked(1));
  EXPECT_EQ(in.focused_id, 2u);  // Tab skips it
  run(at(20, 20), UiNavKey::Tab);
  EXPECT_EQ(in.focused_id, 2u);
  // Disabled wins even while input is disabled.
  in.begin_frame(at(20, 20), UiNavKey::None);
  in.enabled = 0;
  EXPECT_EQ(in.interact(1, kA, true, true, UiCursor::Hand), UiWidgetState::Disabled);
}

TEST_F(UiInputTest, DisabledInputMakesEveryWidgetInert) {
  frame(at(-100, -100));
  frame(at(-100, -100), UiNavKey::Tab);
  in.begin_frame(press(20, 20), UiNavKey::Enter);
  a = in.interact(1, kA, true, false, UiCursor::Hand);
  ASSERT_TRUE(in.clicked(1));  // Enter on the focused widget
  {
    UiInputEnabledGuard guard(in, false);
    EXPECT_EQ(in.enabled, 0);
    EXPECT_EQ(in.interact(2, kB, true, false, UiCursor::Hand), UiWidgetState::Normal);
    EXPECT_FALSE(in.clicked(1));  // the list still holds it
    EXPECT_EQ(in.clicked_ids, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(in.hovered_id(), 0u);
    EXPECT_EQ(in.requested_cursor(), UiCursor::Arrow);
  }
  EXPECT_EQ(in.enabled, 1);
  EXPECT_TRUE(in.clicked(1));
  // The focused widget too reads Normal while input is off.
  in.begin_frame(at(-100, -100), UiNavKey::None);
  in.enabled = 0;
  EXPECT_EQ(in.interact(1, kA, true, false, UiCursor::Hand), UiWidgetState::Normal);
}

TEST_F(UiInputTest, PopupBackdropClosesOnlyOnClicksOutsideThePopup) {
  constexpr std::uint64_t kBackdrop = 77;
  constexpr UiRect kPopup{50, 50, 50, 50};
  auto run = [&](const UiFrameInput& f) {
    in.begin_frame(f, UiNavKey::None);
    in.interact(kBackdrop, kBig, false, false, UiCursor::Arrow);
    in.cover_backdrop(kBackdrop, kPopup);
    return in.backdrop_clicked(kBackdrop);
  };
  run(at(60, 60));
  EXPECT_EQ(in.hovered_id(), kBackdrop ^ (1ull << 63));
  run(press(60, 60));
  EXPECT_FALSE(run(release(60, 60)));
  run(press(10, 10));
  EXPECT_TRUE(run(release(10, 10)));
}

// A tap (press and release in one frame) on a button that opens a popup: the
// popup's backdrop appears in that frame under the pointer and takes the same
// press, yet the tap only opens it; the next tap outside closes it.
TEST_F(UiInputTest, TheTapThatOpensAPopupDoesNotCloseIt) {
  constexpr std::uint64_t kButton = 5, kBackdrop = 77;
  constexpr UiRect kPopup{10, 50, 100, 60};
  auto tap = [](float x, float y) {
    UiFrameInput f = press(x, y);
    f.down = 0;
    f.released = 1;
    return f;
  };
  bool open = false;
  auto run = [&](const UiFrameInput& f) {
    in.begin_frame(f, UiNavKey::None);
    in.interact(kButton, kA, true, false, UiCursor::Hand);
    if (in.clicked(kButton)) open = !open;
    if (!open) return;
    in.interact(kBackdrop, {-5000, -5000, 10000, 10000}, false, false, UiCursor::Arrow);
    in.cover_backdrop(kBackdrop, kPopup);
    if (in.backdrop_clicked(kBackdrop)) open = false;
  };
  run(at(20, 20));
  run(tap(20, 20));
  EXPECT_TRUE(open);
  run(at(20, 20));
  EXPECT_TRUE(open);
  run(tap(150, 150));
  EXPECT_FALSE(open);
  // Opened by a press and a release in two frames, as before.
  run(press(20, 20));
  run(release(20, 20));
  EXPECT_TRUE(open);
  run(tap(150, 150));
  EXPECT_FALSE(open);
}

#ifndef NDEBUG
TEST_F(UiInputTest, DuplicateIdInOneFrameIsCaughtInDebugBuilds) {
  EXPECT_DEATH(
      {
        UiInput dup;
        dup.begin_frame(at(0, 0), UiNavKey::None);
        dup.interact(3, kA, true, false, UiCursor::Arrow);
        dup.interact(3, kB, true, false, UiCursor::Arrow);
      },
      "registered twice");
  // The same id in the next frame is fine.
  UiInput ok;
  for (int i = 0; i < 2; ++i) {
    ok.begin_frame(at(0, 0), UiNavKey::None);
    ok.interact(3, kA, true, false, UiCursor::Arrow);
  }
}
#endif

}  // namespace
