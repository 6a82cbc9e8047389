/*
 * Wraps POSIX file calls so that failure comes back as a return value, often with a message built
 * from errno. A file is replaced through a sibling that is written, fsynced, closed and renamed
 * over it, after which its directory is synced. The sibling's name carries its writer's pid and
 * start time, taken from /proc, and the sweep parses that name to decide whether the writer is
 * gone. The readers share one routine that accepts only regular files, and the /proc lookups use
 * it too. Errno links the steps, so it has to be used or saved before another call can change it.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

namespace korvel::platform {

std::string errno_text(const std::string& what) {
  // Saved first, since building the strings below may itself change errno.
  int e = errno;
  return what + ": " + std::strerror(e) + " (errno " + std::to_string(e) + ")";
}

// Purely textual: "a/b" gives "a", "/x" gives "/", and a trailing slash counts, so "a/b/" gives
// "a/b".
std::string parent_dir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool path_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final symbolic link, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// On false, part of the data may already be in the file and errno is that of the failed write.
// Empty data succeeds without a system call.
bool write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or fd_ would keep a dead number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  // Ownership is given up before closing, so the destructor cannot close the same number again,
  // even when close reports an error.
  int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

void sync_dir(const std::string& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

static std::string random_suffix() {
  static std::mutex mu;
  // One generator serves all threads, hence the lock. A forked child inherits its state and may
  // draw the same values; the pid in the name keeps the two apart.
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rng() & 0xFFFFFFFFu));
  return buf;
}

namespace {

// The start time of a process in clock ticks since boot (field 22 of
// /proc/<pid>/stat); -1 when it does not run.
long long process_start_ticks(pid_t pid) {
  std::string stat;
  std::string ignored;
  if (!read_whole_file("/proc/" + std::to_string(pid) + "/stat", stat, ignored)) return -1;
  // The command name in parentheses may hold spaces and parentheses itself.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // The text after the last ')' starts with field 3, so counting begins there. For "42 (a b) S 1
  // ..." the first pass sees "S", the second "1", and the pass numbered 22 holds the start time.
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const std::size_t end = stat.find(' ', at);
    if (field == 22) {
      const std::string value = stat.substr(at, end == std::string::npos ? end : end - at);
      // Accepting digits only keeps -1 free to mean that no start time is known.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return -1;
      return std::strtoll(value.c_str(), nullptr, 10);
    }
    if (end == std::string::npos) return -1;
    at = end;
  }
  return -1;
}

// Whose pids and start times this process can judge: the host and the PID
// namespace, as 8 hex digits. Two windows sharing a home from two machines or
// two sandboxes see different pids; neither judges the other's files by them.
const std::string& writer_scope() {
  static const std::string scope = [] {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    char ns[128] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    // The newline keeps host and namespace apart in the hash. readlink adds no terminator, so its
    // length is used; if it fails, the host name alone is hashed.
    std::string text = std::string(host) + '\n' + (n > 0 ? std::string(ns, n) : std::string());
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(h));
    return std::string(buf);
  }();
  return scope;
}

// When this system started, in Unix seconds; -1 when unknown.
long long boot_time() {
  std::string stat;
  std::string ignored;
  if (!read_whole_file("/proc/stat", stat, ignored)) return -1;
  // The leading newline ties the match to the start of a line; the 7 added below is the length of
  // "\nbtime ".
  const auto at = stat.find("\nbtime ");
  if (at == std::string::npos) return -1;
  return std::strtoll(stat.c_str() + at + 7, nullptr, 10);
}

// An empty string is refused, so an empty name part never passes as a number or as hex.
bool all_of_set(const std::string& s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string::npos;
}

constexpr char kHex[] = "0123456789abcdef";
constexpr char kDigits[] = "0123456789";

}  // namespace

std::string temp_writer_tag(pid_t pid) {
  const long long start = process_start_ticks(pid);
  if (start < 0) return {};
  return writer_scope() + "-" + std::to_string(pid) + "-" + std::to_string(start);
}

std::string atomic_temp_path(const std::string& path) {
  // Taken once per process: a forked child is another writer.
  static std::mutex mu;
  // No caller has pid 0, so the first call computes the tag. After a fork getpid() differs from
  // the inherited value and the child computes its own.
  static pid_t tagged = 0;
  static std::string tag;
  std::string mine;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (tagged != ::getpid()) {
      tagged = ::getpid();
      tag = temp_writer_tag(tagged);
    }
    mine = tag;
  }
  // Without /proc the name says nothing of its writer and is never swept.
  return path + ".tmp-" + (mine.empty() ? "unknown" : mine) + "-" + random_suffix();
}

// Lists the directory, then for each name finds the marker, parses the suffix, checks the file's
// type and owner, and only then judges its writer. Whatever fails a step is skipped.
int remove_stale_temp_files(const std::string& dir, const std::string& name_of) {
  if (dir.empty()) return 0;
  // Without /proc no writer can be judged: nothing is removed.
  if (process_start_ticks(::getpid()) < 0) return 0;
  const long long booted = boot_time();
  const auto now = static_cast<long long>(std::time(nullptr));
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return 0;
  std::vector<std::string> names;
  {
    // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and dfd
    // stays open for fstatat and unlinkat. Collecting the names first also avoids deleting entries
    // while readdir is still walking them.
    const int listing = ::dup(dfd.get());
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
      if (listing >= 0) ::close(listing);
      return 0;
    }
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  int removed = 0;
  for (const std::string& name : names) {
    // For "prefs" the first 9 characters must be "prefs.tmp"; the character after them selects the
    // form below.
    if (!name_of.empty() && name.compare(0, name_of.size() + 4, name_of + ".tmp") != 0) continue;
    // <name>.tmp.<pid>: no start time to tell a later owner of the pid apart.
    const bool by_pid = !name_of.empty() && name.size() > name_of.size() + 5 &&
                        name[name_of.size() + 4] == '.' &&
                        all_of_set(name.substr(name_of.size() + 5), kDigits);
    // The last marker counts, because the target's own name may contain ".tmp-".
    const auto mark = by_pid ? name_of.size() : name.rfind(".tmp-");
    if (mark == std::string::npos || mark == 0) continue;
    // With name_of "prefs", "prefs.tmp-x.tmp-..." belongs to the file "prefs.tmp-x" and is left
    // alone.
    if (!name_of.empty() && !by_pid && mark != name_of.size()) continue;
    const std::string suffix = by_pid ? std::string() : name.substr(mark + 5);
    std::vector<std::string> parts;
    // "0a1b2c3d-42-9000-deadbeef" gives four parts: scope, pid, start and random digits.
    // "unknown-deadbeef" gives two, which matches neither form below, so such a file stays.
    for (std::size_t at = 0;;) {
      const auto dash = suffix.find('-', at);
      parts.push_back(suffix.substr(at, dash == std::string::npos ? dash : dash - at));
      if (dash == std::string::npos) break;
      at = dash + 1;
    }
    const bool tagged = parts.size() == 4 && parts[0].size() == 8 && all_of_set(parts[0], kHex) &&
                        all_of_set(parts[1], kDigits) && parts[1].size() <= 10 &&
                        all_of_set(parts[2], kDigits) && parts[2].size() <= 19 &&
                        parts[3].size() == 8 && all_of_set(parts[3], kHex);
    const bool untagged =
        by_pid || (parts.size() == 1 && parts[0].size() == 16 && all_of_set(parts[0], kHex));
    if (!tagged && !untagged) continue;
    struct stat st {};
    // The link itself is examined, not its target, so a symbolic link fails the regular-file test.
    if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    bool stale = false;
    if (tagged && parts[0] == writer_scope()) {
      const long long pid = std::strtoll(parts[1].c_str(), nullptr, 10);
      const long long start = std::strtoll(parts[2].c_str(), nullptr, 10);
      // The range is checked before the cast, which could otherwise turn 4294967338 into pid 42. A
      // process that is gone yields -1, which no parsed start equals; a reused pid yields another
      // start time.
      stale = pid <= 0 || pid > 0x7FFFFFFF || process_start_ticks(static_cast<pid_t>(pid)) != start;
    } else {
      // Whose it is cannot be told from here: only a file from before this
      // system started, and not just being renamed, surely has no writer.
      const long long written = static_cast<long long>(st.st_mtim.tv_sec);
      // With a boot at 1000 and a file written at 990, the file stays at 1030 (40 seconds old) and
      // goes from 1050 on. An unknown boot time keeps it.
      stale = booted > 0 && written < booted && now - written >= 60;
    }
    if (stale && ::unlinkat(dfd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

bool atomic_write_file(const std::string& path, std::string_view data, std::string& error,
                       mode_t mode, AtomicWriteFailure* failure) {
  const std::string dir = parent_dir(path);
  std::string tmp;
  UniqueFd fd;
  // Called before errno_text at each failure, with errno passed in, so the structure and the
  // message describe the same error.
  auto fail = [&](AtomicWriteFailure::Step step, int code) {
    if (failure) {
      failure->step = step;
      failure->temp_path = tmp;
      failure->error_code = code;
    }
  };
  // Only a name already taken is worth another draw; any other error ends the loop at once. O_EXCL
  // ensures that the file opened is one this call created.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = atomic_temp_path(path);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    fail(AtomicWriteFailure::Create, errno);
    error = errno_text("create " + tmp);
    return false;
  }
  ::fchmod(fd.get(), mode);  // umask must not widen or narrow what the caller asked for
  bool ok = write_all(fd.get(), data);
  if (!ok) {
    fail(AtomicWriteFailure::Write, errno);
    error = errno_text("write " + tmp);
  }
  if (ok && ::fsync(fd.get()) != 0) {
    ok = false;
    fail(AtomicWriteFailure::Write, errno);
    error = errno_text("fsync " + tmp);
  }
  // close runs even after an earlier failure, but its own error is reported only when nothing
  // failed before. It comes ahead of the rename so that a late write error still leaves the old
  // file in place.
  if (fd.close() != 0 && ok) {
    ok = false;
    fail(AtomicWriteFailure::Write, errno);
    error = errno_text("close " + tmp);
  }
  // Both names lie in the same directory, so the rename replaces the target in one step and
  // readers see either the old or the new file.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    fail(AtomicWriteFailure::Rename, errno);
    error = errno_text("rename " + tmp + " to " + path);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The new content is already in place here, so a failed directory sync does not turn the result
  // into false.
  sync_dir(dir);
  return true;
}

bool append_to_file(const std::string& path, std::string_view data, std::string& error,
                    mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd) {
    error = errno_text("open " + path);
    return false;
  }
  std::size_t written = 0;
  // A write that returns 0 sets no errno; clearing it here lets that case be reported as EIO
  // below.
  errno = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == data.size()) return true;
  const int write_errno = errno != 0 ? errno : EIO;
  if (written > 0) {
    // Only our own bytes go: when another writer has appended after them,
    // cutting would take its record too.
    const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
    struct stat st;
    // With 40 bytes written and the offset at 140, a file size of 140 means they are still last,
    // and the file is cut to 100. A size of 170 means someone appended after them, so nothing is
    // cut.
    if (end >= static_cast<off_t>(written) && ::fstat(fd.get(), &st) == 0 && st.st_size == end)
      (void)::ftruncate(fd.get(), end - static_cast<off_t>(written));
  }
  // The clean-up calls above may have changed errno, which errno_text reads.
  errno = write_errno;
  error = errno_text("write " + path);
  return false;
}

bool ensure_private_dir(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "empty directory path";
    return false;
  }
  struct stat st;
  // stat follows links, so a symbolic link to a directory is accepted as one.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      error = path + " exists and is not a directory";
      return false;
    }
    return true;
  }
  const std::string parent = parent_dir(path);
  // Each recursion works on a shorter path and stops at ".", "/" or the first parent that exists.
  // Parents created on the way get mode 0700 as well.
  if (parent != path && parent != "." && parent != "/" && !path_exists(parent)) {
    if (!ensure_private_dir(parent, error)) return false;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno_text("mkdir " + path);
    return false;
  }
  return true;
}

bool ensure_secret_dir(const std::string& path, std::string& error) {
  if (!ensure_private_dir(path, error)) return false;
  // Owner and mode are read and changed through one descriptor, so the check and the fchmod
  // concern the same directory even if the path is replaced meanwhile.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!dir || ::fstat(dir.get(), &st) != 0) return true;  // the write into it reports the fault
  // Only our own folder is ours to narrow; a shared folder of someone else is
  // theirs to decide (the secret file itself is 0600 either way).
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    error = errno_text("chmod " + path);
    return false;
  }
  return true;
}

bool write_new_private_file(const std::string& path, std::string_view data, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    error = errno_text("create " + path);
    return false;
  }
  ::fchmod(fd.get(), 0600);
  // The chain stops at the first failing step, so errno still belongs to it when the message is
  // built. The unlink below is reached only after O_EXCL created the file here, so it does not
  // follow a refusal over an existing one.
  bool ok = write_all(fd.get(), data) && ::fsync(fd.get()) == 0 && fd.close() == 0;
  if (!ok) {
    error = errno_text("write " + path);
    ::unlink(path.c_str());
  }
  return ok;
}

UniqueFd open_regular_file(const std::string& path, struct stat* st) {
  // Non-blocking, so that opening a FIFO with no writer returns at once; it is
  // refused below like every other file that is not a regular one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fd;
  struct stat own {};
  struct stat& info = st ? *st : own;
  // Stands for a file that opened but is not regular; a failing fstat replaces it with its own
  // errno.
  int code = EINVAL;
  if (::fstat(fd.get(), &info) != 0) {
    code = errno;
  } else if (S_ISREG(info.st_mode)) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  // Closing may change errno, so the code is stored only afterwards.
  fd.reset();
  errno = code;
  return fd;
}

namespace {

bool read_regular_file(const std::string& path, std::size_t limit, std::string& out,
                       std::string& error, int* error_code, bool* too_large) {
  out.clear();
  if (too_large) *too_large = false;
  auto fail = [&](int code, std::string text) {
    if (error_code) *error_code = code;
    error = std::move(text);
    out.clear();
    return false;
  };
  auto fail_errno = [&](const std::string& what) {
    // Copied before errno_text runs, whose string work could change errno.
    const int code = errno;
    return fail(code, errno_text(what));
  };
  auto fail_too_large = [&] {
    if (too_large) *too_large = true;
    return fail(EFBIG, std::string());
  };
  struct stat st {};
  UniqueFd fd = open_regular_file(path, &st);
  if (!fd) {
    if (errno == EINVAL) return fail(EINVAL, path + " is not a regular file");
    return fail_errno("open " + path);
  }
  // An early refusal from the reported size. Files under /proc report size 0, so the loop below
  // has to enforce the limit too.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) return fail_too_large();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("read " + path);
    }
    if (n == 0) break;
    // out never grows past limit, so the subtraction cannot wrap. With limit 10 and 8 bytes held,
    // a read of 3 is refused and a read of 2 fits.
    if (static_cast<std::size_t>(n) > limit - out.size()) return fail_too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool read_whole_file(const std::string& path, std::string& out, std::string& error,
                     int* error_code) {
  // The largest size_t serves as no limit.
  return read_regular_file(path, std::numeric_limits<std::size_t>::max(), out, error, error_code,
                           nullptr);
}

bool read_file_at_most(const std::string& path, std::size_t limit, std::string& out,
                       std::string& error, bool& too_large) {
  return read_regular_file(path, limit, out, error, nullptr, &too_large);
}

namespace {
// The constructor creates the directory and the destructor removes it with its contents. path
// stays empty when creation fails, and nothing is removed then.
struct RunTempDir {
  std::string path;
  RunTempDir() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string root = (base && *base && path_exists(base)) ? base : "/tmp";
    // mkdtemp overwrites the six X characters in place, so the string afterwards holds the real
    // name.
    std::string templ = root + "/quillmere-XXXXXX";
    if (::mkdtemp(templ.data())) path = templ;
  }
  ~RunTempDir() {
    if (!path.empty()) {
      // The error_code overload reports a failed removal here instead of throwing out of a
      // destructor.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};
}  // namespace

// Created once, on the first call. An empty result means creation failed; later calls return the
// same empty path without another attempt.
const std::string& run_temp_dir() {
  static RunTempDir dir;
  return dir.path;
}

}  // namespace korvel::platform
