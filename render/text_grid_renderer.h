#pragma once
// The terminal grid renderer: the cells of an emulator snapshot, each one
// `CellInstance` with its rectangle, its glyph in the terminal `FontAtlas`, its
// colours and its underline and cursor flags, drawn with one instanced draw and
// clipped to the pane. The emulator's default colours become the theme's
// foreground and background, and (while the palette override is on) its 16
// standard colours the theme's ANSI colours. Selection, search matches and
// keyword highlights arrive as `CellHighlight` ranges over the cells' colours.
//
// Two ways to draw a pane, with the same pixels:
//  - `draw` takes a whole snapshot (scroll-back included) and builds every cell;
//    the scissor removes the rows outside the pane.
//  - `draw_view` reads only the rows the pane shows through the emulator's view
//    (`korvel_view`), so that its cost does not grow with the scroll-back.
//
// Threads: UI thread, with the device's context current (drawing: after
// ShellSurface::begin_frame of the window drawn into). The snapshot or emulator
// must not change during the call: the caller holds the session's lock.
// Ownership: held through the unique_ptr of a `TextGridPass`, filled by `create`
// and emptied by `destroy`; borrows the `GpuDevice` and the `FontAtlas` (both
// must outlive it), owns its program, vertex array, instance buffer, atlas
// texture and sampler. Drawing never reports errors.
// Creation error texts: "TextGridRenderer: null OpenGL device/context",
// "text grid CreateSamplerState failed", "text grid atlas texture creation
// failed", and those of render/gl_program.h under the source name
// "korvel-text-grid".

#include "render/font_atlas.h"
#include "render/glyph_pipeline.h"
#include "render/gpu_device.h"
#include "terminal/emu/korvel_term.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel::render {

// One cell; its memory is the GPU record, uploaded byte for byte.
struct CellInstance {
  float dest[4];  // x, y, w, h in pixels (a wide character's leading cell is two cells wide)
  float
      glyph[4];  // offset x, offset y, w, h of the glyph bitmap inside the cell; w = h = 0 for none
  float uv[4];  // the glyph's rectangle in the atlas
  float fg[4];  // foreground r, g, b, a (0..1)
  float bg[4];  // background
  float flags[4];  // x = 1 underline, y = 1 cursor cell, z = w = 0
};
static_assert(sizeof(CellInstance) == 96, "CellInstance is the 96-byte GPU record");

// A colour override over cells in snapshot coordinates (scroll-back row 0 first):
// from the start cell to the end cell in reading order, both inclusive. A colour
// of 0 leaves that colour alone.
struct CellHighlight {
  std::int32_t start_row, start_col, end_row, end_col;
  std::uint32_t bg;  // 0xAARRGGBB
  std::uint32_t fg;
  bool operator==(const CellHighlight&) const = default;
};

// The records of an earlier build and what they were built from. A typed key
// changes a cell or two of a screen of thousands: the rows that stayed the
// same keep their records instead of being built again.
struct KeptCells {
  // Everything besides a row's cells and the cursor that goes into its records.
  struct Inputs {
    const FontAtlas* atlas = nullptr;
    std::uint64_t atlas_generation = 0;
    int advance = 0, line_height = 0, ascent = 0;
    std::uint64_t palette = 0;
    std::uint32_t default_fg = 0, default_bg = 0;
    int first_row = 0, rows = 0, cols = 0;
    bool operator==(const Inputs&) const = default;
  };
  bool valid = false;
  Inputs inputs;
  int cursor_row = -1;  // -1: no cursor drawn
  std::vector<KorvelCell> source;  // the cells the records were built from
  std::vector<CellInstance> cells;
};
class TextGridRenderer;

// What the window keeps per pane: the renderer and the pane's smooth-scroll
// offset in pixels (subtracted from every cell's y), written before each draw.
// The records that draw the same pixels as `cells` with less shading: first one
// blank record painting `blank_bg` over the pixels wholly inside both the
// cells' rectangle and `clip` (target pixels, top-left origin), then every cell
// but the blank ones (no glyph, underline or cursor, background `blank_bg`)
// lying wholly in those pixels, and none wholly outside `clip`. Returns those
// pixels, with `drawn` filled; an empty rectangle (and `drawn` empty) when there
// are none, and then every cell must be drawn. Positions as in the grid's draw
// (units of width x height, rows moved up by scroll_y, target_w x target_h
// pixels, 0 or less: the same).
ScissorRect skip_blank_cells(const std::vector<CellInstance>& cells,
                             std::vector<CellInstance>& drawn, float scroll_y, int width,
                             int height, int target_w, int target_h, const ScissorRect& clip,
                             const float blank_bg[4]);

struct TextGridPass {
  std::unique_ptr<TextGridRenderer> renderer;
  float scroll_y = 0;
};

class TextGridRenderer {
 public:
  static const char* vertex_source();
  static const char* fragment_source();

  // Fills `out` and returns true (the atlas uploaded, its generation noted), or
  // returns false with `error` set and `out` untouched.
  static bool create(std::unique_ptr<TextGridRenderer>& out, const GpuDevice& device,
                     FontAtlas& atlas, std::string& error);

  // Draws every cell of `snapshot`, cell (r, c) at (x + c * cell width,
  // y + r * cell height - scroll_y), clipped to the pane (x, y, w, h); units are
  // those in which the target is width x height, target_w x target_h its pixels
  // (0 or less: the same). Unless `keep_contents`, the whole target is first
  // cleared to (0.07, 0.086, 0.082, 1). `highlights` may be null. default_fg and
  // default_bg (0xAARRGGBB) replace the emulator's default colours. A snapshot
  // without rows or cells draws nothing and does not clear.
  static void draw(TextGridPass& pass, const GpuTarget* target, int width, int height,
                   const KorvelSnapshot& snapshot, float x, float y, float w, float h,
                   bool keep_contents, int target_w, int target_h,
                   const std::vector<CellHighlight>* highlights, std::uint32_t default_fg,
                   std::uint32_t default_bg);

  // The same picture as `draw` given korvel_snapshot(term), built only from the
  // rows that reach the pane (or the whole target for an empty pane), read with
  // korvel_view. `total_rows` is the row count korvel_snapshot would report now
  // (scroll-back lines plus screen rows on the main screen, screen rows on the
  // alternate one); highlights and the cursor stay in those snapshot rows. The
  // emulator's view buffer is overwritten (as by korvel_view).
  static void draw_view(TextGridPass& pass, const GpuTarget* target, int width, int height,
                        KorvelTerminal* term, int total_rows, float x, float y, float w, float h,
                        bool keep_contents, int target_w, int target_h,
                        const std::vector<CellHighlight>* highlights, std::uint32_t default_fg,
                        std::uint32_t default_bg);

  // draw_view in two steps, so that the emulator is held only while its rows
  // are copied: take_view copies the rows the pane shows (and the cursor) into
  // the pass's renderer, with the emulator held; draw_taken builds and draws
  // them afterwards, the same picture draw_view gives with the same arguments
  // and the scroll_y of the take. take_view is false (and draw_taken draws
  // nothing) without a renderer or when the emulator shows no grid.
  static bool take_view(TextGridPass& pass, int width, int height, KorvelTerminal* term,
                        int total_rows, float x, float y, float w, float h, int target_w,
                        int target_h);
  static void draw_taken(TextGridPass& pass, const GpuTarget* target, int width, int height,
                         float x, float y, float w, float h, bool keep_contents, int target_w,
                         int target_h, const std::vector<CellHighlight>* highlights,
                         std::uint32_t default_fg, std::uint32_t default_bg);

  // draw_taken split once more, so that a frame learns which rows changed
  // before it draws anything: build_taken builds the taken rows' cells (false
  // when there are none, as draw_taken would draw nothing) and, with a
  // non-zero `serial`, compares every row's cells with those built at
  // `previous_serial` (the build of the picture on screen); draw_built draws
  // what was built, the same pixels as draw_taken with the same arguments.
  static bool build_taken(TextGridPass& pass, int width, int height, float x, float y, float w,
                          float h, int target_w, int target_h,
                          const std::vector<CellHighlight>* highlights, std::uint32_t default_fg,
                          std::uint32_t default_bg, std::uint64_t serial,
                          std::uint64_t previous_serial);
  static void draw_built(TextGridPass& pass, const GpuTarget* target, bool keep_contents);
  // After build_taken: true when the rows could be compared (the last build
  // was that of `previous_serial`, with the same pane, sizes, scroll position,
  // rows and atlas), with `changed` covering the target pixels (top left
  // origin, inside the pane's scissor) of every row whose cells differ, empty
  // when none does. False when they could not be: treat the whole pane as
  // changed.
  static bool changed_pixels(const TextGridPass& pass, ScissorRect& changed);
  // After build_taken: true when drawing the built cells paints every pixel of
  // `rect` (target pixels, top left origin) opaque, whatever lies beneath.
  static bool hides(const TextGridPass& pass, const ScissorRect& rect);

  static void destroy(std::unique_ptr<TextGridRenderer>& renderer);

  // Steps of a draw, exposed for tests and benchmarks.
  bool upload_instances(const std::vector<CellInstance>& cells, int width, int height,
                        float scroll_y);
  bool upload_atlas();

  std::uint64_t capacity() const { return gl_.capacity; }
  std::uint64_t uploaded_generation() const { return gl_.atlas_tex.generation; }
  // The number of cells the last draw built.
  std::size_t last_cell_count() const { return cells_.size(); }
  // How many times the atlas texture has been filled (creation included).
  std::uint64_t atlas_uploads() const { return gl_.atlas_tex.uploads; }
  // Whether blank cells are left to one record painting them all (the
  // default); off, every cell is shaded, as a reference picture.
  void set_blank_cell_clears(bool on) { blank_clears_ = on; }

  TextGridRenderer(const TextGridRenderer&) = delete;
  TextGridRenderer& operator=(const TextGridRenderer&) = delete;

 private:
  TextGridRenderer() = default;
  // Draws the rows of `rows` as snapshot rows first_row, first_row + 1, ...
  void draw_rows(float scroll_y, const GpuTarget& target, int width, int height,
                 const KorvelSnapshot& rows, int first_row, float x, float y, float w, float h,
                 bool keep_contents, int target_w, int target_h,
                 const std::vector<CellHighlight>* highlights, std::uint32_t default_fg,
                 std::uint32_t default_bg);
  // draw_rows in two steps: the cells built (and, with a serial, their rows
  // compared), then drawn.
  bool build_rows(float scroll_y, int width, int height, const KorvelSnapshot& rows, int first_row,
                  float x, float y, float w, float h, int target_w, int target_h,
                  const std::vector<CellHighlight>* highlights, std::uint32_t default_fg,
                  std::uint32_t default_bg, std::uint64_t serial, std::uint64_t previous_serial);
  void draw_built_rows(const GpuTarget& target, bool keep_contents);
  // With the target bound: the scissor, program, atlas and vertex array of the draw.
  void bind_pipeline(const ScissorRect& scissor, int target_h);

  GlyphPipeline gl_;  // program, instances (96-byte records), atlas texture, sampler
  FontAtlas* atlas_ = nullptr;  // borrowed: the grid renders into it before drawing
  GLint scroll_loc_ = -1;  // uniform float scroll_y
  // Reused from frame to frame, so that steady frames allocate nothing.
  std::vector<CellInstance> cells_;
  bool blank_clears_ = true;
  std::vector<CellInstance> drawn_;  // the cells of cells_ a clear does not stand for
  std::vector<CellInstance> clipped_;  // the records of a partial frame, rebuilt per draw
  std::vector<CellHighlight> shifted_;  // highlights moved into the built rows
  KeptCells kept_;  // the taken rows' records before highlights and placing
  std::vector<KorvelCell> view_rows_;  // rows taken out of the emulator
  KorvelSnapshot taken_snapshot_{};  // the rows of the last take_view (cells in view_rows_)
  int taken_first_row_ = 0;
  float taken_scroll_y_ = 0;
  bool taken_ = false;
  // The last build, drawn by draw_built_rows.
  bool built_ = false;
  float built_scroll_y_ = 0;
  int built_width_ = 0, built_height_ = 0, built_target_h_ = 0;
  ScissorRect built_scissor_{0, 0, 0, 0};
  bool built_fill_ = false;  // drawn_ stands for cells_
  ScissorRect built_fill_rect_{0, 0, 0, 0};  // the pixels drawn_'s first record paints
  // The records of the last build made with a serial, to tell the cells a
  // frame changed from those it did not.
  struct RowState {
    std::uint64_t serial = 0;  // 0: nothing to compare with
    std::uint64_t geometry = 0;
    std::vector<CellInstance> cells;
  } rows_state_;
  // Where the records of cells_ were placed and which highlights they hold;
  // not valid while cells_ is not a whole build.
  struct Placed {
    bool valid = false;
    float x = 0, y = 0;
    int first_row = 0;
    std::vector<CellHighlight> highlights;
  } placed_;
  std::vector<int> rebuilt_rows_;  // the rows the last update built again
  bool compared_ = false;
  ScissorRect changed_{0, 0, 0, 0};
};

// One record per cell of the snapshot, row by row (rows x columns records);
// `out` is replaced. first_row is the snapshot row of the first row given: cells
// are placed and the cursor matched as that row onwards (0 for a whole snapshot).
void build_cell_instances(const KorvelSnapshot& snapshot, const FontAtlas& atlas,
                          std::uint32_t default_fg, std::uint32_t default_bg,
                          std::vector<CellInstance>& out, int first_row = 0);
std::vector<CellInstance> build_cell_instances(const KorvelSnapshot& snapshot,
                                               const FontAtlas& atlas, std::uint32_t default_fg,
                                               std::uint32_t default_bg);

// build_cell_instances into `kept.cells`, building again only the rows whose
// cells differ from those of the last build, or that held or hold the cursor,
// or all of them when anything else that goes into a record changed (the
// atlas, its glyphs or metrics, the palette override, the colours, the rows'
// place or the size). The records equal those build_cell_instances gives.
// `rebuilt`, when given, gets the rows built again, in order.
void update_cell_instances(const KorvelSnapshot& snapshot, const FontAtlas& atlas,
                           std::uint32_t default_fg, std::uint32_t default_bg, KeptCells& kept,
                           int first_row = 0, std::vector<int>* rebuilt = nullptr);

// Applies the ranges in order (later ones win) to a list of rows x columns cells;
// nothing when rows or columns are not above 0 or the list is shorter.
void apply_highlight_ranges(std::vector<CellInstance>& cells, int rows, int columns,
                            const std::vector<CellHighlight>& highlights);

// The colour (or `fallback` when it is 0) as floats; an alpha byte of 0 is opaque.
void argb_to_color(std::uint32_t color, std::uint32_t fallback, float out[4]);

// 16 colours replace the emulator's standard palette in every later build; null
// switches the override off. UI thread only.
void set_terminal_palette_override(const std::uint32_t* colors16);
// A value that changes whenever the override (on, off or its colours) does.
std::uint64_t terminal_palette_stamp();

}  // namespace korvel::render
