// The RDP screen session's own logic (keysyms, buttons, configuration, frame
// hand-over) and the client's update dispatch driven with PDUs directly.

#include "remote_desktop/rdp_session.h"

#include <gtest/gtest.h>

#include "files/le_bytes.h"

namespace rd = korvel::remote_desktop;
using korvel::files::append_u16_le;
using korvel::files::append_u32_le;
using rd::RdpBytes;

namespace {

std::vector<std::vector<int>> key_events(std::uint32_t keysym, bool down,
                                         rd::RdpKeyboardState& state) {
  std::vector<std::vector<int>> out;
  for (const auto& e : rd::rdp_key_events(keysym, down, state))
    out.push_back({e.scancode, e.down ? 1 : 0, e.extended ? 1 : 0});
  return out;
}

std::vector<int> pointer_flags(int x, int y, std::uint8_t buttons, std::uint8_t& last) {
  std::vector<int> out;
  for (const auto& e : rd::rdp_pointer_events(x, y, buttons, last)) out.push_back(e.flags);
  return out;
}

// A Demand Active whose Bitmap capability set announces w x h.
RdpBytes demand_active(std::uint16_t w, std::uint16_t h) {
  RdpBytes set;
  append_u16_le(set, 2);
  append_u16_le(set, 28);
  for (std::uint16_t v : {16, 1, 1, 1}) append_u16_le(set, v);
  append_u16_le(set, w);
  append_u16_le(set, h);
  set.resize(28, 0);
  RdpBytes b;
  append_u16_le(b, static_cast<std::uint16_t>(18 + set.size()));
  append_u16_le(b, 0x11);
  append_u16_le(b, 1002);
  append_u32_le(b, 0x103EA);
  append_u16_le(b, 0);  // no source descriptor
  append_u16_le(b, static_cast<std::uint16_t>(4 + set.size()));
  append_u16_le(b, 1);
  append_u16_le(b, 0);
  b.insert(b.end(), set.begin(), set.end());
  return b;
}

// A bitmap update (after the fast-path header) painting one raw 16-bit pixel
// pair at (x, y), or a rectangle wholly outside a small desktop.
RdpBytes bitmap_update(std::uint16_t x, std::uint16_t y, std::uint16_t pixel) {
  RdpBytes b;
  append_u16_le(b, 1);  // bitmap
  append_u16_le(b, 1);  // one rectangle
  for (std::uint16_t v : {x, y, static_cast<std::uint16_t>(x + 1), y, std::uint16_t{2},
                          std::uint16_t{1}, std::uint16_t{16}, std::uint16_t{0}, std::uint16_t{4}})
    append_u16_le(b, v);
  append_u16_le(b, pixel);
  append_u16_le(b, pixel);
  return b;
}

RdpBytes fast_path(std::uint8_t header, const RdpBytes& data) {
  RdpBytes b{header};
  if ((header >> 6) == 2) b.push_back(0x20);  // compressed
  append_u16_le(b, static_cast<std::uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace

TEST(RdpSession, ConfigFromSavedHost) {
  korvel::core::SavedSession host;
  host.host = "h";
  host.port = 0;
  host.username = "CORP\\ann";
  struct Case {
    std::uint16_t w, h, out_w, out_h;
  } cases[] = {{0, 600, 1280, 800}, {1366, 500, 1364, 640}, {5000, 3000, 3840, 2160}};
  for (const auto& c : cases) {
    const rd::RdpConfig cfg = rd::rdp_config_from_session(host, "pw", c.w, c.h);
    EXPECT_EQ(cfg.width, c.out_w);
    EXPECT_EQ(cfg.height, c.out_h);
    EXPECT_EQ(cfg.port, 3389);
    EXPECT_EQ(cfg.user, "CORP\\ann");
    EXPECT_EQ(cfg.password, "pw");
    EXPECT_TRUE(cfg.domain.empty());
  }
  host.port = 70000;
  EXPECT_EQ(rd::rdp_config_from_session(host, "", 0, 0).port, 3389);
  host.port = 3390;
  EXPECT_EQ(rd::rdp_config_from_session(host, "", 0, 0).port, 3390);
}

TEST(RdpSession, KeysymScancodes) {
  struct Case {
    std::uint32_t keysym;
    int code;
    bool extended, shift;
  } cases[] = {{'a', 30, false, false},    {'Z', 44, false, true},     {'0', 11, false, false},
               {'7', 8, false, false},     {'&', 8, false, true},      {'~', 41, false, true},
               {0xFF0D, 28, false, false}, {0xFF53, 77, true, false},  {0xFFFF, 83, true, false},
               {0xFFBE, 59, false, false}, {0xFFC7, 68, false, false}, {0xFFC9, 88, false, false},
               {0xFFE4, 29, true, false},  {0xFFEC, 92, true, false}};
  for (const auto& c : cases) {
    rd::RdpScancode sc;
    ASSERT_TRUE(rd::keysym_to_scancode(c.keysym, sc)) << c.keysym;
    EXPECT_EQ(sc.code, c.code) << c.keysym;
    EXPECT_EQ(sc.extended, c.extended) << c.keysym;
    EXPECT_EQ(sc.needs_shift, c.shift) << c.keysym;
  }
  rd::RdpScancode sc;
  for (std::uint32_t unmapped : {0xE9u, 0x1000000u + 0x4E2Du, 0xFFE5u, 0xFF8Du})
    EXPECT_FALSE(rd::keysym_to_scancode(unmapped, sc)) << unmapped;
}

TEST(RdpSession, CapitalLetterGetsASyntheticShift) {
  rd::RdpKeyboardState state;
  EXPECT_EQ(key_events('A', true, state), (std::vector<std::vector<int>>{{42, 1, 0}, {30, 1, 0}}));
  EXPECT_EQ(key_events('A', false, state), (std::vector<std::vector<int>>{{30, 0, 0}, {42, 0, 0}}));
  EXPECT_FALSE(state.synthetic_shift);
  EXPECT_EQ(key_events(0xFFE1, true, state), (std::vector<std::vector<int>>{{42, 1, 0}}));
  EXPECT_EQ(key_events('A', true, state), (std::vector<std::vector<int>>{{30, 1, 0}}));
  EXPECT_EQ(key_events('A', false, state), (std::vector<std::vector<int>>{{30, 0, 0}}));
  EXPECT_TRUE(key_events(0xE9, true, state).empty());
  EXPECT_EQ(key_events(0xFF53, false, state), (std::vector<std::vector<int>>{{77, 0, 1}}));
}

// A character that needs no Shift under the US layout, typed while Shift is
// held (other local layouts give "/" or "1" with Shift), reaches the server
// with the held Shift keys released around it; keys that are no characters
// and chords with Ctrl or Alt keep Shift.
TEST(RdpSession, UnshiftedCharacterWithShiftHeldReleasesShiftAroundIt) {
  using Events = std::vector<std::vector<int>>;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> held;  // pressed first, in order
    std::uint32_t keysym;
    Events press, release;
  };
  const Case cases[] = {
      {"slash with left Shift", {0xFFE1}, '/', {{42, 0, 0}, {53, 1, 0}}, {{53, 0, 0}, {42, 1, 0}}},
      {"digit with right Shift", {0xFFE2}, '1', {{54, 0, 0}, {2, 1, 0}}, {{2, 0, 0}, {54, 1, 0}}},
      {"equals with both Shifts",
       {0xFFE1, 0xFFE2},
       '=',
       {{42, 0, 0}, {54, 0, 0}, {13, 1, 0}},
       {{13, 0, 0}, {42, 1, 0}, {54, 1, 0}}},
      {"question mark keeps Shift", {0xFFE1}, '?', {{53, 1, 0}}, {{53, 0, 0}}},
      {"Shift+Right selects", {0xFFE1}, 0xFF53, {{77, 1, 1}}, {{77, 0, 1}}},
      {"Shift+Tab", {0xFFE1}, 0xFF09, {{15, 1, 0}}, {{15, 0, 0}}},
      {"Ctrl+Shift+t chord", {0xFFE3, 0xFFE1}, 't', {{20, 1, 0}}, {{20, 0, 0}}},
      {"no Shift held", {}, '/', {{53, 1, 0}}, {{53, 0, 0}}},
  };
  for (const Case& c : cases) {
    rd::RdpKeyboardState state;
    for (std::uint32_t k : c.held) key_events(k, true, state);
    EXPECT_EQ(key_events(c.keysym, true, state), c.press) << c.name;
    EXPECT_EQ(key_events(c.keysym, false, state), c.release) << c.name;
    EXPECT_FALSE(state.lifted_left || state.lifted_right) << c.name;
  }
  // Shift let go between the press and the release of the character: it is
  // already up on the server and is not pressed again.
  rd::RdpKeyboardState state;
  key_events(0xFFE1, true, state);
  EXPECT_EQ(key_events('/', true, state), (Events{{42, 0, 0}, {53, 1, 0}}));
  EXPECT_TRUE(key_events(0xFFE1, false, state).empty());
  EXPECT_EQ(key_events('/', false, state), (Events{{53, 0, 0}}));
  // Ctrl pressed and released again: a later "/" is plain typing once more.
  key_events(0xFFE1, true, state);
  key_events(0xFFE3, true, state);
  key_events(0xFFE3, false, state);
  EXPECT_EQ(key_events('/', true, state), (Events{{42, 0, 0}, {53, 1, 0}}));
}

TEST(RdpSession, ButtonsAndWheel) {
  std::uint8_t last = 0;
  EXPECT_EQ(pointer_flags(5, 5, 1, last), (std::vector<int>{0x0800, 0x9000}));
  EXPECT_EQ(pointer_flags(5, 5, 0, last), (std::vector<int>{0x0800, 0x1000}));
  EXPECT_EQ(pointer_flags(5, 5, 8, last), (std::vector<int>{0x0800, 0x0278}));
  EXPECT_EQ(pointer_flags(5, 5, 0, last), (std::vector<int>{0x0800}));
  EXPECT_EQ(pointer_flags(5, 5, 6, last), (std::vector<int>{0x0800, 0xC000, 0xA000}));
  EXPECT_EQ(pointer_flags(5, 5, 16 | 6, last), (std::vector<int>{0x0800, 0x0388}));
}

TEST(RdpSession, NothingBeforeTheFirstFrame) {
  rd::ShellRdpSession s;
  std::vector<std::uint8_t> pixels{1};
  int w = -1, h = -1;
  std::uint64_t serial = 0;
  EXPECT_FALSE(s.take_frame(pixels, w, h, serial));
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(pixels.size(), 1u);
  std::string text;
  EXPECT_FALSE(s.take_clipboard(text));
  EXPECT_FALSE(s.is_connected());
  // Input, clipboard and resize on an idle session do nothing.
  s.send_key('a', true);
  s.send_pointer(1, 1, 1);
  s.resize(800, 600);
  s.send_clipboard("x");
}

TEST(RdpSession, ConnectFailureToAClosedPort) {
  rd::ShellRdpSession s;
  rd::RdpConfig c;
  c.host = "127.0.0.1";
  c.port = 1;
  std::string error;
  EXPECT_FALSE(s.connect(c, error));
  EXPECT_NE(error.find("TCP connect to 127.0.0.1:1 failed"), std::string::npos) << error;
  c.port = 3389;
  c.width = 9000;
  EXPECT_FALSE(s.connect(c, error));
  EXPECT_EQ(error, "desktop size above 8192 x 8192 is not supported");
}

TEST(RdpDispatch, FastPathFragmentsAndCompressedUpdates) {
  rd::RdpClient client;
  int frames = 0;
  std::vector<std::uint8_t> last;
  client.on_frame = [&](const std::uint8_t* p, int w, int h, const std::vector<rd::FrameRect>&) {
    ++frames;
    last.assign(p, p + static_cast<std::size_t>(w) * h * 4);
  };
  const RdpBytes da = demand_active(8, 4);
  // Without KORVEL_RDP_DEBUG nothing reaches standard error.
  ::testing::internal::CaptureStderr();
  const RdpBytes deactivate{12, 0, 0x16, 0, 0xEA, 3, 0xEA, 3, 1, 0, 0, 0};
  client.handle_share_pdu(deactivate.data(), deactivate.size());
  client.handle_share_pdu(da.data(), da.size());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(client.width, 8);
  EXPECT_EQ(client.height, 4);
  EXPECT_EQ(frames, 0);  // the answer could not be sent: no socket

  // One update split in three fragments: drawn once, after the last.
  const RdpBytes update = bitmap_update(2, 1, 0xF800);  // red
  RdpBytes pdu;
  for (const auto& [header, from, to] :
       {std::tuple{0x21, 0u, 5u}, std::tuple{0x31, 5u, 10u}, std::tuple{0x11, 10u, 0u}}) {
    const auto end = to ? update.begin() + to : update.end();
    const RdpBytes part =
        fast_path(static_cast<std::uint8_t>(header), RdpBytes(update.begin() + from, end));
    pdu.insert(pdu.end(), part.begin(), part.end());
  }
  client.handle_fast_path_updates(pdu.data(), pdu.size());
  EXPECT_EQ(frames, 1);
  ASSERT_EQ(last.size(), 8u * 4u * 4u);
  const std::size_t at = (1 * 8 + 2) * 4;
  EXPECT_EQ(last[at], 255);
  EXPECT_EQ(last[at + 1], 0);
  EXPECT_EQ(last[at + 3], 255);

  // A compressed update is skipped and the next one in the PDU still drawn.
  RdpBytes two = fast_path(0x81, bitmap_update(0, 0, 0x001F));
  const RdpBytes plain = fast_path(0x01, bitmap_update(0, 0, 0x07E0));  // green
  two.insert(two.end(), plain.begin(), plain.end());
  client.handle_fast_path_updates(two.data(), two.size());
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(last[1], 255);
  EXPECT_EQ(last[2], 0);

  // Rectangles wholly outside the desktop write nothing: no frame.
  const RdpBytes outside = fast_path(0x01, bitmap_update(100, 100, 0xFFFF));
  client.handle_fast_path_updates(outside.data(), outside.size());
  EXPECT_EQ(frames, 2);

  // A desktop above 8192 pixels is refused before anything is allocated.
  const RdpBytes huge = demand_active(9000, 4);
  client.handle_share_pdu(huge.data(), huge.size());
  EXPECT_EQ(client.width, 8);
}
