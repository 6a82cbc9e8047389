// Telnet transport: the socket, the reader thread and the send path.

#include "terminal/telnet_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>

#include "ssh/tcp_connect.h"

namespace korvel::terminal {

using ssh::last_socket_error_text;
using ssh::tcp_connect;

namespace {

// How long the reader's transfer bytes may make no progress before the write
// fails (as SSH input writes).
constexpr auto kSendStall = std::chrono::seconds(5);
// How often a quiet connection is reported while quiet ticks are on.
constexpr int kQuietTickMs = 200;

}  // namespace

TelnetClient::~TelnetClient() { close(); }

bool TelnetClient::connect(const TelnetOptions& options, std::string& error) {
  close();

  const std::int32_t rows = options.rows < 1 ? 24 : options.rows;
  const std::int32_t cols = options.cols < 1 ? 80 : options.cols;
  rows_ = rows;
  cols_ = cols;
  {
    std::lock_guard<std::mutex> lock(negotiation_mutex_);
    negotiation_ = TelnetNegotiation{};
    negotiation_.terminal_type = options.terminal_type;
    negotiation_.cols = cols;
    negotiation_.rows = rows;
  }

  std::string connect_error;
  const int fd = tcp_connect(options.host, options.port, options.connect_timeout_ms, connect_error);
  if (fd < 0) {
    error = connect_error.empty() ? "telnet connect failed" : connect_error;
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server flushing its output sends "IAC DM" with the IAC as urgent data.
  // Kept in line, the pair reads as the command it is; otherwise the IAC is
  // taken out of the stream and the lone DM would be shown as text.
  ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    socket_ = fd;
    socket_shutdown_fd_ = fd;
  }
  out_.attach(fd);

  std::string offers;
  {
    std::lock_guard<std::mutex> lock(negotiation_mutex_);
    offers = telnet_opening_offers(negotiation_);
  }
  send_all(offers);  // a failure shows up when the reader notices; the reader sends what waits

  connected_ = true;
  running_ = true;
  reader_ = std::thread([this, fd] { reader_loop(fd); });
  return true;
}

void TelnetClient::reader_loop(int fd) {
  reader_id_ = std::this_thread::get_id();
  std::string reason = "connection closed";
  std::vector<std::uint8_t> buffer(16384);
  while (running_) {
    // Room for pending output is waited for together with input.
    const short out_events = out_.has_pending() ? POLLOUT : 0;
    pollfd p[2] = {{fd, static_cast<short>(POLLIN | out_events), 0},
                   {wake_ ? wake_.get() : -1, POLLIN, 0}};
    // Sleeps until the peer sends or goes (close shuts the socket down, which
    // wakes this wait as well), or until a quiet tick is due.
    const bool ticks = quiet_ticks_.load();
    const int ready = ::poll(p, 2, ticks || !wake_ ? kQuietTickMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      reason = "poll error";
      break;
    }
    if (p[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    // A connection that fails here is gone: the receive below tells.
    if ((p[0].revents & (POLLOUT | POLLERR)) != 0) (void)out_.flush();
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      if (ready == 0 && ticks && on_data) on_data(nullptr, 0);  // a quiet line
      continue;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) {
      if (running_) reason = "server closed connection";
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (running_) reason = last_socket_error_text();
      break;
    }
    std::string data;
    std::string replies;
    process_incoming(buffer.data(), static_cast<std::size_t>(n), data, replies);
    if (!replies.empty()) send_all(replies);
    if (!data.empty() && on_data)
      on_data(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  connected_ = false;
  out_.detach();  // what was still pending can no longer arrive
  if (on_closed) on_closed(reason);
}

void TelnetClient::process_incoming(const std::uint8_t* bytes, std::size_t length,
                                    std::string& data, std::string& replies) {
  std::lock_guard<std::mutex> lock(negotiation_mutex_);
  telnet_process_incoming(negotiation_, bytes, length, data, replies);
}

void TelnetClient::handle_option(std::uint8_t verb, std::uint8_t option, std::string& replies) {
  std::lock_guard<std::mutex> lock(negotiation_mutex_);
  telnet_handle_option(negotiation_, verb, option, replies);
}

void TelnetClient::append_naws(std::string& replies) {
  std::lock_guard<std::mutex> lock(negotiation_mutex_);
  telnet_append_naws(negotiation_, replies);
}

bool TelnetClient::write_input(const std::uint8_t* bytes, std::size_t length) {
  if (!connected_) return false;
  if (length == 0) return true;
  if (!bytes) return false;
  bool binary = false;
  {
    std::lock_guard<std::mutex> lock(negotiation_mutex_);
    binary = negotiation_.we_binary == TelnetQ::Yes;
  }
  return send_all(telnet_encode_input(bytes, length, binary));
}

bool TelnetClient::write_transfer(const std::uint8_t* bytes, std::size_t length) {
  if (!connected_) return false;
  if (length == 0) return true;
  if (!bytes) return false;
  bool binary = false;
  {
    std::lock_guard<std::mutex> lock(negotiation_mutex_);
    binary = negotiation_.we_binary == TelnetQ::Yes;
  }
  const std::string wire = telnet_encode_transfer(bytes, length, binary);
  if (!on_reader()) return send_all(wire);
  // The reader's transfer bytes go out before it reads on, after whatever
  // was pending, as a transfer paced by the peer's answers expects.
  return out_.push_and_wait_sent(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(),
                                 kSendStall, [this] { return running_.load(); });
}

void TelnetClient::resize(int rows, int cols) {
  rows = rows < 1 ? 1 : rows;
  cols = cols < 1 ? 1 : cols;
  rows_ = rows;
  cols_ = cols;
  std::string naws;
  {
    std::lock_guard<std::mutex> lock(negotiation_mutex_);
    negotiation_.rows = rows;
    negotiation_.cols = cols;
    if (negotiation_.we_naws == TelnetQ::Yes) telnet_append_naws(negotiation_, naws);
  }
  if (!naws.empty()) send_all(naws);
}

bool TelnetClient::send_all(const std::string& buffer) {
  // A server that stops reading must not hold the typing thread (the
  // window's): the bytes wait here, and the reader sends them as room comes.
  if (!out_.push(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size())) return false;
  if (!on_reader() && out_.has_pending()) wake_reader();
  return true;
}

void TelnetClient::wake_reader() {
  const std::uint64_t one = 1;
  if (wake_) (void)!::write(wake_.get(), &one, sizeof one);  // it may be asleep for good
}

void TelnetClient::set_quiet_ticks(bool on) {
  if (!quiet_ticks_.exchange(on) && on) wake_reader();
}

void TelnetClient::close() {
  const bool was_running = running_.exchange(false);
  if (was_running) {
    connected_ = false;
    // The shutdown is what wakes the reader, also one waiting for room to
    // send a transfer's bytes.
    const int fd = socket_shutdown_fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  if (reader_.joinable()) reader_.join();
  out_.detach();  // pending bytes go with the connection
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
    socket_shutdown_fd_ = -1;
  }
}

}  // namespace korvel::terminal
