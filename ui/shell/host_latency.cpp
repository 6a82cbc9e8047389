// The host-latency thread and its per-frame hand-over to the host rows.

#include "ui/shell/host_latency.h"

#include "app/core/ui_language.h"
#include "ssh/tcp_connect.h"

namespace korvel::ui {

namespace {

const char* pick(const char* en, const char* zh) {
  return core::ui_language_is_chinese() ? zh : en;
}

}  // namespace

std::string latency_text(int ms) {
  if (ms > 0) return std::to_string(ms) + " ms";
  if (ms == 0) return "online";
  return "—";
}

namespace {

// The probe target of a row: none for a demonstration row, for a host
// reached through a jump host or a proxy, and for a VNC server: TigerVNC and
// RealVNC count every connection closed before authentication as a failed
// login and, after a few, refuse the address ("Too many security failures"),
// so probing one every round would lock the user out of it.
PingTarget target_of(const core::SessionItem& row) {
  PingTarget t;
  if (row.protocol == "vnc") return t;
  if (row.saved && !row.routed && row.port > 0 && row.port <= 65535) {
    t.host = row.host;
    t.port = static_cast<std::uint16_t>(row.port);
    // An SMB host is written "server/share" (or with backslashes): the probe
    // connects to the server.
    if (row.protocol == "smb") t.host = t.host.substr(0, t.host.find_first_of("/\\"));
  }
  return t;
}

// Whether the targets were built from rows like these (UI thread, under the lock).
bool targets_match(const std::vector<PingTarget>& targets,
                   const std::vector<core::SessionItem>& rows) {
  if (targets.size() != rows.size()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PingTarget want = target_of(rows[i]);
    if (want.host != targets[i].host || want.port != targets[i].port) return false;
  }
  return true;
}

}  // namespace

void rebuild_ping_targets(const UiShellModel& model, PingShared& shared) {
  std::vector<PingTarget> targets;
  targets.reserve(model.state.hosts.size());
  for (const core::SessionItem& row : model.state.hosts) targets.push_back(target_of(row));
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.targets = std::move(targets);
  shared.texts.assign(shared.targets.size(), std::string());
  ++shared.generation;
}

void ping_worker(const std::shared_ptr<PingShared>& shared) {
  PingShared& s = *shared;
  while (!s.stop.load()) {
    std::vector<PingTarget> targets;
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      targets = s.targets;
      generation = s.generation;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (s.stop.load()) return;
      if (targets[i].host.empty()) continue;
      const int ms = s.probe ? s.probe(targets[i].host, targets[i].port)
                             : ssh::tcp_ping_ms(targets[i].host, targets[i].port, 2000);
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.generation == generation && i < s.texts.size()) s.texts[i] = latency_text(ms);
    }
    s.refresh_now.store(false);
    for (int step = 0; step < 200; ++step) {
      if (s.stop.load() || s.refresh_now.load()) break;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.generation != generation) break;
      }
      if (s.pause_step) {
        s.pause_step();
      } else {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.wake.wait_for(lock, std::chrono::milliseconds(100),
                        [&s] { return s.stop.load() || s.refresh_now.load(); });
      }
    }
  }
}

void copy_ping_texts(UiShellModel& model, PingShared& shared) {
  // Rows replaced by any path (a reload, a sync) never show another address's
  // latency: the targets follow them first.
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    stale = !targets_match(shared.targets, model.state.hosts);
  }
  if (stale) rebuild_ping_targets(model, shared);
  std::lock_guard<std::mutex> lock(shared.mutex);
  bool complete = !shared.texts.empty() && shared.texts.size() == shared.targets.size();
  for (std::size_t i = 0; i < shared.texts.size(); ++i) {
    const bool probed = i < shared.targets.size() && !shared.targets[i].host.empty();
    if (!shared.texts[i].empty()) {
      model.set_host_latency(static_cast<std::int32_t>(i), shared.texts[i]);
    } else if (probed) {
      complete = false;
    }
  }
  if (complete && model.state.latency_refreshing) {
    model.state.latency_refreshing = false;
    model.set_status(pick("Host latency refreshed", "主机延迟已刷新"));
  }
}

void refresh_latency(UiShellModel& model, PingShared& shared) {
  rebuild_ping_targets(model, shared);
  if (!model.state.hosts.empty()) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      shared.refresh_now.store(true);
    }
    shared.wake.notify_all();
  } else {
    model.state.latency_refreshing = false;
    model.set_status(pick("No hosts to refresh", "没有主机可刷新"));
  }
}

void HostLatency::start(const UiShellModel& model) {
  rebuild_ping_targets(model, *shared_);
  std::shared_ptr<PingShared> shared = shared_;
  thread_ = std::thread([shared] { ping_worker(shared); });
}

void HostLatency::stop() {
  // A closing window does not wait out the worker's pause.
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop.store(true);
  }
  shared_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvel::ui
