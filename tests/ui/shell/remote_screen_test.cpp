// The remote screen in the window without a network: keysym and text tables,
// wheel clicks, the desktop size and its settle rule, pointer mapping and the
// letter-box fit, cursor blending, upload identities, the clipboard counter,
// and RemoteView's routing against a recording screen (with a software GL
// device for the uploads).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "render/framebuffer_renderer.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/ui/shell/recording_screen.h"
#include "ui/screens/main_layout.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/tabs/terminal_tab.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel::ui;
using korvel::remote_desktop::RemoteCursor;
using korvel::remote_desktop::RemoteScreen;
using qmtest::Calls;
using qmtest::RecordingScreen;

// [SECTION] Tables

TEST(RemoteKeys, KeysymTable) {
  const struct {
    SDL_Keycode key;
    std::uint32_t keysym;
  } cases[] = {
      {SDLK_BACKSPACE, 0xFF08},
      {SDLK_TAB, 0xFF09},
      {SDLK_RETURN, 0xFF0D},
      {SDLK_KP_ENTER, 0xFF0D},
      {SDLK_ESCAPE, 0xFF1B},
      {SDLK_DELETE, 0xFFFF},
      {SDLK_F1, 0xFFBE},
      {SDLK_F12, 0xFFC9},
      {SDLK_F5, 0xFFC2},
      {SDLK_INSERT, 0xFF63},
      {SDLK_HOME, 0xFF50},
      {SDLK_PAGEUP, 0xFF55},
      {SDLK_END, 0xFF57},
      {SDLK_PAGEDOWN, 0xFF56},
      {SDLK_LEFT, 0xFF51},
      {SDLK_UP, 0xFF52},
      {SDLK_RIGHT, 0xFF53},
      {SDLK_DOWN, 0xFF54},
      {SDLK_LSHIFT, 0xFFE1},
      {SDLK_RSHIFT, 0xFFE2},
      {SDLK_LCTRL, 0xFFE3},
      {SDLK_RCTRL, 0xFFE4},
      {SDLK_LALT, 0xFFE9},
      {SDLK_RALT, 0xFFEA},
      {SDLK_LGUI, 0xFFEB},
      {SDLK_RGUI, 0xFFEC},
      // Not in the table: characters come as text, F13 and Caps Lock as nothing.
      {SDLK_a, 0},
      {SDLK_SPACE, 0},
      {SDLK_F13, 0},
      {SDLK_CAPSLOCK, 0},
      {SDLK_KP_1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sdl_key_to_keysym(c.key), c.keysym) << SDL_GetKeyName(c.key);
}

TEST(RemoteKeys, TextKeysyms) {
  const struct {
    std::string text;
    std::vector<std::uint32_t> keysyms;
  } cases[] = {
      {"a", {0x61}},
      {"h\xC3\xA9llo", {0x68, 0xE9, 0x6C, 0x6C, 0x6F}},  // héllo
      {"\xE2\x82\xAC", {0x10020AC}},  // €
      {"\xE4\xB8\xAD", {0x1004E2D}},  // 中
      {"\xF0\x9F\x98\x80", {0x101F600}},  // 😀
      {"\xE2\x82", {0x82}},  // cut short: the bits that are there
      {"\x80x", {0x80, 0x78}},  // a stray byte stands for itself
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(text_keysyms(c.text), c.keysyms) << c.text;
}

TEST(RemoteWheel, ClickCounts) {
  const struct {
    float y, step;
    std::int32_t clicks;
  } cases[] = {
      {2.6f, 3.0f, 2}, {2.6f, 20.0f, 5}, {-2.6f, 3.0f, 2}, {1.0f, 3.0f, 1}, {0.3f, 3.0f, 1},
      {1.0f, 1.0f, 1}, {4.0f, 1.0f, 1},  {5.0f, 1.0f, 2},  {9.0f, 3.0f, 5}, {0.0f, 3.0f, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote_wheel_clicks(c.y, c.step), c.clicks) << c.y << " at " << c.step;
}

// [SECTION] Desktop size

TEST(RemoteSize, EvenWidthOfTheContentArea) {
  std::int32_t w = 0, h = 0;
  ASSERT_TRUE(remote_desktop_size(1281.0f, 801.0f, 1281, 801, w, h));
  const MainLayout layout = compute_main_layout(UiRect{0, 0, 1281, 801}, true, true, 880.0f);
  EXPECT_EQ(w % 2, 0);
  EXPECT_LE(std::abs(w - static_cast<int>(layout.content.w)), 1);
  EXPECT_EQ(h, static_cast<int>(std::lround(layout.content.h)));
  // Two pixels per logical pixel double the size.
  std::int32_t w2 = 0, h2 = 0;
  ASSERT_TRUE(remote_desktop_size(1281.0f, 801.0f, 2562, 1602, w2, h2));
  EXPECT_EQ(w2 % 2, 0);
  EXPECT_NEAR(w2, 2 * layout.content.w, 2.0);
}

TEST(RemoteSize, BelowTwoHundredPixelsNoSize) {
  // Find the narrowest window whose content is at least 200 wide.
  float width = 150.0f;
  while (compute_main_layout(UiRect{0, 0, width, 800}, true, true, 880.0f).content.w < 199.0f)
    width += 1.0f;
  const MainLayout at_199 = compute_main_layout(UiRect{0, 0, width, 800}, true, true, 880.0f);
  ASSERT_NEAR(at_199.content.w, 199.0f, 0.5f);
  std::int32_t w = 0, h = 0;
  EXPECT_FALSE(remote_desktop_size(width, 800, static_cast<int>(width), 800, w, h));
  EXPECT_TRUE(remote_desktop_size(width + 1, 800, static_cast<int>(width + 1), 800, w, h));
  EXPECT_EQ(w, 200);
  EXPECT_FALSE(remote_desktop_size(1280, 150, 1280, 150, w, h));  // too low
}

TEST(RemoteSize, OneResizeAfterTheSizeSettles) {
  constexpr std::int64_t ms = 1'000'000;
  ResizeSettle s;
  int sent = 0;
  std::int64_t t = 0;
  // A drag: a new size every 16 ms for a second sends nothing.
  for (int i = 0; i < 60; ++i, t += 16 * ms)
    sent += resize_settle_step(s, 1000 + 2 * i, 700 + i, t, 1280, 800);
  EXPECT_EQ(sent, 0);
  const std::int64_t settled = t - 16 * ms;
  // The last size stands: nothing up to 350 ms, then once.
  for (; t <= settled + 350 * ms; t += 16 * ms)
    sent += resize_settle_step(s, 1118, 759, t, 1280, 800);
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(resize_settle_step(s, 1118, 759, settled + 351 * ms, 1280, 800));
  EXPECT_EQ(s.asked_w, 1118);
  EXPECT_EQ(s.asked_h, 759);
  for (int i = 0; i < 50; ++i, t += 16 * ms) sent += resize_settle_step(s, 1118, 759, t, 1280, 800);
  EXPECT_EQ(sent, 0);
}

TEST(RemoteSize, DesktopAlreadyThatSizeAsksNothing) {
  ResizeSettle s;
  EXPECT_FALSE(resize_settle_step(s, 1000, 700, 0, 1002, 698));
  EXPECT_FALSE(resize_settle_step(s, 1000, 700, 400'000'000, 1002, 698));
  EXPECT_TRUE(resize_settle_step(s, 1000, 700, 500'000'000, 1003, 700));
}

// [SECTION] Pointer and picture

TEST(RemotePointer, MappingEdges) {
  const UiRect v{100, 50, 400, 300};
  std::int32_t x = -1, y = -1;
  ASSERT_TRUE(remote_point_in_picture(100, 50, 1.0f, v, 800, 600, x, y));
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  ASSERT_TRUE(remote_point_in_picture(499.5f, 349.5f, 1.0f, v, 800, 600, x, y));
  EXPECT_EQ(x, 799);
  EXPECT_EQ(y, 599);
  EXPECT_FALSE(remote_point_in_picture(500, 200, 1.0f, v, 800, 600, x, y));  // right edge
  EXPECT_FALSE(remote_point_in_picture(99, 200, 1.0f, v, 800, 600, x, y));
  // Window pixels over the UI scale.
  ASSERT_TRUE(remote_point_in_picture(600, 400, 2.0f, v, 800, 600, x, y));
  EXPECT_EQ(x, 400);
  EXPECT_EQ(y, 300);
  EXPECT_FALSE(remote_point_in_picture(200, 100, 1.0f, UiRect{}, 800, 600, x, y));
  EXPECT_FALSE(remote_point_in_picture(200, 100, 1.0f, v, 0, 600, x, y));
}

TEST(RemotePointer, NearestPixelOfAPointOffThePicture) {
  const UiRect v{100, 50, 400, 300};
  struct Case {
    float wx, wy, scale;
    std::int32_t x, y;
  } cases[] = {
      {300, 200, 1.0f, 400, 300},  // inside: as mapped there
      {20, 200, 1.0f, 0, 300},  // left of the picture
      {900, 10, 1.0f, 799, 0},  // right of and above it
      {-1e12f, 1e12f, 1.0f, 0, 599},  // far off the window
      {1100, 300, 2.0f, 799, 200},  // window pixels over the UI scale
  };
  for (const Case& c : cases) {
    std::int32_t x = -1, y = -1;
    ASSERT_TRUE(remote_point_nearest_picture(c.wx, c.wy, c.scale, v, 800, 600, x, y)) << c.wx;
    EXPECT_EQ(x, c.x) << c.wx;
    EXPECT_EQ(y, c.y) << c.wx;
  }
  std::int32_t x = 0, y = 0;
  EXPECT_FALSE(remote_point_nearest_picture(20, 20, 1.0f, UiRect{}, 800, 600, x, y));
  EXPECT_FALSE(remote_point_nearest_picture(20, 20, 1.0f, v, 800, 0, x, y));
}

TEST(RemotePointer, LetterBoxFit) {
  const UiRect wide = fit_remote_picture(UiRect{0, 0, 800, 600}, 1600, 900);
  EXPECT_FLOAT_EQ(wide.x, 0);
  EXPECT_FLOAT_EQ(wide.w, 800);
  EXPECT_FLOAT_EQ(wide.h, 450);
  EXPECT_FLOAT_EQ(wide.y, 75);
  const UiRect tall = fit_remote_picture(UiRect{10, 20, 800, 600}, 300, 600);
  EXPECT_FLOAT_EQ(tall.h, 600);
  EXPECT_FLOAT_EQ(tall.w, 300);
  EXPECT_FLOAT_EQ(tall.x, 10 + 250);
  EXPECT_EQ(fit_remote_picture(UiRect{0, 0, 800, 600}, 0, 600).w, 0.0f);
  EXPECT_EQ(fit_remote_picture(UiRect{0, 0, 1, 600}, 800, 600).w, 0.0f);
}

// The page beneath the picture is left undrawn only where the picture hides
// every pixel: one an edge crosses would keep a stale part of the page.
TEST(RemotePointer, PictureHidesOnlyPixelsWhollyInside) {
  const struct {
    UiRect picture;
    float scale;
    int left, top, right, bottom;
    bool hidden;
  } cases[] = {
      {{10, 20, 100, 50}, 1.0f, 10, 20, 110, 70, true},
      {{10, 20, 100, 50}, 1.0f, 9, 20, 110, 70, false},
      {{10, 20, 100, 50}, 1.0f, 10, 19, 110, 70, false},
      {{10, 20, 100, 50}, 1.0f, 10, 20, 111, 70, false},
      {{10, 20, 100, 50}, 1.0f, 10, 20, 110, 71, false},
      {{10, 20, 100, 50}, 1.0f, 40, 30, 60, 40, true},
      // Edges between pixels: 10.5 .. 110.5 wholly covers 11 .. 110 only.
      {{10.5f, 20, 100, 50}, 1.0f, 10, 20, 110, 70, false},
      {{10.5f, 20, 100, 50}, 1.0f, 11, 20, 110, 70, true},
      {{10.5f, 20, 100, 50}, 1.0f, 11, 20, 111, 70, false},
      {{10, 20.25f, 100, 50.5f}, 1.0f, 10, 21, 110, 70, true},
      {{10, 20.25f, 100, 50.5f}, 1.0f, 10, 21, 110, 71, false},
      // In device pixels: 15 .. 165 at a scale of 1.5.
      {{10, 10, 100, 100}, 1.5f, 15, 15, 165, 165, true},
      {{10, 10, 100, 100}, 1.5f, 14, 15, 165, 165, false},
      {{10, 10, 100, 100}, 1.5f, 15, 15, 166, 165, false},
      // Nothing to hide, or no picture.
      {{10, 20, 100, 50}, 1.0f, 30, 30, 30, 40, false},
      {{0, 0, 0, 0}, 1.0f, 0, 0, 1, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(picture_hides_pixels(c.picture, c.scale, c.scale, c.left, c.top, c.right, c.bottom),
              c.hidden)
        << c.picture.x << "," << c.picture.y << " " << c.picture.w << "x" << c.picture.h << " *"
        << c.scale << " [" << c.left << "," << c.top << " " << c.right << "," << c.bottom << ")";
}

// [SECTION] Cursor

RemoteCursor two_by_two(std::uint8_t alpha) {
  RemoteCursor c;
  c.width = c.height = 2;
  c.rgba.assign(16, 0);
  for (int i = 0; i < 4; ++i) {
    c.rgba[i * 4 + 0] = 200;
    c.rgba[i * 4 + 1] = 100;
    c.rgba[i * 4 + 2] = 0;
    c.rgba[i * 4 + 3] = alpha;
  }
  return c;
}

TEST(RemoteCursorBlend, OpaqueTranslucentAndClear) {
  const struct {
    std::uint8_t alpha;
    std::uint8_t r, g, b;
  } cases[] = {
      {255, 200, 100, 0},
      {128, (200 * 128 + 50 * 127) / 255, (100 * 128 + 60 * 127) / 255, (0 + 70 * 127) / 255},
      {0, 50, 60, 70},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> frame(4 * 4 * 4);
    for (std::size_t i = 0; i < frame.size(); i += 4) {
      frame[i] = 50;
      frame[i + 1] = 60;
      frame[i + 2] = 70;
      frame[i + 3] = 9;
    }
    RemoteCursor cursor = two_by_two(c.alpha);
    cursor.x = 2;
    cursor.y = 2;
    cursor.hotspot_x = cursor.hotspot_y = 1;  // top-left at (1, 1)
    blend_cursor(frame, 4, 4, cursor);
    const std::uint8_t* p = &frame[(1 * 4 + 1) * 4];
    EXPECT_EQ(p[0], c.r) << int(c.alpha);
    EXPECT_EQ(p[1], c.g) << int(c.alpha);
    EXPECT_EQ(p[2], c.b) << int(c.alpha);
    EXPECT_EQ(p[3], c.alpha ? 255 : 9);
    EXPECT_EQ(frame[0], 50);  // outside the cursor
  }
}

TEST(RemoteCursorBlend, ClippedAtTheFrameAndRefusedWhenMalformed) {
  std::vector<std::uint8_t> frame(2 * 2 * 4, 0);
  RemoteCursor c = two_by_two(255);
  c.x = -1;
  c.y = 1;  // only its right column on row 1 lands
  blend_cursor(frame, 2, 2, c);
  EXPECT_EQ(frame[(1 * 2 + 0) * 4], 200);
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ(frame[(1 * 2 + 1) * 4], 0);

  std::vector<std::uint8_t> clean(2 * 2 * 4, 0);
  RemoteCursor short_buffer = two_by_two(255);
  short_buffer.rgba.resize(15);
  EXPECT_FALSE(cursor_drawable(short_buffer));
  blend_cursor(clean, 2, 2, short_buffer);
  RemoteCursor hidden = two_by_two(255);
  hidden.visible = false;
  EXPECT_FALSE(cursor_drawable(hidden));
  RemoteCursor system = two_by_two(255);
  system.system_default = true;
  EXPECT_FALSE(cursor_drawable(system));
  blend_cursor(clean, 2, 2, hidden);
  EXPECT_EQ(clean, std::vector<std::uint8_t>(16, 0));
}

TEST(RemoteCursorBlend, UploadKeyFollowsSerialsAndPosition) {
  const std::uint64_t plain = remote_upload_key(7, false, 10, 20, 3);
  EXPECT_EQ(plain, 7ull * 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(plain, remote_upload_key(7, false, 99, 99, 9));  // no cursor drawn
  EXPECT_NE(plain, remote_upload_key(8, false, 10, 20, 3));
  const std::uint64_t drawn = remote_upload_key(7, true, 10, 20, 3);
  EXPECT_NE(drawn, plain);
  EXPECT_NE(drawn, remote_upload_key(7, true, 11, 20, 3));
  EXPECT_NE(drawn, remote_upload_key(7, true, 10, 21, 3));
  EXPECT_NE(drawn, remote_upload_key(7, true, 10, 20, 4));
}

// [SECTION] Clipboard

TEST(RemoteClipboard, OwnWriteCountsOnceForeignUpdatesCount) {
  ClipboardCounter c;
  c.own_write("from remote");
  EXPECT_EQ(c.sequence, 1);
  c.update_event("from remote");  // the update our write caused
  EXPECT_EQ(c.sequence, 1);
  c.update_event("copied elsewhere");
  EXPECT_EQ(c.sequence, 2);
  c.update_event("copied elsewhere");  // a second copy elsewhere counts again
  EXPECT_EQ(c.sequence, 3);
  c.own_write("mine");
  c.update_event("theirs");  // another program was faster than our update
  EXPECT_EQ(c.sequence, 5);
}

TEST(RemoteClipboard, SendRules) {
  std::int32_t seen = -1;
  EXPECT_FALSE(remote_clipboard_step(seen, false, 4));  // the first frame sends nothing
  EXPECT_FALSE(remote_clipboard_step(seen, false, 4));
  EXPECT_TRUE(remote_clipboard_step(seen, false, 5));  // a local copy
  EXPECT_FALSE(remote_clipboard_step(seen, false, 5));
  EXPECT_FALSE(remote_clipboard_step(seen, true, 6));  // remote text is never sent back
  EXPECT_FALSE(remote_clipboard_step(seen, false, 6));
  // A copy made while another page was shown is sent when the page returns.
  EXPECT_TRUE(remote_clipboard_step(seen, false, 9));
}

// [SECTION] RemoteView against a recording screen

SDL_Event key(Uint32 type, SDL_Keycode sym, Uint16 mod) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  return e;
}

SDL_Event text(const char* utf8) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::snprintf(e.text.text, sizeof e.text.text, "%s", utf8);
  return e;
}

SDL_Event button(Uint32 type, Uint8 which, int x, int y) {
  SDL_Event e{};
  e.type = type;
  e.button.button = which;
  e.button.x = x;
  e.button.y = y;
  return e;
}

SDL_Event wheel(float y, int mx, int my) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.preciseY = y;
  e.wheel.y = static_cast<Sint32>(y);
  e.wheel.mouseX = mx;
  e.wheel.mouseY = my;
  return e;
}

class RemoteViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tabs.push_back(make_terminal_tab(24, 80));
    auto owned = std::make_unique<RecordingScreen>(calls);
    screen = owned.get();
    tabs[0]->screen = std::move(owned);
    view.get_clipboard = [this] { return local_clipboard; };
    view.set_clipboard = [this](const std::string& t) {
      local_clipboard = t;
      counter.own_write(t);
    };
    view.clipboard_sequence = [this] { return counter.sequence; };
  }

  bool send(const SDL_Event& e) { return view.handle_event(e, model, 1.0f, ticks); }
  std::vector<std::string> take_log() { return std::exchange(calls->log, {}); }

  // Gives the view a picture rectangle: a frame uploaded and fitted into 0,0,400x300.
  void show_picture() {
    ASSERT_TRUE(gpu.ok) << gpu.error;
    std::string error;
    ASSERT_TRUE(korvel::render::FramebufferRenderer::create(renderer, gpu.device, error)) << error;
    screen->frame.assign(800 * 600 * 4, 255);
    screen->serial = 1;
    view.update(tabs[0].get(), true, UiRect{0, 0, 400, 300}, -1, -1, renderer);
    ASSERT_FLOAT_EQ(view.picture().w, 400.0f);
  }
  void TearDown() override { korvel::render::FramebufferRenderer::destroy(renderer); }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::vector<std::unique_ptr<TerminalTab>> tabs;
  RecordingScreen* screen = nullptr;
  UiShellModel model{UiShellState{}};
  RemoteView view;
  std::uint64_t ticks = 1000;
  std::string local_clipboard;
  ClipboardCounter counter;
  qmtest::TestGpu gpu;
  std::unique_ptr<korvel::render::FramebufferRenderer> renderer;
};

TEST_F(RemoteViewTest, CtrlCSendsCtrlAroundTheKey) {
  view.choose(tabs, tabs[0].get(), true);
  ASSERT_EQ(view.active(), screen);
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL)));
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_c, KMOD_LCTRL)));
  EXPECT_FALSE(send(key(SDL_KEYUP, SDLK_c, KMOD_LCTRL)));
  EXPECT_TRUE(send(key(SDL_KEYUP, SDLK_LCTRL, KMOD_NONE)));
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{"k FFE3 down", "k 63 down", "k 63 up", "k FFE3 up"}));
}

// The right Alt key is AltGr on many layouts: SDL reports it as right Alt,
// and only the text that follows the key tells a character of the layout
// (AltGr+q brings "@" on a German one) from an Alt chord (Alt+q brings "q").
TEST_F(RemoteViewTest, RightAltTypesTheLayoutsCharacterOrSendsTheChord) {
  view.choose(tabs, tabs[0].get(), true);
  struct Case {
    const char* what;
    Uint16 alt_mod;
    SDL_Keycode alt_key;
    const char* typed;  // nullptr: no text follows the key
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"AltGr+q on a German layout",
       KMOD_RALT,
       SDLK_RALT,
       "@",
       {"k FFEA down", "k FFEA up", "k 40 down", "k 40 up", "k FFEA down", "k FFEA up"}},
      {"AltGr+e brings the euro sign",
       KMOD_RALT,
       SDLK_RALT,
       "\xE2\x82\xAC",
       {"k FFEA down", "k FFEA up", "k 10020AC down", "k 10020AC up", "k FFEA down", "k FFEA up"}},
      {"right Alt+q where it is Alt",
       KMOD_RALT,
       SDLK_RALT,
       "q",
       {"k FFEA down", "k 71 down", "k 71 up", "k FFEA up"}},
      {"right Alt+q with no text after it",
       KMOD_RALT,
       SDLK_RALT,
       nullptr,
       {"k FFEA down", "k 71 down", "k 71 up", "k FFEA up"}},
      {"left Alt+q",
       KMOD_LALT,
       SDLK_LALT,
       "q",
       {"k FFE9 down", "k 71 down", "k 71 up", "k FFE9 up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SDL_Keycode letter = c.typed && std::string(c.typed) == "\xE2\x82\xAC" ? SDLK_e : SDLK_q;
    EXPECT_TRUE(send(key(SDL_KEYDOWN, c.alt_key, c.alt_mod)));
    EXPECT_TRUE(send(key(SDL_KEYDOWN, letter, c.alt_mod)));
    if (c.typed) { EXPECT_TRUE(send(text(c.typed))); }
    send(key(SDL_KEYUP, letter, c.alt_mod));
    EXPECT_TRUE(send(key(SDL_KEYUP, c.alt_key, KMOD_NONE)));
    EXPECT_EQ(take_log(), c.sent);
  }
  // A chord whose text never comes goes out at the end of the frame's events.
  send(key(SDL_KEYDOWN, SDLK_RALT, KMOD_RALT));
  send(key(SDL_KEYDOWN, SDLK_x, KMOD_RALT));
  view.end_of_events();
  EXPECT_EQ(take_log(), (std::vector<std::string>{"k FFEA down", "k 78 down", "k 78 up"}));
}

TEST_F(RemoteViewTest, CharactersComeAsTextChordsGoRemoteQuitAndSuperStay) {
  view.choose(tabs, tabs[0].get(), true);
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_h, KMOD_NONE)));  // its text follows
  EXPECT_TRUE(send(text("h\xC3\xA9")));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"k 68 down", "k 68 up", "k E9 down", "k E9 up"}));
  // Ctrl+Shift chords go to the remote side, Ctrl+Shift+Q to the window.
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL)));
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_LSHIFT, KMOD_LCTRL | KMOD_LSHIFT)));
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_t, KMOD_LCTRL | KMOD_LSHIFT)));
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{"k FFE3 down", "k FFE1 down", "k 74 down", "k 74 up"}));
  EXPECT_FALSE(send(key(SDL_KEYDOWN, SDLK_q, KMOD_LCTRL | KMOD_LSHIFT)));
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_q, KMOD_LCTRL)));
  take_log();
  // Nothing while Super is held, not even the table's keys.
  EXPECT_FALSE(send(key(SDL_KEYDOWN, SDLK_a, KMOD_LGUI)));
  EXPECT_FALSE(send(key(SDL_KEYDOWN, SDLK_F1, KMOD_LGUI)));
  EXPECT_FALSE(send(key(SDL_KEYUP, SDLK_F1, KMOD_LGUI)));
  // Keys outside the table and the characters continue with the window.
  EXPECT_FALSE(send(key(SDL_KEYDOWN, SDLK_CAPSLOCK, KMOD_NONE)));
  EXPECT_TRUE(take_log().empty());
}

// With NumLock off X reports the keypad's editing keys (KP_Home, KP_Up...),
// which SDL gives as the keypad digit with no text: they go as the keys
// printed on them. With NumLock on the digit follows as text.
TEST_F(RemoteViewTest, KeypadEditingKeysGoAsTheirKeysAndDigitsAsText) {
  view.choose(tabs, tabs[0].get(), true);
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_KP_8, KMOD_NONE)));
  EXPECT_TRUE(send(key(SDL_KEYUP, SDLK_KP_8, KMOD_NONE)));
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL)));
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_LALT, KMOD_LCTRL | KMOD_LALT)));
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_KP_PERIOD, KMOD_LCTRL | KMOD_LALT)));
  EXPECT_TRUE(send(key(SDL_KEYUP, SDLK_KP_PERIOD, KMOD_LCTRL | KMOD_LALT)));
  EXPECT_TRUE(send(key(SDL_KEYUP, SDLK_LALT, KMOD_LCTRL)));
  EXPECT_TRUE(send(key(SDL_KEYUP, SDLK_LCTRL, KMOD_NONE)));
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{"k FF52 down", "k FF52 up", "k FFE3 down", "k FFE9 down",
                                      "k FFFF down", "k FFFF up", "k FFE9 up", "k FFE3 up"}));
  EXPECT_FALSE(send(key(SDL_KEYDOWN, SDLK_KP_8, KMOD_NUM)));
  EXPECT_TRUE(send(text("8")));
  EXPECT_FALSE(send(key(SDL_KEYUP, SDLK_KP_8, KMOD_NUM)));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"k 38 down", "k 38 up"}));
}

// Modifiers pressed before the screen took the keyboard (Ctrl held on
// another tab, then this tab chosen with the mouse) reach the remote side with
// the first key they modify, once, and go up with their own key-up or when
// the screen stops being the active one. Ctrl+C arrived as a plain "c".
TEST_F(RemoteViewTest, ModifiersHeldBeforeTheScreenTookTheKeyboardComeWithTheKey) {
  view.choose(tabs, tabs[0].get(), true);
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_c, KMOD_LCTRL)));
  send(key(SDL_KEYUP, SDLK_c, KMOD_LCTRL));
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_c, KMOD_LCTRL)));
  EXPECT_TRUE(send(key(SDL_KEYUP, SDLK_LCTRL, KMOD_NONE)));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"k FFE3 down", "k 63 down", "k 63 up",
                                                  "k 63 down", "k 63 up", "k FFE3 up"}));
  // Shift+Tab and right Ctrl+Left with their modifiers held from before; the
  // screen given up releases them.
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_TAB, KMOD_LSHIFT)));
  EXPECT_TRUE(send(key(SDL_KEYDOWN, SDLK_LEFT, KMOD_LSHIFT | KMOD_RCTRL)));
  view.choose(tabs, tabs[0].get(), false);
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{"k FFE1 down", "k FF09 down", "k FFE4 down", "k FF51 down",
                                      "k FFE4 up", "k FFE1 up", "k FF51 up", "k FF09 up"}));
}

TEST_F(RemoteViewTest, ModalTakesKeyDownsButKeyUpsStillReachTheRemoteSide) {
  view.choose(tabs, tabs[0].get(), true);
  send(key(SDL_KEYDOWN, SDLK_LSHIFT, KMOD_LSHIFT));
  model.modal_open = true;
  EXPECT_FALSE(send(key(SDL_KEYDOWN, SDLK_x, KMOD_LCTRL)));
  EXPECT_FALSE(send(text("x")));
  EXPECT_TRUE(send(key(SDL_KEYUP, SDLK_LSHIFT, KMOD_NONE)));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"k FFE1 down", "k FFE1 up"}));
}

TEST_F(RemoteViewTest, NoScreenWhenDisconnectedOrOffThePage) {
  view.choose(tabs, tabs[0].get(), false);
  EXPECT_EQ(view.active(), nullptr);
  EXPECT_FALSE(send(text("x")));
  screen->connected = false;
  view.choose(tabs, tabs[0].get(), true);
  EXPECT_EQ(view.active(), nullptr);
  EXPECT_TRUE(take_log().empty());
}

TEST_F(RemoteViewTest, HeldKeysAndButtonsReleasedOnFocusLossAndPageChange) {
  show_picture();
  view.choose(tabs, tabs[0].get(), true);
  send(key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL));
  view.release_held();  // focus lost
  EXPECT_EQ(take_log(), (std::vector<std::string>{"k FFE3 down", "k FFE3 up"}));
  view.release_held();  // nothing held any more
  EXPECT_TRUE(take_log().empty());

  send(key(SDL_KEYDOWN, SDLK_LALT, KMOD_LALT));
  EXPECT_TRUE(send(button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 100, 100)));
  view.choose(tabs, tabs[0].get(), false);  // another page
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{"k FFE9 down", "p 200,200 1", "k FFE9 up", "p 200,200 0"}));
  // The button's own release later reaches nobody.
  EXPECT_FALSE(send(button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 100, 100)));
}

TEST_F(RemoteViewTest, ClosedTabIsNotTouched) {
  view.choose(tabs, tabs[0].get(), true);
  send(key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL));
  take_log();
  tabs.clear();  // the screen went with its tab
  view.choose(tabs, nullptr, true);
  EXPECT_TRUE(take_log().empty());
}

TEST_F(RemoteViewTest, PointerThrottledClicksFlushFirstWheelCounts) {
  show_picture();
  view.choose(tabs, tabs[0].get(), true);
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.x = 10;
  motion.motion.y = 20;
  EXPECT_FALSE(send(motion));  // the window keeps the position too
  view.flush_pointer_motion(false, ticks);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"p 20,40 0"}));
  motion.motion.x = 11;
  send(motion);
  view.flush_pointer_motion(false, ticks + 5);  // within 16 ms: waits
  EXPECT_TRUE(take_log().empty());
  view.flush_pointer_motion(false, ticks + 16);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"p 22,40 0"}));

  motion.motion.x = 12;
  send(motion);
  EXPECT_TRUE(send(button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 13, 20)));
  EXPECT_TRUE(send(button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 500, 20)));  // off the picture
  EXPECT_EQ(take_log(), (std::vector<std::string>{"p 24,40 0", "p 26,40 4", "p 26,40 0"}));
  // Off the picture a button is the window's.
  EXPECT_FALSE(send(button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 450, 20)));

  EXPECT_TRUE(send(wheel(2.6f, 50, 50)));  // setting 3: two clicks up
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{"p 100,100 8", "p 100,100 0", "p 100,100 8", "p 100,100 0"}));
  EXPECT_TRUE(send(wheel(-1.0f, 50, 50)));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"p 100,100 16", "p 100,100 0"}));
  EXPECT_TRUE(send(wheel(0.0f, 50, 50)));
  EXPECT_TRUE(take_log().empty());
}

TEST_F(RemoteViewTest, ClipboardBothWaysWithoutEcho) {
  show_picture();
  view.choose(tabs, tabs[0].get(), true);
  auto frame = [&] { view.update(tabs[0].get(), true, UiRect{0, 0, 400, 300}, -1, -1, renderer); };
  frame();
  screen->clipboard = "from remote";
  screen->clipboard_pending = true;
  frame();
  EXPECT_EQ(local_clipboard, "from remote");
  frame();
  EXPECT_TRUE(calls->clipboard_sent.empty());
  local_clipboard = "local copy";
  counter.update_event("local copy");
  frame();
  EXPECT_EQ(calls->clipboard_sent, std::vector<std::string>{"local copy"});
  frame();
  EXPECT_EQ(calls->clipboard_sent.size(), 1u);
}

TEST_F(RemoteViewTest, UploadsOnlyWhenFrameOrDrawnCursorChange) {
  show_picture();
  auto frame = [&](float mx, float my) {
    return view.update(tabs[0].get(), true, UiRect{0, 0, 400, 300}, mx, my, renderer);
  };
  EXPECT_FALSE(frame(-1, -1));  // the same serial
  screen->serial = 2;
  EXPECT_TRUE(frame(-1, -1));
  screen->cursor = two_by_two(255);
  screen->cursor_serial = 1;
  EXPECT_TRUE(frame(10, 10));  // the cursor is drawn in now
  EXPECT_FALSE(frame(10, 10));
  EXPECT_TRUE(frame(20, 10));  // it moved with the pointer
  EXPECT_TRUE(view.hide_system_cursor(true, 20, 10));
  EXPECT_FALSE(view.hide_system_cursor(true, 450, 10));
  EXPECT_FALSE(view.hide_system_cursor(false, 20, 10));
  EXPECT_TRUE(frame(450, 10));  // left the picture: plain frame again
  EXPECT_FALSE(view.hide_system_cursor(true, 20, 10));
  view.reset_upload();
  EXPECT_TRUE(frame(450, 10));
  // A frame shorter than its size is neither uploaded nor drawn over.
  screen->frame.resize(100);
  screen->serial = 3;
  EXPECT_FALSE(frame(20, 10));
}

TEST_F(RemoteViewTest, LetterBoxedPictureIsDrawnWithTheCursorBlended) {
  show_picture();
  // A red desktop, 2:1, in a 400x300 page: drawn 400x200 from y = 50.
  screen->w = 200;
  screen->h = 100;
  screen->frame.assign(200 * 100 * 4, 0);
  for (std::size_t i = 0; i < screen->frame.size(); i += 4) {
    screen->frame[i] = 255;
    screen->frame[i + 3] = 255;
  }
  screen->serial = 5;
  view.update(tabs[0].get(), true, UiRect{0, 0, 400, 300}, -1, -1, renderer);
  RemoteCursor cursor;
  cursor.width = cursor.height = 4;
  cursor.rgba.assign(4 * 4 * 4, 0);
  for (std::size_t i = 0; i < cursor.rgba.size(); i += 4) {
    cursor.rgba[i + 2] = 255;
    cursor.rgba[i + 3] = 255;
  }
  screen->cursor = cursor;
  screen->cursor_serial = 1;
  // Pointer at logical (100, 100): remote (50, 25).
  EXPECT_TRUE(view.update(tabs[0].get(), true, UiRect{0, 0, 400, 300}, 100, 100, renderer));
  EXPECT_FLOAT_EQ(view.picture().y, 50.0f);
  EXPECT_FLOAT_EQ(view.picture().h, 200.0f);

  qmtest::OffscreenTarget target(400, 300);
  ASSERT_TRUE(target.ok());
  target.clear(0, 1, 0, 1);
  view.draw(renderer, target.target(), 400, 300, 400, 300);
  const std::vector<std::uint8_t> px = target.read_rgba();
  auto at = [&](int x, int y) { return &px[(static_cast<std::size_t>(y) * 400 + x) * 4]; };
  EXPECT_EQ(at(200, 20)[1], 255);  // the band above keeps what was there
  EXPECT_EQ(at(200, 20)[0], 0);
  EXPECT_EQ(at(200, 280)[1], 255);  // and below
  EXPECT_EQ(at(300, 150)[0], 255);  // the desktop
  EXPECT_EQ(at(300, 150)[2], 0);
  EXPECT_EQ(at(103, 103)[2], 255);  // the cursor over it
  EXPECT_EQ(at(103, 103)[0], 0);
}

// Only the cursor's old and new places go up when it moves over an unchanged
// frame: the old place must show the frame again, the new one the cursor.
TEST_F(RemoteViewTest, AMovedCursorLeavesNoTrace) {
  show_picture();
  // A red desktop, 2:1, in a 400x300 page: drawn 400x200 from y = 50.
  screen->w = 200;
  screen->h = 100;
  screen->frame.assign(200 * 100 * 4, 0);
  for (std::size_t i = 0; i < screen->frame.size(); i += 4) {
    screen->frame[i] = 255;
    screen->frame[i + 3] = 255;
  }
  screen->serial = 5;
  RemoteCursor cursor;
  cursor.width = cursor.height = 4;
  cursor.rgba.assign(4 * 4 * 4, 0);
  for (std::size_t i = 0; i < cursor.rgba.size(); i += 4) {
    cursor.rgba[i + 2] = 255;
    cursor.rgba[i + 3] = 255;
  }
  screen->cursor = cursor;
  screen->cursor_serial = 1;
  view.update(tabs[0].get(), true, UiRect{0, 0, 400, 300}, 100, 100, renderer);
  // Remote (50, 25), then (150, 75).
  ASSERT_TRUE(view.update(tabs[0].get(), true, UiRect{0, 0, 400, 300}, 100, 100, renderer));
  ASSERT_TRUE(view.update(tabs[0].get(), true, UiRect{0, 0, 400, 300}, 300, 200, renderer));

  qmtest::OffscreenTarget target(400, 300);
  ASSERT_TRUE(target.ok());
  target.clear(0, 1, 0, 1);
  view.draw(renderer, target.target(), 400, 300, 400, 300);
  const std::vector<std::uint8_t> px = target.read_rgba();
  auto at = [&](int x, int y) { return &px[(static_cast<std::size_t>(y) * 400 + x) * 4]; };
  EXPECT_EQ(at(103, 103)[0], 255);  // the old place: the desktop again
  EXPECT_EQ(at(103, 103)[2], 0);
  EXPECT_EQ(at(303, 203)[2], 255);  // the new place: the cursor
  EXPECT_EQ(at(303, 203)[0], 0);
}

// The page's plate is planned before the page is drawn: no picture before the
// first upload; afterwards the desktop size read then, which the update keeps
// to even when the size changes in between.
TEST_F(RemoteViewTest, ThePlannedPictureSizeIsTheOneDrawn) {
  std::int32_t w = -1, h = -1;
  view.plan_picture(tabs[0].get(), true, renderer, w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  show_picture();
  view.plan_picture(tabs[0].get(), false, renderer, w, h);
  EXPECT_EQ(w, 0);  // another page: no picture
  view.plan_picture(tabs[0].get(), true, renderer, w, h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);
  screen->w = 200;
  screen->h = 100;
  view.update(tabs[0].get(), true, UiRect{0, 0, 400, 400}, -1, -1, renderer);
  EXPECT_FLOAT_EQ(view.picture().w, 400.0f);
  EXPECT_FLOAT_EQ(view.picture().h, 300.0f);
  // Unplanned, the update reads the size itself.
  view.update(tabs[0].get(), true, UiRect{0, 0, 400, 400}, -1, -1, renderer);
  EXPECT_FLOAT_EQ(view.picture().h, 200.0f);
}

// A tab whose screen has sent no frame yet shows no picture, never the
// desktop of the tab shown before it.
TEST_F(RemoteViewTest, ASwitchToATabWithoutAFrameShowsNoOtherDesktop) {
  show_picture();
  tabs.push_back(make_terminal_tab(24, 80));
  auto owned = std::make_unique<RecordingScreen>(calls);
  RecordingScreen* second = owned.get();
  tabs[1]->screen = std::move(owned);
  std::int32_t w = -1, h = -1;
  view.plan_picture(tabs[1].get(), true, renderer, w, h);
  EXPECT_EQ(w, 0);
  view.update(tabs[1].get(), true, UiRect{0, 0, 400, 300}, -1, -1, renderer);
  EXPECT_FLOAT_EQ(view.picture().w, 0.0f);
  qmtest::OffscreenTarget target(400, 300);
  ASSERT_TRUE(target.ok());
  target.clear(0, 1, 0, 1);
  view.draw(renderer, target.target(), 400, 300, 400, 300);
  const std::vector<std::uint8_t> px = target.read_rgba();
  EXPECT_EQ(px[(150 * 400 + 200) * 4 + 0], 0);  // what was there, not the white desktop
  EXPECT_EQ(px[(150 * 400 + 200) * 4 + 1], 255);
  // Its own first frame is shown, and going back shows the first tab's again.
  second->frame.assign(800 * 600 * 4, 255);
  second->serial = 1;
  view.update(tabs[1].get(), true, UiRect{0, 0, 400, 300}, -1, -1, renderer);
  EXPECT_FLOAT_EQ(view.picture().w, 400.0f);
  view.update(tabs[0].get(), true, UiRect{0, 0, 400, 300}, -1, -1, renderer);
  EXPECT_FLOAT_EQ(view.picture().w, 400.0f);
}

TEST_F(RemoteViewTest, ResizeStepAsksTheTabsScreenOnce) {
  TerminalTab& tab = *tabs[0];
  const std::int64_t ms = 1'000'000;
  for (int i = 0; i < 10; ++i) view.resize_step(&tab, 1000.0f + i, 700, 1000 + i, 700, i * 16 * ms);
  EXPECT_EQ(calls->resizes, 0);
  view.resize_step(&tab, 1009, 700, 1009, 700, 600 * ms);
  EXPECT_EQ(calls->resizes, 1);
  EXPECT_EQ(tab.screen_asked_w % 2, 0);
  view.resize_step(&tab, 1009, 700, 1009, 700, 900 * ms);
  EXPECT_EQ(calls->resizes, 1);
  screen->connected = false;
  view.resize_step(&tab, 1200, 700, 1200, 700, 1000 * ms);
  view.resize_step(&tab, 1200, 700, 1200, 700, 2000 * ms);
  EXPECT_EQ(calls->resizes, 1);
}

}  // namespace
