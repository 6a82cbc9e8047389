/*
 * Finds the application's icon as a PNG on disk, decodes it to RGBA and gives it to an SDL window.
 * The search takes its base folder, roots and data folder as arguments, and a thin wrapper fills
 * them in from SDL, the working directory and the build setting. The first existing path wins, and
 * a path that then fails to decode is not followed by another candidate. Every failure ends
 * quietly, leaving the window's icon as it was.
 */
#include "ui/shell/window_icon.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvel::ui {

namespace fs = std::filesystem;

namespace {

// Any kind of entry counts; a status that cannot be read counts as missing.
bool exists_any(const fs::path& p) {
  // The link itself is examined, not its target, so a dangling symlink counts as existing.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

std::string sdl_base_dir() {
  char* base = SDL_GetBasePath();
  if (!base) return {};
  std::string out = base;
  SDL_free(base);
  return out;
}

}  // namespace

std::vector<fs::path> icon_search_roots() {
  std::vector<fs::path> roots;
  const std::string base = sdl_base_dir();
  if (!base.empty()) roots.emplace_back(base);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) roots.push_back(cwd);
  return roots;
}

std::string find_app_icon_path_in(const std::string& base_dir, const std::vector<fs::path>& roots,
                                  const std::string& data_dir) {
  const char* env = std::getenv("KORVEL_APP_ICON_PATH");
  // The override is returned unchanged; a value naming nothing falls through to the normal search.
  if (env && *env && exists_any(env)) return env;
  if (!base_dir.empty()) {
    const fs::path beside = fs::path(base_dir) / "korvel-icon.png";
    if (exists_any(beside)) return beside.string();
  }
  const fs::path relative =
      fs::path("Quillmere") / "Assets.xcassets" / "AppIcon.appiconset" / "icon_256.png";
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) continue;
    // Deepest first, up to and including the file-system root.
    for (;;) {
      const fs::path candidate = dir / relative;
      if (exists_any(candidate)) return candidate.string();
      const fs::path parent = dir.parent_path();
      // The root directory is its own parent, so without this test the walk would never end. From
      // /src/build it tries /src/build, /src, then /.
      if (parent.empty() || parent == dir) break;
      dir = parent;
    }
  }
  // Installed: <prefix>/bin/quillmere beside <prefix>/share/quillmere.
  const fs::path installed = fs::path("quillmere") / "korvel-icon.png";
  if (!base_dir.empty()) {
    std::error_code ec;
    // Canonical form drops the trailing separator of an existing folder: /usr/bin/ becomes
    // /usr/bin, whose parent is /usr. With the separator kept, the parent would still be /usr/bin.
    const fs::path bin = fs::weakly_canonical(fs::absolute(base_dir, ec), ec);
    if (!ec) {
      const fs::path candidate = bin.parent_path() / "share" / installed;
      if (exists_any(candidate)) return candidate.string();
    }
  }
  if (!data_dir.empty()) {
    const fs::path candidate = fs::path(data_dir) / installed;
    if (exists_any(candidate)) return candidate.string();
  }
  return {};
}

std::string installed_data_dir() {
#ifdef QM_INSTALL_DATADIR
  return QM_INSTALL_DATADIR;
#else
  return {};
#endif
}

std::string find_app_icon_path() {
  return find_app_icon_path_in(sdl_base_dir(), icon_search_roots(), installed_data_dir());
}

bool load_png_rgba(const std::string& path, RgbaImage& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&image, f)) return false;
  // Set after the header read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it.
  image.format = PNG_FORMAT_RGBA;
  // At the limit the buffer is 16384 * 16384 * 4 bytes, 1 GiB, which still fits 32-bit arithmetic.
  if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
    png_image_free(&image);
    return false;
  }
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  // `out` is touched only after a full decode, so a failed load keeps its old contents.
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels = std::move(pixels);
  return true;
}

void set_window_icon(SDL_Window* window) {
  const std::string path = find_app_icon_path();
  if (path.empty()) return;
  RgbaImage image;
  if (!load_png_rgba(path, image)) return;
  // The surface borrows the pixels, so `image` must outlive it.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      image.pixels.data(), image.width, image.height, 32, image.width * 4, SDL_PIXELFORMAT_RGBA32);
  if (!surface) return;
  if (window) SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}

}  // namespace korvel::ui
