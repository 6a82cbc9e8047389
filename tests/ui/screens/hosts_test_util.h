#pragma once
// Shared pieces of the Hosts page and host editor tests: a model with saved
// host rows and scripted pointer gestures over a drawing function.

#include <functional>
#include <string>
#include <vector>

#include "app/core/ui_language.h"
#include "tests/ui/ui_test_util.h"
#include "ui/shell/ui_shell_model.h"

namespace hoststest {

using korvel::core::SessionItem;
using korvel::ui::UiFrameInput;
using korvel::ui::UiShellModel;

inline SessionItem row(const std::string& title, const std::string& group = "",
                       const std::string& host = "10.1.1.1", int port = 22,
                       const std::string& protocol = "ssh") {
  SessionItem r;
  r.title = title;
  r.host = host;
  r.port = port;
  r.subtitle = "root@" + host + ":" + std::to_string(port);
  r.group = group;
  r.protocol = protocol;
  r.id = "id-" + title;
  r.saved = true;
  return r;
}

inline korvel::ui::UiShellState state_with(std::vector<SessionItem> hosts) {
  korvel::ui::UiShellState s;
  s.hosts = std::move(hosts);
  s.selected_host = -1;
  return s;
}

// Draws one frame with the given pointer input into fresh lists.
struct Frames {
  using Draw = std::function<void(UiShellModel&, korvel::ui::PanelList&, korvel::ui::GlyphList&)>;
  Frames(UiShellModel& m, Draw d) : model(m), draw(std::move(d)) {}

  UiShellModel& model;
  Draw draw;
  korvel::ui::PanelList panels;
  korvel::ui::GlyphList glyphs;

  void frame(const UiFrameInput& in, korvel::ui::UiNavKey nav = korvel::ui::UiNavKey::None) {
    panels.clear();
    glyphs.clear();
    model.layer_breaks.clear();
    model.input.begin_frame(in, nav);
    draw(model, panels, glyphs);
  }
  // Hover, press, release at (x, y).
  void click(float x, float y) {
    frame(uitest::at(x, y));
    frame(uitest::press(x, y));
    frame(uitest::release(x, y));
  }
  void double_click(float x, float y) {
    click(x, y);
    frame(uitest::press(x, y, true));
    frame(uitest::release(x, y));
  }
  void right_click(float x, float y) {
    frame(uitest::at(x, y));
    auto in = uitest::at(x, y);
    in.right_pressed = 1;
    frame(in);
  }
};

// English texts for the duration of a test.
struct English {
  English() { korvel::core::set_ui_language(korvel::core::UiLanguageEnglish); }
};

}  // namespace hoststest
