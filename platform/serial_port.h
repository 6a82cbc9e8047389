#pragma once
// Serial ports through termios: raw 8N1 lines opened exclusively.

#include <string>
#include <vector>

namespace korvel::platform {

// The device path for a port name: a name holding '/' is used as it is, a bare
// name (ttyUSB0) is looked up under /dev.
std::string serial_device_path(const std::string& port);

// Opens the port for reading and writing (blocking, close-on-exec, not the
// controlling terminal) and takes it exclusively: TIOCEXCL, and an flock that
// holds against root as well (a port locked so already fails with EBUSY).
// When the line settings can be read they become: raw, `baud` (115200 when
// below 1), 8 data bits, no parity, one stop bit, no hardware flow control,
// receiver on, modem control lines ignored, DTR and RTS raised; a read returns
// what has arrived or waits up to 200 ms for the first byte. Setting failures
// are ignored. Returns the descriptor, or -1 with errno set.
int serial_open(const std::string& device, int baud);

// Gives the port's exclusive mode up before its descriptor is closed. A
// pseudo terminal keeps the mode for as long as its other side is open, and
// would refuse every later open but root's.
void serial_release(int fd);

// Ports present now, as device paths under `dev_root`: ttyUSB<n>, then
// ttyACM<n>, then ttyS<n>, each kind in numeric order (ttyS2 before ttyS10).
// A ttyS<n> is listed only when `sys_root`/class/tty/ttyS<n>/type reads a UART
// type other than 0: the kernel makes ttyS0..31 whether or not a UART is
// there, and those would crowd out the adapters. Nothing is opened to list it
// (opening raises DTR, which resets many boards). The roots are parameters so
// that tests can list a made-up tree.
std::vector<std::string> serial_list_ports(const std::string& dev_root = "/dev",
                                           const std::string& sys_root = "/sys");

}  // namespace korvel::platform
