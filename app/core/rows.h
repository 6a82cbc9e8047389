#pragma once
// Small row records kept in the window state's lists and filled by the stores.

#include <cstdint>
#include <string>

namespace korvel::core {

// Two-text row of the snippet, command-history and known-hosts lists.
struct ListItem {
  std::string title;
  std::string detail;
};

enum class SettingKind : std::int32_t { Toggle = 0, Text = 1, Slider = 2 };

// One row of the settings table; rows are found by their label.
struct SettingRow {
  SettingKind kind = SettingKind::Toggle;
  std::string label;
  bool toggle = false;
  std::string value;
  // 0 Terminal, 1 Appearance, 2 Transfers, 3 Session log, 6 Scrolling; 99 on no page.
  std::int32_t section = 0;
  std::string description;
  float slider_min = 0.0f;
  float slider_max = 1.0f;
  float slider_step = 1.0f;
  std::int32_t decimals = 0;
};

// What a port forward does. Stored as its number; a number outside the table is
// kept as it is (a rule holding one fails validation).
enum class ForwardKind : std::int32_t {
  // Listen here; each connection goes to remote host:port as seen from the server.
  Local = 0,
  // The server listens on remote host:port; each connection goes to local host:port here.
  Remote = 1,
  // A SOCKS5 proxy listens here; each client names its own destination, reached
  // from the server.
  Dynamic = 2,
};

// One row of the port-forward page.
struct ForwardListRow {
  ForwardKind kind = ForwardKind::Local;
  std::string text;
  bool active = false;
};

}  // namespace korvel::core
