// The RDP client against a scripted server (tests/support/rdp_peer.py): the
// Client Info under standard security, clipboard both ways, display control
// and reactivation, hostile PDUs that end the session, a server that stops
// reading, and a send the program slept through.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "remote_desktop/rdp_cert_pin.h"
#include "remote_desktop/rdp_client.h"
#include "remote_desktop/rdp_session.h"
#include "tests/remote_desktop/rdp_script_peer.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace rd = korvel::remote_desktop;

namespace {

using qmtest::kPeerWait;
using qmtest::ScriptPeer;
constexpr auto kWait = kPeerWait;

rd::RdpConfig config_for(const ScriptPeer& p, const std::string& user) {
  rd::RdpConfig c;
  c.host = "127.0.0.1";
  c.port = p.port;
  c.user = user;
  c.password = "s3cret-\xF0\x9F\x98\x80";
  c.width = 64;
  c.height = 48;
  return c;
}

}  // namespace

TEST(RdpScriptPeer, StandardSecurityKeepsThePasswordHome) {
  qmtest::TempHome home;
  ScriptPeer peer("paint", false);
  ASSERT_TRUE(peer.ok) << peer.error;
  rd::ShellRdpSession s;
  std::string error;
  rd::RdpConfig config = config_for(peer, "CORP\\ann");
  config.confirm_unencrypted = [](const std::string&) { return true; };
  ASSERT_TRUE(s.connect(config, error)) << error << peer.log();
  EXPECT_TRUE(peer.wait_log("clientinfo domain=CORP user=ann password_len=0 autologon=0"))
      << peer.log();
  EXPECT_TRUE(peer.wait_log("cookie Cookie: mstshash=CORP\\ann")) << peer.log();

  std::vector<std::uint8_t> frame;
  int w = 0, h = 0;
  std::uint64_t serial = 0;
  ASSERT_TRUE(qmtest::wait_until([&] { return s.take_frame(frame, w, h, serial); }, kWait));
  EXPECT_EQ(w, 64);
  EXPECT_EQ(frame[0], 255);
  EXPECT_EQ(frame[3], 255);
  EXPECT_FALSE(s.take_frame(frame, w, h, serial));  // taken once

  s.send_key('A', true);
  s.send_key('A', false);
  EXPECT_TRUE(peer.wait_log("input 0004 8000 42 0")) << peer.log();
  EXPECT_NE(peer.log().find("input 0004 0000 42 0\ninput 0004 0000 30 0\ninput 0004 8000 30 0"),
            std::string::npos)
      << peer.log();
  s.send_pointer(-5, 70000, 1);
  EXPECT_TRUE(peer.wait_log("input 8001 9000 0 65535")) << peer.log();
  // A "/" typed with Shift held (other local layouts put it there) reaches
  // the server with Shift up around it, so it types "/" and not "?".
  s.send_key(0xFFE1, true);
  s.send_key('/', true);
  s.send_key('/', false);
  s.send_key(0xFFE1, false);
  EXPECT_TRUE(peer.wait_log("input 0004 8000 53 0")) << peer.log();
  EXPECT_TRUE(
      peer.wait_log("input 0004 0000 42 0\ninput 0004 8000 42 0\ninput 0004 0000 53 0\n"
                    "input 0004 8000 53 0\ninput 0004 0000 42 0\ninput 0004 8000 42 0"))
      << peer.log();
}

// A server that answers without TLS: refused where a certificate is pinned
// for its address (someone else answers, or the server was downgraded) and
// where the pins cannot be read; on first contact connected to only when the
// person accepts the warning, and never asked where it is refused anyway.
TEST(RdpScriptPeer, ServerWithoutTlsNeedsConsentAndNoPin) {
  enum class Pins { None, Pinned, Unreadable };
  struct Case {
    const char* name;
    Pins pins;
    int answer;  // -1 no prompt, 0 refuse, 1 accept
    const char* error;  // "" connects
    bool asked;
  };
  const Case cases[] = {
      {"no prompt", Pins::None, -1, " offers no TLS: the session would not be encrypted", false},
      {"refused", Pins::None, 0, " offers no TLS: the session would not be encrypted", true},
      {"accepted", Pins::None, 1, "", true},
      {"pinned", Pins::Pinned, 1, " answered without TLS although its certificate is pinned",
       false},
      {"unreadable pins", Pins::Unreadable, 1, "cannot read the RDP certificate pins in ", false},
  };
  for (const Case& c : cases) {
    qmtest::TempHome home;
    ScriptPeer peer("paint", false);
    ASSERT_TRUE(peer.ok) << peer.error;
    const std::string host_port = "127.0.0.1:" + std::to_string(peer.port);
    const std::string pins = rd::rdp_known_certs_path();
    std::filesystem::create_directories(pins.substr(0, pins.rfind('/')));
    const std::string other = "desk.example:3389 SHA256:keep-me\n";
    if (c.pins == Pins::Pinned)
      qmtest::write_file(pins, other + host_port + " SHA256:pinned-key\n");
    if (c.pins == Pins::Unreadable) { ASSERT_EQ(::mkfifo(pins.c_str(), 0600), 0); }
    rd::RdpConfig config = config_for(peer, "ann");
    std::vector<std::string> asked;
    if (c.answer >= 0)
      config.confirm_unencrypted = [&](const std::string& hp) {
        asked.push_back(hp);
        return c.answer == 1;
      };
    rd::ShellRdpSession s;
    std::string error;
    const bool ok = s.connect(config, error);
    EXPECT_EQ(ok, *c.error == '\0') << c.name << ": " << error;
    if (*c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_TRUE(peer.wait_log("peer-end")) << c.name << "\n" << peer.log();
      EXPECT_EQ(peer.log().find("clientinfo"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(peer.wait_log("clientinfo domain= user=ann password_len=0")) << peer.log();
    }
    EXPECT_EQ(asked, c.asked ? std::vector<std::string>{host_port} : std::vector<std::string>{})
        << c.name;
    // The pins are as they were.
    if (c.pins == Pins::Pinned) {
      EXPECT_EQ(qmtest::read_file(pins), other + host_port + " SHA256:pinned-key\n");
    }
    struct stat st {};
    if (c.pins == Pins::Unreadable) {
      EXPECT_TRUE(::lstat(pins.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << c.name;
    }
  }
}

// The pin file cannot be read (here a FIFO planted at its path): a TLS server
// is refused with the read error, and the file is not replaced by one holding
// only this server's pin.
TEST(RdpScriptPeer, UnreadablePinFileRefusesTheTlsServerAndStaysAsItIs) {
  qmtest::TempHome home;
  ScriptPeer peer("paint", true);
  ASSERT_TRUE(peer.ok) << peer.error;
  const std::string pins = rd::rdp_known_certs_path();
  std::filesystem::create_directories(pins.substr(0, pins.rfind('/')));
  ASSERT_EQ(::mkfifo(pins.c_str(), 0600), 0);
  rd::ShellRdpSession s;
  std::string error;
  EXPECT_FALSE(s.connect(config_for(peer, "CORP\\ann"), error));
  EXPECT_EQ(error, "cannot read the RDP certificate pins in " + pins + ": " + pins +
                       " is not a regular file; the connection was refused");
  struct stat st {};
  EXPECT_TRUE(::lstat(pins.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_TRUE(peer.wait_log("peer-end")) << peer.log();
  EXPECT_EQ(peer.log().find("clientinfo"), std::string::npos) << peer.log();
}

TEST(RdpScriptPeer, TlsClientInfoCarriesThePasswordAndSplitDomain) {
  qmtest::TempHome home;
  ScriptPeer peer("paint", true);
  ASSERT_TRUE(peer.ok) << peer.error;
  rd::ShellRdpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(peer, "CORP\\ann"), error)) << error << peer.log();
  // "s3cret-" and a surrogate pair: 9 UTF-16 units.
  EXPECT_TRUE(peer.wait_log("clientinfo domain=CORP user=ann password_len=18 autologon=1"))
      << peer.log();
}

TEST(RdpScriptPeer, ClipboardBothWays) {
  qmtest::TempHome home;
  ScriptPeer peer("clipboard", true);
  ASSERT_TRUE(peer.ok) << peer.error;
  rd::ShellRdpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(peer, ""), error)) << error << peer.log();
  EXPECT_TRUE(peer.wait_log("requested 13")) << peer.log();
  std::string text;
  ASSERT_TRUE(qmtest::wait_until([&] { return s.take_clipboard(text); }, kWait)) << peer.log();
  EXPECT_EQ(text, "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_FALSE(s.take_clipboard(text));

  s.send_clipboard("\xC3\xA9\xF0\x9F\x98\x80");
  // Unicode: U+00E9, then U+1F600 as a surrogate pair; 8-bit text: Latin-1
  // with "?" for the emoji.
  EXPECT_TRUE(peer.wait_log("clipdata13 e9003dd800de0000")) << peer.log();
  EXPECT_TRUE(peer.wait_log("clipdata1 e93f00")) << peer.log();
}

TEST(RdpScriptPeer, DisplayControlAndReactivation) {
  qmtest::TempHome home;
  ScriptPeer peer("display", true);
  ASSERT_TRUE(peer.ok) << peer.error;
  rd::ShellRdpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(peer, ""), error)) << error << peer.log();
  ASSERT_TRUE(peer.wait_log("ready-for-resize")) << peer.log();
  EXPECT_NE(peer.log().find("dvc-caps v2"), std::string::npos);
  EXPECT_NE(peer.log().find("create-other c0000001"), std::string::npos);
  EXPECT_NE(peer.log().find("create-display 00000000"), std::string::npos);
  // Before the capabilities: only the last request is kept.
  s.resize(800, 600);
  s.resize(1921, 1080);
  EXPECT_TRUE(peer.wait_log("layout 1920 1080")) << peer.log();
  EXPECT_TRUE(peer.wait_log("reactivated share=000203ea")) << peer.log();
  EXPECT_TRUE(qmtest::wait_until([&] { return s.width() == 640 && s.height() == 480; }, kWait));
  std::vector<std::uint8_t> frame;
  int w = 0, h = 0;
  std::uint64_t serial = 0;
  ASSERT_TRUE(qmtest::wait_until(
      [&] {
        s.take_frame(frame, w, h, serial);
        return w == 640;
      },
      kWait));
  EXPECT_EQ(frame.size(), 640u * 480u * 4u);
  EXPECT_EQ(frame[0], 0);  // the picture is cleared by the new size
}

// A server that stops reading: the sends stall, the session ends, and its
// close reason says why.
TEST(RdpScriptPeer, ServerThatStopsReadingEndsTheSessionWithTheReason) {
  qmtest::TempHome home;
  ScriptPeer peer("stall", true);
  ASSERT_TRUE(peer.ok) << peer.error;
  rd::ShellRdpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(peer, ""), error)) << error << peer.log();
  ASSERT_TRUE(peer.wait_log("stalled")) << peer.log();
  // Pointer events until the socket's buffers are full and a send gives up.
  for (int i = 0; i < 5000000 && s.is_connected(); ++i) s.send_pointer(i % 64, i % 48, 0);
  EXPECT_FALSE(s.is_connected());
  EXPECT_TRUE(qmtest::wait_until([&] { return !s.close_reason().empty(); }, kWait));
  EXPECT_EQ(s.close_reason(), "the server stopped reading what we send");
}

// The whole program stopped (a laptop's lid closed) for longer than the send
// stall limit while a send waited on a server that had stopped reading; the
// server reads again before the program runs again. Once awake the send goes
// on and the session stays.
TEST(RdpScriptPeer, ASendTheProgramSleptThroughGoesOn) {
  using namespace std::chrono_literals;
  qmtest::TempHome home;
  ScriptPeer peer("stall-then-read", true);
  ASSERT_TRUE(peer.ok) << peer.error;
  rd::ShellRdpSession s;
  std::string error;
  ASSERT_TRUE(s.connect(config_for(peer, ""), error)) << error << peer.log();
  ASSERT_TRUE(peer.wait_log("stalled")) << peer.log();
  // Pointer events until a send waits for room.
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> last_return{0};
  auto ticks = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  last_return = ticks();
  std::thread sender([&] {
    for (int i = 0; !stop && s.is_connected(); ++i) {
      s.send_pointer(i % 64, i % 48, 0);
      last_return = ticks();
    }
  });
  const auto held = std::chrono::duration_cast<std::chrono::steady_clock::duration>(500ms).count();
  const bool waiting =
      qmtest::wait_until([&] { return ticks() - last_return.load() > held; }, kWait);
  if (waiting) {
    const std::string go = peer.dir + "/go";
    const char* go_path = go.c_str();
    // 7 s asleep, past the 5 s limit; the server reads from the start of it.
    qmtest::StoppedForAWhile asleep(7000ms, [go_path] {
      const int fd = ::open(go_path, O_CREAT | O_WRONLY, 0600);
      if (fd >= 0) ::close(fd);
    });
    EXPECT_GT(asleep.waker, 0);
  }
  stop = true;
  sender.join();
  ASSERT_TRUE(waiting) << "no send waited for room";
  EXPECT_TRUE(peer.wait_log("reading")) << peer.log();
  EXPECT_TRUE(s.is_connected()) << s.close_reason();
  EXPECT_EQ(s.close_reason(), "");
}

// The whole program stopped (a laptop's lid closed) while the connect waited
// for the server's first answer, for longer than the connection sequence's
// 30 s; the server answers as the program runs again. The connect goes on.
TEST(RdpScriptPeer, AConnectTheProgramSleptThroughGoesOn) {
  using namespace std::chrono_literals;
  qmtest::TempHome home;
  ScriptPeer peer("late-answer", true);
  ASSERT_TRUE(peer.ok) << peer.error;
  rd::ShellRdpSession s;
  bool connected = false;
  std::string error;
  std::thread connect([&] { connected = s.connect(config_for(peer, ""), error); });
  const bool asked = peer.wait_log("requested protocols");
  if (asked) {
    const std::string go = peer.dir + "/go";
    const char* go_path = go.c_str();
    qmtest::StoppedForAWhile asleep(31000ms, [go_path] {
      const int fd = ::open(go_path, O_CREAT | O_WRONLY, 0600);
      if (fd >= 0) ::close(fd);
    });
    EXPECT_GT(asleep.waker, 0);
  } else {
    qmtest::write_file(peer.dir + "/go", "");  // lets the peer end
  }
  connect.join();
  ASSERT_TRUE(asked) << peer.log();
  EXPECT_TRUE(connected) << error << "\n" << peer.log();
  EXPECT_TRUE(s.is_connected());
}

TEST(RdpScriptPeer, HostilePdusEndTheSession) {
  struct Case {
    const char* scenario;
    const char* reason;
  } cases[] = {{"bad-tpkt", "connection closed"}, {"bad-fastpath", "fast-path read failed"}};
  for (const auto& c : cases) {
    qmtest::TempHome home;
    ScriptPeer peer(c.scenario, true);
    ASSERT_TRUE(peer.ok) << peer.error;
    rd::RdpClient client;
    std::mutex m;
    std::string reason;
    client.on_closed = [&](const std::string& r) {
      std::lock_guard lock(m);
      reason = r;
    };
    rd::RdpClientConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = peer.port;
    cfg.width = 64;
    cfg.height = 48;
    std::string error;
    ASSERT_TRUE(client.connect(cfg, error)) << error;
    EXPECT_TRUE(qmtest::wait_until([&] { return !client.connected; }, kWait)) << c.scenario;
    std::lock_guard lock(m);
    EXPECT_EQ(reason, c.reason) << c.scenario;
  }
}
