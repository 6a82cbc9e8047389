// The serial-port transport of the terminal session. The reader and the close
// are shared with the local shell.

#include <thread>
#include <unistd.h>

#include "platform/serial_port.h"
#include "terminal/session.h"

namespace korvel::ui {

bool ShellTerminalSession::open_serial(const std::string& port, int baud, std::string& err) {
  if (local_transport_ == 1) return true;
  const int fd = platform::serial_open(platform::serial_device_path(port), baud);
  if (fd < 0) {
    err = "open " + port + " failed";
    return false;
  }
  pty_fd_ = -1;
  write_fd_ = read_fd_ = fd;
  local_pid_ = -1;
  local_transport_ = 1;
  reset_close_state();
  local_reader_running_ = true;
  local_reader_ = std::thread([this] { local_reader_loop(); });
  return true;
}

}  // namespace korvel::ui
