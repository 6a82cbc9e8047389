#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>

namespace korvel::platform {

std::string errno_text(const std::string& what) {
  int e = errno;
  return what + ": " + std::strerror(e) + " (errno " + std::to_string(e) + ")";
}

std::string parent_dir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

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
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

void sync_dir(const std::string& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

static std::string random_suffix() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

bool atomic_write_file(const std::string& path, std::string_view data, std::string& error,
                       mode_t mode, AtomicWriteFailure* failure) {
  const std::string dir = parent_dir(path);
  std::string tmp;
  UniqueFd fd;
  auto fail = [&](AtomicWriteFailure::Step step, int code) {
    if (failure) {
      failure->step = step;
      failure->temp_path = tmp;
      failure->error_code = code;
    }
  };
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = path + ".tmp-" + random_suffix();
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
  if (fd.close() != 0 && ok) {
    ok = false;
    fail(AtomicWriteFailure::Write, errno);
    error = errno_text("close " + tmp);
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    fail(AtomicWriteFailure::Rename, errno);
    error = errno_text("rename " + tmp + " to " + path);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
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
    if (end >= static_cast<off_t>(written) && ::fstat(fd.get(), &st) == 0 && st.st_size == end)
      (void)::ftruncate(fd.get(), end - static_cast<off_t>(written));
  }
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
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      error = path + " exists and is not a directory";
      return false;
    }
    return true;
  }
  const std::string parent = parent_dir(path);
  if (parent != path && parent != "." && parent != "/" && !path_exists(parent)) {
    if (!ensure_private_dir(parent, error)) return false;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno_text("mkdir " + path);
    return false;
  }
  return true;
}

bool ensure_secret_dir(const std::string& path, std::string& error) {
  if (!ensure_private_dir(path, error)) return false;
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
  int code = EINVAL;
  if (::fstat(fd.get(), &info) != 0) {
    code = errno;
  } else if (S_ISREG(info.st_mode)) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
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
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) return fail_too_large();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("read " + path);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - out.size()) return fail_too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool read_whole_file(const std::string& path, std::string& out, std::string& error,
                     int* error_code) {
  return read_regular_file(path, std::numeric_limits<std::size_t>::max(), out, error, error_code,
                           nullptr);
}

bool read_file_at_most(const std::string& path, std::size_t limit, std::string& out,
                       std::string& error, bool& too_large) {
  return read_regular_file(path, limit, out, error, nullptr, &too_large);
}

namespace {
struct RunTempDir {
  std::string path;
  RunTempDir() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string root = (base && *base && path_exists(base)) ? base : "/tmp";
    std::string templ = root + "/quillmere-XXXXXX";
    if (::mkdtemp(templ.data())) path = templ;
  }
  ~RunTempDir() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};
}  // namespace

const std::string& run_temp_dir() {
  static RunTempDir dir;
  return dir.path;
}

}  // namespace korvel::platform
