#pragma once
// Small golden PNGs for the drawing tests, compared with a per-channel tolerance.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qmtest {

bool write_png(const std::string& path, const std::vector<std::uint8_t>& rgba, int width,
               int height, std::string& error);
bool read_png(const std::string& path, std::vector<std::uint8_t>& rgba, int& width, int& height,
              std::string& error);

// "$QM_SOURCE_DIR/tests/<area>/golden" (the source tree's goldens of an area).
std::string golden_dir(const std::string& area);

// Compares `rgba` with `<dir>/<name>.png`: same size, and no channel of any pixel
// more than `tolerance` apart. With QM_UPDATE_GOLDENS=1 in the environment the
// golden is (re)written instead and the check passes. On a mismatch the picture
// drawn is saved as "<name>.actual.png" in $QM_BUILD_DIR (or /tmp) and named in
// the failure.
::testing::AssertionResult matches_golden(const std::string& dir, const std::string& name,
                                          const std::vector<std::uint8_t>& rgba, int width,
                                          int height, int tolerance = 8);

}  // namespace qmtest
