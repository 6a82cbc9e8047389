/*
 * Checks a forward rule before it starts and words the reason for a refusal. A start calls
 * validate, goes on with the normalised copy, and on false passes the code to
 * forward_rule_error_text.
 */
#include "ssh/forward_rule.h"

#include "ssh/tcp_connect.h"

namespace korvel::ssh {

namespace {

// One comparison covers 0, negatives and values above 65535.
bool port_in_range(int port) { return static_cast<unsigned>(port) - 1u <= 65534u; }

}  // namespace

std::string trim_host_or_loopback(const std::string& host) {
  static const char* const kSpace = " \t\n\v\f\r";
  const auto first = host.find_first_not_of(kSpace);
  if (first == std::string::npos) return "127.0.0.1";
  // Cannot be npos here, since a non-space character was found above. For " [::1] " first is 1 and
  // last is 5, so 5 characters are kept.
  const auto last = host.find_last_not_of(kSpace);
  // A listen or target address may be typed in brackets ("[::1]"); the
  // system's resolver and the server take it bare.
  return unbracketed_host(host.substr(first, last - first + 1));
}

bool ForwardRule::validate(ForwardRule& normalized, int& code) const {
  normalized = *this;
  normalized.local_host = trim_host_or_loopback(local_host);
  normalized.remote_host = trim_host_or_loopback(remote_host);
  // Tested before kind and ports, so a disabled rule with a bad port still reports disabled.
  if (!enabled) {
    code = kForwardRuleDisabled;
  } else if (kind == ForwardKind::Local || kind == ForwardKind::Remote) {
    // Local port 0 with remote port 70000 gives the local code: the first failure wins.
    code = !port_in_range(local_port)    ? kForwardLocalPortInvalid
           : !port_in_range(remote_port) ? kForwardRemotePortInvalid
                                         : kForwardRuleOk;
  } else if (kind == ForwardKind::Dynamic) {
    code = port_in_range(local_port) ? kForwardRuleOk : kForwardLocalPortInvalid;
    // The remote port is not checked for this kind, so leftover values cannot fail the rule; a
    // failed copy keeps them.
    if (code == kForwardRuleOk) {
      normalized.remote_host.clear();
      normalized.remote_port = 0;
    }
  } else {
    code = kForwardKindInvalid;
  }
  return code == kForwardRuleOk;
}

// Returns string literals, so the caller never frees the result.
const char* forward_rule_error_text(int code) {
  switch (code) {
    case kForwardRuleOk: return "";
    case kForwardRuleDisabled: return "port forwarding rule is disabled";
    case kForwardKindInvalid: return "port forwarding type is invalid";
    case kForwardLocalPortInvalid: return "local port must be between 1 and 65535";
    case kForwardRemotePortInvalid: return "remote port must be between 1 and 65535";
    default: return "unknown port forwarding validation error";
  }
}

}  // namespace korvel::ssh
