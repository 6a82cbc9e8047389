#pragma once
// The running port-forward rules, keyed by the rule's position in the rule
// list. A key is present exactly while its rule runs. No lock of its own: one
// thread at a time (the UI thread, and the owner's destruction at exit), and
// the owner calls stop_all() before destroying it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/core/ssh_config.h"
#include "ssh/forward_rule.h"
#include "ssh/forward_runtime.h"

namespace korvel::ssh {

class ForwardRuntimeMap {
 public:
  ForwardRuntimeMap() = default;
  ~ForwardRuntimeMap() { stop_all(); }
  ForwardRuntimeMap(const ForwardRuntimeMap&) = delete;
  ForwardRuntimeMap& operator=(const ForwardRuntimeMap&) = delete;

  bool is_active(int index) const { return runtimes_.count(index) != 0; }

  // Starts a new runtime by the rule's kind (Local, Remote, Dynamic) and keeps
  // it under `index`; blocks for the SSH connection of the start. Failures:
  // "rule already active" (the running one is left alone), "port forwarding
  // type is invalid" for any other kind, or the start's own text. A failed
  // start leaves the map as it was.
  bool start(int index, const core::SshConfig& config, const ForwardRule& rule, std::string& err);

  // Stops and destroys the runtime of `index` (joins its threads); an index
  // that is not running is ignored.
  void stop(int index);

  // Stops every runtime in key order, then destroys them all.
  void stop_all();

  // Stops and forgets the rules whose SSH session died under them (a remote
  // forward's server went away) and returns their indices in key order: they
  // forward nothing any more and must not be shown as running.
  std::vector<int> drop_lost();

  // The running runtime of `index`, or null.
  const ForwardRuntime* find(int index) const;

 private:
  std::map<int, std::unique_ptr<ForwardRuntime>> runtimes_;
};

}  // namespace korvel::ssh
