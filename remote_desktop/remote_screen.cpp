// Changed regions of remote frames: what a new update drew, so that only that
// part is copied and uploaded.

#include "remote_desktop/remote_screen.h"

#include <algorithm>
#include <cstring>

namespace korvel::remote_desktop {

namespace {

// Equal rectangles contain each other, so add_frame_rect drops duplicates.
bool contains(const FrameRect& outer, const FrameRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
         inner.y + inner.h <= outer.y + outer.h;
}

}  // namespace

// Keeps the region a short list in which no rectangle lies inside another, though they may
// overlap. In a frame 100 wide, x -10 with w 30 is clipped to x 0, w 20; a rectangle with nothing
// left inside the frame is dropped.
void add_frame_rect(std::vector<FrameRect>& region, FrameRect rect, std::int32_t width,
                    std::int32_t height) {
  // Clipped in 64 bits: a rectangle from the wire may reach past the frame.
  const std::int64_t x0 = std::clamp<std::int64_t>(rect.x, 0, width);
  const std::int64_t y0 = std::clamp<std::int64_t>(rect.y, 0, height);
  const std::int64_t x1 =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(rect.x) + rect.w, 0, width);
  const std::int64_t y1 =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(rect.y) + rect.h, 0, height);
  if (x1 <= x0 || y1 <= y0) return;
  const FrameRect clipped{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                          static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
  for (const FrameRect& held : region)
    if (contains(held, clipped)) return;
  region.erase(std::remove_if(region.begin(), region.end(),
                              [&](const FrameRect& held) { return contains(clipped, held); }),
               region.end());
  region.push_back(clipped);
  // Past the limit the list collapses into one bounding box: {0,0,10,10} and {90,50,10,10} lie in
  // {0,0,100,60}. That may copy unchanged pixels but misses no changed one.
  if (region.size() <= kMaxFrameRects) return;
  FrameRect box = region.front();
  for (const FrameRect& r : region) {
    // The far edges are taken before x and y move, because w and h are relative to the old corner.
    const std::int32_t right = std::max(box.x + box.w, r.x + r.w);
    const std::int32_t bottom = std::max(box.y + box.h, r.y + r.h);
    box.x = std::min(box.x, r.x);
    box.y = std::min(box.y, r.y);
    box.w = right - box.x;
    box.h = bottom - box.y;
  }
  region.assign(1, box);
}

// Both buffers share one layout of width x 4 bytes a row, and each rectangle has to lie inside the
// frame. At width 100, x 5 and y 2 start at byte 820.
void copy_frame_rects(const std::vector<FrameRect>& region, const std::uint8_t* from,
                      std::uint8_t* to, std::int32_t width) {
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (const FrameRect& r : region) {
    const std::size_t row = static_cast<std::size_t>(r.w) * 4;
    std::size_t offset = static_cast<std::size_t>(r.y) * stride + static_cast<std::size_t>(r.x) * 4;
    if (r.x == 0 && r.w == width) {
      // Whole rows are one block.
      std::memcpy(to + offset, from + offset, row * static_cast<std::size_t>(r.h));
      continue;
    }
    for (std::int32_t y = 0; y < r.h; ++y, offset += stride)
      std::memcpy(to + offset, from + offset, row);
  }
}

void FrameHandover::store(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                          const std::vector<FrameRect>& changed) {
  const std::size_t bytes = static_cast<std::size_t>(std::max(width, 0)) *
                            static_cast<std::size_t>(std::max(height, 0)) * 4;
  // Patching is possible only over a copy of the same size; a first frame or a resize replaces
  // everything and marks the whole frame as changed.
  if (width == width_ && height == height_ && frame_.size() == bytes) {
    // Only what the update drew: the rest of the copy is the same already.
    copy_frame_rects(changed, pixels, frame_.data(), width_);
    for (const FrameRect& r : changed) add_frame_rect(changed_since_taken_, r, width_, height_);
  } else {
    frame_.assign(pixels, pixels + bytes);
    width_ = width;
    height_ = height;
    changed_since_taken_.assign(1, FrameRect{0, 0, width_, height_});
  }
  ++serial_;
}

bool FrameHandover::take(std::vector<std::uint8_t>& pixels, int& width, int& height,
                         std::uint64_t& serial) {
  // The size is reported even when false is returned. Serial 0 means that no frame has been
  // stored.
  width = width_;
  height = height_;
  if (serial_ == 0 || serial_ == serial) return false;
  pixels = frame_;
  serial = serial_;
  taken_serial_ = serial_;
  changed_since_taken_.clear();
  return true;
}

bool FrameHandover::take_changes(std::vector<std::uint8_t>& pixels, int& width, int& height,
                                 std::uint64_t& serial, std::vector<FrameRect>& changed) {
  width = width_;
  height = height_;
  if (serial_ == 0 || serial_ == serial) return false;
  // A size change marks the whole frame, so equal sizes mean the caller's
  // pixels line up with the copy.
  if (serial != 0 && serial == taken_serial_ && pixels.size() == frame_.size()) {
    copy_frame_rects(changed_since_taken_, frame_.data(), pixels.data(), width_);
    changed = changed_since_taken_;
  } else {
    pixels = frame_;
    changed.assign(1, FrameRect{0, 0, width_, height_});
  }
  serial = serial_;
  taken_serial_ = serial_;
  // Starts a new list relative to the serial just recorded; the two must change together, or the
  // next patch would miss regions.
  changed_since_taken_.clear();
  return true;
}

}  // namespace korvel::remote_desktop
