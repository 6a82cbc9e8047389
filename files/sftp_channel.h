#pragma once
// Pieces shared by the SFTP engine's sources: the clock of its time-outs and
// the owner of one SFTP channel.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <chrono>

namespace korvel::sftp_detail {

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Shuts an SFTP channel down when the operation leaves, on every path.
struct SftpChannel {
  LIBSSH2_SFTP* sftp = nullptr;
  void shutdown() {
    if (sftp) libssh2_sftp_shutdown(sftp);
    sftp = nullptr;
  }
  SftpChannel() = default;
  SftpChannel(const SftpChannel&) = delete;
  SftpChannel& operator=(const SftpChannel&) = delete;
  ~SftpChannel() { shutdown(); }
};

}  // namespace korvel::sftp_detail
