// The clipboard, the bell and the title-strip maximise of the terminal side, through SDL2 and the X
// display of the window. Xlib's macros (None, Bool) stay in this file.

#include "ui/shell/input_dispatch.h"
#include "ui/shell/remote/remote_view.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/text_fields.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

namespace korvel::ui {

void install_terminal_platform(TerminalWindow& term, SDL_Window* window) {
  term.get_clipboard = clipboard_text;
  // Counted as our own write, so the remote screen sees one change.
  term.set_clipboard = write_clipboard_counted;
  term.toggle_maximize = [window] {
    if (!window) return;
    const Uint32 flags = SDL_GetWindowFlags(window);
    if (flags & SDL_WINDOW_FULLSCREEN) return;
    if (flags & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(window);
    else SDL_MaximizeWindow(window);
  };
  term.beep = [window] {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
      XBell(info.info.x11.display, 0);
      XFlush(info.info.x11.display);
    }
  };
}

}  // namespace korvel::ui
