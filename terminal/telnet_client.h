#pragma once
// Telnet transport of a terminal tab: connects, negotiates a small fixed set of
// options, answers the terminal-type question, reports window sizes, strips
// telnet commands from what arrives and escapes what the user types.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>

#include "platform/fs.h"
#include "terminal/outgoing_bytes.h"

namespace korvel::terminal {

inline constexpr std::uint8_t kTelnetIac = 255;
inline constexpr std::uint8_t kTelnetDont = 254;
inline constexpr std::uint8_t kTelnetDo = 253;
inline constexpr std::uint8_t kTelnetWont = 252;
inline constexpr std::uint8_t kTelnetWill = 251;
inline constexpr std::uint8_t kTelnetSb = 250;
inline constexpr std::uint8_t kTelnetSe = 240;

inline constexpr std::uint8_t kTelnetOptBinary = 0;
inline constexpr std::uint8_t kTelnetOptEcho = 1;
inline constexpr std::uint8_t kTelnetOptSga = 3;
inline constexpr std::uint8_t kTelnetOptTtype = 24;
inline constexpr std::uint8_t kTelnetOptNaws = 31;

inline constexpr std::uint8_t kTelnetTtypeIs = 0;
inline constexpr std::uint8_t kTelnetTtypeSend = 1;

// What one connect needs.
struct TelnetOptions {
  std::string host;
  std::uint16_t port = 23;
  std::string terminal_type = "xterm-256color";
  std::int32_t rows = 24;
  std::int32_t cols = 80;
  std::int32_t connect_timeout_ms = 15000;
};

// Where the receive state machine stands between two reads.
enum class TelnetRxState : std::int32_t {
  Data = 0,  // plain data
  Command = 1,  // after IAC
  Option = 2,  // after IAC and WILL, WONT, DO or DONT
  Sub = 3,  // inside a subnegotiation
  SubCommand = 4,  // after IAC inside a subnegotiation
};

// State of one side of one option. Each side of each option keeps its own
// state, and the "want" states remember a request we sent, so an answer to our
// own offer is taken as agreement and never acknowledged again (no loops).
enum class TelnetQ : std::uint8_t { No = 0, Yes = 1, WantNo = 2, WantYes = 3 };

// Bytes of a subnegotiation kept at most; only TTYPE SEND (2 bytes) is acted on,
// so a server that never ends its subnegotiation can't grow the buffer.
inline constexpr std::size_t kTelnetMaxSubnegotiation = 256;

struct TelnetNegotiation {
  std::string terminal_type;
  std::int32_t cols = 80;
  std::int32_t rows = 24;
  TelnetRxState rx_state = TelnetRxState::Data;
  std::uint8_t pending_verb = 0;
  std::vector<std::uint8_t> subnegotiation;
  // Options this side performs (the server says DO / DONT).
  TelnetQ we_naws = TelnetQ::No;
  TelnetQ we_ttype = TelnetQ::No;
  TelnetQ we_sga = TelnetQ::No;
  TelnetQ we_binary = TelnetQ::No;
  // Options the server performs (the server says WILL / WONT).
  TelnetQ peer_echo = TelnetQ::No;
  TelnetQ peer_sga = TelnetQ::No;
  TelnetQ peer_binary = TelnetQ::No;
  // The last data byte was a CR: a NUL right after it is the NVT padding of a
  // bare CR (the server's side not binary) and is dropped.
  bool rx_after_cr = false;
};

// The pure protocol steps, shared by the client and its tests.
//
// Runs received bytes through the receive state machine (kept in `neg` between
// calls); data bytes are appended to `data`, answers to `replies`.
void telnet_process_incoming(TelnetNegotiation& neg, const std::uint8_t* bytes, std::size_t length,
                             std::string& data, std::string& replies);
// Answers one WILL, WONT, DO or DONT.
void telnet_handle_option(TelnetNegotiation& neg, std::uint8_t verb, std::uint8_t option,
                          std::string& replies);
// IAC SB NAWS cols rows IAC SE, each 255 in the size doubled.
void telnet_append_naws(const TelnetNegotiation& neg, std::string& replies);
// The offers sent right after connecting; marks each offered side as asked for.
std::string telnet_opening_offers(TelnetNegotiation& neg);
// Typed bytes for the wire: 255 doubled, CR sent as CR LF (a CR LF stays CR LF);
// while this side transmits binary, CR and CR LF are both sent as one CR.
std::string telnet_encode_input(const std::uint8_t* bytes, std::size_t length, bool binary = false);
// Bytes of a file transfer for the wire, which must arrive exactly as they are:
// 255 doubled and, unless this side transmits binary, a CR sent as CR NUL (a
// bare CR in the network virtual terminal); no other change.
std::string telnet_encode_transfer(const std::uint8_t* bytes, std::size_t length, bool binary);

class TelnetClient {
 public:
  TelnetClient() = default;
  ~TelnetClient();
  TelnetClient(const TelnetClient&) = delete;
  TelnetClient& operator=(const TelnetClient&) = delete;

  // Both run on the reader thread and must not call close or connect.
  std::function<void(const std::uint8_t*, std::size_t)> on_data;
  std::function<void(const std::string&)> on_closed;

  bool connect(const TelnetOptions& options, std::string& error);
  // Neither waits for the server to read: what the socket cannot take now is
  // kept, in order, and the reader sends it as room comes. True means the
  // bytes were accepted; false that the connection is gone or that too much
  // is pending already. On the reader thread write_transfer waits until its
  // bytes have gone out, as a transfer paced by the peer's answers expects.
  bool write_input(const std::uint8_t* bytes, std::size_t length);
  // Transfer bytes (ZMODEM): they must reach the remote program exactly, so
  // they never pass through the Enter-key CR translation of write_input; a
  // bare CR goes as CR NUL unless this side transmits binary
  // (telnet_encode_transfer). BINARY is not asked for: servers reconfigure
  // the remote terminal when it changes (inetutils telnetd makes it 7-bit
  // with output processing when it ends), which would outlast the transfer.
  bool write_transfer(const std::uint8_t* bytes, std::size_t length);
  void resize(int rows, int cols);
  void close();

  bool is_connected() const { return connected_.load(); }
  // While on, on_data is also called with no bytes when nothing has arrived
  // for a moment, so that a waiting file transfer can act on the silence (try
  // again, or give up); off, an idle connection costs nothing. Any thread.
  void set_quiet_ticks(bool on);

 private:
  void reader_loop(int fd);
  void process_incoming(const std::uint8_t* bytes, std::size_t length, std::string& data,
                        std::string& replies);
  void handle_option(std::uint8_t verb, std::uint8_t option, std::string& replies);
  void append_naws(std::string& replies);
  bool send_all(const std::string& buffer);
  void wake_reader();
  bool on_reader() const { return reader_id_.load() == std::this_thread::get_id(); }

  std::atomic<bool> connected_{false};
  std::atomic<bool> running_{false};
  int socket_ = -1;  // guarded by socket_mutex_
  std::atomic<int> socket_shutdown_fd_{-1};  // the same descriptor, for close's shutdown
  std::thread reader_;
  std::atomic<std::thread::id> reader_id_{};  // set by the reader itself
  std::mutex socket_mutex_;
  // Every byte for the server goes through here, so telnet commands (the
  // reader's replies, NAWS, the opening offers) never land inside typed input.
  OutgoingBytes out_{OutgoingBytes::Mode::Send};
  std::mutex negotiation_mutex_;
  TelnetNegotiation negotiation_;
  std::atomic<std::int32_t> rows_{24};
  std::atomic<std::int32_t> cols_{80};
  std::atomic<bool> quiet_ticks_{false};
  // Wakes a reader asleep without a time limit when quiet ticks are turned on.
  platform::UniqueFd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace korvel::terminal
