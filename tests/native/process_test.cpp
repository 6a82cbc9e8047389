#include "platform/process.h"
#include "native/system_tools.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

using korvel::platform::ProcessOptions;
using korvel::platform::ProcessResult;
using korvel::platform::run_process;
using namespace korvel::native;

namespace {

ProcessResult sh(const std::string& script, int timeout_ms = 30000,
                 ProcessOptions::Output output = ProcessOptions::Output::CaptureBoth) {
  ProcessOptions o;
  o.timeout_ms = timeout_ms;
  o.output = output;
  return run_process({"sh", "-c", script}, o);
}

// Puts PATH to a folder of its own for one test and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& dir) {
    const char* p = std::getenv("PATH");
    had_ = p != nullptr;
    if (p) old_ = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) ::setenv("PATH", old_.c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  bool had_ = false;
  std::string old_;
};

void write_tool(const std::string& path, const std::string& script) {
  qmtest::write_file(path, "#!/bin/sh\n" + script + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

}  // namespace

TEST(Process, ExitCodeAndBothStreamsCaptured) {
  ProcessResult r = sh("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "out\nerr\n");

  r = sh("echo out; echo err >&2", 30000, ProcessOptions::Output::CaptureStdout);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, ChildHasNoTerminalNoStdinAndNoInheritedDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // Fields 1, 6 and 7 of /proc/PID/stat: pid, session, controlling terminal.
  ProcessResult r =
      sh("set -- $(cat /proc/$$/stat); [ \"$1\" = \"$6\" ] && echo leader tty=$7; "
         "cat; echo stdin-done; ls /proc/$$/fd | tr '\\n' ' '");
  ::close(leaked);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("leader tty=0\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("stdin-done\n"), std::string::npos);
  EXPECT_EQ(r.output.find(" " + std::to_string(leaked) + " "), std::string::npos) << r.output;
}

TEST(Process, TimeOutKillsTheWholeGroupAndReaps) {
  // The grandchild holds the pipe too; the run must still end.
  ProcessResult r = sh("sleep 30 & sleep 30", 200);
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + 9);

  ProcessOptions o;
  o.timeout_ms = 100;
  r = run_process({"sleep", "30"}, o);
  EXPECT_TRUE(r.timed_out);
}

// A tool that leaves a daemon behind holding its output pipe: the run ends with
// the tool itself, whether or not it has a time-out.
TEST(Process, CaptureEndsWhenTheChildExitsThoughAGrandchildHoldsThePipe) {
  ::alarm(120);  // a run waiting for the grandchild ends the test instead of hanging it
  for (int timeout_ms : {0, 20000}) {
    ProcessResult r = sh("sleep 1000 & echo $!; echo done", timeout_ms);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out) << timeout_ms;
    EXPECT_EQ(r.exit_code, 0) << timeout_ms;
    const auto nl = r.output.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(nl + 1), "done\n");
    const pid_t grandchild = static_cast<pid_t>(std::atoi(r.output.c_str()));
    ASSERT_GT(grandchild, 1);
    ::kill(grandchild, SIGKILL);
  }
  ::alarm(0);
}

TEST(Process, CapturedOutputKeepsTheFirst16MiB) {
  ProcessResult r = sh("head -c 20000000 /dev/zero; echo tail >&2");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);  // the rest was read and dropped, so the tool never blocked
  EXPECT_EQ(r.output.size(), 16u << 20);
  EXPECT_TRUE(r.output_truncated);
  r = sh("printf small");
  EXPECT_EQ(r.output, "small");
  EXPECT_FALSE(r.output_truncated);
}

// The value leaves the environment and its bytes do not stay behind in the
// environment block, whether the entry was the program's own (putenv, as the
// initial block) or made by setenv.
TEST(Process, TakeSecretEnvWipesTheValueBytes) {
  char entry[] = "QM_TEST_SECRET=hunter2";
  ASSERT_EQ(::putenv(entry), 0);
  EXPECT_EQ(korvel::platform::take_secret_env("QM_TEST_SECRET"), "hunter2");
  EXPECT_EQ(std::getenv("QM_TEST_SECRET"), nullptr);
  EXPECT_EQ(std::string(entry, 15), "QM_TEST_SECRET=");
  EXPECT_EQ(std::string(entry + 15, sizeof entry - 15), std::string(sizeof entry - 15, '\0'));

  ::setenv("QM_TEST_SECRET", "s3cret", 1);
  char* raw = std::getenv("QM_TEST_SECRET");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(korvel::platform::take_secret_env("QM_TEST_SECRET"), "s3cret");
  EXPECT_EQ(std::string(raw, 6), std::string(6, '\0'));
  EXPECT_EQ(std::getenv("QM_TEST_SECRET"), nullptr);
  EXPECT_EQ(korvel::platform::take_secret_env("QM_TEST_SECRET"), "");
}

TEST(Process, MissingProgramIsNotStarted) {
  ProcessResult r = run_process({"quillmere-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.spawn_errno, ENOENT);
  EXPECT_FALSE(run_process({}).started);
}

TEST(KeyTool, RunnerReportsNotFoundAndExitCodes) {
  qmtest::TempHome home;
  const std::string bin = home.file("bin");
  std::string error;
  {
    ScopedPath path(bin);  // empty folder: no key tool
    EXPECT_FALSE(run_ssh_keygen({"-q"}, error));
    EXPECT_EQ(error, "ssh-keygen not found (install the OpenSSH client)");
  }
  write_tool(bin + "/ssh-keygen", "[ \"$1\" = ok ] && exit 0; exit 1");
  ScopedPath path(bin);
  error = "untouched";
  EXPECT_TRUE(run_ssh_keygen({"ok"}, error));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(run_ssh_keygen({"bad"}, error));
  EXPECT_EQ(error, "ssh-keygen exited 1");
}

TEST(KeyTool, CapturedOutput) {
  std::string out = "untouched";
  EXPECT_FALSE(run_and_capture_output({"quillmere-no-such-program"}, out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(run_and_capture_output({"sh", "-c", "echo warn >&2"}, out));
  EXPECT_EQ(out, "warn\n");
  EXPECT_FALSE(run_and_capture_output({"sh", "-c", "echo no; exit 2"}, out));
  EXPECT_EQ(out, "no\n");
  EXPECT_EQ(find_ssh_keygen(), "ssh-keygen");
}

TEST(SystemTools, HomeAndConfigDir) {
  qmtest::TempHome home;
  EXPECT_EQ(find_home_dir(), home.path());
  ::setenv("HOME", "", 1);
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(find_home_dir(), "/profile");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(find_home_dir(), ".");
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(ensure_config_dir(), home.path() + "/.config/quillmere");
  EXPECT_EQ(qmtest::file_mode(home.file(".config/quillmere")), 0700);
}

TEST(SystemTools, Utf8ToUtf16) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xC0\x80", u"\uFFFD\uFFFD"},
      {"\xE2\x82", u"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.out);
}

TEST(FilePicker, InjectedPickerGetsTitleAndStartFolder) {
  qmtest::TempHome home;
  std::string seen_title, seen_dir;
  korvel::platform::set_file_picker([&](const std::string& title, const std::string& dir) {
    seen_title = title;
    seen_dir = dir;
    return std::string("/chosen/file");
  });
  EXPECT_EQ(open_file_dialog("Pick", ".ssh"), "/chosen/file");
  EXPECT_EQ(seen_title, "Pick");
  EXPECT_EQ(seen_dir, home.path() + "/.ssh");
  EXPECT_EQ(choose_file_to_open("T", ""), "/chosen/file");
  EXPECT_EQ(seen_dir, home.path());
  korvel::platform::set_file_picker({});
  ScopedPath path(home.file("nobin"));  // no zenity: the default picker has nothing to show
  EXPECT_EQ(open_file_dialog("Pick", ""), "");
}

// Whether a picker could ask at all: a cancel is an answer, a picker that is
// missing or fails on its own is not, and the window must then ask itself.
TEST(FilePicker, CancelledIsToldApartFromNoPicker) {
  qmtest::TempHome home;
  const std::string bin = home.file("bin");
  ::mkdir(bin.c_str(), 0755);
  ScopedPath path(bin);  // zenity only where the case puts it
  korvel::platform::set_file_picker({});
  const struct {
    const char* what;
    const char* script;  // empty: no zenity on PATH
    bool ran;
    const char* path;
  } cases[] = {
      {"no zenity", "", false, ""},
      {"chosen", "echo /picked/file", true, "/picked/file"},
      {"cancelled", "exit 1", true, ""},
      {"cannot open a window", "echo 'cannot open display' >&2; exit 255", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((bin + "/zenity").c_str());
    if (*c.script) {
      write_tool(bin + "/zenity", c.script);
      ::chmod((bin + "/zenity").c_str(), 0755);
    }
    const korvel::platform::FilePick pick = pick_file_in_home("Pick", ".ssh");
    EXPECT_EQ(pick.ran, c.ran);
    EXPECT_EQ(pick.path, c.path);
  }
}
