// Runs the built program with a temporary home and checks what start-up
// reports for the command line and the sessions file. The program opens its
// window on a private Xvfb and ends after one frame.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sstream>
#include <string>
#include <vector>

#include "app/core/paths.h"
#include "app/core/ui_preferences.h"
#include "native/keychain.h"
#include "platform/fs.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string program() {
  const char* build = std::getenv("QM_BUILD_DIR");
  return std::string(build ? build : ".") + "/app/quillmere";
}

RunResult run(const qmtest::TempHome& home, std::vector<std::string> args) {
  RunResult r;
  const std::string out_path = home.file("stdout"), err_path = home.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  args.insert(args.begin(), program());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    ::waitpid(pid, &r.status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = qmtest::read_file(out_path);
  r.err = qmtest::read_file(err_path);
  return r;
}

class ProgramEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(korvel::platform::path_exists(program())) << "program not built: " << program();
    const qmtest::XvfbDisplay& display = qmtest::XvfbDisplay::shared();
    ASSERT_TRUE(display.ok) << display.error;
    ::setenv("KORVEL_SHELL_FRAMES", "1", 1);
    ::setenv("KORVEL_NO_UPDATE_CHECK", "1", 1);
    // The driver's allocations lose their names once SDL_Quit unloads it; the
    // window's own leak checks run in process (tests/ui/window).
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  }
  // Starts the program, reads its /proc/<pid>/`file` once the window runs
  // (start-up is long done by then) and kills it; empty, with a failure, when
  // the window did not come up.
  std::string proc_file_of_running_window(const std::string& file) {
    ::setenv("KORVEL_SHELL_FRAMES", "1000000", 1);
    const std::string log = home.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = program();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
      return "";
    }
    std::string content;
    const bool running = qmtest::wait_until(
        [&] {
          if (qmtest::read_file(log).find("[ui-shell-window]") == std::string::npos) return false;
          content = qmtest::read_file("/proc/" + std::to_string(pid) + "/" + file);
          return true;
        },
        std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!running) ADD_FAILURE() << "the window did not come up: " << qmtest::read_file(log);
    return content;
  }
  qmtest::TempHome home;
};

TEST_F(ProgramEntry, NoFilesLoadsNoSessions) {
  RunResult r = run(home, {});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.out, "[korvel-shell] loaded 0 saved session(s)\n");
  EXPECT_NE(r.err.find("[ui-shell-window] scale="), std::string::npos) << r.err;
}

TEST_F(ProgramEntry, SessionsArgumentNamesTheFile) {
  qmtest::write_file(home.file("two.json"), R"([{"host":"a"},{"host":"b"}])");
  qmtest::write_file(home.file(".config/quillmere/native-sessions.json"), R"([{"host":"x"}])");
  EXPECT_EQ(run(home, {"--sessions", home.file("two.json"), "web"}).out,
            "[korvel-shell] loaded 2 saved session(s)\n");
  EXPECT_EQ(run(home, {"-x", "name", "--sessions"}).out,
            "[korvel-shell] loaded 1 saved session(s)\n");
  ::setenv("KORVEL_SESSIONS", home.file("two.json").c_str(), 1);
  EXPECT_EQ(run(home, {""}).out, "[korvel-shell] loaded 2 saved session(s)\n");
}

// The stored connection log and the known hosts are counted on standard output
// like the saved sessions; a log row without a start time is not kept.
TEST_F(ProgramEntry, StoredConnectionLogAndKnownHostsAreCounted) {
  qmtest::write_file(home.file(".config/quillmere/conn_log.txt"),
                     "1700000100|1700000160|ssh|127.0.0.1|u|22|aes128-ctr|10|20|1\n"
                     "1700000000|0|local|本地终端||0||0|0|0\n"
                     "0|0|ssh|127.0.0.2|u|22||0|0|1\n");
  qmtest::write_file(home.file(".ssh/known_hosts"),
                     "127.0.0.1 ssh-ed25519 "
                     "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n");
  const RunResult r = run(home, {});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.out,
            "[korvel-shell] loaded 0 saved session(s)\n"
            "[korvel-shell] loaded 1 known host(s)\n"
            "[korvel-shell] loaded 2 connection log row(s)\n");
}

TEST_F(ProgramEntry, MalformedFileIsReportedAndStartUpGoesOn) {
  qmtest::write_file(home.file("bad.json"), "\n");
  RunResult r = run(home, {"--sessions", home.file("bad.json")});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("[korvel-shell] session load: JSON parse error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" (using demo)\n"), std::string::npos) << r.err;
}

// The running program allows no core dump, whatever limit it inherited: the
// account token and decrypted passwords are in its memory.
TEST_F(ProgramEntry, RunningProgramAllowsNoCoreDump) {
  struct rlimit inherited {
    RLIM_INFINITY, RLIM_INFINITY
  };
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &inherited), 0);
  const std::string limits = proc_file_of_running_window("limits");
  ASSERT_FALSE(limits.empty());
  const std::size_t at = limits.find("Max core file size");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream line(limits.substr(at + std::string("Max core file size").size()));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, "0") << limits;
  EXPECT_EQ(hard, "0") << limits;
}

// libssh2 and OpenSSL come in with the first session, not at start: the
// running window has none of them mapped.
TEST_F(ProgramEntry, RunningWindowHasNoSshOrTlsLibraryLoaded) {
  const std::string maps = proc_file_of_running_window("maps");
  ASSERT_NE(maps.find("libSDL2"), std::string::npos) << maps;  // the read saw the libraries
  for (const char* library : {"/libssh2.so", "/libssl.so", "/libcrypto.so"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded at start";
}

// Temporary files that a killed write of a store left: the start sweep
// removes those whose writer has gone, the preferences file's and the
// credential store's among them, and leaves the file of a window still
// writing (a live writer's name; the credential store's lock held) and every
// file that is not such a leftover.
TEST_F(ProgramEntry, LeftoversOfKilledStoreWritesGoAtStart) {
  const std::string prefs = korvel::core::resolve_ui_preferences_path();
  const std::string prefs_dir = korvel::platform::parent_dir(prefs);
  const std::string creds = korvel::native::resolve_keychain_path();
  // A window killed while it wrote its preferences (the file grew past the
  // limit it ran under).
  const pid_t writer = ::fork();
  if (writer == 0) {
    const rlimit no_core{0, 0}, one_byte{1, 1};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &one_byte);
    std::string error;
    korvel::core::UiPreferences p;
    korvel::core::write_preferences_file(prefs, p, error);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  std::vector<std::string> killed;
  for (const auto& e : std::filesystem::directory_iterator(prefs_dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos)
      killed.push_back(e.path().string());
  ASSERT_EQ(killed.size(), 1u);

  const std::string live = korvel::platform::atomic_temp_path(prefs);  // this process writes it
  const std::string old_form = prefs + ".tmp.4242";  // an earlier version's name
  const std::string old_form_now = prefs + ".tmp.4243";
  const std::string other = prefs_dir + "/notes.txt.tmp-0123456789abcdef";
  for (const std::string* p : {&live, &old_form, &old_form_now, &other})
    qmtest::write_file(*p, "x");
  const timespec long_ago[2] = {{1000, 0}, {1000, 0}};  // before any boot of this machine
  ASSERT_EQ(::utimensat(AT_FDCWD, old_form.c_str(), long_ago, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), long_ago, 0), 0);
  qmtest::write_file(creds + ".tmp", "sealed entries of a killed write");

  // Another window holds the credential store's lock: its leftover stays.
  {
    const int folder = ::open(korvel::platform::parent_dir(creds).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    const RunResult r = run(home, {});
    ::close(folder);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  }
  EXPECT_FALSE(korvel::platform::path_exists(killed[0])) << killed[0];
  EXPECT_TRUE(korvel::platform::path_exists(live));
  EXPECT_FALSE(korvel::platform::path_exists(old_form));
  EXPECT_TRUE(korvel::platform::path_exists(old_form_now));
  EXPECT_TRUE(korvel::platform::path_exists(other));
  EXPECT_TRUE(korvel::platform::path_exists(creds + ".tmp"));

  const RunResult r = run(home, {});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_FALSE(korvel::platform::path_exists(creds + ".tmp"));
  EXPECT_TRUE(korvel::platform::path_exists(live));
}

}  // namespace
