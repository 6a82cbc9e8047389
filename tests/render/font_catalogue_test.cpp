// The installed-font lists: one regular face per family, monospace by spacing
// or name, sorted and de-duplicated, scanned once.

#include "render/font_catalogue.h"
#include "render/font_atlas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

using korvel::render::FontCatalogueEntry;

// Matches the whole display name exactly. The result points into the list itself, so it holds only
// while that list lives unchanged; null means the family is not listed.
const FontCatalogueEntry* find(const std::vector<FontCatalogueEntry>& list,
                               const std::string& name) {
  for (const FontCatalogueEntry& e : list)
    if (e.display_name == name) return &e;
  return nullptr;
}

TEST(FontCatalogueTest, FamiliesOfTheInstalledFonts) {
  const auto& all = korvel::render::system_font_list();
  const auto& mono = korvel::render::monospace_font_list();
  // Compares addresses, not contents: a second scan that built an equal list elsewhere would still
  // fail here.
  EXPECT_EQ(&all, &korvel::render::system_font_list()) << "scanned once";

  const FontCatalogueEntry* dejavu_mono = find(mono, "DejaVu Sans Mono");
  // Must be an ASSERT, since the pointer is dereferenced next and again for the atlas at the end.
  ASSERT_TRUE(dejavu_mono);
  EXPECT_EQ(dejavu_mono->path, "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf")
      << "the regular face";
  ASSERT_TRUE(find(mono, "Liberation Mono"));
  EXPECT_EQ(find(mono, "Liberation Mono")->path,
            "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf");
  EXPECT_TRUE(find(mono, "Noto Sans Mono CJK SC")) << "marker \"mono\"";
  EXPECT_FALSE(find(mono, "DejaVu Sans"));
  EXPECT_FALSE(find(mono, "Liberation Serif"));

  ASSERT_TRUE(find(all, "DejaVu Sans"));
  EXPECT_EQ(find(all, "DejaVu Sans")->path, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(find(all, "Noto Sans CJK SC"));
  EXPECT_EQ(find(all, "Noto Sans CJK SC")->path,
            "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc#2")
      << "a face of a collection";
  EXPECT_TRUE(find(all, "DejaVu Sans Mono"));

  // The name set starts empty for each list, so DejaVu Sans Mono may stand in both lists but not
  // twice in one.
  for (const auto* list : {&all, &mono}) {
    std::set<std::string> names;
    for (const FontCatalogueEntry& e : *list) {
      EXPECT_TRUE(names.insert(e.display_name).second) << e.display_name;
      EXPECT_EQ(e.path.find("Bold"), std::string::npos) << e.path;
      EXPECT_EQ(e.path.find("Oblique"), std::string::npos) << e.path;
    }
    // Equal neighbours also pass this strict comparison, so duplicates are caught only by the set
    // insertion above. The order is bytewise: "Z" sorts before "a".
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](const auto& a, const auto& b) {
      return a.display_name < b.display_name;
    }));
  }

  // Every entry opens as a primary font.
  korvel::render::FontAtlas atlas;
  std::string error;
  ASSERT_TRUE(atlas.init(dejavu_mono->path, {}, 14, error)) << error;
  // One atlas switches through the fonts in turn, and EXPECT lets the loop go on, so each path
  // that fails is reported.
  for (const FontCatalogueEntry& e : mono) EXPECT_TRUE(atlas.set_primary_font(e.path)) << e.path;
}

}  // namespace
