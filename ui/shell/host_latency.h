#pragma once
// Latency probes of the saved hosts: a background thread times a TCP connect
// to every probed host in turn, pauses 20 seconds between rounds, and publishes
// one text per host ("online" under a millisecond, "N ms", "—" for no answer).
// Rows without a saved host and hosts reached through a jump host or a proxy
// are never probed (a direct probe would bypass the chosen route): their
// target is empty and their text stays empty ("Not checked").
//
// Threads: the UI thread rebuilds the targets and copies the texts; the probe
// thread runs `ping_worker`. One mutex guards targets, texts and generation;
// probes run outside it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

struct PingTarget {
  std::string host;  // empty: not probed
  std::uint16_t port = 0;
};

struct PingShared {
  std::mutex mutex;
  std::vector<PingTarget> targets;
  std::vector<std::string> texts;
  std::uint64_t generation = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> refresh_now{false};
  // Ends the worker's pause at once when stop or refresh_now is set (both are
  // set with the mutex held, then this is notified).
  std::condition_variable wake;
  // The probe; tcp_ping_ms with a 2000 ms time-out unless a test replaces it.
  std::function<int(const std::string& host, std::uint16_t port)> probe;
  // One pause step; up to 100 ms of waiting on `wake` unless a test replaces it.
  std::function<void()> pause_step;
};

// "N ms" for N > 0, "online" for 0, "—" otherwise.
std::string latency_text(int ms);

// Targets from the model's host rows, all texts emptied, generation + 1.
void rebuild_ping_targets(const UiShellModel& model, PingShared& shared);

// The thread body: rounds until stop.
void ping_worker(const std::shared_ptr<PingShared>& shared);

// Per frame, UI thread: rebuilds the targets when the rows no longer match them,
// copies the non-empty texts into the rows and, when every
// probed host has a text while a manual refresh is under way, ends it with
// "Host latency refreshed".
void copy_ping_texts(UiShellModel& model, PingShared& shared);

// The latency-refresh request: rebuilds the targets and wakes the thread, or
// reports "No hosts to refresh".
void refresh_latency(UiShellModel& model, PingShared& shared);

// Owns the shared record and the thread for the window's lifetime.
class HostLatency {
 public:
  HostLatency() : shared_(std::make_shared<PingShared>()) {}
  ~HostLatency() { stop(); }
  HostLatency(const HostLatency&) = delete;
  HostLatency& operator=(const HostLatency&) = delete;

  void start(const UiShellModel& model);
  void stop();
  PingShared& shared() { return *shared_; }

 private:
  std::shared_ptr<PingShared> shared_;
  std::thread thread_;
};

}  // namespace korvel::ui
