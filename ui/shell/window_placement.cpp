/*
 * Reads the usable display bounds from SDL and fits a saved window rectangle into them. The short
 * overload takes a fresh layout on each call and hands it to the full one, which does no SDL calls
 * itself; that one picks a display by overlap area, then treats x and y separately through one
 * helper.
 */
#include "ui/shell/window_placement.h"

#include <SDL2/SDL.h>

#include <algorithm>

namespace korvel::ui {

DisplayLayout sdl_display_layout() {
  DisplayLayout layout;
  const int n = SDL_GetNumVideoDisplays();
  if (n > 0) {
    std::vector<DisplayRect> list;
    for (int i = 0; i < n; ++i) {
      SDL_Rect r{};
      // A display whose query fails stays in the list as an empty rectangle: later displays keep
      // their index, and its zero overlap means it is not chosen.
      if (SDL_GetDisplayUsableBounds(i, &r) != 0) r = SDL_Rect{0, 0, 0, 0};
      list.push_back({r.x, r.y, r.w, r.h});
    }
    layout.displays = list;
  }
  SDL_Rect r{};
  if (SDL_GetDisplayUsableBounds(0, &r) == 0) layout.primary = DisplayRect{r.x, r.y, r.w, r.h};
  return layout;
}

namespace {

std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
  return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

// One axis: size cut to the bounds (or grown to the minimum), position moved inside.
void fit_axis(std::int32_t& pos, std::int32_t& size, std::int32_t min_size, std::int32_t b_pos,
              std::int32_t b_size) {
  const std::int32_t minimum = std::min(min_size, b_size);
  size = size > b_size ? b_size : std::max(size, minimum);
  // Computed in 64 bits since position plus size can pass the int32 range. With bounds 0 to 1920
  // and size 800, last is 1120, so a position of 1500 becomes 1120.
  const std::int64_t last = static_cast<std::int64_t>(b_pos) + b_size - size;
  pos = pos > last ? static_cast<std::int32_t>(last) : std::max(pos, b_pos);
}

}  // namespace

WindowPlacement fit_window_placement(const WindowPlacement& placement, std::int32_t default_width,
                                     std::int32_t default_height, std::int32_t min_width,
                                     std::int32_t min_height, const DisplayLayout& layout) {
  WindowPlacement out = placement;
  if (!placement.valid) {
    out.width = default_width;
    out.height = default_height;
    return out;
  }
  std::optional<DisplayRect> bounds;
  std::int64_t best = 0;
  if (layout.displays) {
    const std::int64_t px0 = placement.x, py0 = placement.y;
    const std::int64_t px1 = px0 + placement.width, py1 = py0 + placement.height;
    for (const DisplayRect& d : *layout.displays) {
      const std::int64_t area = overlap(px0, px1, d.x, static_cast<std::int64_t>(d.x) + d.w) *
                                overlap(py0, py1, d.y, static_cast<std::int64_t>(d.y) + d.h);
      if (area > best) {
        best = area;
        bounds = d;
      }
    }
  }
  if (best == 0) bounds = layout.primary;
  // With no usable bounds the placement goes back unchanged; an empty display would cut the window
  // to size 0.
  if (bounds && bounds->w > 0 && bounds->h > 0) {
    fit_axis(out.x, out.width, min_width, bounds->x, bounds->w);
    fit_axis(out.y, out.height, min_height, bounds->y, bounds->h);
  }
  return out;
}

WindowPlacement fit_window_placement(const WindowPlacement& placement, std::int32_t default_width,
                                     std::int32_t default_height, std::int32_t min_width,
                                     std::int32_t min_height) {
  return fit_window_placement(placement, default_width, default_height, min_width, min_height,
                              sdl_display_layout());
}

}  // namespace korvel::ui
