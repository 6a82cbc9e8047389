/*
 * Checks drawn RGBA pictures against golden PNGs, or rewrites the goldens when the environment
 * asks for it. matches_golden reads the golden through read_png, compares sizes, then goes through
 * every pixel, and saves the drawn picture through write_png on a mismatch. Both buffers hold four
 * bytes per pixel in tightly packed rows, so one index reaches the same pixel in each.
 */
#include "tests/support/gl/gl_golden.h"

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qmtest {

std::string golden_dir(const std::string& area) {
  // Unset and empty both fall back to the current folder, which then has to be the source root.
  const char* src = std::getenv("QM_SOURCE_DIR");
  return std::string(src && *src ? src : ".") + "/tests/" + area + "/golden";
}

bool write_png(const std::string& path, const std::vector<std::uint8_t>& rgba, int width,
               int height, std::string& error) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(width);
  img.height = static_cast<png_uint_32>(height);
  img.format = PNG_FORMAT_RGBA;
  // A row stride of 0 means packed rows, so `rgba` must hold width * height * 4 bytes.
  if (!png_image_write_to_file(&img, path.c_str(), 0, rgba.data(), 0, nullptr)) {
    error = std::string("cannot write ") + path + ": " + img.message;
    return false;
  }
  return true;
}

bool read_png(const std::string& path, std::vector<std::uint8_t>& rgba, int& width, int& height,
              std::string& error) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) {
    error = std::string("cannot read ") + path + ": " + img.message;
    return false;
  }
  // Set before PNG_IMAGE_SIZE, which works out the buffer size from the format; libpng converts
  // other PNG types to it.
  img.format = PNG_FORMAT_RGBA;
  rgba.assign(PNG_IMAGE_SIZE(img), 0);
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    error = std::string("cannot decode ") + path + ": " + img.message;
    png_image_free(&img);
    return false;
  }
  width = static_cast<int>(img.width);
  height = static_cast<int>(img.height);
  return true;
}

::testing::AssertionResult matches_golden(const std::string& dir, const std::string& name,
                                          const std::vector<std::uint8_t>& rgba, int width,
                                          int height, int tolerance) {
  const std::string path = dir + "/" + name + ".png";
  std::string error;
  const char* update = std::getenv("QM_UPDATE_GOLDENS");
  if (update && std::strcmp(update, "1") == 0) {
    if (!write_png(path, rgba, width, height, error)) return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess() << "golden written: " << path;
  }
  std::vector<std::uint8_t> golden;
  int gw = 0, gh = 0;
  if (!read_png(path, golden, gw, gh, error))
    return ::testing::AssertionFailure() << error << " (QM_UPDATE_GOLDENS=1 writes it)";
  const char* build = std::getenv("QM_BUILD_DIR");
  const std::string actual =
      std::string(build && *build ? build : "/tmp") + "/" + name + ".actual.png";
  // Must come before the pixel loop, which uses one index for both buffers.
  if (gw != width || gh != height) {
    write_png(actual, rgba, width, height, error);
    return ::testing::AssertionFailure()
           << name << ": golden is " << gw << "x" << gh << ", drawn " << width << "x" << height
           << " (saved as " << actual << ")";
  }
  int bad = 0, first_x = -1, first_y = -1, worst = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // At width 10, the pixel (3, 2) starts at (2 * 10 + 3) * 4 = 92.
      const size_t i = (static_cast<size_t>(y) * width + x) * 4;
      int d = 0;
      // The largest channel difference counts, alpha included. At tolerance 8, a difference of 8
      // passes and 9 is bad.
      for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(int(rgba[i + c]) - int(golden[i + c])));
      if (d > tolerance) {
        if (bad++ == 0) {
          first_x = x;
          first_y = y;
        }
        worst = std::max(worst, d);
      }
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  write_png(actual, rgba, width, height, error);
  return ::testing::AssertionFailure()
         << name << ": " << bad << " pixel(s) differ by more than " << tolerance << " (worst "
         << worst << ", first at " << first_x << "," << first_y << "); drawn picture saved as "
         << actual;
}

}  // namespace qmtest
