#pragma once
// The installed fonts the settings offer for the terminal and the interface: one
// entry per family (its regular face only), from fontconfig's list of the
// system's and the user's fonts, optionally restricted to monospace families.
//
// Threads: any. Each list is scanned on its first call under the runtime's
// one-time initialisation and kept for the rest of the process (fonts installed
// later appear after a restart). Nothing is reported: no fonts give an empty list.

#include <string>
#include <vector>

namespace korvel::render {

struct FontCatalogueEntry {
  std::string display_name;  // the family name, UTF-8
  std::string path;  // a font location (render/font_discovery.h): "file" or "file#face"
};

// Fills `list` (replacing it) with the regular face of every family in a .ttf,
// .ttc or .otf file, sorted by display name in byte order, each name once (the
// first face in path order wins). With `monospace_only`, a family is kept when
// fontconfig reports fixed spacing or its lower-case name without spaces holds a
// monospace marker ("consola", "cascadia", "cour", "lucon", "mono", "firacode",
// "jetbrains", "hack", "inconsolata", "sourcecodepro", "iosevka", "fantasque",
// "victor").
void scan_system_fonts(std::vector<FontCatalogueEntry>& list, bool monospace_only);

// The monospace list, scanned once.
const std::vector<FontCatalogueEntry>& monospace_font_list();

// The list of all families, scanned once.
const std::vector<FontCatalogueEntry>& system_font_list();

}  // namespace korvel::render
