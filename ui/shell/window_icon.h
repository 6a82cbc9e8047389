#pragma once
// The window's title-bar icon, a PNG found at run time: KORVEL_APP_ICON_PATH,
// then "korvel-icon.png" beside the program, then the product's asset icon
// searched upwards from the program's folder and from the working directory,
// then the installed icon: "share/quillmere/korvel-icon.png" beside the
// program's folder (a moved installation) and in the data folder of the prefix
// the program was built for. Nothing found or a bad file: the default icon
// stays, and nothing is reported.
//
// Threads: UI thread.

#include <SDL2/SDL.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvel::ui {

// The program's base folder (when SDL knows it), then the working directory.
std::vector<std::filesystem::path> icon_search_roots();
// The icon's path, empty when none was found.
std::string find_app_icon_path();
// Same search over the given roots, program folder (empty: unknown) and
// installed data folder (empty: none).
std::string find_app_icon_path_in(const std::string& base_dir,
                                  const std::vector<std::filesystem::path>& roots,
                                  const std::string& data_dir = {});
// The data folder of the installation prefix ("/usr/local/share"), as built.
std::string installed_data_dir();

// A PNG read into 8-bit RGBA rows; false for a missing, unreadable or invalid file.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top to bottom
};
bool load_png_rgba(const std::string& path, RgbaImage& out);

// Finds, loads and sets the icon (only when a window was given).
void set_window_icon(SDL_Window* window);

}  // namespace korvel::ui
