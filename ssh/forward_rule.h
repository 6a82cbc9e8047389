#pragma once
// What one port forward carries over SSH, and the checks every start applies.
// A rule is a plain value; starting it works on a normalised copy, so the
// stored rule never changes.

#include <string>

#include "app/core/rows.h"

namespace korvel::ssh {

using core::ForwardKind;

// Validation codes (forward_rule_error_text gives their texts).
inline constexpr int kForwardRuleOk = 0;
inline constexpr int kForwardRuleDisabled = 1;
inline constexpr int kForwardKindInvalid = 2;
inline constexpr int kForwardLocalPortInvalid = 3;
inline constexpr int kForwardRemotePortInvalid = 4;

struct ForwardRule {
  ForwardKind kind = ForwardKind::Local;
  std::string local_host = "127.0.0.1";
  int local_port = 0;
  std::string remote_host = "127.0.0.1";
  int remote_port = 0;
  bool enabled = true;

  // Fills `normalized` with a copy whose hosts went through
  // trim_host_or_loopback and sets `code`; true when the code is 0. In order:
  // disabled 1; Local/Remote: local port outside 1..65535 3, else remote port
  // outside 1..65535 4; Dynamic: local port outside 1..65535 3, else the copy's
  // remote host becomes "" and its remote port 0; any other kind 2.
  bool validate(ForwardRule& normalized, int& code) const;
};

// The host without leading and trailing white space (space, \t, \n, \v, \f,
// \r) and without the brackets of a bracketed address ("[::1]"); an empty
// result becomes "127.0.0.1".
std::string trim_host_or_loopback(const std::string& host);

// "" (0), "port forwarding rule is disabled" (1), "port forwarding type is
// invalid" (2), "local port must be between 1 and 65535" (3), "remote port must
// be between 1 and 65535" (4), else "unknown port forwarding validation error".
const char* forward_rule_error_text(int code);

}  // namespace korvel::ssh
