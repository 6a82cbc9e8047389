#include "platform/serial_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/fs.h"

namespace korvel::platform {

namespace {

speed_t speed_for(int baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

}  // namespace

std::string serial_device_path(const std::string& port) {
  if (port.find('/') != std::string::npos) return port;
  return "/dev/" + port;
}

int serial_open(const std::string& device, int baud) {
  // Non-blocking for the open itself, so a line without carrier does not hang it.
  UniqueFd port(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!port) return -1;
  const int fd = port.get();
  if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
    const int e = errno;
    port.reset();
    errno = e;
    return -1;
  }
  // The exclusive mode does not hold for root: a lock on the open port keeps
  // a second tab (and any other program that locks its port the same way)
  // from opening it, whoever runs the program. The lock goes with the last
  // descriptor of this open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    port.reset();
    errno = e;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    // A terminal line discipline (echo, line editing, CR/LF mapping) has no
    // place between a device and the emulator.
    ::cfmakeraw(&t);
    const speed_t sp = speed_for(baud < 1 ? 115200 : baud);
    if (sp != B0) ::cfsetspeed(&t, sp);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 2;  // tenths of a second
    ::tcsetattr(fd, TCSANOW, &t);
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines);
  }
  return port.release();
}

void serial_release(int fd) {
  if (fd >= 0) ::ioctl(fd, TIOCNXCL);
}

std::vector<std::string> serial_list_ports(const std::string& dev_root,
                                           const std::string& sys_root) {
  static const char* const kKinds[] = {"ttyUSB", "ttyACM", "ttyS"};
  // (kind, number, name) so that one sort gives kind order, then numeric order.
  struct Found {
    int kind;
    unsigned long number;
    std::string name;
  };
  std::vector<Found> found;
  DIR* d = ::opendir(dev_root.c_str());
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    for (int k = 0; k < 3; ++k) {
      const std::size_t len = std::strlen(kKinds[k]);
      if (n.size() <= len || n.size() > len + 6 || n.compare(0, len, kKinds[k]) != 0) continue;
      if (!std::all_of(n.begin() + static_cast<long>(len), n.end(),
                       [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      found.push_back({k, std::strtoul(n.c_str() + len, nullptr, 10), n});
    }
  }
  ::closedir(d);
  std::vector<std::string> out;
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.number < b.number;
  });
  for (const Found& f : found) {
    if (f.kind == 2) {
      // type 0 is PORT_UNKNOWN: no UART behind the node. An unreadable type
      // tells nothing either, and such a port is left out as well.
      std::ifstream type(sys_root + "/class/tty/" + f.name + "/type");
      long value = 0;
      if (!(type >> value) || value == 0) continue;
    }
    out.push_back(dev_root + "/" + f.name);
  }
  return out;
}

}  // namespace korvel::platform
