#include "terminal/session_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>

#include "platform/fs.h"

namespace korvel::terminal {

namespace {

constexpr std::size_t kMaxLogNameBytes = 200;

// Paths of the logs that sessions of this process have open (one entry per
// session that opened it).
std::mutex logs_in_use_mutex;
std::multiset<std::string> logs_in_use;

// CAN and SUB end an OSC or DCS string, as they end a sequence on screen; an
// unterminated string would otherwise keep the rest of the session out of the log.
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1a;

std::string safe_log_name(const std::string& given) {
  std::string name = given.empty() ? std::string("session") : given;
  if (name.size() > kMaxLogNameBytes) {
    std::size_t cut = kMaxLogNameBytes;
    // Don't split a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  for (char& c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (c == ' ' || c == '/' || c == ':' || c == '\\' || b < 0x20 || b == 0x7f) c = '_';
  }
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name;
}

// Whether a log at `path` is open in a session of another window of the
// program (each holds a lock on its log while it writes; see below).
bool log_locked_elsewhere(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Whether something other than a log of the user's own already holds the
// name: in a log folder others may write to, a file, link or pipe another
// user put at a name the clock makes predictable would take this session's
// output, or stop the log from opening.
bool taken_by_another(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid());
}

}  // namespace

std::string make_session_log_path(const std::string& dir, const std::string& name) {
  char stamp[32] = {0};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  const std::string base = path + safe_log_name(name) + "-" + stamp;
  std::lock_guard<std::mutex> lock(logs_in_use_mutex);
  std::string candidate = base + ".log";
  for (int n = 2; logs_in_use.count(candidate) != 0 || log_locked_elsewhere(candidate) ||
                  taken_by_another(candidate);
       ++n)
    candidate = base + "-" + std::to_string(n) + ".log";
  return candidate;
}

void note_session_log_in_use(const std::string& path, bool open) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(logs_in_use_mutex);
  if (open) {
    logs_in_use.insert(path);
  } else {
    const auto it = logs_in_use.find(path);
    if (it != logs_in_use.end()) logs_in_use.erase(it);
  }
}

void strip_terminal_escapes(LogFilterState& state, const std::uint8_t* data, std::size_t length,
                            std::string& out) {
  using S = LogFilterState;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = data[i];
    const bool cancels = b == kCan || b == kSub;
    switch (state) {
      case S::Text:
        if (b == 0x1b) state = S::Escape;
        else if (b <= 0x08 || (b >= 0x0b && b <= 0x1f) || b == 0x7f)
          ;  // control byte (CR included): dropped
        else out.push_back(static_cast<char>(b));
        break;
      case S::Escape:
        if (b == '[') state = S::Csi;
        else if (b == ']') state = S::Osc;
        else if (b == 'P') state = S::Dcs;
        else state = S::Text;
        break;
      case S::Csi:
        if (b >= 0x40 && b <= 0x7e) state = S::Text;
        break;
      case S::Osc:
        if (b == 0x07 || cancels) state = S::Text;
        else if (b == 0x1b) state = S::OscEscape;
        break;
      case S::OscEscape: state = (b == '\\' || cancels) ? S::Text : S::Osc; break;
      case S::Dcs:
        if (cancels) state = S::Text;
        else if (b == 0x1b) state = S::DcsEscape;
        break;
      case S::DcsEscape: state = (b == '\\' || cancels) ? S::Text : S::Dcs; break;
      default: state = S::Text; break;
    }
  }
}

std::FILE* open_session_log_file(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "empty session log path";
    return nullptr;
  }
  const std::string dir = platform::parent_dir(path);
  if (path.find('/') != std::string::npos && !platform::path_exists(dir) &&
      !platform::ensure_private_dir(dir, error))
    return nullptr;
  // Non-blocking open so that a FIFO planted at the path can't hang the caller;
  // it is refused below like every other non-regular file.
  platform::UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) {
    error = platform::errno_text("open " + path);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return nullptr;
  }
  // Appending to another user's file would hand that user the session's output.
  if (st.st_uid != ::geteuid()) {
    error = path + " belongs to another user";
    return nullptr;
  }
  // Held while the log is open, so that another window of the program that
  // opens a log of the same host in the same second picks another name
  // instead of writing into this file too. Best effort: a file system without
  // locks only loses that check.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  ::fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
  std::FILE* f = ::fdopen(fd.get(), "ab");
  if (!f) {
    error = platform::errno_text("fdopen " + path);
    return nullptr;
  }
  fd.release();  // the stream owns it now
  return f;
}

}  // namespace korvel::terminal
