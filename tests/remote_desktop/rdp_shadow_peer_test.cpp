// The RDP screen session against FreeRDP's shadow server: the colour painted
// on the shadowed X screen arrives in the frame, over TLS and after
// network-level authentication (CredSSP) of a local and a domain account.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "remote_desktop/rdp_session.h"
#include "tests/support/rdp_shadow_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace rd = korvel::remote_desktop;

namespace {

// The middle of the screen shows the painted green (16-bit colour keeps it
// within a few steps).
::testing::AssertionResult green_arrives(rd::ShellRdpSession& s) {
  std::vector<std::uint8_t> frame;
  int w = 0, h = 0;
  std::uint64_t serial = 0;
  auto green_middle = [&] {
    s.take_frame(frame, w, h, serial);
    if (w <= 0 || frame.size() != static_cast<std::size_t>(w) * h * 4) return false;
    const std::size_t at = (static_cast<std::size_t>(h / 2) * w + w / 2) * 4;
    return frame[at] < 8 && std::abs(frame[at + 1] - 0xC0) < 8 && frame[at + 2] < 8 &&
           frame[at + 3] == 255;
  };
  if (!qmtest::wait_until(green_middle, std::chrono::seconds(30)))
    return ::testing::AssertionFailure() << "no green frame";
  return ::testing::AssertionSuccess();
}

rd::RdpConfig config_for(const qmtest::RdpShadowFixture& f, const std::string& user = "",
                         const std::string& password = "") {
  rd::RdpConfig c;
  c.host = f.host;
  c.port = f.port;
  c.user = user;
  c.password = password;
  c.width = 1280;
  c.height = 1024;
  return c;
}

}  // namespace

TEST(RdpShadowPeer, PaintedColourArrivesInTheFrame) {
  qmtest::TempHome home;
  qmtest::RdpShadowFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(f.paint_root("#00c000"));
  rd::ShellRdpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();
  EXPECT_TRUE(green_arrives(s)) << f.log();
  EXPECT_TRUE(s.is_connected());
}

TEST(RdpShadowPeer, NetworkLevelAuthenticationOfLocalAndDomainAccounts) {
  qmtest::TempHome home;
  qmtest::RdpShadowFixture f({{"qmuser", "pw-\xC3\xA9t\xC3\xA9", ""}, {"ann", "corp-pw", "CORP"}});
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(f.paint_root("#00c000"));
  {
    rd::ShellRdpSession s;
    std::string error;
    ASSERT_TRUE(s.connect(config_for(f, "qmuser", "pw-\xC3\xA9t\xC3\xA9"), error))
        << error << f.log();
    EXPECT_TRUE(green_arrives(s)) << f.log();
  }
  rd::ShellRdpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f, "CORP\\ann", "corp-pw"), error)) << error << f.log();
  EXPECT_TRUE(green_arrives(s)) << f.log();
}

TEST(RdpShadowPeer, NetworkLevelAuthenticationRefusesAWrongPassword) {
  qmtest::TempHome home;
  qmtest::RdpShadowFixture f({{"qmuser", "right", ""}});
  ASSERT_TRUE(f.ok) << f.error;
  // The server closes the connection after our AUTHENTICATE message (its log
  // says "client authentication failure"): that is a refused logon, and the
  // text says so. (An account without domain in its SAM file matches any
  // domain, so a domain is no refusal case here.)
  for (const auto& [user, password] :
       {std::pair<std::string, std::string>{"qmuser", "wrong"}, {"nobody", "right"}}) {
    rd::ShellRdpSession s;
    std::string error;
    EXPECT_FALSE(s.connect(config_for(f, user, password), error)) << user;
    EXPECT_EQ(error, "the server refused the user name or password") << user << "\n" << f.log();
  }
  // Without a user the client asks for TLS alone, which this server refuses.
  rd::ShellRdpSession s;
  std::string error;
  EXPECT_FALSE(s.connect(config_for(f), error));
  EXPECT_EQ(error, "RDP negotiation failed: HYBRID_REQUIRED_BY_SERVER");
}

// The shadow server's desktop keeps the size of its X screen (1280 x 1024)
// whatever size the client asks for: the session takes the server's size, so
// the whole screen, its bottom right corner included, reaches the frame.
TEST(RdpShadowPeer, AskedSizeOtherThanTheServerDesktopShowsTheWholeDesktop) {
  qmtest::TempHome home;
  qmtest::RdpShadowFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(f.paint_root("#00c000"));
  for (const auto& [asked_w, asked_h] : {std::pair<int, int>{1024, 640}, {1600, 1200}}) {
    rd::ShellRdpSession s;
    rd::RdpConfig c = config_for(f);
    c.width = static_cast<std::uint16_t>(asked_w);
    c.height = static_cast<std::uint16_t>(asked_h);
    std::string error;
    ASSERT_TRUE(s.connect(c, error)) << error << f.log();
    EXPECT_EQ(s.width(), 1280) << asked_w;
    EXPECT_EQ(s.height(), 1024) << asked_h;
    std::vector<std::uint8_t> frame;
    int w = 0, h = 0;
    std::uint64_t serial = 0;
    auto green_corner = [&] {
      s.take_frame(frame, w, h, serial);
      if (w != 1280 || h != 1024 || frame.size() != 1280u * 1024 * 4) return false;
      const std::size_t at = (1023u * 1280 + 1279) * 4;
      return frame[at] < 8 && std::abs(frame[at + 1] - 0xC0) < 8 && frame[at + 2] < 8 &&
             frame[at + 3] == 255;
    };
    EXPECT_TRUE(qmtest::wait_until(green_corner, std::chrono::seconds(30)))
        << asked_w << "x" << asked_h << ": frame " << w << "x" << h << "\n"
        << f.log();
  }
}
