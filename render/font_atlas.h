#pragma once
// One font as the renderers see it: a primary FreeType face with fallback faces,
// a HarfBuzz font over each, a cache of rendered glyphs keyed by code point and
// style, and one 2048 x 2048 coverage atlas in memory into which every rendered
// glyph is shelf-packed. Glyphs are rendered on first use; the generation counter
// tells the renderers when the atlas changed and must be uploaded again.
//
// Threads: UI thread only; no lock. A snapshot passed in is read during the call
// only (its owner holds the session's lock around it).
// Ownership: the atlas owns its FreeType library, faces, HarfBuzz fonts, pixels
// and cache. References to cache entries stay valid until the next reset
// (`set_pixel_size`, `set_primary_font`) or destruction.
// Font paths are location strings (render/font_discovery.h): a file, or
// "file#N" for face N of a collection.
// Error texts of `init`:
//   "FT_Init_FreeType failed"
//   "FT_New_Face failed for " + path
//   "hb_ft_font_create failed for " + path
//   "hb_ft_font_create failed for fallback font"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "terminal/emu/korvel_cell.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;
struct hb_font_t;

namespace korvel::render {

// One cached glyph.
struct GlyphEntry {
  float uv[4];  // u0, v0, u1, v1: the bitmap's rectangle in the atlas, 0..1
  int width, height;  // bitmap size in pixels
  int bearing_x;  // pen position to the bitmap's left column
  int bearing_y;  // baseline up to the bitmap's top row
  float advance;  // horizontal advance in pixels
  std::uint8_t valid;  // 1 for a rendered glyph; 0 for an empty entry (every field 0)
};

class FontAtlas {
 public:
  static constexpr int kAtlasSize = 2048;

  // An empty atlas: no faces, no pixels, size 0 x 0, metrics 0, base size 1, generation 0.
  FontAtlas();
  ~FontAtlas();
  FontAtlas(const FontAtlas&) = delete;
  FontAtlas& operator=(const FontAtlas&) = delete;

  // Opens the primary face and every fallback that can be opened (the others are
  // skipped silently), sets them to `pixel_size`, reads the metrics and makes the
  // empty atlas (generation 1). Called once on a fresh atlas. On failure returns
  // false with `error` set; what was opened is released by the destructor.
  // `fallbacks_when_needed`: the fallbacks are opened only when the first code
  // point the primary face lacks is asked for (a large collection takes some
  // 10 ms to open); a fallback that cannot be opened then, or gets no HarfBuzz
  // font, is skipped. Glyphs come out the same either way.
  bool init(const std::string& primary_path, const std::vector<std::string>& fallback_paths,
            int pixel_size, std::string& error, bool fallbacks_when_needed = false);

  // Key of a glyph: the code point in the low 32 bits, style bold (1) | italic (2) above.
  static std::uint64_t glyph_key(std::uint32_t codepoint, bool bold, bool italic);

  // The cached entry, rendered first when it is not cached (a miss that no face
  // can render is cached as an invalid entry and not tried again until a reset).
  const GlyphEntry& glyph(std::uint32_t codepoint, bool bold, bool italic);

  // The cached entry without rendering; the all-zero entry on a miss.
  const GlyphEntry& find_glyph(std::uint32_t codepoint, bool bold, bool italic) const;

  // Renders one glyph, packs it and caches it (an invalid entry when no face has
  // it, it cannot be rendered or the atlas is full).
  const GlyphEntry& rasterize_glyph(std::uint32_t codepoint, bool bold, bool italic);

  // Renders every glyph the snapshot's cells need that is not cached yet
  // (code points other than 0 and space, trailing halves of wide characters skipped).
  void prepare_snapshot(const KorvelSnapshot& snapshot);

  // A new pixel size (ignored below 1, when unchanged, or without a primary
  // face): metrics recomputed, cache and atlas reset.
  void set_pixel_size(int pixel_size);

  // A new primary face (fallbacks stay): true without change for "", the path in
  // use, or an atlas never initialised; false when it cannot be opened (the old
  // face stays); else metrics recomputed, cache and atlas reset, true.
  bool set_primary_font(const std::string& path);

  // The number the toolkit divides requested text sizes by: finite and above 0, else 1.
  void set_base_size(float base_size);

  const std::uint8_t* pixels() const { return pixels_.get(); }
  int width() const { return width_; }
  int height() const { return height_; }
  // The rows from the top that hold every packed glyph and the gap row below
  // the last shelf (what a linear sampler at a glyph's lower edge reads); the
  // rows below are all zero. 0 for an atlas without pixels.
  int used_rows() const {
    if (!pixels_) return 0;
    return cursor_y_ + shelf_height_ + 1 < height_ ? cursor_y_ + shelf_height_ + 1 : height_;
  }
  std::uint64_t generation() const { return generation_; }
  int default_advance() const { return default_advance_; }
  int line_height() const { return line_height_; }
  int ascent() const { return ascent_; }
  int pixel_size() const { return pixel_size_; }
  float base_size() const { return base_size_; }
  const std::string& primary_path() const { return primary_path_; }
  // The fallback faces open now (with `fallbacks_when_needed`, 0 until one is needed).
  std::size_t fallback_count() const { return fallback_faces_.size(); }

 private:
  void compute_metrics();
  void reset_atlas();
  // The face (0 = primary, k = fallback k - 1) and glyph index for a code point;
  // false when no face has it.
  bool choose_face(std::uint32_t codepoint, FT_FaceRec_*& face, unsigned& glyph_index);
  // Opens the fallbacks still waiting, at the current pixel size.
  void open_waiting_fallbacks();

  FT_LibraryRec_* library_ = nullptr;
  FT_FaceRec_* primary_ = nullptr;
  std::vector<FT_FaceRec_*> fallback_faces_;
  hb_font_t* primary_hb_ = nullptr;
  std::vector<hb_font_t*> fallback_hb_;
  std::vector<std::string> waiting_fallbacks_;  // not opened yet, in lookup order
  std::unordered_map<std::uint64_t, GlyphEntry> cache_;
  GlyphEntry empty_{};
  struct FreeBytes {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  // From calloc: a fresh atlas is mostly empty, and its pages stay untouched
  // (and cost nothing) until a glyph lands on them.
  std::unique_ptr<std::uint8_t[], FreeBytes> pixels_;
  int width_ = 0, height_ = 0;
  int cursor_x_ = 1, cursor_y_ = 1, shelf_height_ = 0;
  int default_advance_ = 0;
  int line_height_ = 0;
  int ascent_ = 0;
  int pixel_size_ = 0;
  float base_size_ = 1.0f;
  std::uint64_t generation_ = 0;
  std::string primary_path_;
};

}  // namespace korvel::render
