// The VNC screen against real servers: TigerVNC's Xvnc and x11vnc on Xvfb,
// with and without a password. What is drawn on the X display shows in the
// frame, pointer events move the X pointer, the clipboard goes both ways in
// Latin-1, and a server that goes away ends the session but keeps the frame.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "remote_desktop/vnc_session.h"
#include "tests/support/vnc_fixture.h"
#include "tests/support/wait_until.h"

using namespace korvel::remote_desktop;
using qmtest::VncServerFixture;
using qmtest::VncServerKind;

namespace {

constexpr auto kWait = std::chrono::seconds(20);

#define REQUIRE_SERVER(f) \
  if (!(f).ok) GTEST_FAIL() << "VNC fixture: " << (f).error

const char* kind_name(VncServerKind kind) {
  return kind == VncServerKind::Xvnc ? "Xvnc" : "x11vnc";
}

VncConfig config_of(const VncServerFixture& f, const std::string& password) {
  return VncConfig{f.host, f.port, password};
}

// Takes frames until the pixel at (x, y) is r, g, b (opaque).
bool wait_for_pixel(ShellVncSession& s, int x, int y, std::uint8_t r, std::uint8_t g,
                    std::uint8_t b, std::string& seen) {
  std::vector<std::uint8_t> pixels;
  std::uint64_t serial = 0;
  return qmtest::wait_until(
      [&] {
        int w = 0, h = 0;
        s.take_frame(pixels, w, h, serial);
        if (x >= w || y >= h || pixels.size() < static_cast<std::size_t>(w) * h * 4) return false;
        const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        seen = std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) +
               "," + std::to_string(p[3]);
        return p[0] == r && p[1] == g && p[2] == b && p[3] == 255;
      },
      kWait);
}

}  // namespace

class VncServers : public ::testing::TestWithParam<VncServerKind> {};

TEST_P(VncServers, PasswordsRightWrongAndEmpty) {
  VncServerFixture f(GetParam(), "s3cret-pw");
  REQUIRE_SERVER(f);
  struct Case {
    const char* password;
    bool ok;
    const char* error;
  };
  for (const Case& c : {Case{"s3cret-pw", true, ""},
                        Case{"wrong", false, "VNC authentication failed (wrong password?)"},
                        Case{"", false, "VNC password required"}}) {
    ShellVncSession session;
    std::string error;
    EXPECT_EQ(session.connect(config_of(f, c.password), error), c.ok) << c.password;
    EXPECT_EQ(error, c.error) << c.password;
    EXPECT_EQ(session.is_connected(), c.ok);
    if (c.ok) {
      EXPECT_EQ(session.width(), 800);
      EXPECT_EQ(session.height(), 600);
    }
  }
}

TEST_P(VncServers, NoneSecurityShowsThePaintedColour) {
  VncServerFixture f(GetParam(), "");
  REQUIRE_SERVER(f);
  ShellVncSession session;
  std::string error;
  ASSERT_TRUE(session.connect(config_of(f, ""), error)) << error << f.log();
  ASSERT_EQ(f.run_x({"xsetroot", "-solid", "#ff8000"}), 0);
  std::string seen;
  EXPECT_TRUE(wait_for_pixel(session, 5, 5, 255, 128, 0, seen)) << seen;
  EXPECT_TRUE(wait_for_pixel(session, 799, 599, 255, 128, 0, seen)) << seen;
  ASSERT_EQ(f.run_x({"xsetroot", "-solid", "#1040c0"}), 0);
  EXPECT_TRUE(wait_for_pixel(session, 400, 20, 0x10, 0x40, 0xc0, seen)) << seen;
}

TEST_P(VncServers, PointerEventsMoveTheXPointer) {
  VncServerFixture f(GetParam(), "pointer-pw");
  REQUIRE_SERVER(f);
  ShellVncSession session;
  std::string error;
  ASSERT_TRUE(session.connect(config_of(f, "pointer-pw"), error)) << error;
  struct Case {
    int x, y;
    const char* want;
  };
  for (const Case& c : {Case{123, 45, "x:123 y:45 "}, Case{-20, 5000, "x:0 y:599 "}}) {
    session.send_pointer(c.x, c.y, 0);
    std::string where;
    EXPECT_TRUE(qmtest::wait_until(
        [&] {
          f.run_x({"xdotool", "getmouselocation"}, &where);
          return where.rfind(c.want, 0) == 0;
        },
        kWait))
        << where;
  }
}

TEST_P(VncServers, ServerStoppedMidSessionKeepsTheLastFrame) {
  VncServerFixture f(GetParam(), "");
  REQUIRE_SERVER(f);
  ShellVncSession session;
  std::string error;
  ASSERT_TRUE(session.connect(config_of(f, ""), error)) << error;
  ASSERT_EQ(f.run_x({"xsetroot", "-solid", "#00ff00"}), 0);
  std::string seen;
  ASSERT_TRUE(wait_for_pixel(session, 10, 10, 0, 255, 0, seen)) << seen;
  EXPECT_EQ(session.close_reason(), "");
  f.stop();
  EXPECT_TRUE(qmtest::wait_until([&] { return !session.is_connected(); }, kWait));
  // The session says why it ended.
  EXPECT_TRUE(qmtest::wait_until([&] { return !session.close_reason().empty(); }, kWait));
  EXPECT_EQ(session.close_reason(), "server closed connection");
  std::vector<std::uint8_t> pixels;
  int w = 0, h = 0;
  std::uint64_t serial = 0;
  ASSERT_TRUE(session.take_frame(pixels, w, h, serial));
  EXPECT_EQ(w, 800);
  EXPECT_EQ(pixels[(10 * 800 + 10) * 4 + 1], 255);
  session.send_key('a', true);  // dropped
}

INSTANTIATE_TEST_SUITE_P(Servers, VncServers,
                         ::testing::Values(VncServerKind::Xvnc, VncServerKind::X11vnc),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

TEST(VncXvnc, ClipboardBothWaysInLatin1) {
  VncServerFixture f(VncServerKind::Xvnc, "clip-pw");
  REQUIRE_SERVER(f);
  ShellVncSession session;
  std::string error;
  ASSERT_TRUE(session.connect(config_of(f, "clip-pw"), error)) << error;

  // Server to client: the X clipboard's UTF-8 reaches us as Latin-1 ("€" has
  // no Latin-1 form: the server sends "?") and is handed over as UTF-8.
  const std::string file = f.temp_dir + "/clip.txt";
  std::ofstream(file) << "caf\xC3\xA9 \xE2\x82\xAC";
  f.start_x({"xclip", "-selection", "clipboard", "-quiet", "-i", file});
  std::string text;
  ASSERT_TRUE(qmtest::wait_until([&] { return session.take_clipboard(text); }, kWait));
  EXPECT_EQ(text, "caf\xC3\xA9 ?");

  // Client to server: sent as Latin-1, the X side sees UTF-8 again.
  session.send_clipboard("na\xC3\xAFve \xE2\x82\xAC");
  std::string out;
  EXPECT_TRUE(qmtest::wait_until(
      [&] {
        out.clear();
        f.run_x({"xclip", "-selection", "clipboard", "-o"}, &out, 3000);
        return out == "na\xC3\xAFve ?";
      },
      kWait))
      << out;
}
