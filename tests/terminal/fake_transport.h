/*
 * Records what a session sends and plays the far end from the test's own thread. Writes move into
 * two separate buffers only between a successful start and a close or end, while sizes and close
 * calls are recorded in any state. One mutex guards the state and these records, and the accessors
 * return copies taken under it. Callbacks run with the mutex released.
 */
#pragma once
// A terminal transport for session tests: no connection, no thread of its own.
// The test plays the reader (emit, quiet, end run the transport's callbacks on
// the calling thread) and sees everything the session writes.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "terminal/terminal_transport.h"

namespace qmtest {

class FakeTransport : public korvel::terminal::TerminalTransport {
 public:
  explicit FakeTransport(
      korvel::terminal::TransportKind kind = korvel::terminal::TransportKind::Telnet)
      : kind_(kind) {}

  // What start answers; a refused start leaves the state Idle.
  bool start_ok = true;
  std::string start_error = "refused";

  korvel::terminal::TransportKind kind() const override { return kind_; }
  bool start(std::string& err) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!start_ok) {
      err = start_error;
      return false;
    }
    // Also reached from Closed, so a transport can start again; bytes, sizes and the close count
    // from before are kept.
    state_ = korvel::terminal::TransportState::Connected;
    return true;
  }
  bool write(const std::uint8_t* data, std::size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != korvel::terminal::TransportState::Connected) return false;
    typed_.append(reinterpret_cast<const char*>(data), length);
    return true;
  }
  bool write_transfer(const std::uint8_t* data, std::size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != korvel::terminal::TransportState::Connected) return false;
    transfer_.append(reinterpret_cast<const char*>(data), length);
    return true;
  }
  void resize(int rows, int cols) override {
    std::lock_guard<std::mutex> lock(mu_);
    sizes_.emplace_back(rows, cols);
  }
  void close() override {
    bool report = false;
    {
      // This scope ends before on_closed runs: the mutex is not recursive, so a callback calling
      // state() or write() would otherwise deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      ++closes_;
      // Read before the state changes, so only a close that ends a connection reports. Two closes
      // after one start give closes() == 2 but one on_closed.
      report = state_ == korvel::terminal::TransportState::Connected;
      state_ = korvel::terminal::TransportState::Closed;
    }
    if (report && on_closed) on_closed("closed by the session");
  }
  korvel::terminal::TransportState state() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }

  // The peer side, as the transport's reader would run it.
  void emit(const std::string& bytes) {
    // The state is not checked, so output can be delivered even before start or after a close.
    if (on_output) on_output(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  void end(const std::string& reason) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      state_ = korvel::terminal::TransportState::Closed;
    }
    // Unlike close(), this reports whatever the state was, and closes_ stays unchanged.
    if (on_closed) on_closed(reason);
  }

  std::string typed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return typed_;
  }
  std::string transfer() const {
    std::lock_guard<std::mutex> lock(mu_);
    return transfer_;
  }
  std::vector<std::pair<int, int>> sizes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sizes_;
  }
  int closes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }

 private:
  const korvel::terminal::TransportKind kind_;
  mutable std::mutex mu_;
  korvel::terminal::TransportState state_ = korvel::terminal::TransportState::Idle;
  // Successive writes join without a separator: "ab" then "c" reads back as "abc".
  std::string typed_, transfer_;
  std::vector<std::pair<int, int>> sizes_;
  int closes_ = 0;
};

}  // namespace qmtest
