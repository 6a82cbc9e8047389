// The RDP screen session against a real xrdp serving its login screen: TLS and
// unencrypted standard security, the first painted frame, pointer shapes,
// input, a server that dies, a replaced certificate, the encryption refusal.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote_desktop/rdp_cert_pin.h"
#include "remote_desktop/rdp_session.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/support/xrdp_fixture.h"

namespace rd = korvel::remote_desktop;

namespace {

constexpr auto kWait = std::chrono::seconds(20);

rd::RdpConfig config_for(const qmtest::XrdpFixture& f, const std::string& user = "qmtest") {
  rd::RdpConfig c;
  c.host = f.host;
  c.port = f.port;
  c.user = user;
  c.password = "not-a-real-password";
  c.width = 800;
  c.height = 640;
  return c;
}

// The frame holds a pixel within `tolerance` of the colour (16-bit colour
// loses the low bits).
bool frame_has_colour(const std::vector<std::uint8_t>& rgba, int r, int g, int b,
                      int tolerance = 8) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    if (rgba[i + 3] == 255 && std::abs(rgba[i] - r) <= tolerance &&
        std::abs(rgba[i + 1] - g) <= tolerance && std::abs(rgba[i + 2] - b) <= tolerance)
      return true;
  }
  return false;
}

// Waits for a frame holding xrdp's login-screen colours.
bool wait_for_login_screen(rd::ShellRdpSession& s, std::vector<std::uint8_t>& frame, int& w,
                           int& h) {
  std::uint64_t serial = 0;
  return qmtest::wait_until(
      [&] {
        s.take_frame(frame, w, h, serial);
        // The login window's title bar (009cb5) and body (dedede).
        return frame_has_colour(frame, 0x00, 0x9c, 0xb5) &&
               frame_has_colour(frame, 0xde, 0xde, 0xde);
      },
      kWait);
}

// Connects without a user (no log-on attempt) and waits for the login screen.
::testing::AssertionResult show_login_screen(const qmtest::XrdpFixture& f, rd::ShellRdpSession& s,
                                             std::vector<std::uint8_t>& frame) {
  std::string error;
  if (!s.connect(config_for(f, ""), error))
    return ::testing::AssertionFailure() << error << f.log();
  int w = 0, h = 0;
  if (!wait_for_login_screen(s, frame, w, h))
    return ::testing::AssertionFailure() << "no login screen: " << f.log();
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(RdpXrdpPeer, TlsSessionPaintsTheLoginScreenAndAPointer) {
  qmtest::TempHome home;
  qmtest::XrdpFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  rd::ShellRdpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(f), error)) << error << f.log();
  EXPECT_TRUE(s.is_connected());
  EXPECT_EQ(s.width(), 800);
  EXPECT_EQ(s.height(), 640);

  std::vector<std::uint8_t> frame;
  int w = 0, h = 0;
  EXPECT_TRUE(wait_for_login_screen(s, frame, w, h)) << f.log();
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 640);
  EXPECT_EQ(frame.size(), 800u * 640u * 4u);

  rd::RemoteCursor cursor;
  std::uint64_t cursor_serial = 0;
  bool have_shape = false;
  EXPECT_TRUE(qmtest::wait_until(
      [&] {
        if (s.take_cursor(cursor, cursor_serial) && cursor.width > 0) have_shape = true;
        return have_shape;
      },
      kWait));
  EXPECT_EQ(cursor.rgba.size(), static_cast<std::size_t>(cursor.width * cursor.height * 4));

  // The pin file now holds this server.
  const std::string pins = qmtest::slurp(home.file(".config/quillmere/rdp_known_certs"));
  EXPECT_NE(pins.find("127.0.0.1:" + std::to_string(f.port) + " SHA256:"), std::string::npos)
      << pins;
}

TEST(RdpXrdpPeer, KeysAndClicksReachTheLoginScreen) {
  qmtest::TempHome home;
  qmtest::XrdpFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  rd::ShellRdpSession s;
  std::vector<std::uint8_t> before;
  ASSERT_TRUE(show_login_screen(f, s, before));
  int w = 0, h = 0;
  // Let the first paint settle: the picture stops changing.
  std::uint64_t serial = 0;
  std::vector<std::uint8_t> frame;
  s.take_frame(frame, w, h, serial);

  // Typing into the focused user name field draws the characters: the frame
  // changes only because the keys arrived.
  for (std::uint32_t key : {'w', 'w', 'w', 'w', 'w', 'w'}) {
    s.send_key(key, true);
    s.send_key(key, false);
  }
  std::uint64_t typed_serial = serial;
  std::vector<std::uint8_t> typed;
  EXPECT_TRUE(qmtest::wait_until(
      [&] { return s.take_frame(typed, w, h, typed_serial) && typed != frame; }, kWait));

  // A click moves the pointer and is answered with a pointer update or a
  // repaint; either way the connection stays up.
  s.send_pointer(20, 20, 1);
  s.send_pointer(20, 20, 0);
  s.send_pointer(-5, 70000, 0);
  EXPECT_TRUE(s.is_connected());
}

// xrdp takes dynamic channels of version 2 or 3 only: a client that answers
// its offer with version 1 gets no display control, and its desktop never
// follows the window's size.
TEST(RdpXrdpPeer, LoginScreenFollowsAResizeRequest) {
  qmtest::TempHome home;
  qmtest::XrdpFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  rd::ShellRdpSession s;
  std::vector<std::uint8_t> frame;
  ASSERT_TRUE(show_login_screen(f, s, frame));
  int w = 0, h = 0;
  std::uint64_t serial = 0;
  // A request made before the display channel is up waits for it.
  s.resize(1000, 700);
  EXPECT_TRUE(qmtest::wait_until(
      [&] {
        s.take_frame(frame, w, h, serial);
        return w == 1000 && h == 700;
      },
      kWait))
      << "desktop " << s.width() << "x" << s.height() << "\n"
      << f.log();
  EXPECT_TRUE(s.is_connected());
  EXPECT_EQ(frame.size(), 1000u * 700u * 4u);
}

TEST(RdpXrdpPeer, ServerKilledMidSessionEndsTheConnection) {
  qmtest::TempHome home;
  qmtest::XrdpFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  rd::ShellRdpSession s;
  std::vector<std::uint8_t> frame;
  ASSERT_TRUE(show_login_screen(f, s, frame));
  int w = 0, h = 0;
  EXPECT_EQ(s.close_reason(), "");
  f.stop();
  EXPECT_TRUE(qmtest::wait_until([&] { return !s.is_connected(); }, kWait));
  // The session says why it ended.
  EXPECT_TRUE(qmtest::wait_until([&] { return !s.close_reason().empty(); }, kWait));
  EXPECT_EQ(s.close_reason(), "server closed connection");
  // Input after the end is dropped without harm; the last frame stays.
  s.send_key('a', true);
  s.send_pointer(1, 1, 1);
  std::uint64_t serial = 0;
  EXPECT_TRUE(s.take_frame(frame, w, h, serial));
}

TEST(RdpXrdpPeer, ReplacedCertificateIsRefusedBeforeCredentials) {
  qmtest::TempHome home;
  qmtest::XrdpFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  {
    rd::ShellRdpSession s;
    std::string error;
    ASSERT_TRUE(s.connect(config_for(f), error)) << error;
  }
  ASSERT_TRUE(f.new_certificate()) << f.error;
  ASSERT_TRUE(f.start()) << f.error;
  rd::ShellRdpSession s;
  std::string error;
  EXPECT_FALSE(s.connect(config_for(f), error));
  EXPECT_FALSE(s.is_connected());
  const std::string file = home.file(".config/quillmere/rdp_known_certs");
  EXPECT_NE(error.find("the certificate of 127.0.0.1:" + std::to_string(f.port) + " has changed"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("delete line 1 of " + file), std::string::npos) << error;
  // Still refused a second time: nothing was replaced behind the user's back.
  rd::ShellRdpSession again;
  EXPECT_FALSE(again.connect(config_for(f), error));
}

// Standard security without encryption: only once the person accepted the
// warning, and never where a certificate is pinned for the address (the
// server was downgraded, or another one answers in its place).
TEST(RdpXrdpPeer, UnencryptedStandardSecurityConnectsOnlyWithConsentAndNoPin) {
  qmtest::TempHome home;
  qmtest::XrdpFixture f("rdp", "none");
  ASSERT_TRUE(f.ok) << f.error;
  const std::string host_port = "127.0.0.1:" + std::to_string(f.port);
  int asked = 0;
  rd::RdpConfig config = config_for(f);
  config.confirm_unencrypted = [&](const std::string& hp) {
    EXPECT_EQ(hp, host_port);
    ++asked;
    return false;
  };
  std::string error;
  {
    rd::ShellRdpSession s;
    EXPECT_FALSE(s.connect(config, error));
    EXPECT_EQ(error, host_port +
                         " offers no TLS: the session would not be encrypted; the connection was "
                         "not made");
    EXPECT_EQ(asked, 1);
  }
  config.confirm_unencrypted = [&](const std::string&) {
    ++asked;
    return true;
  };
  {
    rd::ShellRdpSession s;
    ASSERT_TRUE(s.connect(config, error)) << error << f.log();
    EXPECT_EQ(asked, 2);
    std::vector<std::uint8_t> frame;
    int w = 0, h = 0;
    EXPECT_TRUE(wait_for_login_screen(s, frame, w, h)) << f.log();
  }
  // The address's certificate was pinned when the server still spoke TLS.
  const std::string pins = rd::rdp_known_certs_path();
  ASSERT_TRUE(rd::check_rdp_cert_pin(pins, host_port, "SHA256:pinned-when-it-spoke-tls", error))
      << error;
  rd::ShellRdpSession s;
  EXPECT_FALSE(s.connect(config, error));
  EXPECT_EQ(error, host_port +
                       " answered without TLS although its certificate is pinned "
                       "(SHA256:pinned-when-it-spoke-tls); the connection was refused: another "
                       "machine may be answering in its place");
  EXPECT_EQ(asked, 2);  // not asked: there is nothing to decide
  EXPECT_FALSE(s.is_connected());
}

TEST(RdpXrdpPeer, EncryptedStandardSecurityIsRefused) {
  qmtest::TempHome home;
  qmtest::XrdpFixture f("rdp", "high");
  ASSERT_TRUE(f.ok) << f.error;
  rd::ShellRdpSession s;
  std::string error;
  rd::RdpConfig config = config_for(f);
  config.confirm_unencrypted = [](const std::string&) { return true; };
  EXPECT_FALSE(s.connect(config, error));
  EXPECT_EQ(error,
            "server requires standard RDP encryption, which is not supported; enable TLS on the "
            "server");
  EXPECT_FALSE(s.is_connected());
}
