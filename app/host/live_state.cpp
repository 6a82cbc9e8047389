#include "app/host/live_state.h"

#include "app/core/session_list.h"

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

// The id alone could be shared by hosts of an older file, the endpoint alone by
// two saved hosts: both together name the host whose password it is.
std::string live_password_key(const core::SavedSession& host) {
  return host.id + "\n" + core::make_endpoint_key(host);
}

std::vector<ssh::ForwardRule> make_builtin_forward_rules() {
  return {{ssh::ForwardKind::Local, "127.0.0.1", 8080, "10.0.0.5", 80, true},
          {ssh::ForwardKind::Remote, "localhost", 3000, "127.0.0.1", 9000, true},
          {ssh::ForwardKind::Dynamic, "127.0.0.1", 1080, "", 0, true}};
}

}  // namespace korvel::app
