// Pass-through hooks of the terminal session for the local transports and the
// ZMODEM layer: received bytes are all shown, no local transport opens and no
// transfer starts. The definitions are weak: the local-shell, serial and
// ZMODEM session units define the same members and take their place when they
// join the library, without a clash at link time.

#include <unistd.h>

#include "terminal/session.h"

#define QM_HOOK __attribute__((weak))

namespace korvel::ui {

QM_HOOK bool ShellTerminalSession::start_local_shell(std::string& err) {
  if (local_transport_ == 1) return true;
  err = "local shell not available in this build";
  return false;
}

QM_HOOK bool ShellTerminalSession::open_serial(const std::string& port, int /*baud*/, std::string& err) {
  if (local_transport_ == 1) return true;
  err = "open " + port + " failed";
  return false;
}

QM_HOOK void ShellTerminalSession::local_reader_loop() { local_reader_running_ = false; }

QM_HOOK void ShellTerminalSession::close_local_transport() {
  local_reader_running_ = false;
  if (local_reader_.joinable()) local_reader_.join();
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0 && read_fd_ != write_fd_) ::close(read_fd_);
  write_fd_ = read_fd_ = pty_fd_ = -1;
  local_pid_ = -1;
  local_transport_ = -1;
}

QM_HOOK void ShellTerminalSession::filter_zmodem(const std::uint8_t* data, std::size_t length,
                                         std::string& display,
                                         std::vector<std::uint8_t>& /*zmodem_bytes*/) {
  display.assign(reinterpret_cast<const char*>(data), length);
}

QM_HOOK bool ShellTerminalSession::save_zmodem_file(const ZmodemFile& /*file*/) { return true; }

QM_HOOK void ShellTerminalSession::set_zmodem_download(
    const std::string& dir, std::function<void(const std::string& path, bool ok)> on_done) {
  std::lock_guard<std::mutex> lock(mutex_);
  zmodem_download_dir_ = dir;
  download_callback_ = std::move(on_done);
}

QM_HOOK bool ShellTerminalSession::zmodem_upload(const std::string& /*path*/,
                                         std::function<void(const std::string&, bool)> /*on_done*/,
                                         std::string& err) {
  err = is_connected() ? "ZMODEM upload not available in this build" : "未连接";
  return false;
}

QM_HOOK bool ShellTerminalSession::zmodem_busy() const { return receiving_ || sending_; }

}  // namespace korvel::ui
