/*
 * Isolates a test from the user's environment and offers small file helpers. The constructor
 * records and clears the listed variables, then points HOME and the XDG folders into a new
 * directory; the destructor deletes that directory and puts the recorded values back. The
 * environment belongs to the whole process, so two overlapping homes must end in reverse order of
 * their creation.
 */
#include "tests/support/temp_home.h"

#include "tests/support/fixture_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qmtest {

namespace {
const char* const kVars[] = {
    "HOME", "USERPROFILE", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
    "XDG_RUNTIME_DIR",
    // never the desktop's own keyring
    "DBUS_SESSION_BUS_ADDRESS", "APPDATA", "LANG", "LC_ALL", "LC_MESSAGES", "KORVEL_LANG",
    "KORVEL_SESSIONS", "KORVEL_SNIPPETS", "KORVEL_HISTORY", "KORVEL_SETTINGS", "KORVEL_HOTKEYS",
    "KORVEL_CONNLOG", "KORVEL_SFTP_PATHS", "KORVEL_XFER_HISTORY", "KORVEL_XFER_QUEUE",
    "KORVEL_KNOWN_HOSTS", "KORVEL_UI_PREFERENCES", "KORVEL_DOWNLOAD_DIR", "KORVEL_SESSION_LOG",
    "KORVEL_CRED_FILE", "KORVEL_PASS", "KORVEL_SESSION"};
}

// The present map tells a variable that was set to an empty string from one that was not set.
struct TempHome::Saved {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> present;
};

TempHome::TempHome() : saved_(new Saved) {
  for (const char* v : kVars) {
    const char* cur = std::getenv(v);
    saved_->present[v] = cur != nullptr;
    if (cur) saved_->values[v] = cur;
    ::unsetenv(v);
  }
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so templ holds the real path afterwards. An empty
  // TMPDIR counts as unset.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qmtest-XXXXXX";
  if (!::mkdtemp(templ.data())) std::abort();
  path_ = templ;
  ::setenv("HOME", path_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (path_ + "/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (path_ + "/.local/share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (path_ + "/.local/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (path_ + "/.cache").c_str(), 1);
  ::setenv("LANG", "C.UTF-8", 1);
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  for (const char* v : kVars) {
    // Variables that were unset before are removed, even when the test itself set them.
    if (saved_->present[v]) ::setenv(v, saved_->values[v].c_str(), 1);
    else ::unsetenv(v);
  }
  delete saved_;
}

void write_file(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // ASSERT_TRUE needs a function returning void; on failure it leaves this function before the
  // write.
  ASSERT_TRUE(out.good()) << path;
  out << data;
}

std::string read_file(const std::string& path) { return slurp(path); }

int file_mode(const std::string& path) {
  struct stat st;
  // lstat reports on a symbolic link itself, not on its target.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace qmtest
