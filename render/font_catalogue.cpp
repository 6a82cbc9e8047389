/*
 * Turns the platform's list of font faces into sorted family lists. One scan filters, removes
 * duplicates and sorts; the two accessors differ only in the flag they pass, and each keeps its
 * own result in a function-local static.
 */
#include "render/font_catalogue.h"

#include "app/core/text_util.h"
#include "platform/fonts/font_config.h"
#include "render/font_discovery.h"

#include <algorithm>
#include <set>

namespace korvel::render {

namespace {

bool scalable_font_file(const std::string& path) {
  const size_t dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, as in "/a.d/font", so the
  // file has no extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  const std::string ext = core::ascii_lower(path.substr(dot));
  return ext == ".ttf" || ext == ".ttc" || ext == ".otf";
}

bool has_monospace_marker(const std::string& family) {
  static const char* const kMarkers[] = {
      "consola", "cascadia",    "cour",          "lucon",   "mono",      "firacode", "jetbrains",
      "hack",    "inconsolata", "sourcecodepro", "iosevka", "fantasque", "victor"};
  // Spaces go because the markers have none: "Fira Code" becomes "firacode". The match is by
  // substring, so "Courier New" is kept through "cour".
  std::string key = core::ascii_lower(family);
  key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
  for (const char* m : kMarkers)
    if (key.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace

void scan_system_fonts(std::vector<FontCatalogueEntry>& list, bool monospace_only) {
  list.clear();
  std::set<std::string> seen;
  for (const platform::FontFace& f : platform::list_font_faces()) {
    if (!f.regular || f.family.empty() || !scalable_font_file(f.path)) continue;
    if (monospace_only && !f.monospace && !has_monospace_marker(f.family)) continue;
    // Comes after the filters, so a rejected face does not use up its family's name and a later
    // face can still supply it.
    if (!seen.insert(f.family).second) continue;
    list.push_back({f.family, font_location(f.path, f.index)});
  }
  std::sort(list.begin(), list.end(), [](const FontCatalogueEntry& a, const FontCatalogueEntry& b) {
    return a.display_name < b.display_name;
  });
}

const std::vector<FontCatalogueEntry>& monospace_font_list() {
  static const std::vector<FontCatalogueEntry> list = [] {
    std::vector<FontCatalogueEntry> l;
    scan_system_fonts(l, true);
    return l;
  }();
  return list;
}

const std::vector<FontCatalogueEntry>& system_font_list() {
  static const std::vector<FontCatalogueEntry> list = [] {
    std::vector<FontCatalogueEntry> l;
    scan_system_fonts(l, false);
    return l;
  }();
  return list;
}

}  // namespace korvel::render
