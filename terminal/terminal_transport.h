#pragma once
// The byte transport of a terminal session: one small interface over the SSH
// shell, telnet, a local shell on a pseudo terminal and a serial port. The
// session holds one transport at a time and knows nothing else about it; the
// emulator, the session log and ZMODEM stay in the session.
//
// Ownership: the session owns its transport (shared, so that a thread that
// writes keeps it alive while another one replaces it). A transport owns its
// connection, its descriptors and its reader thread.
//
// Threads: start runs on the thread that connects (connect thread or UI
// thread); write, resize and close on any thread except the transport's own
// reader (close joins it); the reader may write (emulator replies, ZMODEM
// answers). on_output and on_closed are set before start and run on the
// reader thread only; they must not call start or close.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvel::core {
struct SshConfig;
}  // namespace korvel::core

namespace korvel::terminal {

enum class TransportKind { Ssh, Telnet, LocalShell, Serial };

enum class TransportState {
  Idle,  // made, not started
  Connected,  // started and usable
  Closed,  // closed by itself or by close()
};

class TerminalTransport {
 public:
  virtual ~TerminalTransport() = default;

  // Bytes received, on the reader thread. It is also called with no bytes
  // when the line has been quiet for a moment, so that a transfer whose peer
  // is silent can try again or be given up; only while asked to (see
  // set_quiet_ticks), so that an idle line costs nothing.
  std::function<void(const std::uint8_t* data, std::size_t length)> on_output;
  // The transport has ended (by itself, or through close()), with its reason.
  std::function<void(const std::string& reason)> on_closed;

  virtual TransportKind kind() const = 0;
  // Connects or opens and starts the reader; false with `err` set.
  virtual bool start(std::string& err) = 0;
  // Typed input and emulator replies. No transport waits for the peer to
  // read: true means every byte was accepted and goes out in order behind
  // everything written before (from any thread); false that none was (the
  // line is gone, or too much is waiting already). An SSH write that then
  // cannot go out within its time limits ends the connection with that
  // reason.
  virtual bool write(const std::uint8_t* data, std::size_t length) = 0;
  // Bytes of a file transfer, which must reach the peer exactly, in order
  // with write. On the reader thread it returns once they have gone out.
  virtual bool write_transfer(const std::uint8_t* data, std::size_t length) {
    return write(data, length);
  }
  // The terminal size changed (a serial port is not told).
  virtual void resize(int rows, int cols) = 0;
  // Whether on_output is also called with no bytes on a quiet line; any
  // thread.
  virtual void set_quiet_ticks(bool on) { (void)on; }
  // Ends the connection and joins the reader; safe repeatedly.
  virtual void close() = 0;
  virtual TransportState state() const = 0;
  // Traffic since the last connect and the negotiated client-to-server cipher
  // (empty until connected) of an SSH transport; 0 and empty for the others.
  virtual std::uint64_t bytes_received() const { return 0; }
  virtual std::uint64_t bytes_sent() const { return 0; }
  virtual std::string cipher() const { return {}; }
};

// The transports. The SSH one sends the window size right after connecting
// through resize; telnet takes the size with its options.
std::shared_ptr<TerminalTransport> make_ssh_transport(const core::SshConfig& config);
std::shared_ptr<TerminalTransport> make_telnet_transport(const std::string& host, int port,
                                                         const std::string& terminal_type, int rows,
                                                         int cols);
std::shared_ptr<TerminalTransport> make_local_shell_transport(int rows, int cols);
std::shared_ptr<TerminalTransport> make_serial_transport(const std::string& port, int baud);

// A closed local shell that does not end at its hangup is killed after a
// grace time, without holding up the close. This waits until every shell
// closed so far has ended and been reaped; the window calls it as it quits.
void wait_local_shells_ended();

}  // namespace korvel::terminal
