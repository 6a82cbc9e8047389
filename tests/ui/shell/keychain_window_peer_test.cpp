// The keychain page in the real window (this process, its own Xvfb, llvmpipe,
// a temporary home, the real ssh-keygen): screenshots of the page and its
// sheets in light and dark, English and Chinese (PNG files when
// QM_SCREENSHOT_DIR is set), and the page driven by pushed SDL events: a key
// generated, expanded, its install command copied to the X clipboard, run by
// dash as the sshd fixture's user and used to log in; imports; a CRLF private
// key pasted from the X clipboard; certificates; the built-in key; FIDO2.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/core/ui_language.h"
#include "native/ssh_keys.h"
#include "native/system_tools.h"
#include "platform/process.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/ui/shell/window_events.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_palette.h"

namespace {

using namespace korvel::ui;
using korvel::native::IdentityKind;
using korvel::native::KeyItem;

// Widget ids of the page and the sheet (keychain_page.cpp, add_key_sheet.cpp).
constexpr std::uint64_t kCopyCommandId = 0x7AB1C030;
constexpr std::uint64_t kCopyKeyId = 0x7AB1C031;
constexpr std::uint64_t kBuiltinGenerateId = 0x7AB1C021;
constexpr std::uint64_t kDeleteId = 0x7AB1C032;
constexpr std::uint64_t kRowBase = 0x7AB20000;  // + key index

// Content rect at 1280 x 800: (236, 64, 1020, 708); the action button ends
// at 236 + 880, the Add menu's items at (920 + 5, 109 + 30 i, 186, 30).
constexpr int kAction[2] = {1106, 83};
constexpr int kMenuGenerate[2] = {1000, 124};
constexpr int kMenuImport[2] = {1000, 154};
constexpr int kFirstRow[2] = {400, 170};
// The Add key sheet (876, 64, 380, 708): Save's right edge at 1236, y 720..752;
// the "Import from file…" chip under the four key fields at y 444 (key mode)
// or under the two of certificate mode at y 216.
constexpr int kSave[2] = {1206, 736};
constexpr int kImportChipKey[2] = {906, 459};
constexpr int kImportChipCert[2] = {906, 64 + 76 + 58 + 82 + 15};

std::string tool(const std::vector<std::string>& argv, int* code = nullptr) {
  std::string out;
  const int rc = qmtest::run_command(argv, &out);
  if (code) *code = rc;
  return out;
}

// Waits until the X clipboard of `display` gives `text`: xclip serves it only
// once it has started and taken the selection, and a paste before then finds
// no owner.
bool clipboard_serves(const std::string& display, const std::string& text) {
  return qmtest::wait_until(
      [&] {
        std::string out;
        return qmtest::run_command({"xclip", "-o", "-selection", "clipboard"}, &out,
                                   {{"DISPLAY", display}}, 10000) == 0 &&
               out == text;
      },
      std::chrono::seconds(30));
}

std::string make_key(const std::string& path, const std::string& passphrase) {
  int code = -1;
  tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "w", "-f", path}, &code);
  EXPECT_EQ(code, 0);
  return qmtest::read_file(path + ".pub");
}

class KeychainWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    use_dark_palette(false);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    ::mkdir(home.file(".ssh").c_str(), 0700);
    ::mkdir(home.file("src").c_str(), 0700);
    korvel::platform::set_file_picker(
        [this](const std::string&, const std::string&) { return picked; });
  }
  void TearDown() override {
    korvel::platform::set_file_picker({});
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    use_dark_palette(false);
  }

  void run(UiShellState state, int frames) {
    options.frame_limit = frames;
    ShellWindowHooks hooks;
    hooks.after_events = [&](SDL_Window* w, std::int32_t frame) {
      window = w;
      if (auto it = steps.find(frame); it != steps.end()) it->second();
      if (slow && slow()) SDL_Delay(20);
    };
    hooks.after_main_view = [&](UiShellModel& m, std::int32_t frame) {
      for (Probe& p : probes) p.look(m, frame);
      if (hooks_after_main) hooks_after_main(m, frame);
    };
    hooks.before_present = [&](std::int32_t frame, int w, int h) {
      if (frame != shot_frame) return;
      shot = qmtest::read_rgba_top_down(w, h);
      const char* dir = std::getenv("QM_BUILD_DIR");
      std::string error;
      qmtest::write_png(std::string(dir ? dir : ".") + "/" + shot_name + ".png", shot, w, h, error);
    };
    hooks.after_requests = [&](UiShellModel& m, std::int32_t frame) {
      if (after) after(m, frame);
    };
    ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  }
  void push_button(bool down, int x, int y) {
    qmtest::push_button(window, down, SDL_BUTTON_LEFT, x, y);
  }
  void motion(int x, int y) { qmtest::push_motion(window, x, y); }
  void click_at(int frame, const int (&p)[2]) { click_at(frame, p[0], p[1]); }
  void click_at(int frame, int x, int y) {
    steps[frame] = [=, this] {
      motion(x, y);
      push_button(true, x, y);
    };
    steps[frame + 1] = [=, this] { push_button(false, x, y); };
  }
  void key(SDL_Keycode code, Uint16 mod = KMOD_NONE) { qmtest::push_key(window, code, mod); }

  // Moves the pointer from a start point by (dx, dy) a frame over `frames`
  // frames, remembers a point well inside the first widget with id `id` it
  // hovers, and clicks there in the frame after.
  struct Probe {
    std::uint64_t id;
    int first, frames, dx, dy;
    std::function<std::pair<int, int>()> start;
    int x0 = -1, y0 = -1;
    int found_x = -1, found_y = -1;
    void look(const UiShellModel& m, std::int32_t frame) {
      if (found_y < 0 && x0 >= 0 && frame > first && frame < first + frames + 1 &&
          m.input.hover_id == id) {
        const int i = frame - 1 - first;
        found_x = x0 + dx * (i + 2);
        found_y = y0 + dy * (i + 2);
      }
    }
  };
  std::size_t probe_then_click(std::uint64_t id, int first, int frames, int dx, int dy,
                               std::function<std::pair<int, int>()> start) {
    probes.push_back({id, first, frames, dx, dy, std::move(start)});
    const std::size_t index = probes.size() - 1;
    for (int i = 0; i < frames; ++i) {
      steps[first + i] = [=, this] {
        Probe& p = probes[index];
        if (i == 0) std::tie(p.x0, p.y0) = p.start();
        if (p.x0 >= 0) motion(p.x0 + p.dx * i, p.y0 + p.dy * i);
      };
    }
    const int at = first + frames + 1;
    steps[at] = [=, this] {
      const Probe& p = probes[index];
      if (p.found_y < 0) return;
      motion(p.found_x, p.found_y);
      push_button(true, p.found_x, p.found_y);
    };
    steps[at + 1] = [=, this] {
      const Probe& p = probes[index];
      if (p.found_y >= 0) push_button(false, p.found_x, p.found_y);
    };
    return index;
  }
  std::size_t probe_down(std::uint64_t id, int first, int frames, int x, int y0) {
    return probe_then_click(id, first, frames, 0, 4, [=] { return std::make_pair(x, y0); });
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
  SDL_Window* window = nullptr;
  std::string picked;
  std::map<std::int32_t, std::function<void()>> steps;
  std::vector<Probe> probes;
  std::function<bool()> slow;
  std::function<void(UiShellModel&, std::int32_t)> after;
  std::function<void(UiShellModel&, std::int32_t)> hooks_after_main;
  // The frame whose picture is kept in `shot` (and written to the build
  // folder as `shot_name`.png).
  std::int32_t shot_frame = -1;
  std::string shot_name = "keychain_path_field";
  std::vector<std::uint8_t> shot;
};

UiShellState keychain_state(bool dark) {
  UiShellState s;
  s.page = UiPage::Keychain;
  if (dark) {
    s.settings.resize(1);
    s.settings[0].label = "深色模式";
    s.settings[0].toggle = true;
  }
  return s;
}

using qmtest::colours_in;

TEST_F(KeychainWindow, PageAndSheetsInBothThemesAndLanguages) {
  const std::string pub =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHcMoN4sb8dxGqvS2XwQ1tJpLnsb0mC1uRkY1lq8pV3x "
      "Quillmere";
  const auto rows = [&] {
    std::vector<KeyItem> keys;
    KeyItem k;
    k.name = "vantle-1765760000";
    k.type_label = "Ed25519";
    k.public_key = pub;
    k.install_command = korvel::native::make_authorized_keys_command(pub);
    k.private_key_path = "/home/ada/.ssh/vantle-1765760000";
    keys.push_back(k);
    k.name = "deploy";
    k.type_label = "Imported";
    keys.push_back(k);
    k.name = "build-ci";
    k.type_label = "已加密 / Encrypted";
    k.public_key.clear();
    k.install_command.clear();
    keys.push_back(k);
    return keys;
  };
  struct View {
    const char* name;
    std::function<void(UiShellState&)> setup;
  };
  const std::vector<View> views = {
      {"keys_empty", nullptr},
      {"keys_expanded",
       [&](UiShellState& s) {
         s.keys = rows();
         s.expanded_key = 0;
       }},
      {"add_menu",
       [&](UiShellState& s) {
         s.keys = rows();
         s.key_add_menu = 0;
       }},
      {"key_sheet",
       [&](UiShellState& s) {
         s.keys = rows();
         s.open_key_sheet();
         s.key_label = "deploy";
         s.key_private_key =
             "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH "
             "PRIVATE KEY-----\n";
         s.key_sheet_focus = 0;
       }},
      {"certificate_sheet",
       [&](UiShellState& s) {
         s.keychain_tab = 1;
         s.open_key_sheet();
         s.key_sheet_certificate = true;
         s.key_sheet_focus = 3;
       }},
      {"builtin_sheet",
       [&](UiShellState& s) {
         s.keychain_tab = 2;
         s.biometric_sheet_open = true;
       }},
      {"fido2_empty", [&](UiShellState& s) { s.keychain_tab = 3; }},
  };
  for (bool chinese : {false, true}) {
    for (bool dark : {false, true}) {
      korvel::core::set_ui_language(chinese ? korvel::core::UiLanguageChinese
                                            : korvel::core::UiLanguageEnglish);
      use_dark_palette(dark);
      std::vector<UiShellState> states;
      std::vector<std::string> names;
      for (const View& v : views) {
        UiShellState s = keychain_state(dark);
        if (v.setup) v.setup(s);
        states.push_back(std::move(s));
        names.push_back(std::string("keychain_") + v.name + (dark ? "_dark" : "_light") +
                        (chinese ? "_zh" : "_en"));
      }
      // One window run per theme and language draws every view in turn.
      const std::vector<std::vector<std::uint8_t>> pictures =
          qmtest::window_screenshots(std::move(states), options, names);
      for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(pictures[i].size(), 1280u * 800u * 4u) << names[i];
        EXPECT_GT(colours_in(pictures[i], 70, 400), 12u) << names[i];
      }
    }
  }
}

// Add → Generate new key, expand, Copy command; the copied command run by dash
// as the sshd fixture's user installs the key, and ssh logs in with it.
TEST_F(KeychainWindow, GeneratedKeyIsCopiedInstalledByDashAndLogsIn) {
  // The fixture reads the authorised keys from a home of our own, where the
  // install command puts them.
  char templ[] = "/tmp/qm-keychain-home-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string user_home = templ;
  qmtest::SshdFixture sshd("AuthorizedKeysFile " + user_home + "/.ssh/authorized_keys");
  ASSERT_TRUE(sshd.ok) << sshd.error;
  const passwd* pw = ::getpwnam(sshd.user.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(user_home.c_str(), pw->pw_uid, pw->pw_gid), 0);

  click_at(1, kAction);
  click_at(4, kMenuGenerate);
  click_at(7, kFirstRow);
  probe_down(kCopyCommandId, 10, 60, 300, 230);
  std::atomic<bool> clip_done{false};
  std::string clip;
  std::thread reader;
  steps[80] = [&] {
    reader = std::thread([&] {
      clip = qmtest::run_tool(server()->display(), {"xclip", "-o", "-selection", "clipboard"});
      clip_done = true;
    });
  };
  slow = [&] { return reader.joinable() && !clip_done; };
  std::vector<KeyItem> keys;
  std::int32_t expanded = -1;
  after = [&](UiShellModel& m, std::int32_t) {
    keys = m.state.keys;
    expanded = m.state.expanded_key;
  };
  run(keychain_state(false), 200);
  if (reader.joinable()) reader.join();

  ASSERT_EQ(keys.size(), 1u);
  const KeyItem& k = keys[0];
  EXPECT_EQ(k.type_label, "Ed25519");
  EXPECT_EQ(expanded, 0);
  int code = -1;
  const std::string listing = tool({"ssh-keygen", "-l", "-f", k.private_key_path}, &code);
  EXPECT_EQ(code, 0) << listing;
  EXPECT_NE(
      qmtest::read_file(home.file(".config/quillmere/identities.tsv")).find(k.private_key_path),
      std::string::npos);
  ASSERT_EQ(clip, k.install_command);

  // dash, as the fixture's user, with that home.
  std::string out;
  code = qmtest::run_command(
      {"runuser", "-u", sshd.user, "--", "env", "HOME=" + user_home, "dash", "-c", clip}, &out);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(qmtest::read_file(user_home + "/.ssh/authorized_keys"), k.public_key + "\n");
  EXPECT_EQ(qmtest::file_mode(user_home + "/.ssh"), 0700);
  EXPECT_EQ(qmtest::file_mode(user_home + "/.ssh/authorized_keys"), 0600);
  code = qmtest::run_command(
      {"ssh", "-i", k.private_key_path, "-p", std::to_string(sshd.port), "-o", "BatchMode=yes",
       "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + sshd.known_hosts_path, "-o",
       "StrictHostKeyChecking=yes", sshd.user + "@127.0.0.1", "echo", "key-login-ok"},
      &out);
  EXPECT_EQ(code, 0) << out << sshd.log();
  EXPECT_NE(out.find("key-login-ok"), std::string::npos) << out;
  tool({"rm", "-rf", user_home});
}

// "Import identity…" opens the sheet; its file button imports: an encrypted key
// without .pub is kept as "已加密 / Encrypted", a .pub and junk are refused.
TEST_F(KeychainWindow, ImportsThroughTheSheetAndTheHostEditor) {
  const std::string locked = home.file("src/locked");
  make_key(locked, "pass phrase");
  ::unlink((locked + ".pub").c_str());
  const std::string other = home.file("src/other");
  make_key(other, "");
  qmtest::write_file(home.file("src/junk"), "junk\n");
  click_at(1, kAction);
  click_at(4, kMenuImport);
  steps[6] = [&] { picked = locked; };
  click_at(7, kImportChipKey);
  std::vector<std::string> statuses;
  steps[10] = [&] { picked = other + ".pub"; };
  click_at(11, kImportChipKey);
  steps[14] = [&] { picked = home.file("src/junk"); };
  click_at(15, kImportChipKey);
  // The host editor's key button leaves its request; the import fills field 5.
  steps[19] = [&] { picked = other; };
  std::vector<KeyItem> keys;
  std::string key_path;
  std::int32_t focus = -1;
  after = [&](UiShellModel& m, std::int32_t frame) {
    keys = m.state.keys;
    if (statuses.empty() || statuses.back() != m.state.status_text)
      statuses.push_back(m.state.status_text);
    if (frame == 19) {
      m.begin_new_host();
      m.state.host_form.auth_method = "publicKey";  // the key field is shown
      m.state.host_editor_tab = 1;
      m.pending_import_key_for_host = 1;
    }
    key_path = m.state.host_form.key_path;
    focus = m.state.host_editor_focus;
  };
  run(keychain_state(false), 24);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].type_label, "已加密 / Encrypted");
  EXPECT_TRUE(keys[0].install_command.empty());
  const std::vector<std::string> wanted = {
      "Imported key: locked", "Import failed: not a private key file",
      "Private key imported securely; save the host to keep it"};
  std::vector<std::string> seen;
  for (const std::string& s : statuses)
    if (!s.empty()) seen.push_back(s);
  EXPECT_EQ(seen, wanted);
  EXPECT_EQ(key_path, other);
  EXPECT_EQ(focus, 5);
}

// Copy key and Copy command of an encrypted key imported without a .pub (no
// public key, so no install command) say why nothing was copied, instead of
// doing nothing without a word; the clipboard keeps what it had.
TEST_F(KeychainWindow, CopyOfAnEncryptedKeyWithoutPublicKeySaysWhy) {
  UiShellState s = keychain_state(false);
  s.keys.push_back(
      {"locked", "已加密 / Encrypted", "", "", home.file("src/locked"), IdentityKind::Key});
  click_at(1, kFirstRow);
  // The buttons' row: found down the first button (not clicked), then Copy
  // key along it, then Copy command.
  const std::size_t buttons = probe_down(kCopyCommandId, 4, 50, 300, 230);
  steps.erase(4 + 50 + 1);
  steps.erase(4 + 50 + 2);
  probe_then_click(kCopyKeyId, 57, 80, 4, 0,
                   [this, buttons] { return std::make_pair(300, probes[buttons].found_y); });
  steps[143] = [&] {
    motion(300, probes[buttons].found_y);
    push_button(true, 300, probes[buttons].found_y);
  };
  steps[144] = [&] { push_button(false, 300, probes[buttons].found_y); };
  std::vector<std::string> statuses;
  after = [&](UiShellModel& m, std::int32_t) {
    if (!m.state.status_text.empty()) statuses.push_back(m.state.status_text);
    m.state.status_text.clear();  // each click's own message is seen once
  };
  run(std::move(s), 148);
  ASSERT_GE(probes[buttons].found_y, 0);
  const std::string wanted =
      "Nothing copied: the public key of this key is not known (it is encrypted and has no .pub "
      "file beside it)";
  EXPECT_EQ(statuses, (std::vector<std::string>{wanted, wanted}));
}

// A key file with CR LF line ends and no .pub beside it (the key tool refuses
// such a file, a connection reads it) imports through the sheet with its public
// key and install command, and through the host editor's key button.
TEST_F(KeychainWindow, CrlfKeyFileImportsThroughTheSheetAndTheHostEditor) {
  const std::string key = home.file("src/from-windows");
  const std::string wanted_pub = make_key(key, "");
  ::unlink((key + ".pub").c_str());
  std::string crlf;
  for (char c : qmtest::read_file(key)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  ::unlink(key.c_str());
  qmtest::write_file(key, crlf);
  ::chmod(key.c_str(), 0600);
  picked = key;
  click_at(1, kAction);
  click_at(4, kMenuImport);
  click_at(7, kImportChipKey);
  std::vector<KeyItem> keys;
  std::vector<std::string> statuses;
  std::string key_path;
  after = [&](UiShellModel& m, std::int32_t frame) {
    keys = m.state.keys;
    if (!m.state.status_text.empty() &&
        (statuses.empty() || statuses.back() != m.state.status_text))
      statuses.push_back(m.state.status_text);
    if (frame == 11) {
      m.begin_new_host();
      m.state.host_form.auth_method = "publicKey";
      m.state.host_editor_tab = 1;
      m.pending_import_key_for_host = 1;
    }
    key_path = m.state.host_form.key_path;
  };
  run(keychain_state(false), 15);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "from-windows");
  EXPECT_EQ(keys[0].type_label, "Imported");
  EXPECT_EQ(keys[0].public_key + "\n", wanted_pub);
  EXPECT_NE(keys[0].install_command.find(keys[0].public_key), std::string::npos);
  EXPECT_EQ(keys[0].private_key_path, key);
  const std::vector<std::string> wanted = {
      "Imported key: from-windows", "Private key imported securely; save the host to keep it"};
  EXPECT_EQ(statuses, wanted);
  EXPECT_EQ(key_path, key);
  EXPECT_EQ(qmtest::read_file(key), crlf);
  EXPECT_NE(qmtest::read_file(home.file(".config/quillmere/identities.tsv")).find(key),
            std::string::npos);
}

// A public key pasted with Ctrl+V into the private key field (the first of the
// sheet's paste fields) and saved: no row, no file, and the reason.
TEST_F(KeychainWindow, PublicKeyPastedAsThePrivateKeyIsRefused) {
  const std::string src = home.file("src/k");
  make_key(src, "");
  const pid_t xclip = ::fork();
  if (xclip == 0) {
    ::setenv("DISPLAY", server()->display().c_str(), 1);
    const std::string file = src + ".pub";
    ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-i", file.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(clipboard_serves(server()->display(), qmtest::read_file(src + ".pub")));
  click_at(1, kAction);
  click_at(4, kMenuImport);
  steps[7] = [this] { key(SDLK_TAB); };  // label → private key
  steps[8] = [this] { key(SDLK_v, KMOD_LCTRL); };
  click_at(10, kSave);
  std::vector<KeyItem> keys;
  std::string pasted, status;
  after = [&](UiShellModel& m, std::int32_t frame) {
    if (frame == 9) pasted = m.state.key_private_key;
    keys = m.state.keys;
    status = m.state.status_text;
  };
  run(keychain_state(false), 14);
  ::kill(xclip, SIGTERM);
  ::waitpid(xclip, nullptr, 0);
  EXPECT_EQ(pasted, qmtest::read_file(src + ".pub"));
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(status, "Save failed: the private key field holds no private key");
  EXPECT_EQ(tool({"find", home.path(), "-path", "*/quillmere/keys/*"}), "");
}

// A CRLF private key on the X clipboard (owned by xclip) pasted with Ctrl+V
// into the private key field, saved: a 0600 LF file with its public key. Then
// certificate mode: two picked certificates appended, a private key refused.
TEST_F(KeychainWindow, PastedCrlfKeyAndCertificates) {
  const std::string src = home.file("src/k");
  const std::string src_pub = make_key(src, "");
  std::string crlf;
  for (char c : qmtest::read_file(src)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  qmtest::write_file(home.file("src/crlf"), crlf);
  const std::string ca = home.file("src/ca");
  make_key(ca, "");
  for (const char* id : {"one", "two"}) {
    tool({"ssh-keygen", "-q", "-s", ca, "-I", id, "-n", "root", src + ".pub"});
    ::rename((src + "-cert.pub").c_str(),
             home.file(std::string("src/") + id + "-cert.pub").c_str());
  }
  // xclip in the foreground owns the clipboard until it is killed.
  const pid_t xclip = ::fork();
  if (xclip == 0) {
    ::setenv("DISPLAY", server()->display().c_str(), 1);
    const std::string file = home.file("src/crlf");
    ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-i", file.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(clipboard_serves(server()->display(), crlf));

  click_at(1, kAction);
  click_at(4, kMenuImport);
  steps[7] = [this] { key(SDLK_TAB); };  // label → private key
  steps[8] = [this] { key(SDLK_v, KMOD_LCTRL); };
  click_at(10, kSave);
  // Certificate mode: the segment's own action opens the sheet.
  std::string held_private_after_save = "unset";
  std::string certificate;
  after = [&](UiShellModel& m, std::int32_t frame) {
    if (frame == 12) {
      held_private_after_save = m.state.key_private_key + m.pending_key_save.private_key;
      m.state.keychain_tab = 1;
    }
    certificate = m.state.key_certificate;
  };
  click_at(13, kAction);  // "Add certificate"
  steps[16] = [&] { picked = home.file("src/one-cert.pub"); };
  click_at(17, kImportChipCert);
  steps[20] = [&] { picked = home.file("src/two-cert.pub"); };
  click_at(21, kImportChipCert);
  steps[24] = [&] { picked = src; };  // a private key: refused
  click_at(25, kImportChipCert);
  std::string cert_before_save;
  steps[28] = [&] { cert_before_save = certificate; };
  click_at(29, kSave);
  std::vector<KeyItem> keys;
  const auto keep = after;
  std::string status_at_refusal;
  after = [&, keep](UiShellModel& m, std::int32_t frame) {
    keep(m, frame);
    keys = m.state.keys;
    if (frame == 27) status_at_refusal = m.state.status_text;
  };
  run(keychain_state(false), 34);
  ::kill(xclip, SIGTERM);
  ::waitpid(xclip, nullptr, 0);

  ASSERT_EQ(keys.size(), 2u);
  const KeyItem& pasted = keys[0];
  EXPECT_EQ(pasted.name, "Pasted key");
  EXPECT_EQ(pasted.type_label, "Imported");
  EXPECT_EQ(pasted.public_key + "\n", src_pub);
  EXPECT_EQ(qmtest::file_mode(pasted.private_key_path), 0600);
  EXPECT_EQ(qmtest::read_file(pasted.private_key_path), qmtest::read_file(src));
  EXPECT_EQ(held_private_after_save, "");
  std::string one = qmtest::read_file(home.file("src/one-cert.pub"));
  std::string two = qmtest::read_file(home.file("src/two-cert.pub"));
  one.pop_back();
  two.pop_back();
  EXPECT_EQ(cert_before_save, one + "\n" + two);
  EXPECT_EQ(status_at_refusal, "Not a certificate: the file holds a private key");
  const KeyItem& cert = keys[1];
  EXPECT_EQ(cert.kind, IdentityKind::Certificate);
  EXPECT_EQ(cert.name, "Certificate");
  EXPECT_EQ(cert.private_key_path.substr(cert.private_key_path.size() - 9), "-cert.pub");
  EXPECT_EQ(qmtest::read_file(cert.private_key_path), one + "\n" + two + "\n");
}

// The built-in key generated twice leaves one row with the newer key; its
// Delete asks, then removes the files. FIDO2 without an authenticator fails
// at once and leaves the list alone.
TEST_F(KeychainWindow, BuiltinKeyTwiceThenDeletedAndFido2Fails) {
  UiShellState s = keychain_state(false);
  s.keychain_tab = 2;
  s.biometric_sheet_open = true;
  // Generate sits right-aligned in the sheet (916, 64, 340, 708).
  const std::size_t first = probe_down(kBuiltinGenerateId, 1, 40, 1200, 240);
  std::vector<std::string> publics;
  std::vector<KeyItem> keys;
  std::string status;
  bool asked = false;
  after = [&](UiShellModel& m, std::int32_t frame) {
    keys = m.state.keys;
    status = m.state.status_text;
    asked = asked || m.state.key_delete_confirm_open;
    if (!keys.empty() && (publics.empty() || publics.back() != keys.back().public_key))
      publics.push_back(keys.back().public_key);
    // The second generation: the sheet again (adding a row closed it).
    if (frame == 45) m.state.biometric_sheet_open = true;
    if (frame == 46) m.pending_generate_biometric_key = probes[first].found_y >= 0;
    if (frame == 48) m.state.biometric_sheet_open = false;
  };
  click_at(50, kFirstRow);
  // The buttons' row: found down the first button, then Delete along it.
  const std::size_t row = probe_down(kCopyCommandId, 53, 50, 300, 230);
  steps.erase(53 + 50 + 1);
  steps.erase(53 + 50 + 2);
  probe_then_click(kDeleteId, 106, 80, 4, 0,
                   [this, row] { return std::make_pair(400, probes[row].found_y); });
  // The confirmation (400 x 184, centred): Delete at (724, 434, 92, 38).
  click_at(190, 770, 453);
  std::vector<KeyItem> after_delete;
  steps[194] = [&] { after_delete = keys; };
  run(std::move(s), 198);
  ASSERT_GE(publics.size(), 2u);
  ASSERT_EQ(publics.size(), 2u);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(after_delete.empty());
  EXPECT_EQ(qmtest::file_mode(korvel::native::resolve_builtin_key_path()), -1);
  EXPECT_EQ(qmtest::file_mode(korvel::native::resolve_builtin_key_path() + ".pub"), -1);

  // FIDO2: the segment's action fails at once; nothing is added.
  UiShellState f = keychain_state(false);
  f.keychain_tab = 3;
  steps.clear();
  probes.clear();
  click_at(1, kAction);
  after = [&](UiShellModel& m, std::int32_t) {
    keys = m.state.keys;
    status = m.state.status_text;
  };
  run(std::move(f), 4);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(status.rfind("FIDO2 failed: ", 0), 0u) << status;
  EXPECT_NE(status.find("device not found"), std::string::npos) << status;
}

// More keys than the page holds: the wheel over the rows brings the last one
// into view; it expands, the wheel shows its buttons, and its Delete removes
// that row (and only that row) from the list and from identities.tsv.
TEST_F(KeychainWindow, WheelReachesTheLastOfManyKeysAndDeletesIt) {
  UiShellState s = keychain_state(false);
  constexpr int kKeys = 16;
  for (int i = 0; i < kKeys; ++i) {
    const std::string name = "key-" + std::to_string(100 + i);
    s.keys.push_back({name, "Ed25519", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 " + name, "",
                      home.file("src/" + name), IdentityKind::Key});
  }
  const auto wheel_down = [this](int from, int to) {
    for (int f = from; f < to; ++f) {
      steps[f] = [this] {
        motion(600, 400);
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = SDL_GetWindowID(window);
        e.wheel.y = -1;
        e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&e);
      };
    }
  };
  wheel_down(2, 10);
  const std::size_t last = probe_down(kRowBase + kKeys - 1, 12, 160, 600, 150);
  wheel_down(176, 184);
  // The buttons' row: found down the first button (not clicked), then Delete
  // along it.
  const std::size_t buttons = probe_down(kCopyCommandId, 188, 160, 300, 150);
  steps.erase(188 + 160 + 1);
  steps.erase(188 + 160 + 2);
  probe_then_click(kDeleteId, 352, 80, 4, 0,
                   [this, buttons] { return std::make_pair(400, probes[buttons].found_y); });
  std::vector<KeyItem> keys;
  after = [&](UiShellModel& m, std::int32_t) { keys = m.state.keys; };
  run(std::move(s), 440);
  EXPECT_GE(probes[last].found_y, 0) << "the last key never came into view";
  EXPECT_GE(probes[buttons].found_y, 0) << "its buttons never came into view";
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kKeys - 1));
  for (const KeyItem& k : keys) EXPECT_NE(k.name, "key-115");
  const std::string saved = qmtest::read_file(home.file(".config/quillmere/identities.tsv"));
  EXPECT_EQ(saved.find("key-115"), std::string::npos);
  EXPECT_NE(saved.find("key-114"), std::string::npos);
}

}  // namespace

namespace {

// No picker can run (no zenity on PATH, none injected): the key import and the
// certificate choice ask with the window's own path field instead of doing
// nothing. The path is typed, completed with Tab, and given with Enter or a
// click on a completion; Esc gives nothing.
class KeychainWithoutPicker : public KeychainWindow {
 protected:
  void SetUp() override {
    KeychainWindow::SetUp();
    korvel::platform::set_file_picker({});
    const char* path = std::getenv("PATH");
    old_path = path ? path : "";
    // The tools the page runs, but no zenity.
    ::mkdir(home.file("bin").c_str(), 0755);
    for (const char* tool : {"ssh-keygen", "sh"})
      ::symlink((std::string("/usr/bin/") + tool).c_str(),
                home.file(std::string("bin/") + tool).c_str());
    ::setenv("PATH", home.file("bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    KeychainWindow::TearDown();
  }
  // Types `text` in pieces that fit one SDL text event.
  void type(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); i += 24)
      qmtest::push_text(window, text.substr(i, 24).c_str());
  }
  std::string old_path;
};

TEST_F(KeychainWithoutPicker, KeyImportAndCertificateAskWithThePathField) {
  ASSERT_FALSE(korvel::platform::program_on_path("zenity"));
  const std::string other = home.file("src/other");
  make_key(other, "");
  const std::string ca = home.file("src/ca");
  make_key(ca, "");
  tool({"ssh-keygen", "-q", "-s", ca, "-I", "one", "-n", "root", other + ".pub"});
  ASSERT_TRUE(std::filesystem::exists(other + "-cert.pub"));

  // An event pushed after frame N's events is handled in frame N + 1.
  click_at(1, kAction);
  click_at(4, kMenuImport);
  click_at(7, kImportChipKey);
  // The field starts in ~/.ssh; its text is replaced by a typed folder, then a
  // start of the name that Tab completes as far as it is shared.
  steps[10] = [this] { key(SDLK_a, KMOD_LCTRL); };
  steps[11] = [this] { type(home.file("src/") + "oth"); };
  steps[12] = [this] { key(SDLK_TAB); };
  steps[14] = [this] { key(SDLK_RETURN); };
  // Asked again and left with Esc: nothing happens.
  click_at(17, kImportChipKey);
  steps[20] = [this] { key(SDLK_ESCAPE); };
  // Certificate mode: a completion clicked in the list is taken at once.
  after = [&](UiShellModel& m, std::int32_t frame) {
    if (frame == 22) {
      m.state.key_sheet_open = false;
      m.state.keychain_tab = 1;
    }
  };
  click_at(24, kAction);
  click_at(27, kImportChipCert);
  steps[30] = [this] { key(SDLK_a, KMOD_LCTRL); };
  steps[31] = [this] { type(home.file("src/") + "other-c"); };
  // The one completion is the list's first row (sheet centred in 1280 x 800).
  click_at(33, 500, 314 + 13);

  struct Seen {
    bool open = false;
    std::string title, text;
    std::vector<std::string> matches;
  };
  std::map<std::int32_t, Seen> seen;
  std::vector<KeyItem> keys;
  std::string certificate;
  std::vector<std::string> statuses;
  hooks_after_main = [&](UiShellModel& m, std::int32_t frame) {
    seen[frame] = {m.path_prompt.open, m.path_prompt.title, m.path_prompt.text,
                   m.path_prompt.matches};
    keys = m.state.keys;
    certificate = m.state.key_certificate;
    if (statuses.empty() || statuses.back() != m.state.status_text)
      statuses.push_back(m.state.status_text);
  };
  shot_frame = 13;
  run(keychain_state(false), 37);

  std::string opened;
  for (const auto& [frame, look] : seen)
    if (look.open) opened += std::to_string(frame) + " ";
  SCOPED_TRACE("open in frames " + opened);
  EXPECT_FALSE(seen[9].open);
  ASSERT_TRUE(seen[10].open);
  EXPECT_EQ(seen[10].title, "选择要导入的 SSH 私钥文件");
  EXPECT_EQ(seen[10].text, home.file(".ssh") + "/");
  EXPECT_EQ(seen[12].text, home.file("src/") + "oth");
  // "other", "other-cert.pub" and "other.pub" share "other".
  EXPECT_EQ(seen[13].text, home.file("src/") + "other");
  EXPECT_EQ(seen[13].matches, (std::vector<std::string>{"other", "other-cert.pub", "other.pub"}));
  EXPECT_FALSE(seen[15].open);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "other");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Imported key: other"), statuses.end());
  EXPECT_TRUE(seen[20].open);
  EXPECT_FALSE(seen[21].open);
  ASSERT_TRUE(seen[30].open);
  EXPECT_EQ(seen[30].title, "Pick a certificate");
  EXPECT_EQ(seen[32].matches, (std::vector<std::string>{"other-cert.pub"}));
  EXPECT_FALSE(seen[35].open);
  EXPECT_EQ(certificate, korvel::native::read_key_text_trimmed(other + "-cert.pub"));
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_FALSE(shot.empty());
}

}  // namespace
