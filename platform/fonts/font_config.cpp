/*
 * Asks fontconfig for installed faces and copies its answers into plain FontFace values, so no
 * fontconfig object outlives a call. The two listing functions differ only in the pattern they
 * pass to list_matching, while match_font lets fontconfig choose one face. All three go through
 * fontconfig_ready first.
 */
#include "platform/fonts/font_config.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <mutex>

namespace korvel::platform {

namespace {

// The first caller starts fontconfig while others wait. A failed start is remembered and not tried
// again.
bool fontconfig_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = FcInit() == FcTrue; });
  return ok;
}

// Takes the first value. The string belongs to the pattern, so it is copied before the pattern is
// destroyed.
std::string string_of(FcPattern* p, const char* object) {
  FcChar8* s = nullptr;
  if (FcPatternGetString(p, object, 0, &s) != FcResultMatch || !s) return {};
  return reinterpret_cast<const char*>(s);
}

int int_of(FcPattern* p, const char* object, int fallback) {
  int v = 0;
  return FcPatternGetInteger(p, object, 0, &v) == FcResultMatch ? v : fallback;
}

FontFace face_of(FcPattern* p) {
  FontFace f;
  f.family = string_of(p, FC_FAMILY);
  f.style = string_of(p, FC_STYLE);
  f.path = string_of(p, FC_FILE);
  f.index = int_of(p, FC_INDEX, 0);
  // A missing weight or slant counts as regular and upright, so a face that reports neither is
  // marked regular.
  const int weight = int_of(p, FC_WEIGHT, FC_WEIGHT_REGULAR);
  const int slant = int_of(p, FC_SLANT, FC_SLANT_ROMAN);
  f.regular = slant == FC_SLANT_ROMAN && weight >= FC_WEIGHT_BOOK && weight <= FC_WEIGHT_MEDIUM;
  f.monospace = int_of(p, FC_SPACING, FC_PROPORTIONAL) == FC_MONO;
  return f;
}

std::vector<FontFace> list_matching(FcPattern* pattern) {
  std::vector<FontFace> out;
  // Listed patterns carry just these properties; anything new that face_of reads must be added
  // here too, or it will see the fallback. The pattern stays owned by the caller.
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_FILE, FC_INDEX, FC_WEIGHT,
                                          FC_SLANT, FC_SPACING, nullptr);
  if (objects) {
    if (FcFontSet* set = FcFontList(nullptr, pattern, objects)) {
      for (int i = 0; i < set->nfont; ++i) {
        FontFace f = face_of(set->fonts[i]);
        if (!f.path.empty()) out.push_back(std::move(f));
      }
      FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(objects);
  }
  // fontconfig's own order is its cache's: sort so that callers see a stable one.
  std::sort(out.begin(), out.end(), [](const FontFace& a, const FontFace& b) {
    return a.path != b.path ? a.path < b.path : a.index < b.index;
  });
  return out;
}

}  // namespace

std::vector<FontFace> list_font_faces() {
  if (!fontconfig_ready()) return {};
  // A pattern without properties matches every font.
  FcPattern* all = FcPatternCreate();
  if (!all) return {};
  std::vector<FontFace> out = list_matching(all);
  FcPatternDestroy(all);
  return out;
}

std::vector<FontFace> font_faces_of_file(const std::string& path) {
  if (!fontconfig_ready() || path.empty()) return {};
  FcPattern* p = FcPatternCreate();
  if (!p) return {};
  FcPatternAddString(p, FC_FILE, reinterpret_cast<const FcChar8*>(path.c_str()));
  std::vector<FontFace> out = list_matching(p);
  FcPatternDestroy(p);
  return out;
}

FontFace match_font(const std::string& pattern) {
  if (!fontconfig_ready()) return {};
  FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
  if (!p) return {};
  // Matching expects both substitutions first: the configuration's rules, such as aliases for
  // "monospace", then defaults for whatever is still unset.
  FcConfigSubstitute(nullptr, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult result = FcResultNoMatch;
  FontFace out;
  if (FcPattern* m = FcFontMatch(nullptr, p, &result)) {
    if (result == FcResultMatch) out = face_of(m);
    FcPatternDestroy(m);
  }
  FcPatternDestroy(p);
  return out;
}

}  // namespace korvel::platform
