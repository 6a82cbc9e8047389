// The SSH shell and telnet as terminal transports.

#include "app/core/ssh_config.h"
#include "ssh/ssh_shell.h"
#include "terminal/queued_input.h"
#include "terminal/telnet_client.h"
#include "terminal/terminal_transport.h"

namespace korvel::terminal {

using core::SshConfig;
using ssh::SshShellClient;
using ssh::SshShellState;

namespace {

// Hands a client's reader callbacks on to the transport's own.
template <typename Client>
void forward_callbacks(Client& client, TerminalTransport& transport) {
  client.on_data = [&transport](const std::uint8_t* d, std::size_t n) {
    if (transport.on_output) transport.on_output(d, n);
  };
  client.on_closed = [&transport](const std::string& reason) {
    if (transport.on_closed) transport.on_closed(reason);
  };
}

class SshTransport final : public TerminalTransport {
 public:
  explicit SshTransport(const SshConfig& config) : config_(config) {}
  ~SshTransport() override { client_.close(); }

  TransportKind kind() const override { return TransportKind::Ssh; }
  bool start(std::string& err) override {
    forward_callbacks(client_, *this);
    if (!client_.connect(config_, err)) return false;
    input_.start();
    return true;
  }
  // The channel's own write waits for the peer's window; the queue's thread
  // does that waiting, so the window never does.
  bool write(const std::uint8_t* data, std::size_t length) override {
    return connected() && input_.push(data, length);
  }
  bool write_transfer(const std::uint8_t* data, std::size_t length) override {
    return connected() && input_.push_and_wait_sent(data, length);
  }
  void resize(int rows, int cols) override {
    if (connected()) client_.request_resize(rows, cols);
  }
  void set_quiet_ticks(bool on) override { client_.set_quiet_ticks(on); }
  // The client's close cancels a write the queue's thread is waiting in, so
  // the thread can then be joined.
  void close() override {
    client_.close();
    input_.stop();
  }
  TransportState state() const override {
    return connected() ? TransportState::Connected : TransportState::Closed;
  }
  std::uint64_t bytes_received() const override { return client_.bytes_received(); }
  std::uint64_t bytes_sent() const override { return client_.bytes_sent(); }
  // The client writes its cipher before it reports connected, and only while
  // connecting: read after that, the text is settled.
  std::string cipher() const override { return connected() ? client_.cipher() : std::string(); }

 private:
  bool connected() const { return client_.state() == SshShellState::Connected; }

  SshConfig config_;
  SshShellClient client_;
  // Declared after the client: destroyed first, its thread joined while the
  // client it writes to still exists.
  QueuedInput input_{[this](const std::uint8_t* data, std::size_t length) {
    return client_.write_input(data, length);
  }};
};

class TelnetTransport final : public TerminalTransport {
 public:
  explicit TelnetTransport(TelnetOptions options) : options_(std::move(options)) {}
  ~TelnetTransport() override { client_.close(); }

  TransportKind kind() const override { return TransportKind::Telnet; }
  bool start(std::string& err) override {
    forward_callbacks(client_, *this);
    return client_.connect(options_, err);
  }
  bool write(const std::uint8_t* data, std::size_t length) override {
    return client_.write_input(data, length);
  }
  bool write_transfer(const std::uint8_t* data, std::size_t length) override {
    return client_.write_transfer(data, length);
  }
  void resize(int rows, int cols) override {
    if (client_.is_connected()) client_.resize(rows, cols);
  }
  void set_quiet_ticks(bool on) override { client_.set_quiet_ticks(on); }
  void close() override { client_.close(); }
  TransportState state() const override {
    return client_.is_connected() ? TransportState::Connected : TransportState::Closed;
  }

 private:
  TelnetOptions options_;
  TelnetClient client_;
};

}  // namespace

std::shared_ptr<TerminalTransport> make_ssh_transport(const SshConfig& config) {
  return std::make_shared<SshTransport>(config);
}

std::shared_ptr<TerminalTransport> make_telnet_transport(const std::string& host, int port,
                                                         const std::string& terminal_type, int rows,
                                                         int cols) {
  TelnetOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.terminal_type = terminal_type.empty() ? std::string("xterm-256color") : terminal_type;
  options.rows = rows < 1 ? 24 : rows;
  options.cols = cols < 1 ? 80 : cols;
  options.connect_timeout_ms = 15000;
  return std::make_shared<TelnetTransport>(std::move(options));
}

}  // namespace korvel::terminal
