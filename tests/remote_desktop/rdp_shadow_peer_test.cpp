// The RDP screen session against FreeRDP's shadow server: the colour painted
// on the shadowed X screen arrives in the frame.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "remote_desktop/rdp_session.h"
#include "tests/support/rdp_shadow_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace rd = korvel::remote_desktop;

TEST(RdpShadowPeer, PaintedColourArrivesInTheFrame) {
  qmtest::TempHome home;
  qmtest::RdpShadowFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(f.paint_root("#00c000"));
  rd::ShellRdpSession s;
  rd::RdpConfig c;
  c.host = f.host;
  c.port = f.port;
  c.width = 1280;
  c.height = 1024;
  std::string error;
  ASSERT_TRUE(s.connect(c, error)) << error << f.log();
  std::vector<std::uint8_t> frame;
  int w = 0, h = 0;
  std::uint64_t serial = 0;
  // The middle of the screen shows the painted green (16-bit colour keeps it
  // within a few steps).
  auto green_middle = [&] {
    s.take_frame(frame, w, h, serial);
    if (w <= 0 || frame.size() != static_cast<std::size_t>(w) * h * 4) return false;
    const std::size_t at = (static_cast<std::size_t>(h / 2) * w + w / 2) * 4;
    return frame[at] < 8 && std::abs(frame[at + 1] - 0xC0) < 8 && frame[at + 2] < 8 &&
           frame[at + 3] == 255;
  };
  EXPECT_TRUE(qmtest::wait_until(green_middle, std::chrono::seconds(30))) << f.log();
  EXPECT_TRUE(s.is_connected());
}
