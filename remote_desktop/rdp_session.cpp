// RDP remote screen: keysym and button translation, and the hand-over of
// frames and clipboard text between the client's receive thread and the UI
// thread.

#include "remote_desktop/rdp_session.h"

#include <algorithm>
#include <utility>

#include "platform/frame_wake.h"

namespace korvel::remote_desktop {

namespace {

// Scancodes that rdp_key_events sends to press or lift Shift by itself; they must match the kTable
// entries for 0xFFE1 and 0xFFE2.
constexpr std::uint16_t kLeftShift = 42;
constexpr std::uint16_t kRightShift = 54;

std::uint16_t round_size(std::uint16_t value, int low, int high) {
  // Clearing the low two bits after the clamp cannot fall below the lower bound, because the
  // bounds in use are multiples of 4. A width of 1366 becomes 1364.
  return static_cast<std::uint16_t>(std::clamp<int>(value, low, high) & ~3);
}

}  // namespace

RdpConfig rdp_config_from_session(const core::SavedSession& host, const std::string& password,
                                  std::uint16_t width, std::uint16_t height) {
  RdpConfig config;
  config.host = host.host;
  // A port past 65535 would otherwise wrap to some other port.
  config.port = host.port > 0 && host.port <= 65535 ? static_cast<std::uint16_t>(host.port) : 3389;
  config.user = host.username;
  config.password = password;
  if (width == 0 || height == 0) {
    config.width = 1280;
    config.height = 800;
  } else {
    config.width = round_size(width, 640, 3840);
    config.height = round_size(height, 640, 2160);
  }
  return config;
}

// Tries the letter, digit and function key ranges first, then scans kTable. The result is reset up
// front, so a failed lookup leaves an empty scancode rather than an old one.
bool keysym_to_scancode(std::uint32_t k, RdpScancode& out) {
  // Indexed by distance from 'a'. The codes follow key positions, not the alphabet: 'c' is index 2
  // and gives 46.
  static constexpr std::uint8_t kLetters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  struct Entry {
    std::uint32_t keysym;
    std::uint16_t code;
    bool extended, shift;
  };
  // A shifted character shares the code of its key, as '!' shares 2 with '1', and differs by the
  // shift flag. The extended flag separates twin keys: 0xFFE3 and 0xFFE4 are both 29.
  static constexpr Entry kTable[] = {
      {' ', 57, false, false},    {'\'', 40, false, false},   {',', 51, false, false},
      {'-', 12, false, false},    {'.', 52, false, false},    {'/', 53, false, false},
      {';', 39, false, false},    {'=', 13, false, false},    {'[', 26, false, false},
      {'\\', 43, false, false},   {']', 27, false, false},    {'`', 41, false, false},
      {'!', 2, false, true},      {'@', 3, false, true},      {'#', 4, false, true},
      {'$', 5, false, true},      {'%', 6, false, true},      {'^', 7, false, true},
      {'&', 8, false, true},      {'*', 9, false, true},      {'(', 10, false, true},
      {')', 11, false, true},     {'"', 40, false, true},     {'+', 13, false, true},
      {'<', 51, false, true},     {'_', 12, false, true},     {'>', 52, false, true},
      {'?', 53, false, true},     {':', 39, false, true},     {'{', 26, false, true},
      {'|', 43, false, true},     {'}', 27, false, true},     {'~', 41, false, true},
      {0xFF08, 14, false, false}, {0xFF09, 15, false, false}, {0xFF0D, 28, false, false},
      {0xFF1B, 1, false, false},  {0xFF50, 71, true, false},  {0xFF51, 75, true, false},
      {0xFF52, 72, true, false},  {0xFF53, 77, true, false},  {0xFF54, 80, true, false},
      {0xFF55, 73, true, false},  {0xFF56, 81, true, false},  {0xFF57, 79, true, false},
      {0xFF63, 82, true, false},  {0xFFFF, 83, true, false},  {0xFFC8, 87, false, false},
      {0xFFC9, 88, false, false}, {0xFFE1, 42, false, false}, {0xFFE2, 54, false, false},
      {0xFFE3, 29, false, false}, {0xFFE9, 56, false, false}, {0xFFE4, 29, true, false},
      {0xFFEA, 56, true, false},  {0xFFEB, 91, true, false},  {0xFFEC, 92, true, false},
  };
  out = RdpScancode{};
  if (k >= 'a' && k <= 'z') {
    out.code = kLetters[k - 'a'];
    return true;
  }
  if (k >= 'A' && k <= 'Z') {
    out.code = kLetters[k - 'A'];
    out.needs_shift = true;
    return true;
  }
  if (k >= '1' && k <= '9') {
    // '1' gives 2 and '9' gives 10; '0' sits after '9' on the keyboard, so it is handled apart as
    // 11.
    out.code = static_cast<std::uint16_t>(k - '1' + 2);
    return true;
  }
  if (k == '0') {
    out.code = 11;
    return true;
  }
  if (k >= 0xFFBE && k <= 0xFFC7) {
    // The sum passes 16 bits and the cast keeps the low part: 0xFFBE + 0x7D is 0x1003B, which
    // becomes 0x3B (59). The last key of the range gives 68; 0xFFC8 and 0xFFC9 do not continue the
    // run and are in kTable.
    out.code = static_cast<std::uint16_t>(k + 0x7D);
    return true;
  }
  for (const Entry& e : kTable) {
    if (e.keysym != k) continue;
    out = {e.code, e.extended, e.shift};
    return true;
  }
  return false;
}

std::vector<RdpMouseEvent> rdp_pointer_events(int x, int y, std::uint8_t buttons,
                                              std::uint8_t& last_buttons) {
  // The move goes first, so the server has the new position before a button changes there.
  std::vector<RdpMouseEvent> events{{0x0800, x, y}};
  static constexpr std::pair<std::uint8_t, int> kButtons[] = {
      {1, 0x1000}, {2, 0x4000}, {4, 0x2000}};
  for (const auto& [bit, flag] : kButtons) {
    // Only a changed button yields an event. With last_buttons 1 and buttons 5, bit 1 is skipped
    // and bit 4 sends 0x2000 | 0x8000, a press; without 0x8000 it is a release.
    if ((buttons & bit) == (last_buttons & bit)) continue;
    events.push_back({flag | ((buttons & bit) ? 0x8000 : 0), x, y});
  }
  if (buttons & 8) events.push_back({0x0278, x, y});
  if (buttons & 16) events.push_back({0x0388, x, y});
  // Wheel bits are not remembered, so each report that carries one scrolls again, even when the
  // previous report had it too.
  last_buttons = buttons & 7;
  return events;
}

// Works in two steps: the switch brings the modifier state up to date, then the key event is built
// with any Shift changes around it. A keysym without a scancode returns no events and leaves the
// state alone.
std::vector<RdpKeyEvent> rdp_key_events(std::uint32_t keysym, bool down, RdpKeyboardState& state) {
  RdpScancode sc;
  if (!keysym_to_scancode(keysym, sc)) return {};
  std::vector<RdpKeyEvent> events;
  switch (keysym) {
    case 0xFFE1:
      state.left_shift = down;
      // Let go while lifted for a character: it is up on the server already.
      if (!down && state.lifted_left) {
        state.lifted_left = false;
        return {};
      }
      break;
    case 0xFFE2:
      state.right_shift = down;
      if (!down && state.lifted_right) {
        state.lifted_right = false;
        return {};
      }
      break;
    case 0xFFE3:
    case 0xFFE4:
    case 0xFFE9:
    case 0xFFEA:
    case 0xFFEB:
    case 0xFFEC:
      // The floor at 0 keeps a release whose press was never seen from making the count negative.
      state.chord_modifiers = std::max(0, state.chord_modifiers + (down ? 1 : -1));
      break;
    default: break;
  }
  // Computed after the switch, so a Shift key in this very report already counts.
  const bool shift_held = state.left_shift || state.right_shift;
  // Limited to printable keysyms, so Shift stays down for keys such as the arrows, where
  // Shift+Left has to reach the server as a combination.
  const bool plain_character = keysym >= 0x20 && keysym <= 0x7E && !sc.needs_shift;
  if (down) {
    // 'A' with no Shift held sends 42 down, 30 down; its release sends 30 up, 42 up.
    if (sc.needs_shift && !shift_held) {
      events.push_back({kLeftShift, true, false});
      state.synthetic_shift = true;
    } else if (plain_character && shift_held && state.chord_modifiers == 0) {
      if (state.left_shift) events.push_back({kLeftShift, false, false});
      if (state.right_shift) events.push_back({kRightShift, false, false});
      state.lifted_left = state.left_shift;
      state.lifted_right = state.right_shift;
    }
    events.push_back({sc.code, true, sc.extended});
  } else {
    // The key goes up before Shift is put back, so the server sees the same Shift state for its
    // press and its release.
    events.push_back({sc.code, false, sc.extended});
    if (sc.needs_shift && state.synthetic_shift) {
      events.push_back({kLeftShift, false, false});
      state.synthetic_shift = false;
    }
    if (plain_character) {
      // A Shift the person let go in the meantime has lost its lifted flag in the switch above, so
      // it is not pressed again and cannot stick.
      if (state.lifted_left && state.left_shift) events.push_back({kLeftShift, true, false});
      if (state.lifted_right && state.right_shift) events.push_back({kRightShift, true, false});
      state.lifted_left = state.lifted_right = false;
    }
  }
  return events;
}

namespace {

std::mutex& prompt_mutex() {
  // A function-local static is built on first use, and that is thread-safe, so the prompt can be
  // installed whatever the order of static initialisation.
  static std::mutex m;
  return m;
}

UnencryptedRdpPrompt& prompt_slot() {
  static UnencryptedRdpPrompt p;
  return p;
}

}  // namespace

void set_unencrypted_rdp_prompt(UnencryptedRdpPrompt prompt) {
  std::lock_guard lock(prompt_mutex());
  prompt_slot() = std::move(prompt);
}

UnencryptedRdpPrompt installed_unencrypted_rdp_prompt() {
  std::lock_guard lock(prompt_mutex());
  // Returns a copy, so the caller can block on the answer without holding the mutex.
  return prompt_slot();
}

// The callbacks capture this, so the session has to stay at one address. They are set here, before
// connect can start the client.
ShellRdpSession::ShellRdpSession() {
  client_.on_frame = [this](const std::uint8_t* pixels, int w, int h,
                            const std::vector<FrameRect>& changed) {
    store_frame(pixels, w, h, changed);
  };
  client_.on_clipboard = [this](const std::string& text) { store_clipboard(text); };
  client_.on_closed = [this](const std::string& reason) { store_close(reason); };
}

// Members are destroyed in reverse order, so the mutexes and the frame would go before client_,
// whose callbacks use them. Disconnecting here happens while all of them still exist.
ShellRdpSession::~ShellRdpSession() { client_.disconnect(); }

bool ShellRdpSession::connect(const RdpConfig& config, std::string& error,
                              const std::string& known_certs_path) {
  RdpClientConfig c;
  c.host = config.host;
  c.port = config.port;
  c.user = config.user;
  c.password = config.password;
  c.domain = config.domain;
  c.width = config.width;
  c.height = config.height;
  c.colour_depth = 16;
  c.connect_timeout_ms = 15000;
  c.known_certs_path = known_certs_path;
  // A prompt in the config wins. Otherwise the installed one is copied now, and a later
  // set_unencrypted_rdp_prompt does not affect this attempt.
  c.confirm_unencrypted =
      config.confirm_unencrypted ? config.confirm_unencrypted : installed_unencrypted_rdp_prompt();
  client_.set_clipboard_enabled(true);
  return client_.connect(c, error);
}

void ShellRdpSession::store_frame(const std::uint8_t* pixels, int w, int h,
                                  const std::vector<FrameRect>& changed) {
  {
    std::lock_guard lock(frame_mutex_);
    frame_.store(pixels, w, h, changed);
  }
  // Called after the lock is released, so a UI thread that reacts at once does not wait for
  // frame_mutex_.
  platform::frame_wake();
}

void ShellRdpSession::store_clipboard(const std::string& text) {
  std::lock_guard lock(clipboard_mutex_);
  clipboard_ = text;
  // There is one slot, and a newer text replaces one not yet taken. The flag marks a waiting text,
  // so an empty text is delivered as well.
  clipboard_pending_ = true;
}

void ShellRdpSession::store_close(const std::string& reason) {
  std::lock_guard lock(clipboard_mutex_);
  close_reason_ = reason;
}

bool ShellRdpSession::is_connected() const { return client_.connected; }

std::string ShellRdpSession::close_reason() const {
  std::lock_guard lock(clipboard_mutex_);
  return close_reason_;
}

int ShellRdpSession::width() const { return client_.width; }
int ShellRdpSession::height() const { return client_.height; }

bool ShellRdpSession::take_frame(std::vector<std::uint8_t>& pixels, int& w, int& h,
                                 std::uint64_t& serial) {
  std::lock_guard lock(frame_mutex_);
  return frame_.take(pixels, w, h, serial);
}

bool ShellRdpSession::take_frame_changes(std::vector<std::uint8_t>& pixels, int& w, int& h,
                                         std::uint64_t& serial, std::vector<FrameRect>& changed) {
  std::lock_guard lock(frame_mutex_);
  return frame_.take_changes(pixels, w, h, serial, changed);
}

void ShellRdpSession::send_pointer(int x, int y, std::uint8_t buttons) {
  // last_buttons_ carries over between calls: masks 1 and then 0 send move and press, then move
  // and release.
  for (const RdpMouseEvent& e : rdp_pointer_events(x, y, buttons, last_buttons_))
    client_.send_mouse_event(e.x, e.y, e.flags);
}

void ShellRdpSession::send_key(std::uint32_t keysym, bool down) {
  // Releases have to be passed in as well as presses, in order: a Shift pressed or lifted for a
  // character is only undone by a later release.
  for (const RdpKeyEvent& e : rdp_key_events(keysym, down, keyboard_))
    client_.send_key_event(e.scancode, e.down, e.extended);
}

bool ShellRdpSession::take_cursor(RemoteCursor& cursor, std::uint64_t& serial) {
  RdpPointerState state;
  if (!client_.take_cursor(state, serial)) return false;
  // The state is a local copy, so its pixels can be moved out. When nothing is new, cursor is left
  // untouched.
  cursor.rgba = std::move(state.rgba);
  cursor.width = state.width;
  cursor.height = state.height;
  cursor.hotspot_x = state.hotspot_x;
  cursor.hotspot_y = state.hotspot_y;
  cursor.x = state.x;
  cursor.y = state.y;
  cursor.visible = state.visible;
  cursor.system_default = state.system_default;
  return true;
}

void ShellRdpSession::resize(int w, int h) { client_.request_resize(w, h); }

void ShellRdpSession::send_clipboard(const std::string& text) { client_.set_clipboard_text(text); }

bool ShellRdpSession::take_clipboard(std::string& text) {
  std::lock_guard lock(clipboard_mutex_);
  if (!clipboard_pending_) return false;
  text = std::move(clipboard_);
  // A moved-from string has unspecified contents, hence the explicit clear.
  clipboard_.clear();
  clipboard_pending_ = false;
  return true;
}

}  // namespace korvel::remote_desktop
