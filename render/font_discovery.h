#pragma once
// Where the fonts come from: the default terminal (monospace) and interface
// fonts, and the fallback fonts that supply what those lack (Chinese, Japanese
// and Korean characters, symbols). Each comes from a fixed list of candidate
// files tried in order; when no default candidate is installed, fontconfig's
// choice for the generic family is used.
//
// A font is named by a location string: a file path, or for one face of a
// collection (.ttc) the path followed by "#" and the face index
// ("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc#2"). A string that
// names an existing file is always a plain path. Locations are what settings
// store and what `FontAtlas` opens.
//
// Threads: any. The two defaults are found once per process (thread-safe
// one-time initialisation); the fallback list is built anew at every call.
// Nothing here reports errors: a missing candidate is skipped.

#include <cstddef>
#include <string>
#include <vector>

namespace korvel::render {

struct FontLocation {
  std::string path;
  int face_index = 0;
};

// Splits a location string; a plain path gives face 0.
FontLocation parse_font_location(const std::string& location);

// The location string of a face: the path alone for face 0, else path + "#" + index.
std::string font_location(const std::string& path, int face_index);

// The first candidate for which stat succeeds (a file or a directory), or "".
std::string first_existing_path(const char* const* candidates, std::size_t count);

// DejaVu Sans Mono; else fontconfig's "monospace"; else "". Found once per process.
std::string default_mono_font_path();

// DejaVu Sans, then Liberation Sans; else fontconfig's "sans-serif"; else "".
// Found once per process.
std::string default_ui_font_path();

// The installed fallback fonts in lookup order: the Noto Sans CJK collection
// (its Simplified Chinese face), then DejaVu Sans for symbols.
std::vector<std::string> fallback_font_paths();

}  // namespace korvel::render
