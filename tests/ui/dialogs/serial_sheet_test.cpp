// The serial connection sheet without a window: the first opening, choosing a
// port and a rate, the four-row limit, Connect with and without ports, Cancel,
// the backdrop, and what the main view does with the sheet's answer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/ui/screens/hosts_test_util.h"
#include "ui/dialogs/serial_sheet.h"

namespace {

using namespace korvel::ui;

constexpr UiRect kWindow{0, 0, 1280, 800};

float cx(const UiRect& r) { return r.x + r.w / 2; }
float cy(const UiRect& r) { return r.y + r.h / 2; }

// Whether a serial-connect request was left (and takes it).
bool connect_requested(UiShellModel& model) {
  std::string port;
  std::int32_t baud = 0;
  return model.take_serial_connect(port, baud);
}

class SerialSheet : public uitest::ToolkitState {
 protected:
  std::unique_ptr<korvel::render::FontAtlas> font = uitest::make_mono_atlas();
  hoststest::English english;
  std::int32_t last = -1;
  const UiRect sheet = serial_sheet_rect(kWindow);

  // Frames of the sheet alone, its answer in `last`.
  hoststest::Frames sheet_frames(UiShellModel& model) {
    return hoststest::Frames(model, [this](UiShellModel& m, PanelList& p, GlyphList& g) {
      last = draw_serial_dialog(m.layer_breaks, kWindow, m.state, *font, m.input, p, g);
    });
  }
  // Frames of the overlay as the main view draws it.
  hoststest::Frames overlay_frames(UiShellModel& model) {
    return hoststest::Frames(model, [this](UiShellModel& m, PanelList& p, GlyphList& g) {
      if (m.state.serial_dialog_open) draw_serial_dialog_overlay(m, kWindow, *font, p, g);
    });
  }
  static UiShellState with_ports(std::vector<std::string> ports) {
    UiShellState state;
    state.serial_ports = std::move(ports);
    state.serial_dialog_open = true;
    return state;
  }
};

TEST_F(SerialSheet, FirstOpeningOffersTheFirstPortAt115200) {
  UiShellModel model(with_ports({"/dev/ttyUSB0", "/dev/ttyUSB1"}));
  EXPECT_EQ(model.state.serial_port_index, 0);
  EXPECT_EQ(model.state.serial_baud, 115200);
  hoststest::Frames f = sheet_frames(model);
  f.frame(uitest::at(0, 0));
  EXPECT_EQ(last, 0);
  // The chip of 115200 (the fifth) follows the one of 57600 by its width + 8.
  const UiRect c4 = serial_baud_chip_rect(*font, sheet, 3);
  const UiRect c5 = serial_baud_chip_rect(*font, sheet, 4);
  EXPECT_FLOAT_EQ(c5.x, c4.x + c4.w + 8);
  EXPECT_FLOAT_EQ(serial_baud_chip_rect(*font, sheet, 0).x, sheet.x + 24);
}

TEST_F(SerialSheet, RowsAndChipsChooseAndTheChoiceOutlivesCancel) {
  struct Case {
    const char* name;
    std::function<void(hoststest::Frames&, const UiRect&, korvel::render::FontAtlas&)> act;
    std::int32_t port;
    std::int32_t baud;
  };
  const std::vector<Case> cases = {
      {"second row",
       [](hoststest::Frames& f, const UiRect& s, korvel::render::FontAtlas&) {
         const UiRect r = serial_port_row_rect(s, 1);
         f.click(cx(r), cy(r));
       },
       1, 115200},
      {"fourth row",
       [](hoststest::Frames& f, const UiRect& s, korvel::render::FontAtlas&) {
         const UiRect r = serial_port_row_rect(s, 3);
         f.click(cx(r), cy(r));
       },
       3, 115200},
      {"fifth row's place is not a row",
       [](hoststest::Frames& f, const UiRect& s, korvel::render::FontAtlas&) {
         const UiRect r = serial_port_row_rect(s, 4);
         f.click(cx(r), cy(r) - 6);
       },
       0, 115200},
      {"9600 chip",
       [](hoststest::Frames& f, const UiRect& s, korvel::render::FontAtlas& font) {
         const UiRect r = serial_baud_chip_rect(font, s, 0);
         f.click(cx(r), cy(r));
       },
       0, 9600},
      {"230400 chip",
       [](hoststest::Frames& f, const UiRect& s, korvel::render::FontAtlas& font) {
         const UiRect r = serial_baud_chip_rect(font, s, 5);
         f.click(cx(r), cy(r));
       },
       0, 230400},
      {"backdrop",
       [](hoststest::Frames& f, const UiRect&, korvel::render::FontAtlas&) { f.click(20, 20); }, 0,
       115200},
  };
  for (const Case& c : cases) {
    UiShellModel model(
        with_ports({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyS0"}));
    hoststest::Frames f = overlay_frames(model);
    c.act(f, sheet, *font);
    EXPECT_EQ(model.state.serial_port_index, c.port) << c.name;
    EXPECT_EQ(model.state.serial_baud, c.baud) << c.name;
    EXPECT_TRUE(model.state.serial_dialog_open) << c.name;
    // Cancel closes the sheet and keeps the choice for the next opening.
    const UiRect cancel = serial_cancel_rect(sheet);
    f.click(cx(cancel), cy(cancel));
    EXPECT_FALSE(model.state.serial_dialog_open) << c.name;
    EXPECT_EQ(model.state.serial_port_index, c.port) << c.name;
    EXPECT_EQ(model.state.serial_baud, c.baud) << c.name;
    EXPECT_FALSE(connect_requested(model)) << c.name;
  }
}

TEST_F(SerialSheet, ConnectLeavesTheRequestAndShowsTheTerminal) {
  UiShellModel model(with_ports({"/dev/ttyUSB0", "/dev/ttyACM3"}));
  model.state.local_terminal_mode = true;
  hoststest::Frames f = overlay_frames(model);
  const UiRect row = serial_port_row_rect(sheet, 1);
  f.click(cx(row), cy(row));
  const UiRect chip = serial_baud_chip_rect(*font, sheet, 5);
  f.click(cx(chip), cy(chip));
  const UiRect connect = serial_connect_rect(sheet);
  f.click(cx(connect), cy(connect));
  EXPECT_FALSE(model.state.serial_dialog_open);
  EXPECT_TRUE(model.state.serial_terminal_mode);
  EXPECT_FALSE(model.state.local_terminal_mode);
  EXPECT_EQ(model.state.page, UiPage::Terminal);
  std::string port;
  std::int32_t baud = 0;
  ASSERT_TRUE(model.take_serial_connect(port, baud));
  EXPECT_EQ(port, "/dev/ttyACM3");
  EXPECT_EQ(baud, 230400);
}

TEST_F(SerialSheet, AnIndexOutsideTheListClosesWithoutARequest) {
  UiShellModel model(with_ports({"/dev/ttyUSB0"}));
  model.state.serial_port_index = 3;  // a longer list before
  hoststest::Frames f = overlay_frames(model);
  const UiRect connect = serial_connect_rect(sheet);
  f.click(cx(connect), cy(connect));
  EXPECT_FALSE(model.state.serial_dialog_open);
  EXPECT_FALSE(connect_requested(model));
  EXPECT_EQ(model.state.page, UiPage::Hosts);
}

TEST_F(SerialSheet, WithoutPortsConnectIsDimmedAndDoesNothing) {
  UiShellModel model(with_ports({}));
  hoststest::Frames f = overlay_frames(model);
  const UiRect connect = serial_connect_rect(sheet);
  f.click(cx(connect), cy(connect));
  EXPECT_TRUE(model.state.serial_dialog_open);
  EXPECT_FALSE(connect_requested(model));
  // The button's fill is the accent at alpha 0.4.
  bool dimmed = false;
  for (const PanelInstance& p : f.panels)
    if (p.rect[0] == connect.x && p.rect[1] == connect.y && p.rect[2] == connect.w)
      dimmed = dimmed || (p.fill0[3] > 0.39f && p.fill0[3] < 0.41f);
  EXPECT_TRUE(dimmed);
  // Only Cancel closes it.
  const UiRect cancel = serial_cancel_rect(sheet);
  f.click(cx(cancel), cy(cancel));
  EXPECT_FALSE(model.state.serial_dialog_open);
}

TEST_F(SerialSheet, EscapeClosesTheSheet) {
  UiShellModel model(with_ports({"/dev/ttyUSB0"}));
  EXPECT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(model.state.serial_dialog_open);
}

}  // namespace
