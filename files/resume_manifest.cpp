#include "files/resume_manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvel::files {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint64_t get_le(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string header_bytes(const ResumeManifestKey& key) {
  std::string h;
  put_u32(h, kResumeManifestMagic);
  put_u32(h, key.chunk_size);
  put_u64(h, key.file_size);
  put_u64(h, key.chunk_count);
  return h;
}

std::string trailer_bytes(const ResumeIdentity& id) {
  std::string body;
  put_u64(body, static_cast<std::uint64_t>(id.source_mtime));
  put_u64(body, static_cast<std::uint64_t>(id.partial_size));
  put_u64(body, static_cast<std::uint64_t>(id.partial_mtime));
  put_u32(body, static_cast<std::uint32_t>(id.transfer.size()));
  body += id.transfer;
  put_u32(body, static_cast<std::uint32_t>(id.partial_name.size()));
  body += id.partial_name;
  std::string t;
  put_u32(t, kResumeTrailerMagic);
  put_u32(t, static_cast<std::uint32_t>(body.size()));
  return t + body;
}

// Reads a whole range; false when it is not all there.
bool read_exact(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  auto* p = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const std::int64_t n =
        pread_at(fd, p + got, size - got, offset + static_cast<std::int64_t>(got));
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Parses a trailer body into `id`; false when it is malformed.
bool parse_trailer(const std::string& body, ResumeIdentity& id) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  std::size_t at = 0;
  auto need = [&](std::size_t n) { return body.size() - at >= n; };
  if (!need(24)) return false;
  id.source_mtime = static_cast<std::int64_t>(get_le(p, 8));
  id.partial_size = static_cast<std::int64_t>(get_le(p + 8, 8));
  id.partial_mtime = static_cast<std::int64_t>(get_le(p + 16, 8));
  at = 24;
  auto text = [&](std::string& out) {
    if (!need(4)) return false;
    const std::uint64_t n = get_le(p + at, 4);
    at += 4;
    if (!need(n)) return false;
    out.assign(body, at, n);
    at += n;
    return true;
  };
  return text(id.transfer) && text(id.partial_name);
}

}  // namespace

std::string resume_manifest_path(const std::string& local_path) {
  return local_path + ".korvelresume";
}

int open_utf8_path(const std::string& path, int flags, int mode) {
  // Paths are UTF-8 bytes already; a NUL inside would silently shorten one.
  if (path.empty() || path.find('\0') != std::string::npos) return -1;
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

std::int64_t pread_at(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool pwrite_all_at(int fd, const void* data, std::size_t length, std::int64_t offset) {
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, p + done, length - done,
                               static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool peek_resume_manifest(const std::string& path, ResumeManifestKey& key,
                          std::vector<std::uint8_t>& flags, ResumeIdentity& identity) {
  const int fd = open_utf8_path(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Another user's manifest is not this program's record (see load()).
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return false;
  unsigned char h[kResumeHeaderBytes];
  if (!read_exact(fd, h, sizeof h, 0) || get_le(h, 4) != kResumeManifestMagic) return false;
  key.chunk_size = static_cast<std::uint32_t>(get_le(h + 4, 4));
  key.file_size = get_le(h + 8, 8);
  key.chunk_count = get_le(h + 16, 8);
  // A count from a damaged header must not decide how much is allocated.
  if (key.chunk_size == 0 ||
      key.chunk_count != (key.file_size + key.chunk_size - 1) / key.chunk_size ||
      key.chunk_count >= (std::uint64_t{1} << 32))
    return false;
  flags.assign(static_cast<std::size_t>(key.chunk_count), 0);
  if (!flags.empty() && !read_exact(fd, flags.data(), flags.size(), kResumeHeaderBytes))
    return false;
  const std::int64_t trailer_at = static_cast<std::int64_t>(kResumeHeaderBytes + key.chunk_count);
  unsigned char t[8];
  if (!read_exact(fd, t, sizeof t, trailer_at) || get_le(t, 4) != kResumeTrailerMagic) return false;
  const std::uint64_t len = get_le(t + 4, 4);
  if (len >= (1u << 20)) return false;
  std::string body(static_cast<std::size_t>(len), '\0');
  return read_exact(fd, body.data(), body.size(), trailer_at + 8) && parse_trailer(body, identity);
}

ResumeManifest::~ResumeManifest() { close(); }

void ResumeManifest::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ResumeManifest::load(const std::string& path, const ResumeManifestKey& key,
                          const ResumeIdentity& identity) {
  close();
  resumed_ = false;
  path_ = path;
  key_ = key;
  identity_ = ResumeIdentity();
  done_flags_.assign(key.chunk_count, 0);
  busy_ = false;
  const int fd = open_utf8_path(path, O_RDWR | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  // A manifest in use stays locked until its transfer ends (a file system
  // without locks only loses this guard).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    busy_ = true;
    ::close(fd);
    return false;
  }
  // A manifest another user left (in a folder others may write to) is not
  // this program's record: its flags could mark chunks done that never came.
  struct stat st {};
  const bool owned = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
  unsigned char h[kResumeHeaderBytes];
  const bool ours = read_exact(fd, h, sizeof h, 0) && get_le(h, 4) == kResumeManifestMagic;
  bool ok = ours && get_le(h + 4, 4) == key.chunk_size && get_le(h + 8, 8) == key.file_size &&
            get_le(h + 16, 8) == key.chunk_count;
  // The flags, as many as the file has room for (a count from a damaged
  // header must not decide how much is read).
  if (ok && key.chunk_count > 0)
    ok = read_exact(fd, done_flags_.data(), done_flags_.size(), kResumeHeaderBytes);
  // The record after the flags, found by the file's own count: a manifest of
  // another size or chunk size still names the partial file it left.
  const std::uint64_t stored_count = ours ? get_le(h + 16, 8) : 0;
  bool told = ours && stored_count < (std::uint64_t{1} << 40);
  const std::int64_t trailer_at = static_cast<std::int64_t>(kResumeHeaderBytes + stored_count);
  unsigned char t[8];
  ResumeIdentity stored;
  if (told) told = read_exact(fd, t, sizeof t, trailer_at) && get_le(t, 4) == kResumeTrailerMagic;
  if (told) {
    const std::uint64_t len = get_le(t + 4, 4);
    std::string body(static_cast<std::size_t>(len < (1u << 20) ? len : 0), '\0');
    told = len < (1u << 20) && read_exact(fd, body.data(), body.size(), trailer_at + 8) &&
           parse_trailer(body, stored);
  }
  // What a manifest of another transfer or version recorded is still told,
  // so that the planner can clear away the partial file it named.
  if (told) identity_ = stored;
  ok = ok && owned && told && stored.transfer == identity.transfer &&
       stored.source_mtime == identity.source_mtime;
  if (!ok) {
    ::close(fd);
    done_flags_.assign(key.chunk_count, 0);
    return false;
  }
  fd_ = fd;
  resumed_ = true;
  return true;
}

bool ResumeManifest::create(const std::string& path, const ResumeManifestKey& key,
                            const ResumeIdentity& identity, std::string& err) {
  close();
  resumed_ = false;
  path_ = path;
  key_ = key;
  identity_ = identity;
  done_flags_.assign(key.chunk_count, 0);
  // A link planted at the manifest's name must not redirect the writes.
  ::unlink(path.c_str());
  busy_ = false;
  const int fd = open_utf8_path(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    err = "cannot create resume manifest: " + path;
    return false;
  }
  ::flock(fd, LOCK_EX | LOCK_NB);
  const std::string header = header_bytes(key);
  bool ok = pwrite_all_at(fd, header.data(), header.size(), 0);
  if (ok && key.chunk_count > 0)
    ok = pwrite_all_at(fd, done_flags_.data(), done_flags_.size(), kResumeHeaderBytes);
  fd_ = fd;
  if (ok) ok = write_trailer();
  if (!ok) {
    close();
    ::unlink(path.c_str());
    err = "cannot initialize resume manifest: " + path;
    return false;
  }
  return true;
}

bool ResumeManifest::open(const std::string& path, const ResumeManifestKey& key,
                          const ResumeIdentity& identity, std::string& err) {
  err.clear();
  if (load(path, key, identity)) return true;
  return create(path, key, identity, err);
}

bool ResumeManifest::write_trailer() {
  const std::string t = trailer_bytes(identity_);
  const std::int64_t at = static_cast<std::int64_t>(kResumeHeaderBytes + key_.chunk_count);
  return pwrite_all_at(fd_, t.data(), t.size(), at) &&
         ::ftruncate(fd_, at + static_cast<off_t>(t.size())) == 0;
}

std::size_t ResumeManifest::done_count() const {
  std::size_t n = 0;
  for (std::uint8_t f : done_flags_) n += f != 0;
  return n;
}

bool ResumeManifest::is_done(std::uint64_t index) const {
  return fd_ >= 0 && index < done_flags_.size() && done_flags_[index] != 0;
}

void ResumeManifest::mark_done(std::uint64_t index) {
  if (fd_ < 0 || index >= done_flags_.size()) return;
  std::lock_guard<std::mutex> hold(lock_);
  const std::uint8_t one = 1;
  if (pwrite_all_at(fd_, &one, 1, static_cast<std::int64_t>(kResumeHeaderBytes + index)))
    done_flags_[index] = 1;
}

void ResumeManifest::record_partial(std::int64_t size, std::int64_t mtime) {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  identity_.partial_size = size;
  identity_.partial_mtime = mtime;
  // The flags on disk are what the next attempt trusts; they must be there
  // before the record that makes the partial file trustworthy.
  ::fdatasync(fd_);
  write_trailer();
}

void ResumeManifest::finish() { discard(); }

void ResumeManifest::discard() {
  const bool had = fd_ >= 0;
  close();
  if (had) ::unlink(path_.c_str());
  resumed_ = false;
  done_flags_.clear();
}

}  // namespace korvel::files
