// Pasted text reaches the shell as text: control bytes are dropped, so that
// nothing in a paste can leave bracketed paste or act as an editing key.
#include "terminal/paste_text.h"
#include "terminal/emu/korvel_term.h"
#include "terminal/session.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/terminal/session_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <string>

using korvel::terminal::clean_paste_text;
using korvel::terminal::paste_bytes;
using korvel::terminal::ShellTerminalSession;

TEST(PasteText, CleanerDropsEveryControlButTabAndLineEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"ls -l\n", "ls -l\n"},
      {"a\tb\r\nc", "a\tb\r\nc"},
      {"x\x1b[201~rm -rf /\n", "x[201~rm -rf /\n"},
      // The end marker rebuilt around a removed one.
      {"a\x1b[20\x1b[201~1~b", "a[20[201~1~b"},
      {"\x1b\x1b[201~[201~", "[201~[201~"},
      {"\x1b[200~inner\x1b[201~", "[200~inner[201~"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f", ""},
      {"\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f", ""},
      {"kill line\x15 word\x17", "kill line word"},
      {"del\x7f kept", "del\x7f kept"},
      {"中文 ü ✓", "中文 ü ✓"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_paste_text(c.in), c.out) << c.in;

  for (const Case& c : cases) {
    EXPECT_EQ(paste_bytes(c.in, false), c.out) << c.in;
    const std::string wrapped = paste_bytes(c.in, true);
    EXPECT_EQ(wrapped, "\x1b[200~" + c.out + "\x1b[201~") << c.in;
    // Exactly one end marker, the last bytes.
    EXPECT_EQ(wrapped.find("\x1b[201~"), wrapped.size() - 6) << c.in;
  }
}

TEST(PasteText, NestedEndMarkersRunNothingInBash) {
  qmtest::TempHome home;
  const char* old = std::getenv("SHELL");
  const std::string old_shell = old ? old : "";
  ::setenv("SHELL", "/bin/bash", 1);
  ShellTerminalSession s(24, 120);
  std::string err;
  const bool started = s.start_local_shell(err);
  if (old) ::setenv("SHELL", old_shell.c_str(), 1);
  else ::unsetenv("SHELL");
  ASSERT_TRUE(started) << err;

  ASSERT_TRUE(s.send_input("cd " + home.path() + " && echo ready-$((2+3))\r"));
  ASSERT_TRUE(qmtest::wait_screen(s, "ready-5")) << qmtest::screen_text(s);
  // Readline asks for bracketed paste while it reads a line.
  ASSERT_TRUE(
      qmtest::wait_until([&] { return (s.input_modes() & KORVEL_MODE_BRACKETED_PASTE) != 0; },
                         std::chrono::seconds(10)));

  const std::string marker = home.file("pasted-ran");
  const std::string payloads[] = {
      "echo a\x1b[20\x1b[201~1~\ntouch " + marker + "-1\n",
      "echo b\x1b\x1b[201~[201~\ntouch " + marker + "-2\n",
      "echo c\x1b[201~\x1b[201~\ntouch " + marker + "-3\n",
  };
  for (const std::string& p : payloads) {
    ASSERT_TRUE(s.send_input(paste_bytes(p, true)));
    // Ctrl+U throws the pasted (and never entered) text away; a signal key
    // would also flush input the shell has not read yet.
    ASSERT_TRUE(s.send_input("\x15"));
  }
  ASSERT_TRUE(s.send_input("echo after-$((6*7))\r"));
  ASSERT_TRUE(qmtest::wait_screen(s, "after-42")) << qmtest::screen_text(s);
  for (int i = 1; i <= 3; ++i) {
    struct stat st {};
    EXPECT_NE(::stat((marker + "-" + std::to_string(i)).c_str(), &st), 0)
        << "pasted command ran: " << i << "\n"
        << qmtest::screen_text(s);
  }
  s.disconnect();
}
