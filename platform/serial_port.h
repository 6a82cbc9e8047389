#pragma once
// Serial ports through termios: raw 8N1 lines opened exclusively.

#include <string>
#include <vector>

namespace korvel::platform {

// The device path for a port name: a name holding '/' is used as it is, a bare
// name (ttyUSB0) is looked up under /dev.
std::string serial_device_path(const std::string& port);

// Opens the port for reading and writing (blocking, close-on-exec, not the
// controlling terminal) and takes it exclusively (TIOCEXCL). When the line
// settings can be read they become: raw, `baud` (115200 when below 1), 8 data
// bits, no parity, one stop bit, no hardware flow control, receiver on, modem
// control lines ignored, DTR and RTS raised; a read returns what has arrived
// or waits up to 200 ms for the first byte. Setting failures are ignored.
// Returns the descriptor, or -1 with errno set.
int serial_open(const std::string& device, int baud);

// Ports present now: /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, sorted.
std::vector<std::string> serial_list_ports();

}  // namespace korvel::platform
