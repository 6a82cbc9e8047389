#include "app/host/live_state.h"

namespace korvel::app {

bool SharedHostList::copy_at(int index, core::SavedSession& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= hosts_.size()) return false;
  out = hosts_[static_cast<std::size_t>(index)];
  return true;
}

std::size_t SharedHostList::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hosts_.size();
}

std::vector<core::SavedSession> SharedHostList::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hosts_;
}

void SharedHostList::replace(std::vector<core::SavedSession> hosts) {
  std::lock_guard<std::mutex> lock(mutex_);
  hosts_.swap(hosts);
}

std::vector<ssh::ForwardRule> make_builtin_forward_rules() {
  return {{ssh::ForwardKind::Local, "127.0.0.1", 8080, "10.0.0.5", 80, true},
          {ssh::ForwardKind::Remote, "localhost", 3000, "127.0.0.1", 9000, true},
          {ssh::ForwardKind::Dynamic, "127.0.0.1", 1080, "", 0, true}};
}

}  // namespace korvel::app
