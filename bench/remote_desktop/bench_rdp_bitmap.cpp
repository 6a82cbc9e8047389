// Decoding Interleaved RLE tiles (64 x 64 at 15, 16 and 24 bits per pixel) with
// our decoder and with FreeRDP's interleaved_decompress. The tiles are cut from
// pictures of our own window (the UI golden images) and compressed with
// FreeRDP's interleaved_compress, the encoder a server-side FreeRDP uses.
// Both decoders write 32-bit pixels, top row first.

#include <benchmark/benchmark.h>
#include <freerdp/codec/color.h>
#include <freerdp/codec/interleaved.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/app/ratio_reporter.h"
#include "remote_desktop/rdp_bitmap.h"

namespace {

constexpr int kSide = 64;

// size is the compressed length; data keeps its full working capacity, so data.size() is larger
// and must not be passed to a decoder as the length.
struct Tile {
  std::vector<BYTE> data;
  UINT32 size = 0;
};

// Every 64 x 64 tile of every golden image, as 32-bit XRGB.
std::vector<std::vector<std::uint32_t>> source_tiles() {
  std::vector<std::vector<std::uint32_t>> tiles;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(QM_SOURCE_DIR) + "/tests/ui/golden")) {
    if (entry.path().extension() != ".png") continue;
    png_image image{};
    // libpng's simplified API needs the version set and the other fields zeroed before reading
    // begins.
    image.version = PNG_IMAGE_VERSION;
    // A picture that cannot be read is skipped and simply contributes no tiles.
    if (!png_image_begin_read_from_file(&image, entry.path().c_str())) continue;
    image.format = PNG_FORMAT_BGRA;
    std::vector<std::uint32_t> pixels(image.width * image.height);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) continue;
    // Only whole tiles are taken: a picture 200 pixels wide gives columns at 0, 64 and 128, and
    // its last 8 pixels are dropped.
    for (unsigned ty = 0; ty + kSide <= image.height; ty += kSide)
      for (unsigned tx = 0; tx + kSide <= image.width; tx += kSide) {
        std::vector<std::uint32_t> tile(kSide * kSide);
        for (int y = 0; y < kSide; ++y)
          for (int x = 0; x < kSide; ++x)
            tile[y * kSide + x] = pixels[(ty + y) * image.width + tx + x];
        tiles.push_back(std::move(tile));
      }
  }
  return tiles;
}

// Compresses the tiles once per depth and keeps them, so both decoders get identical input and the
// encoding stays outside the timed loops. The depth is used directly as the index, so bpp must lie
// between 0 and 24. An empty result is not remembered and would be built again on the next call.
const std::vector<Tile>& compressed_tiles(int bpp) {
  static std::vector<Tile> by_depth[25];
  std::vector<Tile>& out = by_depth[bpp];
  if (!out.empty()) return out;
  std::unique_ptr<BITMAP_INTERLEAVED_CONTEXT, void (*)(BITMAP_INTERLEAVED_CONTEXT*)> ctx(
      bitmap_interleaved_context_new(TRUE), bitmap_interleaved_context_free);
  for (const auto& src : source_tiles()) {
    Tile t;
    // Four bytes per pixel plus 1024 spare make 17408 bytes of room. size passes that capacity in
    // and comes back as the length actually used.
    t.data.resize(kSide * kSide * 4 + 1024);
    t.size = static_cast<UINT32>(t.data.size());
    // A tile that fails to compress is left out for both decoders alike.
    if (interleaved_compress(ctx.get(), t.data.data(), &t.size, kSide, kSide,
                             reinterpret_cast<const BYTE*>(src.data()), PIXEL_FORMAT_XRGB32,
                             kSide * 4, 0, 0, nullptr, static_cast<UINT32>(bpp)))
      out.push_back(std::move(t));
  }
  return out;
}

void ours(benchmark::State& state, int bpp) {
  const std::vector<Tile>& tiles = compressed_tiles(bpp);
  std::vector<std::uint8_t> frame(kSide * kSide * 4);
  korvel::remote_desktop::RdpBitmapRect rect;
  // The destination edges are inclusive, so a 64 pixel wide tile ends at 63, while width and
  // height hold the full 64.
  rect.dest_right = rect.dest_bottom = kSide - 1;
  rect.width = rect.height = kSide;
  rect.bits_per_pixel = static_cast<std::uint16_t>(bpp);
  rect.compressed = true;
  for (auto _ : state) {
    // One iteration decodes the whole set into the same frame, so the item count below is
    // iterations times tiles and the reported rate is tiles per second.
    for (const Tile& t : tiles) {
      rect.data = t.data.data();
      rect.data_length = t.size;
      benchmark::DoNotOptimize(korvel::remote_desktop::blit_bitmap_rect(frame, kSide, kSide, rect));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tiles.size()));
}

void freerdp(benchmark::State& state, int bpp) {
  const std::vector<Tile>& tiles = compressed_tiles(bpp);
  std::vector<BYTE> frame(kSide * kSide * 4);
  // The context is created for decompression (FALSE) and reused for all tiles, so its allocation
  // is not timed.
  std::unique_ptr<BITMAP_INTERLEAVED_CONTEXT, void (*)(BITMAP_INTERLEAVED_CONTEXT*)> ctx(
      bitmap_interleaved_context_new(FALSE), bitmap_interleaved_context_free);
  for (auto _ : state) {
    for (const Tile& t : tiles)
      benchmark::DoNotOptimize(interleaved_decompress(
          ctx.get(), t.data.data(), t.size, kSide, kSide, static_cast<UINT32>(bpp), frame.data(),
          PIXEL_FORMAT_RGBA32, kSide * 4, 0, 0, kSide, kSide, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tiles.size()));
}

// The BENCHMARK macro registers each wrapper under its function name, and the ratio table in main
// refers to those names as strings; rename both together.
void BM_Ours15(benchmark::State& s) { ours(s, 15); }
void BM_FreeRdp15(benchmark::State& s) { freerdp(s, 15); }
void BM_Ours16(benchmark::State& s) { ours(s, 16); }
void BM_FreeRdp16(benchmark::State& s) { freerdp(s, 16); }
void BM_Ours24(benchmark::State& s) { ours(s, 24); }
void BM_FreeRdp24(benchmark::State& s) { freerdp(s, 24); }
BENCHMARK(BM_Ours15);
BENCHMARK(BM_FreeRdp15);
BENCHMARK(BM_Ours16);
BENCHMARK(BM_FreeRdp16);
BENCHMARK(BM_Ours24);
BENCHMARK(BM_FreeRdp24);

}  // namespace

int main(int argc, char** argv) {
  // Each entry gives a ratio name, then our benchmark and FreeRDP's at the same depth.
  return qmbench::run_with_ratios(argc, argv,
                                  {{"rdp_interleaved_15", "BM_Ours15", "BM_FreeRdp15"},
                                   {"rdp_interleaved_16", "BM_Ours16", "BM_FreeRdp16"},
                                   {"rdp_interleaved_24", "BM_Ours24", "BM_FreeRdp24"}});
}
