/*
 * Turns off core dumps for the process and gives key material whole pages of its own; a failed
 * mapping leaves an empty buffer with a null data pointer.
 */
#include "platform/secret_memory.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace korvel::platform {

bool forbid_core_dumps() {
  const struct rlimit none { 0, 0 };
  const bool limit = ::setrlimit(RLIMIT_CORE, &none) == 0;
  const bool dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limit && dumpable;
}

SecretBuffer::SecretBuffer(std::size_t size) : size_(size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
  // Rounds up to whole pages, at least one: with 4096-byte pages, 1 gives 4096 and 4097 gives
  // 8192.
  mapped_ = ((size == 0 ? 1 : size) + unit - 1) / unit * unit;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    mapped_ = 0;
    size_ = 0;
    return;
  }
  ::madvise(p, mapped_, MADV_DONTDUMP);
  ::madvise(p, mapped_, MADV_WIPEONFORK);  // a forked child never sees the key
  locked_ = ::mlock(p, mapped_) == 0;  // best effort: RLIMIT_MEMLOCK may be small
  data_ = static_cast<unsigned char*>(p);
}

SecretBuffer::~SecretBuffer() {
  if (!data_) return;
  // Wiped before munlock, while locked pages still cannot be swapped out.
  OPENSSL_cleanse(data_, mapped_);
  if (locked_) ::munlock(data_, mapped_);
  ::munmap(data_, mapped_);
}

}  // namespace korvel::platform
