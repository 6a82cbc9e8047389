#include "ui/shell/shell_window.h"

#include "app/core/fnv_hash.h"
#include "app/core/paths.h"
#include "app/core/sftp_paths.h"
#include "app/core/transfer_records.h"
#include "app/core/ui_language.h"
#include "platform/frame_wake.h"
#include "platform/gl/gl_warmup.h"
#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "render/framebuffer_renderer.h"
#include "render/gpu_loss.h"
#include "render/text_grid_renderer.h"
#include "render/ui_renderer.h"
#include "render/ui_text_renderer.h"
#include "terminal/terminal_transport.h"
#include "ui/dialogs/crash_banner.h"
#include "ui/screens/main_view.h"
#include "ui/shell/appearance.h"
#include "ui/shell/draw_flush.h"
#include "ui/shell/files/file_panes.h"
#include "ui/shell/files/pane_field_keys.h"
#include "ui/shell/files/zmodem_notices.h"
#include "ui/shell/host_latency.h"
#include "ui/shell/input_dispatch.h"
#include "ui/shell/remote/remote_prompts.h"
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/requests/account_requests.h"
#include "ui/shell/requests/host_requests.h"
#include "ui/shell/requests/key_requests.h"
#include "ui/shell/requests/list_requests.h"
#include "ui/shell/requests/password_reveal.h"
#include "ui/shell/settings_host.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_pane.h"
#include "ui/shell/terminal/typing_hints.h"
#include "ui/shell/text_fields.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/shell/window_icon.h"
#include "ui/shell/window_placement.h"
#include "ui/shell/window_util.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::ui {

namespace {

constexpr int kMinWidth = 720;
constexpr int kMinHeight = 480;
constexpr float kLayoutThreshold = 880.0f;
constexpr float kTopBarHeight = 44.0f;

// The main window's wait between frames; frame wakes from any thread reach it
// while the window runs.
FrameWaiter g_waiter;

void wake_frame_waiter() { g_waiter.wake(); }

}  // namespace

// [SECTION] Scale and small helpers

float ui_scale_from(float display_scale, const char* env_value) {
  float scale = display_scale > 0.5f ? display_scale : 1.0f;
  double factor = 0.0;
  // A factor that would overflow pixel sizes (fonts, windows) is ignored like text.
  if (env_value && parse_finite_float(env_value, factor) && factor > 0.5 && factor * scale < 64.0)
    scale = static_cast<float>(scale * factor);
  return scale;
}

std::int32_t terminal_scale_for(float ui_scale) {
  const double v = static_cast<double>(ui_scale) + 0.001;
  if (!(v >= 1.0)) return 1;
  if (v > 64.0) return 64;
  return static_cast<std::int32_t>(v);
}

std::int32_t ui_font_pixels(std::int32_t ui_text_size) {
  return static_cast<std::int32_t>(std::lround(static_cast<double>(ui_text_size) * 24.0 / 14.0));
}

DisplayRect minimum_window_size(float ui_scale, const DisplayLayout& layout) {
  const float scale = std::max(ui_scale, 1.0f);
  DisplayRect r;
  r.w = static_cast<std::int32_t>(std::ceil(static_cast<float>(kMinWidth) * scale));
  r.h = static_cast<std::int32_t>(std::ceil(static_cast<float>(kMinHeight) * scale));
  if (layout.primary && layout.primary->w > 0) r.w = std::min(r.w, layout.primary->w);
  if (layout.primary && layout.primary->h > 0) r.h = std::min(r.h, layout.primary->h);
  r.w = std::max(r.w, kMinWidth);
  r.h = std::max(r.h, kMinHeight);
  return r;
}

bool update_window_placement(SDL_Window* window, core::WindowPlacement& placement) {
  if (!window) return false;
  const Uint32 flags = SDL_GetWindowFlags(window);
  if (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MINIMIZED | SDL_WINDOW_MAXIMIZED)) return false;
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(window, &x, &y);
  SDL_GetWindowSize(window, &w, &h);
  if (w <= 0 || h <= 0) return false;
  const core::WindowPlacement now{true, x, y, w, h};
  if (now == placement) return false;
  placement = now;
  return true;
}

std::int32_t scroll_offset_px(float offset) {
  if (!(offset > 0.0f)) return 0;
  if (offset >= 2147483520.0f) return INT32_MAX;
  return static_cast<std::int32_t>(offset);
}

void push_rotated_bar(PanelList& panels, float cx, float cy, float length, float thickness,
                      float angle, const UiColor& color) {
  PanelInstance p = make_panel(cx - length * 0.5f, cy - thickness * 0.5f, length, thickness,
                               thickness * 0.5f, color);
  p.extra[1] = angle;
  panels.push_back(p);
}

std::uint64_t hash_draw_lists(const PanelList& panels, const GlyphList& glyphs) {
  // FNV-1a over the raw records; both are plain float records without padding.
  core::Fnv1a fnv;
  auto mix = [&fnv](const void* data, std::size_t size) { fnv.bytes(data, size); };
  const std::uint64_t counts[2] = {panels.size(), glyphs.size()};
  mix(counts, sizeof counts);
  if (!panels.empty()) mix(panels.data(), panels.size() * sizeof(PanelInstance));
  if (!glyphs.empty()) mix(glyphs.data(), glyphs.size() * sizeof(GlyphQuad));
  return fnv.h;
}

// [SECTION] The window

namespace {

struct ShellWindow {
  const UiShellWindowOptions& options;
  const ShellWindowHooks& hooks;
  FrameClock clock;
  UiShellModel model;
  core::UiPreferences preferences;

  SDL_Window* window = nullptr;
  bool sdl_started = false;
  render::GpuDevice device;
  std::unique_ptr<render::ShellSurface> surface;
  render::FontAtlas ui_font;
  render::FontAtlas term_font;
  std::unique_ptr<render::UiRenderer> panel_renderer;
  std::unique_ptr<render::UiTextRenderer> text_renderer;
  render::TextGridPass grid;
  render::TextGridPass grid_b;
  std::unique_ptr<render::FramebufferRenderer> frame_renderer;
  platform::GlDriverWarmup gl_warmup;  // loads the GL driver while the fonts open
  std::array<SDL_Cursor*, 6> cursors{};
  SDL_Cursor* current_cursor = nullptr;

  std::vector<std::unique_ptr<TerminalTab>> tabs;
  std::int32_t active_tab = 0;
  HostLatency latency;
  std::unique_ptr<TerminalWindow> terminals;  // refers to tabs and active_tab
  TypingHints hints;
  std::int64_t last_frame_ns = 0;  // when the current frame started
  std::uint64_t drawn_generation = 0;  // visible_content_generation when the panes were drawn
  std::uint64_t presented_terminal_key = 0;  // terminal_key() after the last presented draw
  std::int64_t last_present_ns = 0;  // when the last presented frame started
  bool presented_once = false;
  bool optional_renderers_pending = false;  // grid, gridB and the frame renderer not made yet
  std::vector<core::SavedTransfer>
      restored_transfers;  // paused until the transfer queue takes them
  // Held from the restore until after the file panes wrote the queue at the end.
  core::TransferQueueClaim transfer_claim;
  FilePanes file_panes{model, options};
  RemoteView remote;  // the active tab's remote desktop

  float ui_scale = 1.0f;
  std::int32_t terminal_scale = 1;
  float logical_w = 0, logical_h = 0;
  int pixel_w = 0, pixel_h = 0;
  render::ClearColor clear_color{};

  // Loop state.
  bool running = true;
  std::int32_t frame_counter = 0;
  bool event_arrived = false;
  FramePacer pacer;
  PreferenceSaver saver;
  std::optional<render::GpuLossWatch> loss_watch;  // made when start-up ends
  bool force_present = true;  // first frame, resize, expose, rebuild
  std::optional<std::uint64_t> last_presented_hash;
  std::optional<std::uint64_t> presented_layout;  // frame_layout_key of the last present
  std::uint64_t presented_serial = 0;  // counts the presents that succeeded
  UiRect presented_picture{};  // the remote picture's place in the last present
  PanelList panels;
  GlyphList glyphs;
  std::vector<LayerBreak> own_breaks;
  PendingHostRun host_run;  // a snippet waiting for its host's new tab
  PasswordReveal reveal;  // installs the window's PAM prompt while the window exists
  RemotePrompts remote_prompts;  // the connect thread's questions about remote screens
  SettingsWindowHost settings_window;
  ChordText chord_text;  // the main window's last key-down, for the text X sends behind it
  TypefaceTracker typefaces;
  SettingsPersistence settings_persistence;
  AccountUpdateWorkers account_update;  // the account and the update threads

  ShellWindow(UiShellState&& state, const UiShellWindowOptions& opts, const ShellWindowHooks& h)
      : options(opts), hooks(h), model(std::move(state)), preferences(opts.preferences) {
    const FrameClock real = real_frame_clock();
    clock.now_ns = hooks.clock.now_ns ? hooks.clock.now_ns : real.now_ns;
    clock.ticks_ms = hooks.clock.ticks_ms ? hooks.clock.ticks_ms : real.ticks_ms;
    clock.sleep_ns = hooks.clock.sleep_ns ? hooks.clock.sleep_ns : real.sleep_ns;
    // A test's own sleep keeps its own way of waiting.
    if (hooks.clock.wait_ns) clock.wait_ns = hooks.clock.wait_ns;
    else if (!hooks.clock.sleep_ns)
      clock.wait_ns = [](std::int64_t ns) { return g_waiter.wait_ns(ns); };
  }

  bool injected(StartupStep step) const { return hooks.fail_startup && hooks.fail_startup(step); }

  // GL objects, then the context, then the window, SDL last.
  void release_gpu_objects() {
    if (device.gl.context) {
      render::make_gpu_current(device);
      render::flush_gpu_context(device);
    }
    render::FramebufferRenderer::destroy(frame_renderer);
    render::TextGridRenderer::destroy(grid_b.renderer);
    render::TextGridRenderer::destroy(grid.renderer);
    render::UiTextRenderer::destroy(text_renderer);
    render::UiRenderer::destroy(panel_renderer);
    render::ShellSurface::destroy(surface);
    settings_window.drop_surface();
  }

  // `keep_display`: the process ends right after the window closes, and its
  // exit takes back the context, the window and the display connection at
  // once, sooner than handing them back one by one would.
  void release_all(bool keep_display = false) {
    gl_warmup.finish();
    platform::set_frame_wake(nullptr);
    g_waiter.close();
    release_gpu_objects();
    if (keep_display) {
      settings_window.release();
      return;
    }
    if (device.gl.context && hooks.before_context_release) {
      render::make_gpu_current(device);
      hooks.before_context_release();
    }
    render::release_gpu_device(device);
    for (SDL_Cursor*& c : cursors) {
      if (c) SDL_FreeCursor(c);
      c = nullptr;
    }
    settings_window.release();
    if (window) SDL_DestroyWindow(window);
    window = nullptr;
    if (sdl_started) SDL_Quit();
    sdl_started = false;
  }

  int fail(const char* format, const std::string& detail) {
    std::fprintf(stderr, format, detail.c_str());
    release_all();
    return 1;
  }

  bool open_fonts(std::int32_t terminal_px, std::string& error) {
    const std::vector<std::string> fallbacks = render::fallback_font_paths();
    // The first frame shows the interface font's Chinese (the language switch),
    // but no terminal: the terminal font opens its fallbacks (the Chinese
    // collection among them) when a terminal first needs one.
    return ui_font.init(render::default_ui_font_path(), fallbacks, 24, error) &&
           term_font.init(render::default_mono_font_path(), fallbacks, terminal_px, error, true);
  }

  // The transfer queue with the unfinished transfers of the last run (paused)
  // and the local pane with its bookmarks.
  void start_file_side() {
    // Unfinished transfers stay in their file until the queue is written again,
    // so a crash after start loses none of them.
    // Another window running restored them already: they stay in the file for
    // the next start, and that window keeps them there at its end.
    if (transfer_claim.take() && core::load_transfer_queue(restored_transfers) &&
        !restored_transfers.empty()) {
      const std::string n = std::to_string(restored_transfers.size());
      model.set_status(core::ui_language_is_chinese()
                           ? "已恢复 " + n + " 项未完成传输（已暂停，连接主机后点继续）"
                           : n + " unfinished transfer(s) restored (paused)");
    } else {
      transfer_claim.release();
    }
    std::string last_local;
    std::vector<std::string> local_marks, remote_marks;
    core::load_sftp_paths(last_local, local_marks, remote_marks);
    model.state.local_recent_paths = std::move(local_marks);
    model.state.remote_recent_paths = std::move(remote_marks);
    file_panes.start(restored_transfers, last_local);
  }

  void create_cursors() {
    static constexpr SDL_SystemCursor kCursorIds[6] = {
        SDL_SYSTEM_CURSOR_ARROW,  SDL_SYSTEM_CURSOR_HAND,   SDL_SYSTEM_CURSOR_IBEAM,
        SDL_SYSTEM_CURSOR_SIZEWE, SDL_SYSTEM_CURSOR_SIZENS, SDL_SYSTEM_CURSOR_SIZEALL};
    for (std::size_t i = 0; i < cursors.size(); ++i)
      cursors[i] = SDL_CreateSystemCursor(kCursorIds[i]);
  }

  bool create_renderers(std::string& error) {
    if (injected(StartupStep::Renderers)) {
      error = "injected failure";
      return false;
    }
    if (!render::UiRenderer::create(panel_renderer, device, error)) return false;
    if (!render::UiTextRenderer::create(text_renderer, device, ui_font, error)) return false;
    return true;
  }

  void create_optional_renderers(const char* grid_fmt, const char* grid_b_fmt,
                                 const char* frame_fmt) {
    std::string error;
    if (!render::TextGridRenderer::create(grid.renderer, device, term_font, error))
      std::fprintf(stderr, grid_fmt, error.c_str());
    error.clear();
    if (!render::TextGridRenderer::create(grid_b.renderer, device, term_font, error))
      std::fprintf(stderr, grid_b_fmt, error.c_str());
    error.clear();
    if (!render::FramebufferRenderer::create(frame_renderer, device, error))
      std::fprintf(stderr, frame_fmt, error.c_str());
  }

  void read_pixel_size(int& w, int& h) const {
    w = options.width;
    h = options.height;
    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(window, &pw, &ph);
    if (pw > 0 && ph > 0) {
      w = pw;
      h = ph;
    }
  }

  // The terminal page's view key with the terminal font's state.
  std::uint64_t terminal_key() const {
    std::uint64_t k = terminal_view_key(*terminals);
    if (k == 0) return 0;
    const std::uint64_t font[2] = {term_font.generation(),
                                   static_cast<std::uint64_t>(term_font.pixel_size())};
    for (const std::uint64_t v : font) k = (k ^ v) * 1099511628211ull;
    return k ^ std::hash<std::string>{}(term_font.primary_path());
  }

  // Cell metrics, layout and pixel ratios for the terminal side.
  void update_terminal_layout() {
    TerminalWindow& t = *terminals;
    t.layout_w = logical_w;
    t.layout_h = logical_h;
    t.pixel_ratio_x = logical_w > 1 ? static_cast<float>(pixel_w) / logical_w : 1.0f;
    t.pixel_ratio_y = logical_h > 1 ? static_cast<float>(pixel_h) / logical_h : 1.0f;
    t.terminal_scale = terminal_scale;
    t.cell_w = term_font.default_advance() >= 1 ? term_font.default_advance() : 8;
    t.cell_h = term_font.line_height() >= 1 ? term_font.line_height() : 16;
  }

  SettingsHostContext settings_context() {
    SettingsHostContext ctx{model,
                            preferences,
                            device,
                            panel_renderer,
                            text_renderer,
                            ui_font,
                            ui_scale,
                            clear_color,
                            window,
                            [this] { saver.mark_changed(clock.now_ns()); },
                            [this] {
                              if (loss_watch) loss_watch->mark_lost();
                            },
                            {}};
    if (hooks.before_settings_present)
      ctx.before_present = [this](int w, int h) {
        hooks.before_settings_present(frame_counter, w, h);
      };
    return ctx;
  }

  int startup();
  void run_loop();
  void shutdown();
  bool rebuild_gpu_resources();
  bool device_check();
  void handle_event(const SDL_Event& event, UiFrameInput& input, UiNavKey& nav);
  // The pacing sleep. It waits for the window's events and the frame wakes of
  // sessions and remote screens, so an idle window sleeps until something
  // happens. Input ends it, and so does news for the page: a new remote frame
  // on the remote-screen page, new output of a visible pane on the terminal
  // page (an echoed key is drawn the moment it arrives). Presented frames
  // still start at most once per display interval, so a session that prints
  // without pause or a stream of pictures cannot spin the loop. Wakes for
  // anything else (a tab in the background) are dropped.
  void pace_sleep(std::int64_t ns) {
    TerminalTab* tab = terminals->active_tab();
    const bool remote_page = terminals->page() == kPageRemoteScreen && tab && tab->screen;
    const bool terminal_page = terminals->page() == kPageTerminal && tab;
    const std::int64_t min_ns = last_present_ns + pacer.display_interval() - clock.now_ns();
    sleep_until_woken(clock, ns, min_ns, [&] {
      g_waiter.drain();
      if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return true;
      if (remote_page) return remote.poll_frame(tab);
      if (terminal_page) return visible_content_generation(*terminals) != drawn_generation;
      return false;
    });
  }
  void choose_cursor();
  // Before the frame decides what to present: keys typed into the active tab
  // in this frame are given up to the echo bound to come back.
  void wait_for_echo() {
    TerminalTab* tab = terminals->page() == kPageTerminal ? terminals->active_tab() : nullptr;
    const bool typed = tab && tab->echo_awaited;
    for (auto& t : tabs)
      if (t) t->echo_awaited = false;
    if (!typed) return;
    const auto bound =
        std::chrono::nanoseconds(hooks.echo_wait_ns > 0 ? hooks.echo_wait_ns : kEchoWaitNs);
    // The steady clock, not the frame clock: a test's clock need not move.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (tab->session.content_generation() == tab->typed_generation) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) break;
      // Nothing woke it within the bound (or it cannot wait): present as is.
      if (!g_waiter.wait_wake_ns(
              std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()))
        break;
    }
  }

  // Everything of a frame outside the draw lists' records and the panes that
  // its pixels depend on: how the lists are cut into layers, the sizes, the
  // clear colour, the UI font's atlas and the page.
  std::uint64_t frame_layout_key(std::uint64_t main_end_p, std::uint64_t main_end_g, int lw,
                                 int lh) const {
    core::Fnv1a fnv;
    auto mix = [&fnv](const void* data, std::size_t size) { fnv.bytes(data, size); };
    auto mix_breaks = [&mix](const std::vector<LayerBreak>& breaks) {
      const std::uint64_t n = breaks.size();
      mix(&n, sizeof n);
      for (const LayerBreak& b : breaks) {
        const std::uint64_t v[2] = {b.panel_count, b.glyph_count};
        mix(v, sizeof v);
      }
    };
    mix_breaks(model.layer_breaks);
    mix_breaks(own_breaks);
    const std::uint64_t values[10] = {model.base_layer_panels,
                                      model.base_layer_glyphs,
                                      main_end_p,
                                      main_end_g,
                                      static_cast<std::uint64_t>(lw),
                                      static_cast<std::uint64_t>(lh),
                                      static_cast<std::uint64_t>(pixel_w),
                                      static_cast<std::uint64_t>(pixel_h),
                                      ui_font.generation(),
                                      static_cast<std::uint64_t>(terminals->page())};
    mix(values, sizeof values);
    mix(&clear_color, sizeof clear_color);
    return fnv.h;
  }

  // The window rectangle a frame may redraw and show alone, or none for a
  // full frame. Only when nothing but terminal rows, or a part of the remote
  // picture, changed since the picture on screen: the same lists, layers and
  // sizes; on the terminal page the same view of the panes (scrolling,
  // selection, search, fonts) before and after their rows were taken; on the
  // remote-screen page the picture in the same place. And a window that can
  // show part of its back buffer, with a back buffer that holds the picture
  // on screen. Any doubt: full.
  std::optional<render::ScissorRect> partial_frame_rect(const PreparedPanes& prepared,
                                                        std::uint64_t hash, std::uint64_t layout,
                                                        std::uint64_t key_before,
                                                        std::uint64_t drawn_key,
                                                        bool remote_uploaded) const {
    if (force_present || !presented_once) return std::nullopt;
    if (hooks.full_frame && hooks.full_frame(frame_counter)) return std::nullopt;
    if (!render::ShellSurface::can_present_partially(surface.get())) return std::nullopt;
    if (last_presented_hash != hash || presented_layout != layout) return std::nullopt;
    if (terminals->page() == kPageRemoteScreen) {
      const UiRect& p = remote.picture();
      const UiRect& q = presented_picture;
      if (p.x != q.x || p.y != q.y || p.w != q.w || p.h != q.h) return std::nullopt;
      render::ScissorRect changed{0, 0, 0, 0};
      if (remote_uploaded &&
          !remote.changed_window_rect(pixel_w, pixel_h, logical_w, logical_h, changed))
        return std::nullopt;
      return changed;
    }
    if (terminals->page() != kPageTerminal || remote_uploaded) return std::nullopt;
    if (key_before == 0 || key_before != presented_terminal_key || drawn_key != key_before)
      return std::nullopt;
    render::ScissorRect changed{0, 0, 0, 0};
    if (!prepared_panes_changed(prepared, changed)) return std::nullopt;
    return changed;
  }
};

int ShellWindow::startup() {
  if (!options.panel_shader_path || !options.text_shader_path) {
    std::fprintf(stderr, "[ui-shell-window] panel/text GLSL paths required\n");
    return 1;
  }
  append_debug_log(std::string("=== app start, build ") + __DATE__ + " " + __TIME__);

  SDL_SetHint("SDL_MOUSE_FOCUS_CLICKTHROUGH", "1");
  // Compositions longer than 31 bytes arrive whole (SDL_TEXTEDITING_EXT).
  SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");
  // SDL's first step loads libdbus and connects to the session bus (forking a
  // helper when none runs). It goes before the GL driver's load starts on its
  // thread, so that the video start-up after it opens no library and runs
  // beside that load: a dlopen would wait on the loader's lock until the whole
  // driver is in.
  if (!injected(StartupStep::SdlInit) && SDL_Init(0) == 0) sdl_started = true;
  gl_warmup.start();
  if (injected(StartupStep::SdlInit) || SDL_Init(SDL_INIT_VIDEO) != 0)
    return fail("SDL_Init failed: %s\n",
                injected(StartupStep::SdlInit) ? std::string("injected failure") : SDL_GetError());
  sdl_started = true;

  const DisplayLayout layout = sdl_display_layout();
  core::WindowPlacement placement = fit_window_placement(
      preferences.main_window, options.width, options.height, kMinWidth, kMinHeight, layout);
  // SDL2 reports no display DPI under X; the content scale is Xft.dpi / 96.
  const float content_scale = xft_content_scale();
  // The terminal font's size depends on the window's scale; under X the
  // window has as many pixels as its size, so the X resources' scale gives it
  // now, and a window that turns out otherwise sets its own size below.
  const std::int32_t expected_terminal_scale =
      terminal_scale_for(ui_scale_from(content_scale, std::getenv("KORVEL_UI_SCALE")));
  std::string font_error;
  const bool fonts_opened =
      open_fonts(expected_terminal_scale * options.terminal_font_px, font_error);
  // Meanwhile the GL driver is still loading on the warm-up's thread, and the
  // window cannot be made before it is in: what needs neither the window nor
  // GL is done now instead of after it. The transfer queue goes last: a new
  // thread waits for the loader (its thread-local storage) until the driver is
  // in, so its workers start about when the window could.
  create_cursors();
  start_file_side();
  if (!placement.valid && content_scale > 1.0f) {
    placement.width =
        static_cast<std::int32_t>(static_cast<float>(placement.width) * content_scale);
    placement.height =
        static_cast<std::int32_t>(static_cast<float>(placement.height) * content_scale);
  }
  if (layout.primary) {
    if (layout.primary->w > 0 && placement.width > layout.primary->w)
      placement.width = layout.primary->w;
    if (layout.primary->h > 0 && placement.height > layout.primary->h)
      placement.height = layout.primary->h;
  }

  platform::set_gl_window_attributes();
  const int x = placement.valid ? placement.x : SDL_WINDOWPOS_UNDEFINED;
  const int y = placement.valid ? placement.y : SDL_WINDOWPOS_UNDEFINED;
  if (!injected(StartupStep::Window))
    window = SDL_CreateWindow(options.title.c_str(), x, y, placement.width, placement.height,
                              SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!window)
    return fail("SDL_CreateWindow failed: %s\n",
                injected(StartupStep::Window) ? std::string("injected failure") : SDL_GetError());
  // The window has loaded GL: the warm-up is over, and must be before the
  // context's software retry may change the environment.
  gl_warmup.finish();
  SDL_SetWindowMinimumSize(window, kMinWidth, kMinHeight);
  end_process_on_display_loss();
  g_waiter.open(window);
  watch_clipboard_owner(window);
  platform::set_frame_wake(&wake_frame_waiter);
  set_window_icon(window);

  read_pixel_size(pixel_w, pixel_h);
  std::string error;
  if (injected(StartupStep::Device)) error = "injected failure";
  if (!error.empty() || !render::create_gpu_device(device, error))
    return fail("[ui-shell-window] GL device unavailable: %s\n", error);
  if (injected(StartupStep::Surface)) error = "injected failure";
  if (!error.empty() ||
      !render::ShellSurface::create(surface, window, device, pixel_w, pixel_h, error))
    return fail("[ui-shell-window] swapchain: %s\n", error);

  int win_w = 0, win_h = 0;
  SDL_GetWindowSize(window, &win_w, &win_h);
  const float pixel_ratio =
      win_w > 0 ? static_cast<float>(pixel_w) / static_cast<float>(win_w) : 1.0f;
  const float display_scale = pixel_ratio > 1.0f ? pixel_ratio : content_scale;
  ui_scale = ui_scale_from(display_scale, std::getenv("KORVEL_UI_SCALE"));
  // The pages are laid out for a smallest window in layout units: at a larger scale the window's
  // smallest size grows with it, as far as the display allows.
  const DisplayRect min_size = minimum_window_size(ui_scale, layout);
  SDL_SetWindowMinimumSize(window, min_size.w, min_size.h);
  SDL_GetWindowSize(window, &win_w, &win_h);
  logical_w = static_cast<float>(win_w) / ui_scale;
  logical_h = static_cast<float>(win_h) / ui_scale;
  std::fprintf(stderr, "[ui-shell-window] scale=%.2f window=%dx%d px=%dx%d layout=%.0fx%.0f\n",
               ui_scale, win_w, win_h, pixel_w, pixel_h, logical_w, logical_h);
  terminal_scale = terminal_scale_for(ui_scale);
  if (std::getenv("KORVEL_DEBUG_SCALE"))
    std::fprintf(stderr, "[scale] sdl=%dx%d px=%dx%d termScale=%d fontPx=%d\n", win_w, win_h,
                 pixel_w, pixel_h, terminal_scale, options.terminal_font_px);

  if (injected(StartupStep::Fonts)) error = "injected failure";
  else if (!fonts_opened) error = font_error;
  if (!error.empty()) return fail("[ui-shell-window] atlas: %s\n", error);
  term_font.set_pixel_size(terminal_scale * options.terminal_font_px);
  ui_font.set_base_size(1.0f);

  if (!create_renderers(error)) return fail("[ui-shell-window] renderer: %s\n", error);
  // The terminal grids and the remote picture's renderer are made by the
  // first frame that needs them, or right after the first frame: a window
  // opening on another page shows itself without waiting for their shaders.
  optional_renderers_pending = true;

  SDL_StartTextInput();

  // First tab over the terminal area below the top bar.
  const float area_w = logical_w;
  const float area_h = std::max(0.0f, logical_h - kTopBarHeight);
  const int cell_w = term_font.default_advance() >= 1 ? term_font.default_advance() : 8;
  const int cell_h = term_font.line_height() >= 1 ? term_font.line_height() : 16;
  const int cols =
      std::max(1, static_cast<int>(static_cast<float>(terminal_scale) * area_w) / cell_w);
  const int rows =
      std::max(1, static_cast<int>(static_cast<float>(terminal_scale) * area_h) / cell_h);
  terminals = std::make_unique<TerminalWindow>(model, options, tabs, active_tab, clock.now_ns);
  tabs.push_back(terminals->new_tab(rows, cols));
  file_panes.set_connect_job(&terminals->job);
  file_panes.set_channel_reopener([this](TerminalTab& tab, const std::string& dir) {
    return terminals->reopen_file_channel(tab, dir);
  });
  install_terminal_platform(*terminals, window);
  terminals->typing_hints = &hints;
  tabs.back()->session.feed_local(
      "Quillmere — native GPU shell\r\n终端在此实时渲染 · live terminal renders here\r\n"
      "连接会话后, SSH 字节流经 korvel_feed → GPU 网格\r\n$ ");

  const UiColor bg = palette(UiRole::window_background);
  clear_color = {bg.r, bg.g, bg.b, bg.a};
  apply_dark_mode_setting(model.state.settings);

  // A connect of a saved host starts in its remembered folder.
  terminals->remembered_dir = [this](std::int32_t host) { return file_panes.remembered_dir(host); };
  terminals->remember_dir = [this](std::int32_t host, const std::string& dir) {
    file_panes.remember_dir(host, dir);
  };

  loss_watch.emplace(clock.ticks_ms());
  latency.start(model);
  start_account_update_workers(account_update, model, clock.now_ns());

  SDL_DisplayMode mode{};
  const double refresh = SDL_GetCurrentDisplayMode(0, &mode) == 0 ? mode.refresh_rate : 0.0;
  pacer.start(clock.now_ns(), display_interval_ns(refresh));
  return 0;
}

bool ShellWindow::rebuild_gpu_resources() {
  release_gpu_objects();
  render::release_gpu_device(device);
  std::string error;
  if (hooks.fail_rebuild && hooks.fail_rebuild()) error = "injected failure";
  int w = 0, h = 0;
  read_pixel_size(w, h);
  if (error.empty() && render::create_gpu_device(device, error) &&
      render::ShellSurface::create(surface, window, device, w, h, error) &&
      create_renderers(error)) {
    pixel_w = w;
    pixel_h = h;
    optional_renderers_pending = false;
    create_optional_renderers("[ui-shell-window] grid rebuild: %s\n",
                              "[ui-shell-window] gridB rebuild: %s\n",
                              "[ui-shell-window] framebuffer rebuild: %s\n");
    settings_window.recreate_surface(device);
    return true;
  }
  std::fprintf(stderr, "[ui-shell-window] device rebuild: %s\n", error.c_str());
  release_gpu_objects();
  render::release_gpu_device(device);
  return false;
}

// True when the frame can draw.
bool ShellWindow::device_check() {
  if (!loss_watch) return true;
  return loss_watch->check(device, clock.ticks_ms(), [&] {
    if (!rebuild_gpu_resources()) return false;
    force_present = true;
    last_presented_hash.reset();
    presented_layout.reset();
    remote.reset_upload();
    return true;
  });
}

void ShellWindow::handle_event(const SDL_Event& event, UiFrameInput& input, UiNavKey& nav) {
  if (is_clipboard_owner_change(event)) {
    note_clipboard_update();
    return;
  }
  {
    SettingsHostContext ctx = settings_context();
    if (settings_window.handle_event(ctx, event)) return;
  }
  // A commit ends the composition, whichever field takes the text: the
  // composition is kept on the active tab, and one left there after a field
  // beside the terminal took its text stayed drawn over the terminal.
  if (event.type == SDL_TEXTINPUT)
    if (TerminalTab* tab = terminals->active_tab()) tab->ime_text.clear();
  if (event.type == SDL_KEYDOWN) chord_text.key_down(event.key.keysym);
  const bool chord_typed = chord_text.take(event);
  if (drop_chord_text(*terminals, event)) return;
  // Only a session types what X makes of a Ctrl chord (xterm types Ctrl+1 as
  // "1"; the remote screen sorts out its own): a field, the find bar included,
  // takes the chord as a command, so Ctrl+. leaves no "." in the host editor.
  if (chord_typed && !(remote.active() && !model.modal_open) && !text_reaches_terminal(*terminals))
    return;
  if (route_password_prompt_event(model, event)) return;
  if (route_account_sheet_event(model, event)) return;
  if (remote.handle_event(event, model, ui_scale, clock.ticks_ms())) return;
  if (route_text_field_event(model, event)) return;
  switch (event.type) {
    case SDL_CLIPBOARDUPDATE: note_clipboard_update(); break;
    case SDL_QUIT: running = false; break;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_MOVED:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          if (update_window_placement(window, preferences.main_window))
            saver.mark_changed(clock.now_ns());
          force_present = true;
          break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_SHOWN: force_present = true; break;
        case SDL_WINDOWEVENT_CLOSE: running = false; break;
        case SDL_WINDOWEVENT_FOCUS_LOST: remote.release_held(); break;
        default: break;
      }
      break;
    case SDL_TEXTINPUT:
      if (!route_list_text(model, event.text.text) &&
          !route_key_sheet_text(model, event.text.text) &&
          !handle_pane_text(model, event.text.text))
        dispatch_input_event(*terminals, event, input, nav, ui_scale);
      break;
    case SDL_DROPFILE:
      // Files dropped on the File transfer page are uploaded to the right pane.
      if (event.drop.file) {
        if (static_cast<std::int32_t>(model.state.page) == 2 && !model.overlay_open)
          model.dropped_files.push_back(event.drop.file);
        SDL_free(event.drop.file);
      }
      break;
    case SDL_KEYDOWN: {
      if (route_list_key(model, event.key.keysym) || route_key_sheet_key(model, event.key.keysym))
        break;
      const SDL_Keycode key = event.key.keysym.sym;
      const Uint16 mods = event.key.keysym.mod;
      // The quit chord (GUI+Q elsewhere) is Ctrl+Shift+Q: desktops reserve Super.
      if (key == SDLK_q && (mods & KMOD_CTRL) && (mods & KMOD_SHIFT)) {
        running = false;
        break;
      }
      if (key == SDLK_COMMA && (mods & KMOD_CTRL)) {
        model.open_settings();
        terminals->swallow_next_text = true;  // X still types the ","
        break;
      }
      if (handle_pane_sdl_key(model, event.key)) break;  // the file page's field and keys
      // Esc closes the top overlay (or an inline popup) and is used up by it.
      if (key == SDLK_ESCAPE && model.close_top_overlay()) break;
      dispatch_input_event(*terminals, event, input, nav, ui_scale);
      break;
    }
    default: dispatch_input_event(*terminals, event, input, nav, ui_scale); break;
  }
}

void ShellWindow::choose_cursor() {
  // Over a picture with the remote cursor drawn in, that cursor stands alone.
  const bool hide =
      remote.hide_system_cursor(terminals->page() == kPageRemoteScreen,
                                terminals->mouse_x / ui_scale, terminals->mouse_y / ui_scale);
  const int shown = SDL_ShowCursor(SDL_QUERY);
  if (hide && shown == SDL_ENABLE) SDL_ShowCursor(SDL_DISABLE);
  if (!hide && shown == SDL_DISABLE) SDL_ShowCursor(SDL_ENABLE);
  UiCursor asked = model.input.requested_cursor();
  if (terminals->page() == kPageTerminal && terminals->find.open && !model.modal_open)
    asked = find_bar_cursor(terminal_page_rect(*terminals), terminals->mouse_x / ui_scale,
                            terminals->mouse_y / ui_scale, asked);
  const auto index = static_cast<std::size_t>(asked);
  SDL_Cursor* wanted = index < cursors.size() ? cursors[index] : cursors[0];
  if (wanted && wanted != current_cursor) {
    SDL_SetCursor(wanted);
    current_cursor = wanted;
  }
}

void ShellWindow::run_loop() {
  while (true) {
    if (active_tab < 0 || active_tab >= static_cast<std::int32_t>(tabs.size()))
      active_tab = static_cast<std::int32_t>(tabs.size()) - 1;

    // Fonts follow the settings.
    const std::int32_t term_px = model.terminal_font_size() * terminal_scale;
    if (term_px != term_font.pixel_size()) term_font.set_pixel_size(term_px);
    typefaces.apply(model, term_font, ui_font);
    apply_terminal_theme_palette(model.terminal_theme_index());

    // Tab states before the events: status line, connection log, status bar, bell.
    update_terminal_layout();
    terminals->note_tab_states();
    const std::int64_t frame_now = clock.now_ns();
    {
      WheelBudget& budget = terminals->wheel_budget;
      const float gain = model.wheel_speed_gain();
      budget.burst_factor = 1.5f * gain;
      budget.refill_factor = 6.0f * gain;
      const double dt = last_frame_ns ? static_cast<double>(frame_now - last_frame_ns) / 1e9 : 0.0;
      refill_wheel_budget(budget, model.wheel_min_step(), dt);
      last_frame_ns = frame_now;
    }
    terminals->handle_closed_sessions();

    UiFrameInput input;
    input.down = terminals->button_held ? 1 : 0;
    const SDL_Keymod mods = SDL_GetModState();
    input.ctrl = (mods & KMOD_CTRL) ? 1 : 0;
    input.shift = (mods & KMOD_SHIFT) ? 1 : 0;
    UiNavKey nav = UiNavKey::None;
    remote.choose(tabs, terminals->active_tab(), terminals->page() == kPageRemoteScreen);
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) && !SDL_IsTextInputActive())
      SDL_StartTextInput();

    event_arrived = false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      event_arrived = true;
      const bool esc_over_modal =
          event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE && model.modal_open;
      handle_event(event, input, nav);
      if (click_ends_event_batch(model, event, settings_window.window())) break;
      // An Esc that closed what lay on top ends the batch: this frame still
      // takes it for open (that is settled once a frame), and the keys typed
      // right after the Esc were dropped; the next frame gives them to what
      // lies beneath, the terminal's session among them.
      if (esc_over_modal && !model.any_modal_open()) break;
    }
    remote.end_of_events();
    remote.flush_pointer_motion(false, clock.ticks_ms());
    if (hooks.after_events) hooks.after_events(window, frame_counter);
    if (!running) break;

    // Size tracking.
    int win_w = 0, win_h = 0;
    SDL_GetWindowSize(window, &win_w, &win_h);
    logical_w = static_cast<float>(win_w) / ui_scale;
    logical_h = static_cast<float>(win_h) / ui_scale;
    input.mouse_x = terminals->mouse_x / ui_scale;
    input.mouse_y = terminals->mouse_y / ui_scale;
    update_terminal_layout();
    int w = 0, h = 0;
    read_pixel_size(w, h);
    if (w != pixel_w || h != pixel_h) {
      pixel_w = w;
      pixel_h = h;
      render::ShellSurface::resize(surface.get(), w, h);
      force_present = true;
    }
    remote.resize_step(terminals->active_tab(), logical_w, logical_h, pixel_w, pixel_h, frame_now);
    const std::int32_t ui_px = ui_font_pixels(model.ui_text_size());
    if (ui_px != ui_font.pixel_size()) ui_font.set_pixel_size(ui_px);
    ui_font.set_base_size(1.0f);

    const render::GpuTarget* target = nullptr;
    if (device_check()) target = render::ShellSurface::begin_frame(surface.get());
    if (target && optional_renderers_pending &&
        (presented_once || terminals->page() == kPageTerminal ||
         terminals->page() == kPageRemoteScreen)) {
      optional_renderers_pending = false;
      create_optional_renderers("[ui-shell-window] grid: %s\n", "[ui-shell-window] gridB: %s\n",
                                "[ui-shell-window] framebuffer: %s\n");
    }
    if (!target) {
      SDL_Delay(16);
      if (options.frame_limit >= 1 && ++frame_counter >= options.frame_limit) running = false;
      if (!running) break;
      continue;
    }

    panels.clear();
    glyphs.clear();
    fallback_ime_set = false;
    caret_shown = false;
    copy_ping_texts(model, latency.shared());
    terminals->publish_tabs();
    if (hooks.before_main_view) hooks.before_main_view(model, frame_counter);
    remote.plan_picture(terminals->active_tab(), terminals->page() == kPageRemoteScreen,
                        frame_renderer, model.remote_picture_w, model.remote_picture_h);
    // As RemoteView::draw scales the picture.
    model.remote_pixels_x = static_cast<float>(pixel_w) / std::max(logical_w, 1.0f);
    model.remote_pixels_y = static_cast<float>(pixel_h) / std::max(logical_h, 1.0f);
    const UiPage laid_out_page = model.state.page;
    draw_main_view(model, static_cast<int>(std::lround(logical_w)),
                   static_cast<int>(std::lround(logical_h)), input, nav, ui_font, panels, glyphs);
    if (hooks.after_main_view) hooks.after_main_view(model, frame_counter);
    handle_key_requests(model);
    AccountRequestContext account_requests(model, options, account_update);
    account_requests.now_ns = clock.now_ns();
    account_requests.connect_running = terminals->connect_running();
    account_requests.tabs = &tabs;
    account_requests.ping = &latency.shared();
    account_requests.remote_dirs = &file_panes.remembered_dirs();
    take_account_action(account_requests);
    HostRequestContext host_requests(model, options);
    host_requests.tabs = &tabs;
    host_requests.ping = &latency.shared();
    host_requests.remote_dirs = &file_panes.remembered_dirs();
    host_requests.connect_running = &terminals->job.running;
    host_requests.reconnect_tab = [this](std::uint64_t tab, std::int32_t host, bool files) {
      terminals->reconnect_after_editor(tab, host, files);
    };
    handle_host_requests(host_requests);
    reveal.frame(model, options, window);
    remote_prompts.frame(model);
    // The host requests may have started a connect (the editor's Save that
    // connects again): a sync result waits for it like for any other.
    account_requests.connect_running = terminals->connect_running();
    take_account_result(account_requests);
    run_update_requests(account_requests);
    if (hooks.after_requests) hooks.after_requests(model, frame_counter);
    file_panes.frame(tabs, active_tab);
    if (model.take_preferences_changed()) {
      preferences = model.state.collect_preferences(preferences);
      saver.mark_changed(clock.now_ns());
    }
    choose_cursor();
    ListRequestContext list_requests{model, options, tabs, active_tab, host_run, &terminals->job};
    run_list_requests(list_requests);
    const std::string clipboard = model.take_clipboard_text();
    write_clipboard_counted(clipboard);
    write_clipboard_counted(take_crash_report_copy(model));
    if (hooks.before_requests) hooks.before_requests(model, *terminals, frame_counter);
    settings_persistence.save_changed(model, options);
    // The terminal page is to be shown, but the main view laid out another
    // page (a sheet, a chip or a request switched to it meanwhile): the pane
    // rectangle is still that page's content, and a terminal sized to it
    // would shrink and grow back within two frames. Its program would get two
    // size changes, and growing back brings lines of the scroll-back onto a
    // screen that was just cleared. The next frame lays the terminal page out
    // first, as for a tab action.
    const auto page_laid_out_elsewhere = [&] {
      return terminals->page() == kPageTerminal && laid_out_page != model.state.page;
    };
    if (terminals->take_requests() || page_laid_out_elsewhere()) {
      // One tab action per frame: the next frame starts at once.
      render::ShellSurface::release_target(surface.get());
      if (options.frame_limit >= 1 && ++frame_counter >= options.frame_limit) running = false;
      if (!running) break;
      continue;
    }
    // Where the main view's lists end: what the window adds from here (the
    // panes' frames, the find bar, hints, IME text) is drawn over the panes but
    // under the main view's overlay layers, its dialogs and menus.
    const std::uint64_t main_end_p = panels.size(), main_end_g = glyphs.size();
    draw_terminal_overlays(*terminals, input, ui_font, panels, glyphs);
    own_breaks.clear();
    if (terminals->typing_hints)  // none while a benchmark measures without them
      update_typing_hints(hints, {*terminals, logical_w, logical_h, clock.now_ns()}, input, ui_font,
                          panels, glyphs, own_breaks);
    draw_composition_text(*terminals, ui_font, panels, glyphs, own_breaks);
    set_frame_ime_area(hints, *terminals, window,
                       logical_w > 0 ? static_cast<float>(win_w) / logical_w : 1.0f);

    wait_for_echo();
    // An idle window draws the same lists frame after frame: present only what
    // changed, unless something outside the lists asks for it, or a frame limit
    // (tests, benchmarks) wants every frame shown.
    const std::uint64_t hash = hash_draw_lists(panels, glyphs);
    // The terminal's cells are not in the lists: new content in a visible pane
    // or any change of what the panes show around it (scrolling, selection,
    // search, theme, font) is a change of its own, and so is a new remote
    // picture.
    const bool remote_uploaded = remote.update(
        terminals->active_tab(), terminals->page() == kPageRemoteScreen, model.remote_screen_rect,
        input.mouse_x, input.mouse_y, frame_renderer, model.remote_pixels_x, model.remote_pixels_y);
    const bool terminal_changed =
        terminals->page() == kPageTerminal &&
        (visible_content_generation(*terminals) != drawn_generation ||
         terminal_key() != presented_terminal_key || terminal_scroll_easing(*terminals));
    const bool every_frame = options.frame_limit >= 1 && !hooks.skip_unchanged_frames;
    const bool present = force_present || every_frame || last_presented_hash != hash ||
                         terminal_changed || remote_uploaded;
    if (present) {
      const int lw = static_cast<int>(std::lround(logical_w));
      const int lh = static_cast<int>(std::lround(logical_h));
      const std::uint64_t layout = frame_layout_key(main_end_p, main_end_g, lw, lh);
      // The panes first, without drawing: which of their rows changed decides
      // whether the frame is drawn whole or only where they changed.
      PaneTarget pane_target{target, pixel_w, pixel_h, 1.0f, 1.0f, &grid, &grid_b};
      if (logical_w > 0) pane_target.sx = static_cast<float>(pixel_w) / logical_w;
      if (logical_h > 0) pane_target.sy = static_cast<float>(pixel_h) / logical_h;
      pane_target.serial = presented_serial + 1;
      pane_target.previous_serial = presented_serial;
      const std::uint64_t key_before = terminal_key();
      drawn_generation = visible_content_generation(*terminals);
      PreparedPanes prepared;
      prepare_terminal_panes(*terminals, pane_target, prepared);
      // After the take: the anchoring, clamping and easing it did are part of
      // the picture presented now.
      const std::uint64_t drawn_key = terminal_key();
      const std::optional<render::ScissorRect> partial =
          partial_frame_rect(prepared, hash, layout, key_before, drawn_key, remote_uploaded);
      if (partial) render::set_frame_clip(&*partial, pixel_h);

      const DrawSink sink = renderer_sink(panel_renderer, text_renderer, target, lw, lh);
      DrawPosition start{0, 0};
      DrawPosition end{model.base_layer_panels, model.base_layer_glyphs};
      std::optional<render::ClearColor> clear = clear_color;
      if (!panels.empty() && model.base_layer_panels > 0) {
        // The window's background panel becomes the clear: same pixels, far
        // less work for a software rasteriser. Not within a partial frame:
        // there the driver clears the small rectangle by drawing a quad of
        // its own around a state save and restore, which costs more than
        // the panel, and the panel paints every pixel of it all the same.
        if (const auto fill = full_window_fill(panels.front(), lw, lh)) {
          if (partial) {
            clear.reset();
          } else {
            clear = fill;
            start.panels = 1;
          }
        }
      }
      // A new remote picture redraws only its changed part, and the page's
      // base layer beneath it there would be drawn only to be drawn over: for
      // a software rasteriser that is as much work as the picture itself.
      const bool picture_hides_base =
          partial && terminals->page() == kPageRemoteScreen &&
          remote.hides(*partial, frame_renderer, pixel_w, pixel_h, logical_w, logical_h);
      // So do the terminal's cells over the rows a typed key changed: the
      // software rasteriser's first draw of a frame costs about as much as
      // the cells' own.
      const bool cells_hide_base =
          partial && terminals->page() == kPageTerminal && prepared_panes_hide(prepared, *partial);
      if (!picture_hides_base && !cells_hide_base)
        flush_draw_lists(sink, panels, glyphs, model.layer_breaks, clear, start, end);
      draw_prepared_panes(prepared, pane_target);
      remote.draw(frame_renderer, target, pixel_w, pixel_h, logical_w, logical_h);
      DrawPosition own_start{main_end_p, main_end_g};
      DrawPosition own_end{UINT64_MAX, UINT64_MAX};
      flush_draw_lists(sink, panels, glyphs, own_breaks, std::nullopt, own_start, own_end);
      DrawPosition over_start{model.base_layer_panels, model.base_layer_glyphs};
      DrawPosition over_end{main_end_p, main_end_g};
      flush_draw_lists(sink, panels, glyphs, model.layer_breaks, std::nullopt, over_start,
                       over_end);
      if (hooks.before_present) hooks.before_present(frame_counter, pixel_w, pixel_h);
      const bool shown = partial ? render::ShellSurface::present_rect(surface.get(), *partial)
                                 : render::ShellSurface::present(surface.get());
      render::set_frame_clip(nullptr, 0);
      if (!shown) {
        if (loss_watch) loss_watch->mark_lost();
        presented_layout.reset();
      } else {
        last_presented_hash = hash;
        presented_layout = layout;
        presented_picture = remote.picture();
        presented_terminal_key = drawn_key;
        ++presented_serial;
        last_present_ns = frame_now;
        presented_once = true;
        // Right after a new size the driver may still draw into the old
        // buffer: full frames go on until the window has settled.
        force_present = render::ShellSurface::settling(surface.get());
        if (hooks.after_present) {
          if (partial)
            hooks.after_present(frame_counter, true, partial->left, partial->top,
                                partial->right - partial->left, partial->bottom - partial->top);
          else hooks.after_present(frame_counter, false, 0, 0, pixel_w, pixel_h);
        }
      }
    } else {
      render::ShellSurface::release_target(surface.get());
    }

    {
      SettingsHostContext ctx = settings_context();
      settings_window.frame(ctx);
    }
    saver.save_if_due(clock.now_ns(), false, preferences, options.on_save_preferences);

    // Before the sleep, as the panes are now: output of a tab in the
    // background would end the sleep only to be dropped there, so it does
    // not wake the loop at all.
    set_visible_sessions_wake(*terminals);
    if (options.frame_limit >= 1) {
      if (++frame_counter >= options.frame_limit) running = false;
    } else {
      const std::int64_t sleep = pacer.end_frame(clock.now_ns(), event_arrived, present);
      if (sleep > 0) pace_sleep(sleep);
    }
    if (!running) break;
  }
}

void ShellWindow::shutdown() {
  // The quit chord's Ctrl and Shift, or anything else still held, go up on the
  // remote desktop before its connection closes: a shared desktop would keep
  // them pressed for whoever uses it next. The screen chosen at the frame's
  // start may have been replaced since by a reconnect that completed in the
  // requests: chosen again first.
  if (terminals)
    remote.choose(tabs, terminals->active_tab(), terminals->page() == kPageRemoteScreen);
  remote.release_held();
  reveal.shutdown();  // a question still waiting is cancelled
  remote_prompts.shutdown();  // likewise: the connect thread is joined later
  terminals->job.cancel.cancel();  // and a connect still under way ends meanwhile
  latency.stop();
  preferences = model.state.collect_preferences(preferences);
  update_window_placement(window, preferences.main_window);
  {
    SettingsHostContext ctx = settings_context();
    settings_window.close(ctx);
  }
  saver.mark_changed(clock.now_ns());
  saver.save_if_due(clock.now_ns(), true, preferences, options.on_save_preferences);

  // Writes the unfinished jobs back (an empty list removes the file) and stops
  // the workers before any tab's channel closes.
  file_panes.shutdown();
  stop_account_update_workers(account_update);

  terminals->shutdown();
  hints.lister.stop();
  for (auto& tab : tabs) tab->session.disconnect();
  release_all(options.process_exits_after_close);
  terminals.reset();
  tabs.clear();
  // Local shells closed here or earlier that ignore their hangup are still
  // within their grace time: the window is gone, the program waits for them.
  terminal::wait_local_shells_ended();
}

}  // namespace

int run_ui_shell_window(UiShellState state, const UiShellWindowOptions& options) {
  return run_ui_shell_window(std::move(state), options, ShellWindowHooks{});
}

int run_ui_shell_window(UiShellState state, const UiShellWindowOptions& options,
                        const ShellWindowHooks& hooks) {
  ShellWindow shell(std::move(state), options, hooks);
  if (shell.startup() != 0) return 1;
  shell.run_loop();
  shell.shutdown();
  return 0;
}

}  // namespace korvel::ui
