// Kept apart from the window: Xlib's macros (None, Bool, Status) clash with our names.
#include "ui/shell/shell_window.h"
#include "ui/shell/window_util.h"

#include <X11/Xlib.h>

#include <cstring>
#include <string>

namespace korvel::ui {

float xft_content_scale() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0.0f;
  float scale = 0.0f;
  if (const char* resources = XResourceManagerString(display)) {
    // Lines "name:\tvalue"; the first Xft.dpi wins, as Xrm would give it.
    const char* p = resources;
    while (*p) {
      const char* eol = std::strchr(p, '\n');
      const std::string line(p, eol ? static_cast<std::size_t>(eol - p) : std::strlen(p));
      if (line.rfind("Xft.dpi:", 0) == 0) {
        double dpi = 0.0;
        if (parse_finite_float(line.c_str() + 8, dpi) && dpi > 0.0 && dpi < 10000.0)
          scale = static_cast<float>(dpi / 96.0);
        break;
      }
      if (!eol) break;
      p = eol + 1;
    }
  }
  XCloseDisplay(display);
  return scale;
}

}  // namespace korvel::ui
