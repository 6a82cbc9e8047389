// The Hosts page in the real window (in process, under its own Xvfb, with the
// real host callbacks and a temporary home), driven by SDL input events: live
// latency texts for a listening, a refusing, a jump and a proxied host; the
// refresh; New Host with typed fields and Save into the sessions file and the
// credential store; a refused port; a click that selects and a double-click
// that asks for a connect; a tap that opens the group popover over itself; a
// double click on "Delete host…" whose second click does not confirm.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/host_rows.h"
#include "app/core/sessions_file.h"
#include "app/core/ui_language.h"
#include "app/host/host_callbacks.h"
#include "tests/support/fixture_util.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using namespace std::chrono_literals;

// One step of the script: runs on a frame, true when done (the next step then
// starts on the next frame).
using Step = std::function<bool(SDL_Window*)>;

void push_mouse(SDL_Window* w, Uint32 type, float x, float y, Uint8 clicks = 1) {
  SDL_Event e{};
  e.type = type;
  if (type == SDL_MOUSEMOTION) {
    e.motion.windowID = SDL_GetWindowID(w);
    e.motion.x = static_cast<int>(x);
    e.motion.y = static_cast<int>(y);
  } else {
    e.button.windowID = SDL_GetWindowID(w);
    e.button.button = SDL_BUTTON_LEFT;
    e.button.clicks = clicks;
    e.button.x = static_cast<int>(x);
    e.button.y = static_cast<int>(y);
  }
  SDL_PushEvent(&e);
}

void push_text(SDL_Window* w, const std::string& text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  e.text.windowID = SDL_GetWindowID(w);
  std::snprintf(e.text.text, sizeof e.text.text, "%s", text.c_str());
  SDL_PushEvent(&e);
}

void push_key(SDL_Window* w, SDL_Keycode key) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.windowID = SDL_GetWindowID(w);
  e.key.keysym.sym = key;
  SDL_PushEvent(&e);
}

class HostsWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::setenv("LANG", "C.UTF-8", 1);
    sessions_path = home.file("sessions.json");
    ::setenv("KORVEL_SESSIONS", sessions_path.c_str(), 1);
    core::set_ui_language(core::UiLanguageEnglish);
  }

  // The window's start state from the sessions file as it stands.
  UiShellState state_from_sessions_file() {
    std::vector<core::SavedSession> sessions;
    std::string error;
    EXPECT_TRUE(core::load_saved_sessions(sessions_path, sessions, error)) << error;
    UiShellState state;
    state.hosts = core::make_session_items(sessions);
    state.settings = app::make_settings_table();
    return state;
  }
  static UiShellWindowOptions window_options() {
    UiShellWindowOptions options;
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 2000;
    return options;
  }

  qmtest::TempHome home;
  std::string sessions_path;
};

TEST_F(HostsWindow, LatencyNewHostSelectAndConnect) {
  qmtest::LocalPort listener(true);
  qmtest::LocalPort refusing(false);
  qmtest::LocalPort route(true);  // the jump host and the proxy both point here
  const std::string r = std::to_string(route.port);
  qmtest::write_file(
      sessions_path,
      R"([{"id":"S1","name":"up","host":"127.0.0.1","port":)" + std::to_string(listener.port) +
          R"(,"username":"root"},
 {"id":"S2","name":"down","host":"127.0.0.1","port":)" +
          std::to_string(refusing.port) + R"(},
 {"id":"S3","name":"jumped","host":"127.0.0.1","port":)" +
          r + R"(,"jumpHost":{"isEnabled":true,"host":"127.0.0.1","port":)" + r + R"(}},
 {"id":"S4","name":"proxied","host":"127.0.0.1","port":)" +
          r + R"(,"proxy":{"type":"socks5","host":"127.0.0.1","port":)" + r + R"(}}])");

  auto hosts = std::make_shared<app::SharedHostList>();
  auto live = std::make_shared<app::LiveState>();
  std::vector<core::SavedSession> sessions;
  std::string error;
  ASSERT_TRUE(core::load_saved_sessions(sessions_path, sessions, error)) << error;
  hosts->replace(sessions);
  UiShellState state;
  state.hosts = core::make_session_items(sessions);
  state.selected_host = -1;
  state.settings = app::make_settings_table();
  UiShellWindowOptions options;
  options.panel_shader_path = "ui_panel.glsl";
  options.text_shader_path = "ui_text.glsl";
  options.frame_limit = 20000;
  app::install_host_callbacks(options, app::make_host_callback_context(hosts, live));

  // What the script saw of the model.
  std::vector<std::string> latency_seen(4);
  bool saw_refreshing = false, saw_refreshed = false, port_refused = false;
  std::size_t host_count = 0;
  std::string form_password = "unset";
  std::int32_t selected = -2, connect = -2;
  UiShellModel* model = nullptr;

  std::vector<Step> steps;
  auto click = [&](float x, float y, Uint8 clicks = 1) {
    steps.push_back([=](SDL_Window* w) {
      push_mouse(w, SDL_MOUSEMOTION, x, y);
      return true;
    });
    steps.push_back([=](SDL_Window* w) {
      push_mouse(w, SDL_MOUSEBUTTONDOWN, x, y, clicks);
      return true;
    });
    steps.push_back([=](SDL_Window* w) {
      push_mouse(w, SDL_MOUSEBUTTONUP, x, y, clicks);
      return true;
    });
    // The release is drawn in the next frame; later steps see its effect.
    steps.push_back([](SDL_Window*) { return true; });
  };
  auto wait_for = [&](std::function<bool()> done) {
    steps.push_back([done](SDL_Window*) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
      return false;
    });
  };
  auto type = [&](const std::string& text) {
    steps.push_back([=](SDL_Window* w) {
      push_text(w, text);
      return true;
    });
  };
  auto key = [&](SDL_Keycode k) {
    steps.push_back([=](SDL_Window* w) {
      push_key(w, k);
      return true;
    });
  };

  // 1. The first round of probes.
  wait_for([&] {
    return model && !model->state.hosts[0].latency.empty() &&
           !model->state.hosts[1].latency.empty();
  });
  steps.push_back([&](SDL_Window*) {
    for (int i = 0; i < 4; ++i)
      latency_seen[static_cast<std::size_t>(i)] = model->state.hosts[i].latency;
    return true;
  });
  // The main layout at 1280 x 800: a 212 px sidebar, the page column from x 236,
  // 1020 wide; the toolbar at y 102 (one line), the cards from y 154.
  constexpr float kToolbarRight = 236 + 1020, kToolbarMid = 102 + 22;
  // 2. Refresh (the toolbar's second icon from the right).
  click(kToolbarRight - 32 - 15, kToolbarMid);
  wait_for([&] { return saw_refreshing && !model->state.latency_refreshing; });
  steps.push_back([&](SDL_Window*) {
    saw_refreshed = model->state.status_text == "Host latency refreshed";
    return true;
  });
  // 3. New Host with a port out of range, then a good one, and Save.
  click(236 + 20, kToolbarMid);
  type("newbox");
  key(SDLK_TAB);
  type("127.0.0.1");
  key(SDLK_TAB);
  key(SDLK_BACKSPACE);
  key(SDLK_BACKSPACE);
  type("70000");
  click(943, 609);  // Save
  // A click is taken over the frames its press and release arrive in: wait
  // until Save has answered (a notice, or the editor closed by mistake).
  wait_for(
      [&] { return !model->state.host_editor_open || !model->state.host_editor_notice.empty(); });
  steps.push_back([&](SDL_Window*) {
    port_refused = model->state.host_editor_open && !model->state.host_editor_notice.empty();
    return true;
  });
  for (int i = 0; i < 5; ++i) key(SDLK_BACKSPACE);
  type("2200");
  click(300, 234 + 46 + 20);  // the Authentication tab: user name, then password
  key(SDLK_TAB);
  type("pw-123");
  click(943, 609);
  wait_for([&] { return !model->state.host_editor_open; });
  steps.push_back([&](SDL_Window*) {
    host_count = model->state.hosts.size();
    form_password = model->state.host_form.password;
    return true;
  });
  // 4. A click selects the first card (sorted by name: "down"), a double-click
  // on it asks for a connect.
  click(236 + 80, 154 + 46);
  steps.push_back([&](SDL_Window*) {
    selected = model->state.selected_host;
    return true;
  });
  click(236 + 80, 154 + 46, 2);
  // The connect request is seen before the tabs take it (after_requests below).
  wait_for([&] { return connect >= 0; });
  steps.push_back([](SDL_Window*) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    return true;
  });

  // Green pixels (the online dot) in a frame drawn once the first round is in.
  int green_pixels = -1;
  std::size_t next = 0;
  ShellWindowHooks hooks;
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (green_pixels >= 0 || latency_seen[1].empty()) return;
    const std::vector<std::uint8_t> rgba = qmtest::read_rgba_top_down(w, h);
    green_pixels = 0;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
      if (std::abs(rgba[i] - 0x28) < 8 && std::abs(rgba[i + 1] - 0xA7) < 8 &&
          std::abs(rgba[i + 2] - 0x45) < 8)
        ++green_pixels;
  };
  hooks.after_requests = [&](UiShellModel& m, std::int32_t) {
    model = &m;
    if (m.state.status_text == "Refreshing host latency…") saw_refreshing = true;
    if (m.pending_connect_host >= 0) connect = m.pending_connect_host;
  };
  hooks.after_events = [&](SDL_Window* w, std::int32_t) {
    if (!model || next >= steps.size()) return;
    if (steps[next](w)) ++next;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(next, steps.size()) << "the script stopped at step " << next;

  const std::string up = latency_seen[0];
  EXPECT_TRUE(up == "online" || (up.size() > 3 && up.substr(up.size() - 3) == " ms")) << up;
  EXPECT_EQ(latency_seen[1], "—");
  EXPECT_GT(green_pixels, 0);
  EXPECT_EQ(latency_seen[2], "");  // "Not checked"
  EXPECT_EQ(latency_seen[3], "");
  pollfd p{route.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the jump/proxy target saw a connection";
  EXPECT_TRUE(saw_refreshing);
  EXPECT_TRUE(saw_refreshed);
  EXPECT_TRUE(port_refused);
  EXPECT_EQ(host_count, 5u);
  EXPECT_EQ(form_password, "");
  EXPECT_EQ(selected, 1);  // "down" is stored second
  EXPECT_EQ(connect, 1);

  sessions.clear();
  ASSERT_TRUE(core::load_saved_sessions(sessions_path, sessions, error)) << error;
  ASSERT_EQ(sessions.size(), 5u);
  EXPECT_EQ(sessions[4].name, "newbox");
  EXPECT_EQ(sessions[4].port, 2200);
  std::string secret;
  EXPECT_EQ(app::load_host_credential(sessions[4], false, secret).status,
            native::CredentialLoadStatus::Ok);
  EXPECT_EQ(secret, "pw-123");
  EXPECT_EQ(qmtest::read_file(sessions_path).find("pw-123"), std::string::npos);
}

// A tap (press and release read in one frame, as a touchpad sends them) on the
// toolbar's filter button opens the group popover. With many groups the popover
// is pushed up over the toolbar, so one of its rows lies under the pointer: that
// row must not take the same tap, only a click in a later frame.
TEST_F(HostsWindow, TapOpensTallGroupPopoverWithoutChoosingARow) {
  std::string json = "[";
  for (int i = 0; i < 24; ++i) {
    const std::string g = (i < 10 ? "G0" : "G") + std::to_string(i);
    // Port 1 on loopback: the latency rounds find nobody there.
    json += std::string(i ? "," : "") + R"({"id":"T)" + std::to_string(i) + R"(","name":"h)" +
            std::to_string(i) + R"(","host":"127.0.0.1","port":1,"group":")" + g + "\"}";
  }
  qmtest::write_file(sessions_path, json + "]");
  UiShellState state = state_from_sessions_file();
  UiShellWindowOptions options = window_options();

  // The filter button, left of the refresh button at the toolbar's right end
  // (1280 x 800 window: toolbar from x 236, 1020 wide, its middle at y 124).
  constexpr float kFilterX = 236 + 1020 - 64 - 15, kFilterY = 124;
  UiShellModel* model = nullptr;
  bool open_after_tap = false, open_after_click = true;
  std::string filter_after_tap = "unset", filter_after_click;
  std::vector<Step> steps;
  steps.push_back([&](SDL_Window* w) {
    push_mouse(w, SDL_MOUSEMOTION, kFilterX, kFilterY);
    return true;
  });
  steps.push_back([&](SDL_Window* w) {
    push_mouse(w, SDL_MOUSEBUTTONDOWN, kFilterX, kFilterY);
    push_mouse(w, SDL_MOUSEBUTTONUP, kFilterX, kFilterY);
    return true;
  });
  steps.push_back([](SDL_Window*) { return true; });
  steps.push_back([&](SDL_Window*) {
    open_after_tap = model->state.group_filter_menu_open;
    filter_after_tap = model->state.group_filter;
    return true;
  });
  // A click in later frames on the same spot chooses the row there: the band
  // starts 5 below the popover's top at 52, rows are 30 high, so y 124 is row
  // 2 ("All hosts", G00, G01).
  steps.push_back([&](SDL_Window* w) {
    push_mouse(w, SDL_MOUSEBUTTONDOWN, kFilterX, kFilterY);
    return true;
  });
  steps.push_back([&](SDL_Window* w) {
    push_mouse(w, SDL_MOUSEBUTTONUP, kFilterX, kFilterY);
    return true;
  });
  steps.push_back([](SDL_Window*) { return true; });
  steps.push_back([&](SDL_Window*) {
    open_after_click = model->state.group_filter_menu_open;
    filter_after_click = model->state.group_filter;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    return true;
  });

  std::size_t next = 0;
  ShellWindowHooks hooks;
  hooks.after_requests = [&](UiShellModel& m, std::int32_t) { model = &m; };
  hooks.after_events = [&](SDL_Window* w, std::int32_t) {
    if (!model || next >= steps.size()) return;
    if (steps[next](w)) ++next;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(next, steps.size()) << "the script stopped at step " << next;

  EXPECT_TRUE(open_after_tap);
  EXPECT_EQ(filter_after_tap, "");
  EXPECT_FALSE(open_after_click);
  EXPECT_EQ(filter_after_click, "G01");
}

TEST_F(HostsWindow, SecondClickOfADoubleClickOnDeleteHostDoesNotConfirm) {
  // Port 1 on loopback: the latency rounds find nobody there.
  qmtest::write_file(sessions_path, R"([{"id":"A","name":"first","host":"127.0.0.1","port":1},)"
                                    R"({"id":"B","name":"second","host":"127.0.0.1","port":1}])");
  UiShellState state = state_from_sessions_file();
  UiShellWindowOptions options = window_options();

  // A right click on the second card (581..911 x 192..296) opens the host menu
  // with its top-left corner there; its sixth row, "Delete host…", is centred
  // 213 lower, at y 453. The confirmation (400 x 184, centred in the 1280 x 800
  // window) has its Delete button at 724..816 x 434..472: right under it.
  constexpr float kMenuX = 700, kMenuY = 240, kX = 770, kY = 453;
  UiShellModel* model = nullptr;
  bool asked = false, open_after_double = false, open_after_click = true;
  int requests_after_double = 0, requests_after_click = 0, requests = 0;
  auto click = [](SDL_Window* w, Uint8 clicks) {
    push_mouse(w, SDL_MOUSEBUTTONDOWN, kX, kY, clicks);
    return true;
  };
  auto release = [](SDL_Window* w, Uint8 clicks) {
    push_mouse(w, SDL_MOUSEBUTTONUP, kX, kY, clicks);
    return true;
  };
  auto wait = [](SDL_Window*) { return true; };
  std::vector<Step> steps;
  steps.push_back([&](SDL_Window* w) {
    push_mouse(w, SDL_MOUSEMOTION, kMenuX, kMenuY);
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.windowID = SDL_GetWindowID(w);
    e.button.button = SDL_BUTTON_RIGHT;
    e.button.clicks = 1;
    e.button.x = static_cast<int>(kMenuX);
    e.button.y = static_cast<int>(kMenuY);
    SDL_PushEvent(&e);
    e.type = SDL_MOUSEBUTTONUP;
    SDL_PushEvent(&e);
    return true;
  });
  steps.push_back(wait);
  steps.push_back([&](SDL_Window* w) {
    if (!model->state.host_menu_open) return false;
    push_mouse(w, SDL_MOUSEMOTION, kX, kY);
    return true;
  });
  steps.push_back(wait);
  // A double click on "Delete host…": the first click opens the confirmation.
  steps.push_back([&](SDL_Window* w) { return click(w, 1); });
  steps.push_back([&](SDL_Window* w) { return release(w, 1); });
  steps.push_back([&](SDL_Window*) {
    asked = model->state.delete_host_confirm_open;
    return asked;
  });
  steps.push_back([&](SDL_Window* w) { return click(w, 2); });
  steps.push_back([&](SDL_Window* w) { return release(w, 2); });
  for (int i = 0; i < 4; ++i) steps.push_back(wait);
  steps.push_back([&](SDL_Window*) {
    open_after_double = model->state.delete_host_confirm_open;
    requests_after_double = requests;
    return true;
  });
  // A click of its own on Delete answers.
  steps.push_back([&](SDL_Window* w) { return click(w, 1); });
  steps.push_back([&](SDL_Window* w) { return release(w, 1); });
  for (int i = 0; i < 4; ++i) steps.push_back(wait);
  steps.push_back([&](SDL_Window*) {
    open_after_click = model->state.delete_host_confirm_open;
    requests_after_click = requests;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    return true;
  });

  std::size_t next = 0;
  ShellWindowHooks hooks;
  hooks.after_main_view = [&](UiShellModel& m, std::int32_t) {
    if (m.pending_delete_host >= 0) ++requests;
  };
  hooks.after_requests = [&](UiShellModel& m, std::int32_t) { model = &m; };
  hooks.after_events = [&](SDL_Window* w, std::int32_t) {
    if (!model || next >= steps.size()) return;
    if (steps[next](w)) ++next;
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(next, steps.size()) << "the script stopped at step " << next;

  EXPECT_TRUE(asked) << "the menu row did not open the confirmation";
  EXPECT_TRUE(open_after_double);
  EXPECT_EQ(requests_after_double, 0) << "the double click deleted the host";
  EXPECT_FALSE(open_after_click);
  EXPECT_EQ(requests_after_click, 1);
}

}  // namespace
