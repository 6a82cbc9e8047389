#pragma once
// Keeping secrets out of core dumps. The process refuses core dumps as a whole
// (as ssh-agent does), and the buffers that hold key material live in pages of
// their own that are excluded from any dump, kept out of swap where the system
// allows, and wiped before they are returned.

#include <cstddef>

namespace korvel::platform {

// Sets the core file size limit to 0 (soft and hard) and marks the process not
// dumpable, which also keeps other processes of the same user from attaching
// to it or reading its memory. True when both took effect.
bool forbid_core_dumps();

// A zero-filled buffer of `size` bytes in private anonymous pages marked
// MADV_DONTDUMP (and locked in memory when the limit allows). Wiped and
// unmapped on destruction. Not copyable.
class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t size);
  ~SecretBuffer();
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // False when the pages could not be mapped (data() is then null).
  bool ok() const { return data_ != nullptr; }
  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool locked_ = false;
};

}  // namespace korvel::platform
