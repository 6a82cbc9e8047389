// The serial connection sheet without a window: the first opening, choosing a
// port and a rate, the four-row limit, Connect with and without ports, Cancel,
// the backdrop, and what the main view does with the sheet's answer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "render/font_discovery.h"
#include "tests/ui/screens/hosts_test_util.h"
#include "ui/dialogs/serial_sheet.h"

namespace {

using namespace korvel::ui;

// Drives the serial sheet by feeding pointer frames to a model and then reading back the model's
// state. The fixture draws it in two ways: the sheet alone, where only the returned answer
// matters, and the overlay, which also applies that answer to the model. Click targets come from
// the sheet's own rectangle functions, so they hold only while the drawing uses the same window
// rectangle. The chosen port index and rate live in the model's state, and Connect turns them into
// a request that a test takes from the model.
constexpr UiRect kWindow{0, 0, 1280, 800};

float cx(const UiRect& r) { return r.x + r.w / 2; }
float cy(const UiRect& r) { return r.y + r.h / 2; }

// Whether a serial-connect request was left (and takes it).
bool connect_requested(UiShellModel& model) {
  // The port and rate are thrown away here, so a test that checks their values has to call
  // take_serial_connect itself, before anything else takes the request.
  std::string port;
  std::int32_t baud = 0;
  return model.take_serial_connect(port, baud);
}

class SerialSheet : public uitest::ToolkitState {
 protected:
  std::unique_ptr<korvel::render::FontAtlas> font = uitest::make_mono_atlas();
  hoststest::English english;
  // Starts at -1, which tells a sheet that was never drawn from one that was drawn and gave the
  // answer 0.
  std::int32_t last = -1;
  // Must be computed from the same window as the draws below, or the clicks land beside their
  // targets.
  const UiRect sheet = serial_sheet_rect(kWindow);

  // Frames of the sheet alone, its answer in `last`.
  hoststest::Frames sheet_frames(UiShellModel& model) {
    // Draws whether or not the dialog is open and leaves the answer unapplied. The lambda holds
    // the fixture's pointer, so the frames must not outlive the test.
    return hoststest::Frames(model, [this](UiShellModel& m, PanelList& p, GlyphList& g) {
      last = draw_serial_dialog(m.layer_breaks, kWindow, m.state, *font, m.input, p, g);
    });
  }
  // Frames of the overlay as the main view draws it.
  hoststest::Frames overlay_frames(UiShellModel& model) {
    return hoststest::Frames(model, [this](UiShellModel& m, PanelList& p, GlyphList& g) {
      // The open flag is checked on each frame, so once an answer has closed the sheet, later
      // frames draw nothing of it and cannot answer again.
      if (m.state.serial_dialog_open) draw_serial_dialog_overlay(m, kWindow, *font, p, g);
    });
  }
  // Opens the sheet by setting the flag directly. The port index and rate keep the state's
  // defaults, 0 and 115200, which the tests below rely on.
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

// At every interface text size the baud chips stay inside the sheet's column, side by side,
// each label inside its chip, and a click on the last one chooses it: at the largest size the
// row ran out of the sheet on the right.
TEST_F(SerialSheet, BaudChipsStayInsideTheSheetAtEveryTextSize) {
  korvel::render::FontAtlas ui_font;
  std::string error;
  ASSERT_TRUE(ui_font.init(korvel::render::default_ui_font_path(), {uitest::kCjk}, 24, error))
      << error;
  for (const int px : {19, 24, 34}) {
    ui_font.set_pixel_size(px);
    ui_font.set_base_size(1.0f);
    UiShellModel model(with_ports({"/dev/ttyUSB0"}));
    UiInput input;
    PanelList panels;
    GlyphList glyphs;
    // The pointer is kept far off the sheet, so no chip is hovered or pressed while it is
    // measured.
    input.begin_frame(uitest::at(-100, -100), UiNavKey::None);
    draw_serial_dialog(model.layer_breaks, kWindow, model.state, ui_font, input, panels, glyphs);
    // The right edge of what has been placed so far, starting at the column's left edge, 24 px
    // into the sheet. Each chip must begin at or after it, which rules out overlap, and its last
    // value is checked against the column's right edge.
    float right = sheet.x + 24;
    for (std::size_t i = 0; i < kSerialBauds.size(); ++i) {
      const UiRect chip = serial_baud_chip_rect(ui_font, sheet, i);
      EXPECT_GE(chip.x, right) << "px " << px << " chip " << i;
      right = chip.x + chip.w;
      int inside = 0;
      for (const auto& q : glyphs) {
        const float mid_x = q.dest[0] + q.dest[2] / 2, mid_y = q.dest[1] + q.dest[3] / 2;
        // A glyph belongs to the chip that holds its centre. One that sticks out over the chip's
        // edge is therefore still counted, and then fails the edge checks below instead of being
        // skipped.
        if (q.dest[2] <= 0 || mid_y < chip.y || mid_y > chip.y + chip.h || mid_x < chip.x ||
            mid_x > chip.x + chip.w)
          continue;
        ++inside;
        EXPECT_GE(q.dest[0], chip.x) << "px " << px << " chip " << i;
        EXPECT_LE(q.dest[0] + q.dest[2], chip.x + chip.w) << "px " << px << " chip " << i;
      }
      // One glyph per digit, so 9600 needs four and 115200 six; a label with digits missing would
      // fail here.
      EXPECT_EQ(inside, static_cast<int>(std::to_string(kSerialBauds[i]).size()))
          << "px " << px << " chip " << i;
    }
    EXPECT_LE(right, sheet.x + sheet.w - 24) << "px " << px;
  }
}

TEST_F(SerialSheet, RowsAndChipsChooseAndTheChoiceOutlivesCancel) {
  struct Case {
    const char* name;
    std::function<void(hoststest::Frames&, const UiRect&, korvel::render::FontAtlas&)> act;
    std::int32_t port;
    std::int32_t baud;
  };
  // Each case names the port index and rate expected after one action. A case that touches only
  // one of them expects the other at its default, index 0 or 115200.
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
         // Index 4 is a valid port in the five-port list, so the unchanged choice shows that the
         // limit is on rows, not on ports.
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
    // A new model for each case, so no choice carries over. Five ports are one more than the rows
    // shown.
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
  // Set beforehand so that the check below proves Connect switches the local terminal mode off.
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
  // The request carries the port's path, not its index: row 1 becomes the second path, and chip 5
  // becomes 230400.
  EXPECT_EQ(port, "/dev/ttyACM3");
  EXPECT_EQ(baud, 230400);
}

TEST_F(SerialSheet, AnIndexOutsideTheListClosesWithoutARequest) {
  UiShellModel model(with_ports({"/dev/ttyUSB0"}));
  // The list is not empty, so Connect still answers, but index 3 names no port in a list of one.
  // The sheet closes, no request is left and the page stays on Hosts.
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
  // The sheet is still open after the click, so its last frame includes the button. Its panel is
  // found by position and width, and the alpha is compared within 0.01 because it is a float.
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
  // Asks the model directly, with no frame drawn; true means that an overlay was there to close.
  EXPECT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(model.state.serial_dialog_open);
}

}  // namespace
