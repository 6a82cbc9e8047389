// The window in this process under its own Xvfb (llvmpipe): frame limit,
// simulated device loss and rebuild, a failing rebuild, injected start-up
// failures, resizing, and the release order of GL objects and the context.

#include <gtest/gtest.h>

#include "app/core/transfer_records.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_palette.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The queue file of a run before with `copies` unfinished transfers of one
// file; empty when it could not be written.
std::string transfer_queue_of(int copies) {
  korvel::core::SavedTransfer t;
  t.host = "127.0.0.1";
  t.user = "me";
  t.source = "/tmp/a.bin";
  t.destination = "/srv/a.bin";
  t.label = "a.bin";
  const std::string path = korvel::core::transfer_queue_path();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Equal rows are written on purpose: the restore counts them one by one, so two copies come back
  // as "2 unfinished transfer(s)" and are not merged into one.
  const std::vector<korvel::core::SavedTransfer> saved(static_cast<std::size_t>(copies), t);
  return korvel::core::save_transfer_queue(saved) ? path : std::string();
}

using namespace korvel::ui;

// Runs the whole window loop inside the test process and watches it through hooks and captured
// stderr. gtest builds a new fixture object for each test, so a change to `options` ends with its
// test, but the runs inside one test share it. Environment variables and the chosen palette belong
// to the process and are not reset by a new fixture object.
class WindowRun : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    // Both paths must be set before a run: with one of them null, run_ui_shell_window returns 1
    // before it draws anything, as the start-up failure test shows.
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
  }

  using FakeClock = qmtest::FakeClock;

  // Reduces the drawn frame to one number so that frames can be compared without keeping their
  // pixels. The bytes are folded in order, so the same colours at other places give another sum;
  // the unsigned multiplication wraps, which is well defined. It reads the current GL context, so
  // it belongs inside a hook such as before_present.
  static std::uint64_t checksum_back_buffer(int w, int h) {
    const std::vector<std::uint8_t> rgba = qmtest::read_rgba_top_down(w, h);
    std::uint64_t sum = 1469598103934665603ull;
    for (std::uint8_t b : rgba) sum = (sum ^ b) * 1099511628211ull;
    return sum;
  }

  // Counts occurrences, overlapping ones included, because the search goes on one character after
  // each hit: "aa" occurs twice in "aaa". The needles used here are whole message lines, which
  // cannot overlap themselves.
  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
      ++n;
    return n;
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
};

TEST_F(WindowRun, FrameLimitPresentsThatManyFrames) {
  options.frame_limit = 3;
  int presented = 0;
  korvel::core::UiPreferences saved;
  int saves = 0;
  // The preferences are copied out because the checks run after the window has ended; the counter
  // shows that three short frames cause no save of their own.
  options.on_save_preferences = [&](const korvel::core::UiPreferences& p) {
    saved = p;
    ++saves;
  };
  ShellWindowHooks hooks;
  hooks.before_present = [&](std::int32_t, int, int) { ++presented; };
  EXPECT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  EXPECT_EQ(presented, 3);
  EXPECT_EQ(saves, 1);  // forced at shutdown
  EXPECT_TRUE(saved.main_window.valid);
  EXPECT_EQ(saved.main_window.width, 1280);
}

// Each frame moves the fake clock by 500 ms, so the fourth reaches the 2 s set for the loss and
// the eighth reaches 4 s. The loss thus falls inside the run, with frames drawn before and after
// it to compare, and the count of one shows that it does not repeat as the clock runs on.
TEST_F(WindowRun, SimulatedLossRebuildsOnceWithTheSamePixels) {
  ::setenv("KORVEL_SIMULATE_DEVICE_LOST", "2", 1);
  options.frame_limit = 8;
  FakeClock fake;
  ShellWindowHooks hooks;
  hooks.clock = fake.clock();
  hooks.after_events = [&](SDL_Window*, std::int32_t) { fake.advance_ms(500); };
  std::vector<std::uint64_t> sums;
  hooks.before_present = [&](std::int32_t, int w, int h) {
    sums.push_back(checksum_back_buffer(w, h));
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "[ui-shell-window] GL device lost (reason 0x00000000); rebuilding\n"), 1)
      << err;
  EXPECT_EQ(count(err, "device rebuild:"), 0) << err;
  ASSERT_EQ(sums.size(), 8u);  // the rebuilt device draws in the same frame
  // Nothing in the empty state changes between frames, so a difference from the first sum could
  // only come from the rebuilt device, such as a texture that was not uploaded again.
  for (std::uint64_t s : sums) EXPECT_EQ(s, sums.front());
}

// With 250 ms a frame, frames 4, 8 and 12 stand at 1.0, 2.0 and 3.0 s, which gives three tries;
// the quit at frame 14 comes before a fourth could be due at 4.0 s. Since the rebuild never
// succeeds, the test also shows that events are still handled while there is no device.
TEST_F(WindowRun, FailingRebuildRetriesOnceASecondAndQuitStillEnds) {
  ::setenv("KORVEL_SIMULATE_DEVICE_LOST", "1", 1);
  FakeClock fake;
  ShellWindowHooks hooks;
  hooks.clock = fake.clock();
  hooks.fail_rebuild = [] { return true; };
  int frames = 0;
  hooks.after_events = [&](SDL_Window*, std::int32_t) {
    fake.advance_ms(250);
    // The equality holds for one frame only, so a single quit event is pushed.
    if (++frames == 14) {  // 3.5 s after start
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // Losses at 1 s; tries at 1.0, 2.0 and 3.0 s, none between.
  EXPECT_EQ(count(err, "[ui-shell-window] device rebuild: injected failure\n"), 3) << err;
  // The quit is pushed after frame 14 has read its events, so the loop sees it in the next round,
  // whose after_events hook still runs: 14 + 1 = 15.
  EXPECT_EQ(frames, 15);
}

TEST_F(WindowRun, InjectedStartupFailuresReturnOneWithTheirMessage) {
  struct Case {
    StartupStep step;
    const char* message;
  };
  const Case cases[] = {
      {StartupStep::SdlInit, "SDL_Init failed: injected failure\n"},
      {StartupStep::Window, "SDL_CreateWindow failed: injected failure\n"},
      {StartupStep::Device, "[ui-shell-window] GL device unavailable: injected failure\n"},
      {StartupStep::Surface, "[ui-shell-window] swapchain: injected failure\n"},
      {StartupStep::Fonts, "[ui-shell-window] atlas: injected failure\n"},
      {StartupStep::Renderers, "[ui-shell-window] renderer: injected failure\n"},
  };
  for (const Case& c : cases) {
    ShellWindowHooks hooks;
    // Only the step of this case fails; the steps before it really run, so their resources have to
    // be released on the way out. The next case then starts in the same process.
    hooks.fail_startup = [&c](StartupStep s) { return s == c.step; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // Searched for rather than compared whole, since steps that succeeded earlier may have printed
    // lines of their own.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  UiShellWindowOptions no_shaders = options;
  no_shaders.text_shader_path = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_ui_shell_window(UiShellState{}, no_shaders), 1);
  // Here the whole output is compared: the missing path is reported alone, with no other message
  // before or after it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ui-shell-window] panel/text GLSL paths required\n");
}

// The transfer queue and the local pane start while the GL driver loads, before
// the window exists: the first frame already has the unfinished transfers of
// the last run and the local listing, and a start that fails after them leaves
// the transfers' file as it was.
TEST_F(WindowRun, FileSideIsReadyAtTheFirstFrameAndAFailedStartKeepsItsTransfers) {
  const std::string path = transfer_queue_of(2);
  ASSERT_FALSE(path.empty());
  // The file is written once, ahead of the loop, so each case starts from what the run before it
  // left behind. Comparing the bytes after every run catches a lost, reordered or doubled row at
  // the case that caused it.
  const std::string before = qmtest::read_file(path);
  qmtest::write_file(home.file("marker-file.txt"), "x");

  struct Case {
    const char* name;
    std::optional<StartupStep> fail;
  };
  const Case cases[] = {{"normal start", std::nullopt},
                        {"window fails", StartupStep::Window},
                        {"device fails", StartupStep::Device},
                        {"renderers fail", StartupStep::Renderers}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellWindowHooks hooks;
    // The empty optional is tested first, so the normal start never dereferences it and no step
    // fails.
    hooks.fail_startup = [&c](StartupStep s) { return c.fail && s == *c.fail; };
    std::string status;
    bool listed = false;
    int frames = 0;
    // The model is only reachable while the window runs, so the hook copies out what the checks
    // need. Frame 0 is the strict moment: a listing or restore that arrived one frame later would
    // be missed here.
    hooks.before_main_view = [&](UiShellModel& model, std::int32_t frame) {
      if (frame != 0) return;
      ++frames;
      status = model.state.status_text;
      const auto& entries = model.state.local_entries;
      listed = std::any_of(entries.begin(), entries.end(),
                           [](const auto& e) { return e.name == "marker-file.txt"; });
    };
    options.frame_limit = 1;
    testing::internal::CaptureStderr();
    const int result = run_ui_shell_window(UiShellState{}, options, hooks);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(qmtest::read_file(path), before);
    // A failed start never reaches a frame, so status, listing and frame count have nothing to
    // show; only the return value and the untouched file matter.
    if (c.fail) {
      EXPECT_EQ(result, 1);
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(frames, 1);
    // The status line depends on the interface language, so either wording passes; rfind with
    // position 0 tests for a prefix.
    EXPECT_TRUE(status == "2 unfinished transfer(s) restored (paused)" ||
                status.rfind("已恢复 2 项", 0) == 0)
        << status;
    EXPECT_TRUE(listed);
  }
}

// Two windows on one home: the unfinished transfers are restored by the one
// started first only. Both restored them, and each moved the same files.
TEST_F(WindowRun, AWindowStartedBesideAnotherRestoresNoTransfersOfIt) {
  const std::string path = transfer_queue_of(1);
  ASSERT_FALSE(path.empty());
  const std::string before = qmtest::read_file(path);
  // The first window, which restored them and still runs.
  auto first = std::make_unique<korvel::core::TransferQueueClaim>();
  ASSERT_TRUE(first->take());
  // The order matters: the claim is taken once above and dropped in the second round, so the round
  // beside a running window has to come first.
  for (const bool first_running : {true, false}) {
    SCOPED_TRACE(first_running ? "beside the first window" : "after it ended");
    if (!first_running) first.reset();
    std::string status;
    ShellWindowHooks hooks;
    hooks.before_main_view = [&](UiShellModel& model, std::int32_t frame) {
      if (frame == 0) status = model.state.status_text;
    };
    options.frame_limit = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
    testing::internal::GetCapturedStderr();
    const bool restored = status == "1 unfinished transfer(s) restored (paused)" ||
                          status.rfind("已恢复 1 项", 0) == 0;
    EXPECT_EQ(restored, !first_running) << status;
    // Kept in the file for the first window and the next start either way.
    EXPECT_EQ(qmtest::read_file(path), before);
  }
}

TEST_F(WindowRun, NoGlObjectIsAliveWhenTheContextGoes) {
  options.frame_limit = 2;
  // Starts at -1, so the test also fails if the hook is never called; zero can only come from a
  // count that was really made.
  int alive = -1;
  ShellWindowHooks hooks;
  hooks.before_context_release = [&alive] {
    alive = 0;
    // The glIs* calls need a current context, hence the count inside the hook. They return 0 or 1
    // and raise no error for unknown names, so they can be summed over a range of small ids.
    // Buffers, textures and the other kinds are numbered separately, so one id may add more than
    // 1. Id 0 is never an object's name and is left out.
    for (GLuint id = 1; id < 512; ++id) {
      alive += glIsBuffer(id) + glIsTexture(id) + glIsVertexArray(id) + glIsProgram(id) +
               glIsShader(id) + glIsSampler(id) + glIsFramebuffer(id);
    }
  };
  EXPECT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  EXPECT_EQ(alive, 0);
  // The same holds when start-up fails after the renderers were made.
  alive = -1;
  hooks.fail_startup = [](StartupStep s) { return s == StartupStep::Renderers; };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(alive, 0);
}

TEST_F(WindowRun, ResizingChangesTheSurfaceOnce) {
  options.frame_limit = 6;
  ShellWindowHooks hooks;
  hooks.after_events = [](SDL_Window* window, std::int32_t frame) {
    // Frames count from 0, so at least two are presented at the old size before the request.
    if (frame == 2) SDL_SetWindowSize(window, 1000, 700);
  };
  std::vector<std::pair<int, int>> sizes;
  hooks.before_present = [&](std::int32_t, int w, int h) { sizes.emplace_back(w, h); };
  EXPECT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
  ASSERT_EQ(sizes.size(), 6u);
  int changes = 0;
  for (std::size_t i = 1; i < sizes.size(); ++i) changes += sizes[i] != sizes[i - 1];
  // A single change means that the surface goes straight from the old size to 1000 x 700, without
  // a size between them or a step back.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(sizes.back(), std::make_pair(1000, 700));
}

TEST_F(WindowRun, DarkModeRowPaintsTheDarkBackground) {
  options.frame_limit = 1;
  UiShellState state;
  state.settings.resize(1);
  state.settings[0].label = "深色模式";
  state.settings[0].toggle = true;
  qmtest::Rgba centre{};
  ShellWindowHooks hooks;
  hooks.before_present = [&](std::int32_t, int w, int h) {
    centre = qmtest::pixel_at(qmtest::read_rgba_top_down(w, h), w, w / 2, h / 2);
  };
  EXPECT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  // The palette holds channels from 0 to 1 while the pixel holds 0 to 255, so the wanted value is
  // scaled; the margin of 2 absorbs rounding on the way through the renderer.
  const UiColor want = dark_palette()[static_cast<std::size_t>(UiRole::window_background)];
  EXPECT_NEAR(centre.r, want.r * 255.0f, 2.0f);
  EXPECT_NEAR(centre.g, want.g * 255.0f, 2.0f);
  EXPECT_NEAR(centre.b, want.b * 255.0f, 2.0f);
  // The run leaves the dark palette chosen for the whole process; without this, later tests would
  // start with it. The checks above are EXPECT, not ASSERT, so this line is reached even when one
  // fails.
  use_dark_palette(false);
}

TEST_F(WindowRun, UiScaleVariableScalesTheLayout) {
  ::setenv("KORVEL_UI_SCALE", "2", 1);
  options.frame_limit = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_ui_shell_window(UiShellState{}, options), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // The window and its pixels keep their size and only the layout shrinks: 1280 / 2 = 640 and 800
  // / 2 = 400.
  EXPECT_NE(err.find("[ui-shell-window] scale=2.00 window=1280x800 px=1280x800 layout=640x400\n"),
            std::string::npos)
      << err;
  ::unsetenv("KORVEL_UI_SCALE");
}

// The fonts are opened while SDL and GL start; the first frame must still
// have the terminal font at the window's scale, whatever the scale.
TEST_F(WindowRun, FirstFrameHasTheTerminalFontAtTheWindowsScale) {
  struct Seen {
    std::int32_t cell_w = 0, cell_h = 0, terminal_scale = 0;
  };
  // Runs one frame at the given scale and returns what the terminal had; a null scale leaves the
  // variable unset. If the hook never ran, the zeros of Seen would fail the scale checks below.
  const auto first_frame = [this](const char* scale) {
    if (scale) ::setenv("KORVEL_UI_SCALE", scale, 1);
    Seen seen;
    ShellWindowHooks hooks;
    hooks.before_requests = [&seen](UiShellModel&, TerminalWindow& t, std::int32_t frame) {
      if (frame != 0) return;
      seen.cell_w = t.cell_w;
      seen.cell_h = t.cell_h;
      seen.terminal_scale = t.terminal_scale;
    };
    options.frame_limit = 1;
    EXPECT_EQ(run_ui_shell_window(UiShellState{}, options, hooks), 0);
    ::unsetenv("KORVEL_UI_SCALE");
    return seen;
  };
  const Seen one = first_frame(nullptr);
  const Seen two = first_frame("2");
  EXPECT_EQ(one.terminal_scale, 1);
  EXPECT_EQ(two.terminal_scale, 2);
  // DejaVu Sans Mono at 16 px: cells of about 10 x 19; at 32 px twice that.
  EXPECT_GE(one.cell_w, 8);
  EXPECT_GE(one.cell_h, 16);
  // Glyph sizes are rounded to whole pixels at each font size, so doubling is not exact: a width
  // of 10 at scale 1 allows 19 to 21 at scale 2.
  EXPECT_NEAR(two.cell_w, 2 * one.cell_w, 1);
  EXPECT_NEAR(two.cell_h, 2 * one.cell_h, 2);
}

}  // namespace
