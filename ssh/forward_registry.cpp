/*
 * Keeps one runtime per rule index and ties its presence in the map to a successful start. `start`
 * adds entries; `stop`, `stop_all` and `drop_lost` call the runtime's own stop before destroying
 * it.
 */
#include "ssh/forward_registry.h"

namespace korvel::ssh {

using core::SshConfig;

bool ForwardRuntimeMap::start(int index, const SshConfig& config, const ForwardRule& rule,
                              std::string& err) {
  if (is_active(index)) {
    err = "rule already active";
    return false;
  }
  auto runtime = std::make_unique<ForwardRuntime>();
  bool ok = false;
  switch (rule.kind) {
    case ForwardKind::Local: ok = runtime->start_local(config, rule, err); break;
    case ForwardKind::Remote: ok = runtime->start_remote(config, rule, err); break;
    case ForwardKind::Dynamic: ok = runtime->start_dynamic(config, rule, err); break;
    // `ok` stays false here, so an unknown kind leaves through the same failure path as a refused
    // start.
    default: err = forward_rule_error_text(kForwardKindInvalid); break;
  }
  if (!ok) return false;  // the runtime's destructor stops what it began
  // Entered only after success, so `is_active` does not report a rule that failed to start.
  runtimes_.emplace(index, std::move(runtime));
  return true;
}

void ForwardRuntimeMap::stop(int index) {
  auto it = runtimes_.find(index);
  if (it == runtimes_.end()) return;
  it->second->stop();
  runtimes_.erase(it);
}

void ForwardRuntimeMap::stop_all() {
  for (auto& [index, runtime] : runtimes_) runtime->stop();
  runtimes_.clear();
}

std::vector<int> ForwardRuntimeMap::drop_lost() {
  std::vector<int> lost;
  for (auto it = runtimes_.begin(); it != runtimes_.end();) {
    if (!it->second->session_lost()) {
      ++it;
      continue;
    }
    // The index is copied first because erasing destroys the key; `erase` then returns the next
    // entry to visit.
    lost.push_back(it->first);
    it->second->stop();
    it = runtimes_.erase(it);
  }
  return lost;
}

const ForwardRuntime* ForwardRuntimeMap::find(int index) const {
  auto it = runtimes_.find(index);
  return it == runtimes_.end() ? nullptr : it->second.get();
}

}  // namespace korvel::ssh
