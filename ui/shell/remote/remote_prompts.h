#pragma once
// The remote-screen questions the connect thread asks the person: before an
// RDP session that would run without encryption (the server offers no TLS
// and no certificate is pinned for its address), a warning sheet (overlay 23)
// with "Cancel" and "Connect".
//
// While the window exists it installs the process's prompt
// (remote_desktop::set_unencrypted_rdp_prompt). Called on the connect thread,
// the prompt posts the question to the UI thread and waits; the frame opens
// the sheet and hands the answer back when the sheet closes: "Connect" goes
// on, anything else (Cancel, a click outside, Esc, the window closing)
// refuses. Fails closed: a prompt called after the window went away refuses.
//
// Threads: construct, call and destroy on the UI thread; the prompt runs on
// the connect thread.

#include <memory>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

class RemotePrompts {
 public:
  RemotePrompts();  // installs the prompt
  ~RemotePrompts();  // shutdown(), then removes it
  RemotePrompts(const RemotePrompts&) = delete;
  RemotePrompts& operator=(const RemotePrompts&) = delete;

  // Once per frame: opens the sheet for a waiting question; hands the answer
  // of a closed sheet over.
  void frame(UiShellModel& model);
  // Refuses a waiting question and every later one (the window is closing).
  void shutdown();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The warning sheet as the main view draws it; `enabled`: it is the top
// overlay and takes input. "Connect" sets the accepted flag and closes it.
void draw_unencrypted_prompt_overlay(UiShellModel& model, const UiRect& window,
                                     render::FontAtlas& font, PanelList& panels, GlyphList& glyphs,
                                     bool enabled);

}  // namespace korvel::ui
