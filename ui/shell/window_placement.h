#pragma once
// Fitting a saved window placement onto the displays of this run.
//
// Threads: UI thread (the SDL query needs SDL's video subsystem).

#include "app/core/ui_preferences.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvel::ui {

using core::WindowPlacement;

struct DisplayRect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

// The usable bounds of every display, index 0 the primary one; nullopt when
// the list cannot be obtained (then `primary` may still be known).
struct DisplayLayout {
  std::optional<std::vector<DisplayRect>> displays;
  std::optional<DisplayRect> primary;
};

// The usable bounds of SDL's displays.
DisplayLayout sdl_display_layout();

// A placement that is not valid keeps its position and gets the default size.
// A valid one is moved and cut into the usable bounds of the display it overlaps
// most (first on a tie; the primary when none overlaps), growing to the minimum
// size unless that display is smaller. The valid flag is never changed.
WindowPlacement fit_window_placement(const WindowPlacement& placement, std::int32_t default_width,
                                     std::int32_t default_height, std::int32_t min_width,
                                     std::int32_t min_height, const DisplayLayout& layout);
WindowPlacement fit_window_placement(const WindowPlacement& placement, std::int32_t default_width,
                                     std::int32_t default_height, std::int32_t min_width,
                                     std::int32_t min_height);

inline bool placements_equal(const WindowPlacement& a, const WindowPlacement& b) { return a == b; }

}  // namespace korvel::ui
