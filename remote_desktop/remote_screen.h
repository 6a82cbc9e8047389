#pragma once
// The remote desktop of a tab, whatever the protocol. A tab owns its screen
// through a std::unique_ptr<RemoteScreen>; a successful connect replaces the held
// object (the previous one is then destroyed). The VNC and RDP screens derive
// from this.

namespace korvel::remote_desktop {

class RemoteScreen {
 public:
  virtual ~RemoteScreen() = default;
};

}  // namespace korvel::remote_desktop
