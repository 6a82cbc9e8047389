#include "render/font_atlas.h"

#include "render/font_discovery.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H
#include FT_SYNTHESIS_H
#include <hb-ft.h>
#include <hb.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvel::render {

namespace {

FT_Face open_face(FT_Library lib, const std::string& location) {
  const FontLocation loc = parse_font_location(location);
  // The path may come from a hand-edited or copied settings file: FreeType's
  // open of a named pipe or a terminal device waits for a writer, and it runs
  // on the UI thread, so anything but a regular file is no font.
  struct stat st {};
  if (::stat(loc.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(lib, loc.path.c_str(), loc.face_index, &face) != 0) return nullptr;
  return face;
}

// The glyph the face maps the code point to, without shaping: a face that lacks
// "é" but has "e" must not answer with a bare "e".
unsigned nominal_glyph(FT_Face face, hb_font_t* hb, std::uint32_t cp) {
  hb_codepoint_t g = 0;
  if (hb && hb_font_get_nominal_glyph(hb, cp, &g) && g) return g;
  return FT_Get_Char_Index(face, cp);
}

// The first glyph HarfBuzz shapes the lone code point into (0 for none).
unsigned shaped_glyph(hb_font_t* hb, std::uint32_t cp) {
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf32(buf, &cp, 1, 0, 1);
  hb_buffer_guess_segment_properties(buf);
  hb_shape(hb, buf, nullptr, 0);
  unsigned count = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
  const unsigned g = count > 0 ? info[0].codepoint : 0;
  hb_buffer_destroy(buf);
  return g;
}

}  // namespace

FontAtlas::FontAtlas() = default;

FontAtlas::~FontAtlas() {
  for (hb_font_t* f : fallback_hb_)
    if (f) hb_font_destroy(f);
  if (primary_hb_) hb_font_destroy(primary_hb_);
  for (FT_Face f : fallback_faces_) FT_Done_Face(f);
  if (primary_) FT_Done_Face(primary_);
  if (library_) FT_Done_FreeType(library_);
}

std::uint64_t FontAtlas::glyph_key(std::uint32_t codepoint, bool bold, bool italic) {
  const std::uint64_t style = (bold ? 1u : 0u) | (italic ? 2u : 0u);
  return (style << 32) | codepoint;
}

bool FontAtlas::init(const std::string& primary_path,
                     const std::vector<std::string>& fallback_paths, int pixel_size,
                     std::string& error, bool fallbacks_when_needed) {
  if (FT_Init_FreeType(&library_) != 0) {
    library_ = nullptr;
    error = "FT_Init_FreeType failed";
    return false;
  }
  primary_ = open_face(library_, primary_path);
  if (!primary_) {
    error = "FT_New_Face failed for " + primary_path;
    return false;
  }
  primary_path_ = primary_path;
  FT_Set_Pixel_Sizes(primary_, 0, static_cast<FT_UInt>(std::max(pixel_size, 1)));
  for (const std::string& p : fallback_paths) {
    if (p.empty()) continue;
    if (fallbacks_when_needed) {
      waiting_fallbacks_.push_back(p);
      continue;
    }
    FT_Face f = open_face(library_, p);
    if (!f) continue;
    FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(std::max(pixel_size, 1)));
    fallback_faces_.push_back(f);
  }
  pixel_size_ = pixel_size;
  compute_metrics();
  primary_hb_ = hb_ft_font_create_referenced(primary_);
  if (!primary_hb_) {
    error = "hb_ft_font_create failed for " + primary_path;
    return false;
  }
  for (FT_Face f : fallback_faces_) {
    hb_font_t* hb = hb_ft_font_create_referenced(f);
    if (!hb) {
      error = "hb_ft_font_create failed for fallback font";
      return false;
    }
    fallback_hb_.push_back(hb);
  }
  pixels_.reset(
      static_cast<std::uint8_t*>(std::calloc(static_cast<size_t>(kAtlasSize) * kAtlasSize, 1)));
  if (!pixels_) {
    error = "out of memory for the glyph atlas";
    return false;
  }
  width_ = height_ = kAtlasSize;
  cursor_x_ = cursor_y_ = 1;
  shelf_height_ = 0;
  generation_ = 1;
  return true;
}

void FontAtlas::compute_metrics() {
  line_height_ = static_cast<int>(primary_->size->metrics.height >> 6);
  ascent_ = static_cast<int>(primary_->size->metrics.ascender >> 6);
  default_advance_ = 0;
  if (FT_Load_Char(primary_, 'M', FT_LOAD_RENDER) == 0)
    default_advance_ = static_cast<int>(primary_->glyph->advance.x >> 6);
  if (default_advance_ < 1) default_advance_ = pixel_size_ / 2 + 1;
  if (line_height_ < 1) line_height_ = pixel_size_ + 2;
}

void FontAtlas::reset_atlas() {
  cache_.clear();
  // Below the used rows the atlas is all zero already.
  if (pixels_) std::memset(pixels_.get(), 0, static_cast<size_t>(used_rows()) * width_);
  ++generation_;
  cursor_x_ = cursor_y_ = 1;
  shelf_height_ = 0;
}

const GlyphEntry& FontAtlas::glyph(std::uint32_t codepoint, bool bold, bool italic) {
  auto it = cache_.find(glyph_key(codepoint, bold, italic));
  if (it != cache_.end()) return it->second;
  return rasterize_glyph(codepoint, bold, italic);
}

const GlyphEntry& FontAtlas::find_glyph(std::uint32_t codepoint, bool bold, bool italic) const {
  auto it = cache_.find(glyph_key(codepoint, bold, italic));
  return it != cache_.end() ? it->second : empty_;
}

void FontAtlas::open_waiting_fallbacks() {
  const std::vector<std::string> waiting = std::move(waiting_fallbacks_);
  waiting_fallbacks_.clear();
  if (!library_) return;
  for (const std::string& p : waiting) {
    FT_Face f = open_face(library_, p);
    if (!f) continue;
    FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(std::max(pixel_size_, 1)));
    hb_font_t* hb = hb_ft_font_create_referenced(f);
    if (!hb) {
      FT_Done_Face(f);
      continue;
    }
    fallback_faces_.push_back(f);
    fallback_hb_.push_back(hb);
  }
}

bool FontAtlas::choose_face(std::uint32_t cp, FT_FaceRec_*& face, unsigned& glyph_index) {
  if (cp == 0) return false;
  // Every face is asked for the code point itself before any is asked to shape
  // it, so that a fallback that has the character wins over a face that can
  // only decompose it.
  if (primary_ && primary_hb_) {
    if ((glyph_index = nominal_glyph(primary_, primary_hb_, cp))) return face = primary_, true;
  }
  // Past the primary face the lookup is the one of an atlas whose fallbacks
  // were all opened at the start.
  if (!waiting_fallbacks_.empty()) open_waiting_fallbacks();
  for (size_t i = 0; i < fallback_faces_.size(); ++i) {
    if (i >= fallback_hb_.size() || !fallback_hb_[i]) continue;
    if ((glyph_index = nominal_glyph(fallback_faces_[i], fallback_hb_[i], cp)))
      return face = fallback_faces_[i], true;
  }
  if (primary_ && primary_hb_) {
    if ((glyph_index = shaped_glyph(primary_hb_, cp))) return face = primary_, true;
  }
  for (size_t i = 0; i < fallback_faces_.size(); ++i) {
    if (i >= fallback_hb_.size() || !fallback_hb_[i]) continue;
    if ((glyph_index = shaped_glyph(fallback_hb_[i], cp))) return face = fallback_faces_[i], true;
  }
  return false;
}

const GlyphEntry& FontAtlas::rasterize_glyph(std::uint32_t codepoint, bool bold, bool italic) {
  const std::uint64_t key = glyph_key(codepoint, bold, italic);
  GlyphEntry& entry = cache_[key];
  entry = GlyphEntry{};
  FT_Face face = nullptr;
  unsigned index = 0;
  if (!pixels_ || !choose_face(codepoint, face, index)) return entry;
  if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0) return entry;
  if (bold) FT_GlyphSlot_Embolden(face->glyph);
  if (italic) FT_GlyphSlot_Oblique(face->glyph);
  if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return entry;
  // A glyph that comes as a bitmap (a bitmap font, or an embedded strike of a
  // TrueType font at this size) is not rendered anew and keeps its own
  // format, often one bit a pixel: it becomes 8-bit coverage first.
  FT_Bitmap gray;
  FT_Bitmap_Init(&gray);
  struct GrayDone {
    FT_Library lib;
    FT_Bitmap* bm;
    ~GrayDone() { FT_Bitmap_Done(lib, bm); }
  } gray_done{library_, &gray};
  const FT_Bitmap* rendered = &face->glyph->bitmap;
  if (rendered->width > 0 && rendered->rows > 0 &&
      (rendered->pixel_mode != FT_PIXEL_MODE_GRAY || rendered->num_grays != 256)) {
    if (FT_Bitmap_Convert(library_, rendered, &gray, 1) != 0 || gray.num_grays < 2) return entry;
    const unsigned top = static_cast<unsigned>(gray.num_grays) - 1;
    for (unsigned row = 0; row < gray.rows; ++row) {
      std::uint8_t* p = gray.buffer + static_cast<std::ptrdiff_t>(row) * gray.pitch;
      for (unsigned x = 0; x < gray.width; ++x)
        p[x] = static_cast<std::uint8_t>(std::min<unsigned>(p[x], top) * 255u / top);
    }
    rendered = &gray;
  }
  const FT_Bitmap& bm = *rendered;
  const int w = static_cast<int>(bm.width), h = static_cast<int>(bm.rows);

  // Shelf packing with a one-pixel gap: a glyph that does not fit on the
  // current shelf starts the next one; one that does not fit below is dropped.
  if (cursor_x_ + w + 1 > width_) {
    cursor_x_ = 1;
    cursor_y_ += shelf_height_ + 1;
    shelf_height_ = 0;
  }
  if (cursor_y_ + h + 1 > height_) return entry;
  for (int row = 0; row < h; ++row) {
    const std::uint8_t* src = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
    std::memcpy(&pixels_[static_cast<size_t>(cursor_y_ + row) * width_ + cursor_x_], src,
                static_cast<size_t>(w));
  }
  const float fw = static_cast<float>(width_), fh = static_cast<float>(height_);
  entry.uv[0] = static_cast<float>(cursor_x_) / fw;
  entry.uv[1] = static_cast<float>(cursor_y_) / fh;
  entry.uv[2] = static_cast<float>(cursor_x_ + w) / fw;
  entry.uv[3] = static_cast<float>(cursor_y_ + h) / fh;
  entry.width = w;
  entry.height = h;
  entry.bearing_x = face->glyph->bitmap_left;
  entry.bearing_y = face->glyph->bitmap_top;
  entry.advance = static_cast<float>(face->glyph->advance.x) / 64.0f;
  entry.valid = 1;
  cursor_x_ += w + 1;
  shelf_height_ = std::max(shelf_height_, h);
  ++generation_;
  return entry;
}

void FontAtlas::prepare_snapshot(const KorvelSnapshot& s) {
  if (!s.cells || s.rows <= 0 || s.cols <= 0) return;
  const size_t n = static_cast<size_t>(s.rows) * static_cast<size_t>(s.cols);
  for (size_t i = 0; i < n; ++i) {
    const KorvelCell& c = s.cells[i];
    if (c.codepoint == 0 || c.codepoint == 32 || (c.attrs & KORVEL_ATTR_WIDE_TRAIL)) continue;
    const bool bold = c.attrs & KORVEL_ATTR_BOLD, italic = c.attrs & KORVEL_ATTR_ITALIC;
    if (!cache_.count(glyph_key(c.codepoint, bold, italic)))
      rasterize_glyph(c.codepoint, bold, italic);
  }
}

void FontAtlas::set_pixel_size(int pixel_size) {
  if (pixel_size < 1 || pixel_size == pixel_size_ || !primary_) return;
  pixel_size_ = pixel_size;
  FT_Set_Pixel_Sizes(primary_, 0, static_cast<FT_UInt>(pixel_size));
  if (primary_hb_) hb_ft_font_changed(primary_hb_);
  for (size_t i = 0; i < fallback_faces_.size(); ++i) {
    FT_Set_Pixel_Sizes(fallback_faces_[i], 0, static_cast<FT_UInt>(pixel_size));
    if (i < fallback_hb_.size() && fallback_hb_[i]) hb_ft_font_changed(fallback_hb_[i]);
  }
  compute_metrics();
  reset_atlas();
}

bool FontAtlas::set_primary_font(const std::string& path) {
  if (path.empty() || path == primary_path_ || !library_) return true;
  FT_Face face = open_face(library_, path);
  if (!face) return false;
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::max(pixel_size_, 1)));
  hb_font_t* hb = hb_ft_font_create_referenced(face);
  if (!hb) {
    FT_Done_Face(face);
    return false;
  }
  if (primary_hb_) hb_font_destroy(primary_hb_);
  if (primary_) FT_Done_Face(primary_);
  primary_ = face;
  primary_hb_ = hb;
  primary_path_ = path;
  compute_metrics();
  reset_atlas();
  return true;
}

void FontAtlas::set_base_size(float base_size) {
  base_size_ = std::isfinite(base_size) && base_size > 0 ? base_size : 1.0f;
}

}  // namespace korvel::render
