#pragma once
// The installed fonts as fontconfig knows them (the system and user font folders
// of the default configuration).
//
// Threads: any; fontconfig is initialised once per process on first use.
// Nothing here reports errors: a fontconfig that cannot start lists nothing.

#include <string>
#include <vector>

namespace korvel::platform {

// One face of an installed font file.
struct FontFace {
  std::string family;  // the face's first family name (fontconfig lists the English one first)
  std::string style;  // e.g. "Regular", "Book", "Bold Italic"
  std::string path;  // the font file
  int index = 0;  // the face within a collection (.ttc); 0 for a single-face file
  bool regular = false;  // upright, at a regular (or book/medium) weight
  bool monospace = false;  // fontconfig reports fixed spacing
};

// Every installed face, ordered by path, then face index.
std::vector<FontFace> list_font_faces();

// The faces of one file, by face index; empty when fontconfig does not know it.
std::vector<FontFace> font_faces_of_file(const std::string& path);

// The face fontconfig chooses for a pattern such as "monospace" or
// "sans-serif:lang=zh-cn"; an empty path when nothing matches.
FontFace match_font(const std::string& pattern);

}  // namespace korvel::platform
