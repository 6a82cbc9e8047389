#pragma once
// The state the window's callbacks share between the connect thread and the UI
// thread: the saved hosts as the window addresses them by index, and the live
// connection state with the port-forward rules. main creates both before the
// window starts; every callback that needs one holds a std::shared_ptr to it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/saved_session.h"
#include "app/core/ssh_config.h"
#include "ssh/forward_registry.h"
#include "ssh/forward_rule.h"

namespace korvel::app {

// The saved hosts in file order; index i is row i of the window's host list.
// The connect thread copies entries out while the UI thread may replace the
// whole list (a reload), so both go through the lock.
class SharedHostList {
 public:
  // False (and `out` untouched) when the index does not address the list.
  bool copy_at(int index, core::SavedSession& out) const;
  std::size_t size() const;
  std::vector<core::SavedSession> snapshot() const;
  void replace(std::vector<core::SavedSession> hosts);

 private:
  mutable std::mutex mutex_;
  std::vector<core::SavedSession> hosts_;
};

// The three rules the forward page starts with (none of them running).
std::vector<ssh::ForwardRule> make_builtin_forward_rules();

// The key of a saved host's entry in `LiveState::passwords`.
std::string live_password_key(const core::SavedSession& host);

// The live connection state. `config` and `connected` are written by the connect
// thread and read by the UI thread, always under `mutex`. `rules` and `runtimes`
// belong to the UI thread. Destroying it stops every running rule (joining their
// threads) before the rules go.
struct LiveState {
  core::SshConfig config;  // the last SSH connection that succeeded through on_connect
  // The password of each saved host's last successful SSH connect, by the
  // host's id and endpoint key (`live_password_key`): it is filled into that
  // host's tabs only, whichever host connected after it.
  std::map<std::string, std::string> passwords;
  bool connected = false;  // true after any successful on_connect; never set back
  ssh::ForwardRuntimeMap runtimes;
  std::vector<ssh::ForwardRule> rules = make_builtin_forward_rules();
  std::mutex mutex;

  LiveState() = default;
  ~LiveState() { runtimes.stop_all(); }
  LiveState(const LiveState&) = delete;
  LiveState& operator=(const LiveState&) = delete;
};

}  // namespace korvel::app
