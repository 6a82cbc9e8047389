// The file panes: a 10,000-entry local folder listed into the pane with its
// first table frame, against `ls -l` of the same folder (both write nothing to
// a terminal); table frames of 10,000 rows sorted by size, the first one after
// a new listing and the later ones, against the frame budget of 0.5 ms; and the
// size of a 50,000-file tree against `du -sb`.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/ratio_reporter.h"
#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "ui/screens/file_table.h"
#include "ui/shell/files/file_panes.h"
#include "ui/shell/files/pane_paths.h"
#include "ui/shell/ui_shell_model.h"

extern char** environ;

namespace {

using namespace korvel::ui;
namespace render = korvel::render;

std::string make_dir(const char* name) {
  std::string t = std::string("/tmp/") + name + "-XXXXXX";
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

void touch(const std::string& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (bytes > 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {}
  ::close(fd);
}

struct Trees {
  std::string flat;  // 10,000 entries
  std::string deep;  // 50,000 files in 500 folders
  Trees() {
    flat = make_dir("qm-bench-flat");
    for (int i = 0; i < 10000; ++i) {
      const std::string p = flat + "/entry-" + std::to_string(i * 7919 % 10007);
      if (i % 10 == 0) ::mkdir(p.c_str(), 0755);
      else touch(p, static_cast<std::size_t>(i % 5000));
    }
    deep = make_dir("qm-bench-deep");
    for (int d = 0; d < 500; ++d) {
      const std::string dir = deep + "/d" + std::to_string(d % 50) + "/" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 100; ++f) touch(dir + "/f" + std::to_string(f), 100 + f);
    }
  }
  ~Trees() {
    std::error_code ec;
    std::filesystem::remove_all(flat, ec);
    std::filesystem::remove_all(deep, ec);
  }
};

Trees& trees() {
  static Trees t;
  return t;
}

render::FontAtlas& font() {
  static std::unique_ptr<render::FontAtlas> atlas = [] {
    auto a = std::make_unique<render::FontAtlas>();
    std::string error;
    if (!a->init(render::default_ui_font_path(), render::fallback_font_paths(), 24, error)) {
      std::fprintf(stderr, "font: %s\n", error.c_str());
      std::abort();
    }
    a->set_base_size(1.0f);
    return a;
  }();
  return *atlas;
}

// Runs a program with its output to /dev/null and waits.
void run_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

FileTableResult table_frame(UiShellModel& model, UiInput& input, PanelList& panels,
                            GlyphList& glyphs, std::int32_t key) {
  panels.clear();
  glyphs.clear();
  input.begin_frame(UiFrameInput::outside(), UiNavKey::None);
  FileTableInput t;
  t.rect = {0, 44, 640, 700};
  t.directory = model.state.local_path;
  t.entries = &model.state.local_entries;
  std::int32_t sort_key = key;
  bool ascending = false;
  t.sort_key = &sort_key;
  t.ascending = &ascending;
  t.marked = &model.state.local_selection;
  t.cache = &model.sort_cache[0];
  t.generation = model.pane_generation[0];
  t.id_base = 0x7100000000ull;
  t.title = "Local";
  return draw_file_table(t, font(), input, panels, glyphs);
}

void BM_LocalListingIntoPane(benchmark::State& state) {
  const std::string& dir = trees().flat;
  UiShellModel model{UiShellState{}};
  UiInput input;
  PanelList panels;
  GlyphList glyphs;
  table_frame(model, input, panels, glyphs, 0);  // glyphs rasterised once
  for (auto _ : state) {
    model.set_left_pane(dir, list_local_directory(dir));
    benchmark::DoNotOptimize(table_frame(model, input, panels, glyphs, 0));
  }
}
BENCHMARK(BM_LocalListingIntoPane)->Unit(benchmark::kMillisecond);

void BM_LsLongListing(benchmark::State& state) {
  const std::string& dir = trees().flat;
  for (auto _ : state) run_quiet({"ls", "-l", dir});
}
BENCHMARK(BM_LsLongListing)->Unit(benchmark::kMillisecond);

void BM_TableFrameBySizeFirst(benchmark::State& state) {
  UiShellModel model{UiShellState{}};
  model.set_left_pane(trees().flat, list_local_directory(trees().flat));
  UiInput input;
  PanelList panels;
  GlyphList glyphs;
  table_frame(model, input, panels, glyphs, 3);
  for (auto _ : state) {
    ++model.pane_generation[0];  // as after a new listing
    benchmark::DoNotOptimize(table_frame(model, input, panels, glyphs, 3));
  }
}
BENCHMARK(BM_TableFrameBySizeFirst)->Unit(benchmark::kMicrosecond);

void BM_TableFrameBySizeLater(benchmark::State& state) {
  UiShellModel model{UiShellState{}};
  model.set_left_pane(trees().flat, list_local_directory(trees().flat));
  UiInput input;
  PanelList panels;
  GlyphList glyphs;
  table_frame(model, input, panels, glyphs, 3);
  for (auto _ : state) benchmark::DoNotOptimize(table_frame(model, input, panels, glyphs, 3));
}
BENCHMARK(BM_TableFrameBySizeLater)->Unit(benchmark::kMicrosecond);

void BM_SortBySizeOnly(benchmark::State& state) {
  const auto rows = list_local_directory(trees().flat);
  for (auto _ : state) benchmark::DoNotOptimize(sorted_file_order(rows, 3, false));
}
BENCHMARK(BM_SortBySizeOnly)->Unit(benchmark::kMicrosecond);

// The frame budget the table has to stay within.
void BM_FrameBudget(benchmark::State& state) {
  for (auto _ : state) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
    while (std::chrono::steady_clock::now() < until) {}
  }
}
BENCHMARK(BM_FrameBudget)->Unit(benchmark::kMicrosecond);

void BM_LocalFolderSize(benchmark::State& state) {
  std::atomic<bool> stop{false};
  for (auto _ : state) benchmark::DoNotOptimize(local_folder_size(trees().deep, stop));
}
BENCHMARK(BM_LocalFolderSize)->Unit(benchmark::kMillisecond);

void BM_DuSb(benchmark::State& state) {
  for (auto _ : state) run_quiet({"du", "-sb", trees().deep});
}
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  trees();
  return qmbench::run_with_ratios(
      argc, argv,
      {{"local_listing", "BM_LocalListingIntoPane", "BM_LsLongListing"},
       {"table_frame_first", "BM_TableFrameBySizeFirst", "BM_FrameBudget"},
       {"table_frame", "BM_TableFrameBySizeLater", "BM_FrameBudget"},
       {"folder_size", "BM_LocalFolderSize", "BM_DuSb"}});
}
