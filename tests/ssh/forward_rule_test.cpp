// Port-forward rules: normalisation and the validation codes and texts.

#include <gtest/gtest.h>

#include "ssh/forward_rule.h"

namespace {

using korvel::ssh::ForwardKind;
using korvel::ssh::ForwardRule;

// Ports are plain ints, so the tests can pass values no port can have. Both hosts keep their
// defaults.
ForwardRule make(ForwardKind kind, int local_port, int remote_port, bool enabled = true) {
  ForwardRule r;
  r.kind = kind;
  r.local_port = local_port;
  r.remote_port = remote_port;
  r.enabled = enabled;
  return r;
}

// A default rule isn't ready to start: it is enabled, but its local port 0 fails validation with
// code 3 until a port is set.
TEST(ForwardRule, DefaultsAreLoopbackLocalAndEnabled) {
  ForwardRule r;
  EXPECT_EQ(r.kind, ForwardKind::Local);
  EXPECT_EQ(r.local_host, "127.0.0.1");
  EXPECT_EQ(r.remote_host, "127.0.0.1");
  EXPECT_EQ(r.local_port, 0);
  EXPECT_EQ(r.remote_port, 0);
  EXPECT_TRUE(r.enabled);
}

// Blanks go first and brackets second, so " [::1]\t" becomes "::1". Brackets are removed only when
// they enclose the whole text and hold something: "[::1]:22" and "[]" stay as they are. Only blank
// input turns into the loopback address, and blanks inside a name are kept.
TEST(ForwardRule, TrimHostOrLoopback) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "127.0.0.1"},
      {"  ", "127.0.0.1"},
      {" \t\n\v\f\r", "127.0.0.1"},
      {"10.0.0.5 ", "10.0.0.5"},
      {"\thost.example\r\n", "host.example"},
      {"a b", "a b"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {" [::1]\t", "::1"},
      {"[127.0.0.1]", "127.0.0.1"},
      {"[::1]:22", "[::1]:22"},
      {"[]", "[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(korvel::ssh::trim_host_or_loopback(c.in), c.out) << "[" << c.in << "]";
}

// The first failing check decides the code. A disabled rule gives 1 even with a bad kind or bad
// ports, and a bad local port gives 3 before the remote port is looked at. The ranges must be
// checked on the full int: cut to 16 bits, -70000 would become 61072 and pass.
TEST(ForwardRule, ValidationCodesInOrder) {
  const struct {
    const char* name;
    ForwardRule rule;
    int code;
  } cases[] = {
      {"local ok", make(ForwardKind::Local, 8080, 80), 0},
      {"remote ok at both ends of the range", make(ForwardKind::Remote, 1, 65535), 0},
      {"disabled before ports", make(ForwardKind::Local, 0, 0, false), 1},
      {"disabled with a bad kind", make(static_cast<ForwardKind>(7), 0, 0, false), 1},
      {"remote port 0", make(ForwardKind::Local, 8080, 0), 4},
      {"local port 0 whatever the remote", make(ForwardKind::Local, 0, 0), 3},
      {"local port 0 on a remote rule", make(ForwardKind::Remote, 0, 80), 3},
      {"negative local port", make(ForwardKind::Local, -1, 80), 3},
      {"local port above the range", make(ForwardKind::Local, 65536, 80), 3},
      {"remote port above the range", make(ForwardKind::Remote, 80, 65536), 4},
      {"very negative remote port", make(ForwardKind::Remote, 80, -70000), 4},
      {"dynamic ignores the remote fields", make(ForwardKind::Dynamic, 1080, -5), 0},
      {"dynamic local port 0", make(ForwardKind::Dynamic, 0, 80), 3},
      {"unknown kind", make(static_cast<ForwardKind>(7), 1080, 80), 2},
      {"negative kind", make(static_cast<ForwardKind>(-1), 1080, 80), 2},
  };
  for (const auto& c : cases) {
    ForwardRule normalized;
    // No validation result is -99, so the comparison also proves that the code is written on
    // success as well as on failure.
    int code = -99;
    EXPECT_EQ(c.rule.validate(normalized, code), c.code == 0) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

// Validation puts its result in a separate object; the rule itself must keep the hosts exactly as
// typed, blanks included.
TEST(ForwardRule, NormalisedCopyTrimsHostsAndLeavesTheRuleAlone) {
  ForwardRule r = make(ForwardKind::Local, 8080, 22);
  r.local_host = "  ";
  r.remote_host = "10.0.0.5 ";
  ForwardRule n;
  int code = -1;
  ASSERT_TRUE(r.validate(n, code));
  EXPECT_EQ(n.local_host, "127.0.0.1");
  EXPECT_EQ(n.remote_host, "10.0.0.5");
  EXPECT_EQ(n.local_port, 8080);
  EXPECT_EQ(n.remote_port, 22);
  EXPECT_EQ(r.local_host, "  ");
  EXPECT_EQ(r.remote_host, "10.0.0.5 ");
}

// The remote end of a dynamic rule isn't validated, so the copy must not carry it on:
// "example.org" and 443 become an empty host and port 0, not the loopback default that a blank
// host gets elsewhere.
TEST(ForwardRule, DynamicCopyDropsTheRemoteEnd) {
  ForwardRule r = make(ForwardKind::Dynamic, 1080, 443);
  r.remote_host = "example.org";
  ForwardRule n;
  int code = -1;
  ASSERT_TRUE(r.validate(n, code));
  EXPECT_EQ(n.remote_host, "");
  EXPECT_EQ(n.remote_port, 0);
  EXPECT_EQ(n.local_port, 1080);
  EXPECT_EQ(n.kind, ForwardKind::Dynamic);
}

// Codes 1 to 4 are the ones validation reports, and 0 gives an empty text, not a null pointer.
// Numbers outside that range, negative ones included, share one fallback text; 5 is the first of
// them, so a new code needs its own text and a change here.
TEST(ForwardRule, ErrorTexts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, "port forwarding rule is disabled"},
      {2, "port forwarding type is invalid"},
      {3, "local port must be between 1 and 65535"},
      {4, "remote port must be between 1 and 65535"},
      {5, "unknown port forwarding validation error"},
      {9, "unknown port forwarding validation error"},
      {-1, "unknown port forwarding validation error"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(korvel::ssh::forward_rule_error_text(c.code), c.text) << c.code;
}

}  // namespace
