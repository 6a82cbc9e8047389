/*
 * Converts between location strings and a path with a face index, and picks default and fallback
 * fonts by probing fixed paths. The defaults turn to fontconfig only when no candidate exists, and
 * their results, even an empty one, are kept in function-local statics. Faces inside a collection
 * are written by one formatter, whose output the parser splits again.
 */
#include "render/font_discovery.h"

#include "platform/fonts/font_config.h"

#include <sys/stat.h>

#include <iterator>

namespace korvel::render {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// A generic family through fontconfig, as a location; "" when it gives no file.
std::string fontconfig_choice(const char* pattern) {
  const platform::FontFace f = platform::match_font(pattern);
  return exists(f.path) ? font_location(f.path, f.index) : std::string();
}

// The Simplified Chinese face of a CJK collection: the face whose family ends in
// " SC" (the collection's first face is the Japanese one, whose forms differ).
std::string simplified_chinese_face(const std::string& path) {
  for (const platform::FontFace& f : platform::font_faces_of_file(path)) {
    const std::string& fam = f.family;
    // The length test demands a name before the suffix. Families with "Mono" in the name are
    // passed over, so a monospace SC face is not picked.
    if (fam.size() > 3 && fam.compare(fam.size() - 3, 3, " SC") == 0 &&
        fam.find("Mono") == std::string::npos)
      return font_location(path, f.index);
  }
  // Without such a face the bare path stands, which parses as face 0.
  return path;
}

}  // namespace

FontLocation parse_font_location(const std::string& location) {
  const size_t hash = location.rfind('#');
  // At most three digits may follow the hash, which also keeps the index from overflowing:
  // "a.ttc#12" gives 12, while "a.ttc#1000" is taken whole as a path. The file test comes last, so
  // stat runs only for strings whose ending could be a face index.
  if (hash == std::string::npos || hash == 0 || hash + 1 == location.size() ||
      location.size() - hash > 4 || exists(location))
    return {location, 0};
  int index = 0;
  for (size_t i = hash + 1; i < location.size(); ++i) {
    const char c = location[i];
    if (c < '0' || c > '9') return {location, 0};
    index = index * 10 + (c - '0');
  }
  return {location.substr(0, hash), index};
}

std::string font_location(const std::string& path, int face_index) {
  return face_index > 0 ? path + "#" + std::to_string(face_index) : path;
}

std::string first_existing_path(const char* const* candidates, std::size_t count) {
  for (std::size_t i = 0; candidates && i < count; ++i)
    if (candidates[i] && exists(candidates[i])) return candidates[i];
  return {};
}

std::string default_mono_font_path() {
  static const std::string path = [] {
    static const char* const kCandidates[] = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"};
    std::string p = first_existing_path(kCandidates, std::size(kCandidates));
    return p.empty() ? fontconfig_choice("monospace") : p;
  }();
  return path;
}

std::string default_ui_font_path() {
  static const std::string path = [] {
    static const char* const kCandidates[] = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    };
    std::string p = first_existing_path(kCandidates, std::size(kCandidates));
    return p.empty() ? fontconfig_choice("sans-serif") : p;
  }();
  return path;
}

std::vector<std::string> fallback_font_paths() {
  static const char* const kChinese[] = {
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
  };
  static const char* const kSymbols[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  std::vector<std::string> out;
  // The search does not stop at the first hit: a collection present in both directories is listed
  // twice, the opentype copy first.
  for (const char* p : kChinese)
    if (exists(p)) out.push_back(simplified_chinese_face(p));
  for (const char* p : kSymbols)
    if (exists(p)) out.push_back(p);
  return out;
}

}  // namespace korvel::render
