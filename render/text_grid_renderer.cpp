#include "render/text_grid_renderer.h"

#include "render/glyph_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvel::render {

namespace {

constexpr GLsizei kRecordBytes = sizeof(CellInstance);
constexpr int kRecordGroups = 6;

const char* const kVertexSource = R"(#version 330 core
layout(location = 0) in vec4 i_dest;
layout(location = 1) in vec4 i_glyph;
layout(location = 2) in vec4 i_uv;
layout(location = 3) in vec4 i_fg;
layout(location = 4) in vec4 i_bg;
layout(location = 5) in vec4 i_flags;

uniform vec2 screen;
uniform float scroll_y;

out vec2 v_local;
flat out vec2 v_size;
flat out vec4 v_glyph;
flat out vec4 v_uv;
flat out vec4 v_fg;
flat out vec4 v_bg;
flat out vec4 v_flags;

const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));

void main() {
    vec2 corner = corners[gl_VertexID % 6];
    vec2 p = i_dest.xy + corner * i_dest.zw - vec2(0.0, scroll_y);
    gl_Position = vec4(p.x / screen.x * 2.0 - 1.0, 1.0 - p.y / screen.y * 2.0, 0.0, 1.0);
    v_local = corner * i_dest.zw;
    v_size = i_dest.zw;
    v_glyph = i_glyph;
    v_uv = i_uv;
    v_fg = i_fg;
    v_bg = i_bg;
    v_flags = i_flags;
}
)";

const char* const kFragmentSource = R"(#version 330 core
uniform sampler2D atlas;
uniform float atlas_v_scale;

in vec2 v_local;
flat in vec2 v_size;
flat in vec4 v_glyph;
flat in vec4 v_uv;
flat in vec4 v_fg;
flat in vec4 v_bg;
flat in vec4 v_flags;

out vec4 o_color;

void main() {
    vec2 rel = v_local - v_glyph.xy;
    bool has_glyph = v_glyph.z > 0.0 && v_glyph.w > 0.0;
    float coverage = 0.0;
    // Sampled only inside the glyph's box: a software rasteriser then skips
    // the sampling for blank cells and the margins around each glyph, which
    // are most of a screenful of text. The atlas has one level, so sampling
    // it at level 0 is what an implicit level would give, without the
    // derivatives that sampling in a branch cannot have.
    if (has_glyph && rel.x >= 0.0 && rel.x < v_glyph.z && rel.y >= 0.0 && rel.y < v_glyph.w) {
        vec2 t = clamp(rel / max(v_glyph.zw, vec2(1.0)), 0.0, 1.0);
        vec2 uv = v_uv.xy + t * (v_uv.zw - v_uv.xy);
        coverage = textureLod(atlas, vec2(uv.x, uv.y * atlas_v_scale), 0.0).r;
    }
    // Underline: one pixel row whose bottom is one pixel above the cell's bottom.
    if (v_flags.x > 0.5 && v_local.y >= v_size.y - 2.0 && v_local.y < v_size.y - 1.0)
        coverage = 1.0;
    // The cursor cell is a block in inverse video.
    vec3 rgb = v_flags.y > 0.5 ? mix(v_fg.rgb, v_bg.rgb, coverage) : mix(v_bg.rgb, v_fg.rgb, coverage);
    o_color = vec4(rgb, 1.0);
}
)";

struct PaletteOverride {
  bool active = false;
  std::uint32_t colors[16] = {};
};
PaletteOverride g_palette;  // UI thread only

std::uint32_t resolve(std::uint32_t c, std::uint32_t emulator_default,
                      std::uint32_t theme_default) {
  if (c == 0 || c == emulator_default) return theme_default;
  if (g_palette.active) {
    for (int k = 0; k < 16; ++k)
      if (c == KORVEL_PALETTE16[k]) return g_palette.colors[k];
  }
  return c;
}

// A NaN or infinite scroll position counts as 0 when rows are chosen.
double safe(double v) { return std::isfinite(v) ? v : 0.0; }

// A 64-bit hash of plain records, eight bytes at a time.
struct RowHasher {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  void add(const void* data, std::size_t size) {
    const auto* b = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, b + i, 8);
      mix(w);
    }
    std::uint64_t tail = size;
    for (; i < size; ++i) tail = (tail << 8) | b[i];
    mix(tail);
  }
  void mix(std::uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
};

bool blank_cell(const CellInstance& c, const float bg[4]) {
  return !(c.glyph[2] > 0.0f && c.glyph[3] > 0.0f) && c.flags[0] <= 0.5f && c.flags[1] <= 0.5f &&
         c.bg[0] == bg[0] && c.bg[1] == bg[1] && c.bg[2] == bg[2];
}

}  // namespace

ScissorRect skip_blank_cells(const std::vector<CellInstance>& cells,
                             std::vector<CellInstance>& drawn, float scroll_y, int width,
                             int height, int target_w, int target_h, const ScissorRect& clip,
                             const float blank_bg[4]) {
  drawn.clear();
  const ScissorRect none{0, 0, 0, 0};
  if (cells.empty() || width <= 0 || height <= 0 || !std::isfinite(scroll_y)) return none;
  const double sx = target_w > 0 ? static_cast<double>(target_w) / width : 1.0;
  const double sy = target_h > 0 ? static_cast<double>(target_h) / height : 1.0;
  // The cells tile one rectangle; the pixels wholly inside it and the pane
  // are the ones the clear may paint.
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const CellInstance& c : cells) {
    if (!(c.dest[2] > 0.0f && c.dest[3] > 0.0f)) continue;
    x0 = std::min(x0, static_cast<double>(c.dest[0]));
    y0 = std::min(y0, static_cast<double>(c.dest[1]));
    x1 = std::max(x1, static_cast<double>(c.dest[0]) + c.dest[2]);
    y1 = std::max(y1, static_cast<double>(c.dest[1]) + c.dest[3]);
  }
  if (!(x1 > x0 && y1 > y0) || !std::isfinite(x0 + y0 + x1 + y1)) return none;
  auto to_int = [](double v) { return static_cast<int>(std::clamp(v, -1e9, 1e9)); };
  ScissorRect fill{std::max(clip.left, to_int(std::ceil(x0 * sx))),
                   std::max(clip.top, to_int(std::ceil((y0 - scroll_y) * sy))),
                   std::min(clip.right, to_int(std::floor(x1 * sx))),
                   std::min(clip.bottom, to_int(std::floor((y1 - scroll_y) * sy)))};
  if (fill.right <= fill.left || fill.bottom <= fill.top) return none;
  drawn.reserve(cells.size() + 1);
  // First one record of a blank cell stretched over those pixels (its edges lie
  // on pixel edges, so it paints exactly them); the cells drawn after it cover
  // it where they show something.
  CellInstance blank{};
  blank.dest[0] = static_cast<float>(fill.left / sx);
  blank.dest[1] = static_cast<float>(fill.top / sy + scroll_y);
  blank.dest[2] = static_cast<float>((fill.right - fill.left) / sx);
  blank.dest[3] = static_cast<float>((fill.bottom - fill.top) / sy);
  for (int i = 0; i < 3; ++i) blank.fg[i] = blank.bg[i] = blank_bg[i];
  blank.fg[3] = blank.bg[3] = 1.0f;
  drawn.push_back(blank);
  for (const CellInstance& c : cells) {
    if (!(c.dest[2] > 0.0f && c.dest[3] > 0.0f)) continue;  // draws no pixel
    const double cx0 = c.dest[0] * sx, cx1 = (static_cast<double>(c.dest[0]) + c.dest[2]) * sx;
    const double cy0 = (c.dest[1] - static_cast<double>(scroll_y)) * sy;
    const double cy1 = (static_cast<double>(c.dest[1]) + c.dest[3] - scroll_y) * sy;
    // Wholly outside the pane: the scissor drops it anyway.
    if (cx1 <= clip.left || cx0 >= clip.right || cy1 <= clip.top || cy0 >= clip.bottom) continue;
    // A blank cell inside the cleared pixels would only repaint them.
    if (blank_cell(c, blank_bg) && cx0 >= fill.left && cx1 <= fill.right && cy0 >= fill.top &&
        cy1 <= fill.bottom)
      continue;
    drawn.push_back(c);
  }
  return fill;
}

namespace {}  // namespace

void argb_to_color(std::uint32_t color, std::uint32_t fallback, float out[4]) {
  const std::uint32_t c = color ? color : fallback;
  out[0] = static_cast<float>((c >> 16) & 0xFF) / 255.0f;
  out[1] = static_cast<float>((c >> 8) & 0xFF) / 255.0f;
  out[2] = static_cast<float>(c & 0xFF) / 255.0f;
  const std::uint32_t a = c >> 24;
  out[3] = a ? static_cast<float>(a) / 255.0f : 1.0f;
}

void set_terminal_palette_override(const std::uint32_t* colors16) {
  if (!colors16) {
    g_palette.active = false;
    return;
  }
  std::memcpy(g_palette.colors, colors16, sizeof(g_palette.colors));
  g_palette.active = true;
}

std::uint64_t terminal_palette_stamp() {
  if (!g_palette.active) return 0;
  std::uint64_t h = 1469598103934665603ull;
  for (const std::uint32_t c : g_palette.colors) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h | 1;
}

namespace {

// The records of snapshot row `r` (placed as row first_row + r) into `dst`.
void build_row(const KorvelSnapshot& s, int r, const FontAtlas& atlas, std::uint32_t default_fg,
               std::uint32_t default_bg, int first_row, CellInstance* dst) {
  const float cw = static_cast<float>(atlas.default_advance());
  const float ch = static_cast<float>(atlas.line_height());
  const int ascent = atlas.ascent();
  const int cursor_row = s.cursor_visible ? s.cursor_row : -1;
  const float y = static_cast<float>(static_cast<std::int64_t>(first_row) + r) * ch;
  const KorvelCell* row = s.cells + static_cast<size_t>(r) * static_cast<size_t>(s.cols);
  for (int c = 0; c < s.cols; ++c) {
    const KorvelCell& cell = row[c];
    CellInstance& ci = dst[c];
    ci = CellInstance{};
    ci.dest[0] = static_cast<float>(c) * cw;
    ci.dest[1] = y;
    ci.dest[3] = ch;
    if (cell.attrs & KORVEL_ATTR_WIDE_TRAIL) continue;  // drawn by its leading half
    ci.dest[2] = (cell.attrs & KORVEL_ATTR_WIDE_LEAD) ? 2 * cw : cw;
    std::uint32_t fg = resolve(cell.fg, KORVEL_DEFAULT_FG, default_fg);
    std::uint32_t bg = resolve(cell.bg, KORVEL_DEFAULT_BG, default_bg);
    if (cell.attrs & KORVEL_ATTR_INVERSE) std::swap(fg, bg);
    argb_to_color(fg, default_fg, ci.fg);
    argb_to_color(bg, default_bg, ci.bg);
    if (cell.attrs & KORVEL_ATTR_UNDERLINE) ci.flags[0] = 1;
    // A cursor on the right half of a double-width character (where it waits
    // after one written into the last column) shows on the whole character:
    // that half draws nothing of its own.
    if (r == cursor_row &&
        (c == s.cursor_col || (c + 1 == s.cursor_col && (cell.attrs & KORVEL_ATTR_WIDE_LEAD) &&
                               (row[c + 1].attrs & KORVEL_ATTR_WIDE_TRAIL))))
      ci.flags[1] = 1;
    const GlyphEntry& g = atlas.find_glyph(cell.codepoint, cell.attrs & KORVEL_ATTR_BOLD,
                                           cell.attrs & KORVEL_ATTR_ITALIC);
    if (g.valid && g.width > 0 && g.height > 0) {
      ci.glyph[0] = static_cast<float>(g.bearing_x);
      // The cell clips its glyph, and at many sizes the face's line height
      // leaves less room below the baseline than its lowest glyphs take: an
      // underscore there vanished and descenders lost their last row. Such a
      // glyph is raised to end at the cell's bottom, as far as its top allows.
      // Box-drawing and block characters are drawn to join the ones in the
      // cells around them: each keeps the face's own baseline, so that a
      // corner's arm lines up with the line it meets, and the cell clips what
      // runs past it. Raised, a corner stood a pixel above its lines.
      const int top = ascent - g.bearing_y;
      const int below = top + g.height - static_cast<int>(ch);
      const bool joins_neighbours = cell.codepoint >= 0x2500 && cell.codepoint <= 0x259F;
      ci.glyph[1] = static_cast<float>(
          below > 0 && top > 0 && !joins_neighbours ? std::max(0, top - below) : top);
      ci.glyph[2] = static_cast<float>(g.width);
      ci.glyph[3] = static_cast<float>(g.height);
      std::memcpy(ci.uv, g.uv, sizeof(ci.uv));
    }
  }
}

}  // namespace

void build_cell_instances(const KorvelSnapshot& s, const FontAtlas& atlas, std::uint32_t default_fg,
                          std::uint32_t default_bg, std::vector<CellInstance>& out, int first_row) {
  out.clear();
  if (s.rows <= 0 || s.cols <= 0 || !s.cells) return;
  const size_t cols = static_cast<size_t>(s.cols);
  out.resize(static_cast<size_t>(s.rows) * cols);
  for (int r = 0; r < s.rows; ++r)
    build_row(s, r, atlas, default_fg, default_bg, first_row,
              out.data() + static_cast<size_t>(r) * cols);
}

void update_cell_instances(const KorvelSnapshot& s, const FontAtlas& atlas,
                           std::uint32_t default_fg, std::uint32_t default_bg, KeptCells& kept,
                           int first_row, std::vector<int>* rebuilt) {
  if (rebuilt) rebuilt->clear();
  if (s.rows <= 0 || s.cols <= 0 || !s.cells) {
    kept = KeptCells{};
    return;
  }
  const size_t cols = static_cast<size_t>(s.cols);
  const size_t count = static_cast<size_t>(s.rows) * cols;
  const KeptCells::Inputs inputs{&atlas,
                                 atlas.generation(),
                                 atlas.default_advance(),
                                 atlas.line_height(),
                                 atlas.ascent(),
                                 terminal_palette_stamp(),
                                 default_fg,
                                 default_bg,
                                 first_row,
                                 s.rows,
                                 s.cols};
  const int cursor_row = s.cursor_visible ? s.cursor_row : -1;
  const bool reuse = kept.valid && kept.inputs == inputs && kept.cells.size() == count &&
                     kept.source.size() == count;
  if (!reuse) {
    kept.cells.resize(count);
    kept.source.resize(count);
  }
  for (int r = 0; r < s.rows; ++r) {
    const KorvelCell* now = s.cells + static_cast<size_t>(r) * cols;
    KorvelCell* was = kept.source.data() + static_cast<size_t>(r) * cols;
    // The cursor is drawn into its cell: the rows it leaves and enters are
    // built again even when their characters stayed.
    const bool same = reuse && r != cursor_row && r != kept.cursor_row &&
                      std::memcmp(now, was, cols * sizeof(KorvelCell)) == 0;
    if (same) continue;
    build_row(s, r, atlas, default_fg, default_bg, first_row,
              kept.cells.data() + static_cast<size_t>(r) * cols);
    std::memcpy(was, now, cols * sizeof(KorvelCell));
    if (rebuilt) rebuilt->push_back(r);
  }
  kept.inputs = inputs;
  kept.cursor_row = cursor_row;
  kept.valid = true;
}

std::vector<CellInstance> build_cell_instances(const KorvelSnapshot& snapshot,
                                               const FontAtlas& atlas, std::uint32_t default_fg,
                                               std::uint32_t default_bg) {
  std::vector<CellInstance> out;
  build_cell_instances(snapshot, atlas, default_fg, default_bg, out);
  return out;
}

void apply_highlight_ranges(std::vector<CellInstance>& cells, int rows, int columns,
                            const std::vector<CellHighlight>& highlights) {
  if (rows <= 0 || columns <= 0 ||
      cells.size() < static_cast<size_t>(rows) * static_cast<size_t>(columns))
    return;
  for (const CellHighlight& h : highlights) {
    if (!h.bg && !h.fg) continue;
    float bg[4], fg[4];
    argb_to_color(h.bg, 0, bg);
    argb_to_color(h.fg, 0, fg);
    for (int i = std::max(h.start_row, 0); i <= std::min(h.end_row, rows - 1); ++i) {
      const int first = i == h.start_row ? std::max(h.start_col, 0) : 0;
      const int last = i == h.end_row ? std::min(h.end_col, columns - 1) : columns - 1;
      for (int j = first; j <= last; ++j) {
        CellInstance& c = cells[static_cast<size_t>(i) * columns + j];
        if (h.bg) {
          std::memcpy(c.bg, bg, sizeof(bg));
          c.flags[1] = 0;
        }
        if (h.fg) std::memcpy(c.fg, fg, sizeof(fg));
      }
    }
  }
}

const char* TextGridRenderer::vertex_source() { return kVertexSource; }
const char* TextGridRenderer::fragment_source() { return kFragmentSource; }

bool TextGridRenderer::create(std::unique_ptr<TextGridRenderer>& out, const GpuDevice& device,
                              FontAtlas& atlas, std::string& error) {
  std::unique_ptr<TextGridRenderer> r(new TextGridRenderer());
  if (!r->gl_.create(device, atlas, "TextGridRenderer", "text grid", "korvel-text-grid",
                     kVertexSource, kFragmentSource, kRecordGroups, kRecordBytes, error))
    return false;
  r->atlas_ = &atlas;
  r->scroll_loc_ = glGetUniformLocation(r->gl_.program, "scroll_y");
  out = std::move(r);
  return true;
}

bool TextGridRenderer::upload_atlas() { return upload_atlas_texture(gl_.atlas_tex, *atlas_); }

bool TextGridRenderer::upload_instances(const std::vector<CellInstance>& cells, int width,
                                        int height, float scroll_y) {
  if (!gl_.upload(cells.data(), cells.size(), 4096, kRecordBytes)) return false;
  glUseProgram(gl_.program);
  glUniform2f(gl_.screen_loc, static_cast<float>(width), static_cast<float>(height));
  glUniform1f(scroll_loc_, scroll_y);
  return true;
}

void TextGridRenderer::bind_pipeline(const ScissorRect& scissor, int target_h) {
  apply_scissor(scissor, target_h);
  glDisable(GL_BLEND);  // cells are opaque
  glUseProgram(gl_.program);
  gl_.bind_atlas();
  glBindVertexArray(gl_.vertex_array);
}

bool TextGridRenderer::build_rows(float scroll_y, int width, int height, const KorvelSnapshot& rows,
                                  int first_row, float x, float y, float w, float h, int target_w,
                                  int target_h, const std::vector<CellHighlight>* highlights,
                                  std::uint32_t default_fg, std::uint32_t default_bg,
                                  std::uint64_t serial, std::uint64_t previous_serial) {
  built_ = false;
  compared_ = false;
  changed_ = ScissorRect{0, 0, 0, 0};
  const std::uint64_t kept_serial = rows_state_.serial;
  rows_state_.serial = 0;  // what was built before is gone from here on
  const bool was_placed = placed_.valid;
  placed_.valid = false;
  // Every glyph first, so that the atlas goes up at most once per draw.
  atlas_->prepare_snapshot(rows);
  if (!refresh_atlas_texture(gl_.atlas_tex, *atlas_)) return false;
  update_cell_instances(rows, *atlas_, default_fg, default_bg, kept_, first_row, &rebuilt_rows_);
  if (kept_.cells.empty()) return false;
  // The records of the last build hold but for the rows built again when the
  // same highlights fall on the same rows in the same place: a typed key then
  // copies and places a row or two instead of every cell of the pane.
  static const std::vector<CellHighlight> kNoHighlights;
  const std::vector<CellHighlight>& wanted = highlights ? *highlights : kNoHighlights;
  const std::size_t cols = static_cast<std::size_t>(rows.cols);
  const bool in_place = was_placed && placed_.x == x && placed_.y == y &&
                        placed_.first_row == first_row && cells_.size() == kept_.cells.size() &&
                        cells_.size() == static_cast<std::size_t>(rows.rows) * cols &&
                        placed_.highlights == wanted;
  if (in_place) {
    for (const int r : rebuilt_rows_) {
      const std::size_t at = static_cast<std::size_t>(r) * cols;
      std::copy_n(kept_.cells.begin() + static_cast<std::ptrdiff_t>(at), cols,
                  cells_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  } else {
    cells_.assign(kept_.cells.begin(), kept_.cells.end());
  }
  // Applying the same ranges again leaves the rows that kept them as they are.
  if (!wanted.empty()) {
    if (first_row == 0) {
      apply_highlight_ranges(cells_, rows.rows, rows.cols, wanted);
    } else {
      // Into the rows built: a range starting above them continues from
      // their first row at column 0, as it would have.
      auto shift = [first_row](std::int32_t r) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(
            static_cast<std::int64_t>(r) - first_row, INT32_MIN, INT32_MAX));
      };
      shifted_.assign(highlights->begin(), highlights->end());
      for (CellHighlight& hl : shifted_) {
        hl.start_row = shift(hl.start_row);
        hl.end_row = shift(hl.end_row);
      }
      apply_highlight_ranges(cells_, rows.rows, rows.cols, shifted_);
    }
  }
  auto move_to_pane = [x, y](CellInstance* c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      c[i].dest[0] += x;
      c[i].dest[1] += y;
    }
  };
  if (in_place) {
    for (const int r : rebuilt_rows_)
      move_to_pane(cells_.data() + static_cast<std::size_t>(r) * cols, cols);
  } else {
    move_to_pane(cells_.data(), cells_.size());
  }
  placed_.valid = true;
  placed_.x = x;
  placed_.y = y;
  placed_.first_row = first_row;
  if (!in_place) placed_.highlights.assign(wanted.begin(), wanted.end());
  const ScissorRect scissor = scissor_in_pixels(width, height, x, y, w, h, target_w, target_h);
  float blank_bg[4];
  argb_to_color(default_bg, default_bg, blank_bg);
  ScissorRect fill{0, 0, 0, 0};
  if (blank_clears_)
    fill = skip_blank_cells(cells_, drawn_, scroll_y, width, height, target_w, target_h, scissor,
                            blank_bg);
  built_ = true;
  built_scroll_y_ = scroll_y;
  built_width_ = width;
  built_height_ = height;
  built_target_h_ = target_h > 0 ? target_h : height;
  built_scissor_ = scissor;
  built_fill_ = fill.right > fill.left;
  built_fill_rect_ = fill;
  if (serial != 0) {
    // The cells of each row against those of the same row built for the
    // picture on screen: the rows whose records are equal draw equal pixels.
    RowHasher geometry;
    const float place[5] = {x, y, w, h, scroll_y};
    const std::int64_t sizes[11] = {width,
                                    height,
                                    target_w,
                                    target_h,
                                    first_row,
                                    rows.rows,
                                    rows.cols,
                                    default_bg,
                                    blank_clears_ ? 1 : 0,
                                    static_cast<std::int64_t>(gl_.atlas_tex.generation),
                                    atlas_->line_height()};
    geometry.add(place, sizeof place);
    geometry.add(sizes, sizeof sizes);
    const bool comparable = previous_serial != 0 && kept_serial == previous_serial &&
                            rows_state_.geometry == geometry.h &&
                            rows_state_.cells.size() == cells_.size() &&
                            cells_.size() == static_cast<std::size_t>(rows.rows) * cols;
    const int th = built_target_h_;
    const double sx = target_w > 0 && width > 0 ? static_cast<double>(target_w) / width : 1.0;
    const double sy = height > 0 ? static_cast<double>(th) / height : 1.0;
    const double ch = std::max(atlas_->line_height(), 1);
    ScissorRect changed{0, 0, 0, 0};
    // The rows kept in place hold the records compared with (those of the
    // last build): only the rows built again can differ.
    const bool only_rebuilt = in_place && comparable;
    const int row_count = only_rebuilt ? static_cast<int>(rebuilt_rows_.size()) : rows.rows;
    for (int i = 0; comparable && i < row_count; ++i) {
      const int r = only_rebuilt ? rebuilt_rows_[static_cast<std::size_t>(i)] : i;
      const CellInstance* now = cells_.data() + static_cast<std::size_t>(r) * cols;
      const CellInstance* was = rows_state_.cells.data() + static_cast<std::size_t>(r) * cols;
      if (std::memcmp(now, was, cols * sizeof(CellInstance)) == 0) continue;
      // Within the row, the pixels of the records that differ, where each
      // was and where it is: every other pixel is painted by the same
      // records as on screen. A typed key so redraws a cell or two instead
      // of the whole width, which a software rasteriser feels.
      double x0 = INFINITY, x1 = -INFINITY;
      for (std::size_t c = 0; c < cols; ++c) {
        if (std::memcmp(&now[c], &was[c], sizeof(CellInstance)) == 0) continue;
        for (const CellInstance* rec : {&now[c], &was[c]}) {
          if (!(rec->dest[2] > 0.0f && rec->dest[3] > 0.0f)) continue;
          x0 = std::min(x0, safe(rec->dest[0]) * sx);
          x1 = std::max(x1, (safe(rec->dest[0]) + safe(rec->dest[2])) * sx);
        }
      }
      // The row's pixels, a pixel wider each way: redrawing more of the same
      // picture is harmless. Records that draw nothing leave the whole row.
      const double top = (static_cast<double>(first_row + r) * ch + y - safe(scroll_y)) * sy;
      const double bottom = top + ch * sy;
      const bool narrowed = x1 > x0;
      const ScissorRect px{
          narrowed
              ? std::max(scissor.left, static_cast<int>(std::clamp(std::floor(x0), -1e9, 1e9)) - 1)
              : scissor.left,
          std::max(scissor.top, static_cast<int>(std::floor(safe(top))) - 1),
          narrowed
              ? std::min(scissor.right, static_cast<int>(std::clamp(std::ceil(x1), -1e9, 1e9)) + 1)
              : scissor.right,
          std::min(scissor.bottom, static_cast<int>(std::ceil(safe(bottom))) + 1)};
      if (px.bottom <= px.top || px.right <= px.left) continue;
      if (changed.right <= changed.left) changed = px;
      else
        changed = {std::min(changed.left, px.left), std::min(changed.top, px.top),
                   std::max(changed.right, px.right), std::max(changed.bottom, px.bottom)};
    }
    if (only_rebuilt) {
      for (const int r : rebuilt_rows_) {
        const std::size_t at = static_cast<std::size_t>(r) * cols;
        std::copy_n(cells_.begin() + static_cast<std::ptrdiff_t>(at), cols,
                    rows_state_.cells.begin() + static_cast<std::ptrdiff_t>(at));
      }
    } else {
      rows_state_.cells.assign(cells_.begin(), cells_.end());
    }
    rows_state_.geometry = geometry.h;
    rows_state_.serial = serial;
    compared_ = comparable;
    changed_ = changed;
  }
  return true;
}

void TextGridRenderer::draw_built_rows(const GpuTarget& target, bool keep_contents) {
  if (!built_) return;
  // The blank cells inside the pixels of the fill are left to one record
  // painting them all: a software rasteriser then shades each pixel about once.
  const std::vector<CellInstance>* all = built_fill_ ? &drawn_ : &cells_;
  // Within a partial frame only the records that reach its rectangle are
  // sent: the scissor would drop the others' pixels, but only after the
  // rasteriser had run every one of them through the vertex stage.
  if (frame_clip()) {
    clipped_.clear();
    for (const CellInstance& c : *all) {
      const double top = static_cast<double>(c.dest[1]) - built_scroll_y_;
      if (outside_frame_clip(target, built_width_, built_height_, c.dest[0], top,
                             static_cast<double>(c.dest[0]) + c.dest[2], top + c.dest[3]))
        continue;
      clipped_.push_back(c);
    }
    all = &clipped_;
  }
  const std::vector<CellInstance>& cells = *all;
  bind_gpu_target(target, built_width_, built_height_);
  if (!keep_contents) clear_gpu_target(0.07f, 0.086f, 0.082f, 1.0f);
  if (!cells.empty() && upload_instances(cells, built_width_, built_height_, built_scroll_y_)) {
    bind_pipeline(built_scissor_, built_target_h_);
    glDrawArraysInstanced(GL_TRIANGLES, 0, 6, static_cast<GLsizei>(cells.size()));
  }
  gl_.unbind();
  restore_frame_scissor();
}

void TextGridRenderer::draw_rows(float scroll_y, const GpuTarget& target, int width, int height,
                                 const KorvelSnapshot& rows, int first_row, float x, float y,
                                 float w, float h, bool keep_contents, int target_w, int target_h,
                                 const std::vector<CellHighlight>* highlights,
                                 std::uint32_t default_fg, std::uint32_t default_bg) {
  if (build_rows(scroll_y, width, height, rows, first_row, x, y, w, h, target_w, target_h,
                 highlights, default_fg, default_bg, 0, 0))
    draw_built_rows(target, keep_contents);
}

void TextGridRenderer::draw(TextGridPass& pass, const GpuTarget* target, int width, int height,
                            const KorvelSnapshot& snapshot, float x, float y, float w, float h,
                            bool keep_contents, int target_w, int target_h,
                            const std::vector<CellHighlight>* highlights, std::uint32_t default_fg,
                            std::uint32_t default_bg) {
  TextGridRenderer* r = pass.renderer.get();
  if (!r || !r->gl_.program || !r->atlas_ || !target) return;
  r->draw_rows(pass.scroll_y, *target, width, height, snapshot, 0, x, y, w, h, keep_contents,
               target_w, target_h, highlights, default_fg, default_bg);
}

void TextGridRenderer::draw_view(TextGridPass& pass, const GpuTarget* target, int width, int height,
                                 KorvelTerminal* term, int total_rows, float x, float y, float w,
                                 float h, bool keep_contents, int target_w, int target_h,
                                 const std::vector<CellHighlight>* highlights,
                                 std::uint32_t default_fg, std::uint32_t default_bg) {
  if (!target) return;
  if (!take_view(pass, width, height, term, total_rows, x, y, w, h, target_w, target_h)) return;
  draw_taken(pass, target, width, height, x, y, w, h, keep_contents, target_w, target_h, highlights,
             default_fg, default_bg);
}

bool TextGridRenderer::take_view(TextGridPass& pass, int width, int height, KorvelTerminal* term,
                                 int total_rows, float x, float y, float w, float h, int target_w,
                                 int target_h) {
  TextGridRenderer* r = pass.renderer.get();
  if (!r) return false;
  r->taken_ = false;
  if (!r->gl_.program || !r->atlas_ || !term) return false;

  // The snapshot rows [first, last) that reach the pane's scissor rectangle.
  const ScissorRect clip = scissor_in_pixels(width, height, x, y, w, h, target_w, target_h);
  const int th = target_h > 0 ? target_h : height;
  const double sy = height > 0 ? static_cast<double>(th) / height : 1.0;
  const double ch = std::max(r->atlas_->line_height(), 1);
  const double top = clip.top / sy - y + safe(pass.scroll_y),
               bottom = clip.bottom / sy - y + safe(pass.scroll_y);

  // The bottom view (offset 0) tells the screen's height.
  KorvelSnapshot view = korvel_view(term, 0);
  const int screen = view.rows;
  if (screen <= 0 || view.cols <= 0 || !view.cells) return false;
  const std::int64_t total = std::max(total_rows, screen);
  const std::int64_t lines = total - screen;  // scroll-back lines
  auto clamp_row = [total](double v) {
    return static_cast<std::int64_t>(std::clamp(v, 0.0, static_cast<double>(total)));
  };
  // A margin of one row on each side keeps rounding at the edges harmless (the
  // extra rows are clipped).
  std::int64_t first = clamp_row(std::floor(safe(top / ch)) - 1);
  std::int64_t last = clamp_row(std::ceil(safe(bottom / ch)) + 1);
  if (last <= first) {
    // Nothing reaches the pane: one row keeps the clear (the whole snapshot
    // would have been drawn, all of it clipped).
    first = std::min(first, total - 1);
    last = first + 1;
  }

  // A view at offset o holds rows [lines - o, lines - o + screen); the rows
  // are gathered bottom up, from one view in the usual case.
  const size_t cols = static_cast<size_t>(view.cols);
  r->view_rows_.resize(static_cast<size_t>(last - first) * cols);
  KorvelSnapshot taken{};
  taken.rows = static_cast<std::int32_t>(last - first);
  taken.cols = view.cols;
  std::int64_t view_offset = 0;
  for (std::int64_t end = last; end > first;) {
    const std::int64_t offset = std::clamp<std::int64_t>(total - end, 0, lines);
    if (offset != view_offset) {
      view = korvel_view(term, static_cast<int>(offset));
      view_offset = offset;
    }
    if (view.rows != screen || static_cast<size_t>(view.cols) != cols || !view.cells) return false;
    const std::int64_t vstart = lines - offset;
    const std::int64_t from = std::max(vstart, first);
    std::memcpy(&r->view_rows_[static_cast<size_t>(from - first) * cols],
                view.cells + static_cast<size_t>(from - vstart) * cols,
                static_cast<size_t>(end - from) * cols * sizeof(KorvelCell));
    if (view.cursor_visible && vstart + view.cursor_row >= from && vstart + view.cursor_row < end) {
      taken.cursor_visible = 1;
      taken.cursor_row = static_cast<std::int32_t>(vstart + view.cursor_row - first);
      taken.cursor_col = view.cursor_col;
    }
    end = from;
  }
  taken.cells = r->view_rows_.data();
  r->taken_ = taken.rows > 0;
  r->taken_first_row_ = static_cast<int>(first);
  r->taken_scroll_y_ = pass.scroll_y;
  r->taken_snapshot_ = taken;
  return r->taken_;
}

void TextGridRenderer::draw_taken(TextGridPass& pass, const GpuTarget* target, int width,
                                  int height, float x, float y, float w, float h,
                                  bool keep_contents, int target_w, int target_h,
                                  const std::vector<CellHighlight>* highlights,
                                  std::uint32_t default_fg, std::uint32_t default_bg) {
  TextGridRenderer* r = pass.renderer.get();
  if (!r || !r->taken_ || !target) return;
  r->draw_rows(r->taken_scroll_y_, *target, width, height, r->taken_snapshot_, r->taken_first_row_,
               x, y, w, h, keep_contents, target_w, target_h, highlights, default_fg, default_bg);
}

bool TextGridRenderer::build_taken(TextGridPass& pass, int width, int height, float x, float y,
                                   float w, float h, int target_w, int target_h,
                                   const std::vector<CellHighlight>* highlights,
                                   std::uint32_t default_fg, std::uint32_t default_bg,
                                   std::uint64_t serial, std::uint64_t previous_serial) {
  TextGridRenderer* r = pass.renderer.get();
  if (!r) return false;
  if (!r->taken_) {
    r->built_ = false;
    r->compared_ = false;
    r->rows_state_.serial = 0;
    return false;
  }
  return r->build_rows(r->taken_scroll_y_, width, height, r->taken_snapshot_, r->taken_first_row_,
                       x, y, w, h, target_w, target_h, highlights, default_fg, default_bg, serial,
                       previous_serial);
}

void TextGridRenderer::draw_built(TextGridPass& pass, const GpuTarget* target, bool keep_contents) {
  TextGridRenderer* r = pass.renderer.get();
  if (!r || !target) return;
  r->draw_built_rows(*target, keep_contents);
}

bool TextGridRenderer::changed_pixels(const TextGridPass& pass, ScissorRect& changed) {
  const TextGridRenderer* r = pass.renderer.get();
  changed = ScissorRect{0, 0, 0, 0};
  if (!r || !r->built_ || !r->compared_) return false;
  changed = r->changed_;
  return true;
}

bool TextGridRenderer::hides(const TextGridPass& pass, const ScissorRect& rect) {
  const TextGridRenderer* r = pass.renderer.get();
  // The first record paints the pixels of the fill with blending off, and the
  // cells drawn over it are opaque as well.
  if (!r || !r->built_ || !r->built_fill_ || rect.right <= rect.left || rect.bottom <= rect.top)
    return false;
  const ScissorRect& f = r->built_fill_rect_;
  return rect.left >= f.left && rect.top >= f.top && rect.right <= f.right &&
         rect.bottom <= f.bottom;
}

void TextGridRenderer::destroy(std::unique_ptr<TextGridRenderer>& renderer) { renderer.reset(); }

}  // namespace korvel::render
