// The file panes: a 10,000-entry local folder listed into the pane with its
// first table frame, against `ls -l` of the same folder (both write nothing to
// a terminal); the same folder over SFTP (connect, list, pane, frame) against
// OpenSSH's `sftp` running `ls -l` on a private server; table frames of 10,000
// rows sorted by size, the first one after a new listing and the later ones,
// against the frame budget of 0.5 ms; the size of a 50,000-file tree against
// `du -sb`; and 1,000 files dropped on one remote folder (listed once, all
// queued in one frame) and 20,000 marked remote files sent to the local pane
// (all queued in one frame), each against a budget of 100 ms.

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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/ratio_reporter.h"
#include "bench/files/sftp_bench_server.h"
#include "render/font_atlas.h"
#include "render/font_discovery.h"
#include "ui/screens/file_table.h"
#include "ui/shell/files/file_panes.h"
#include "ui/shell/files/pane_paths.h"
#include "ui/shell/ui_shell_model.h"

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
  for (auto _ : state) qmbench::run({"ls", "-l", dir});
}
BENCHMARK(BM_LsLongListing)->Unit(benchmark::kMillisecond);

// A model holding the 10,000-entry listing, with one frame drawn.
struct TableBench {
  UiShellModel model{UiShellState{}};
  UiInput input;
  PanelList panels;
  GlyphList glyphs;
  TableBench() {
    model.set_left_pane(trees().flat, list_local_directory(trees().flat));
    frame();
  }
  FileTableResult frame() { return table_frame(model, input, panels, glyphs, 3); }
};

void BM_TableFrameBySizeFirst(benchmark::State& state) {
  TableBench t;
  for (auto _ : state) {
    ++t.model.pane_generation[0];  // as after a new listing
    benchmark::DoNotOptimize(t.frame());
  }
}
BENCHMARK(BM_TableFrameBySizeFirst)->Unit(benchmark::kMicrosecond);

void BM_TableFrameBySizeLater(benchmark::State& state) {
  TableBench t;
  for (auto _ : state) benchmark::DoNotOptimize(t.frame());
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

qmbench::Server& server() {
  static qmbench::Server s;
  static const bool filled = [] {
    for (int i = 0; i < 10000; ++i)
      touch(s.data + "/entry-" + std::to_string(i * 7919 % 10007),
            static_cast<std::size_t>(i % 1000));
    return true;
  }();
  (void)filled;
  return s;
}

void BM_SftpListingIntoPane(benchmark::State& state) {
  if (!server().ok) {
    state.SkipWithError("no sshd");
    return;
  }
  UiShellModel model{UiShellState{}};
  UiInput input;
  PanelList panels;
  GlyphList glyphs;
  for (auto _ : state) {
    korvel::files::ShellSftpSession session;
    std::string error;
    if (!session.connect(server().config(), error)) state.SkipWithError(error.c_str());
    std::vector<korvel::files::FileEntry> rows = session.list(server().data, error);
    model.set_left_pane(session.current_path(), std::move(rows));
    benchmark::DoNotOptimize(table_frame(model, input, panels, glyphs, 0));
  }
}
BENCHMARK(BM_SftpListingIntoPane)->Unit(benchmark::kMillisecond);

void BM_OpensshSftpLsL(benchmark::State& state) {
  if (!server().ok) {
    state.SkipWithError("no sshd");
    return;
  }
  for (auto _ : state) server().openssh_sftp("ls -l " + server().data + "\n");
}
BENCHMARK(BM_OpensshSftpLsL)->Unit(benchmark::kMillisecond);

// One frame of the file panes with a remote right pane on the bench server,
// timed after `fill` left its requests in the model; `expect` jobs must be
// queued. The queue is stopped before it moves much.
void time_request_frame(benchmark::State& state, std::size_t expect,
                        const std::function<void(UiShellModel&, const std::string&)>& fill) {
  if (!server().ok) {
    state.SkipWithError("no sshd");
    return;
  }
  for (auto _ : state) {
    UiShellModel model{UiShellState{}};
    UiShellWindowOptions options;
    FilePanes panes{model, options};
    const std::string local = make_dir("qm-bench-into");
    panes.start({}, local);
    std::vector<std::unique_ptr<TerminalTab>> tabs;
    tabs.push_back(make_terminal_tab(24, 80));
    std::string error;
    tabs[0]->sftp.connect(server().config(), error);
    std::int32_t active = 0;
    static int round = 0;
    const std::string folder = server().dir + "/drop-" + std::to_string(++round);
    tabs[0]->sftp.make_directory(folder, error);
    model.pending_right_pane_path = folder;
    panes.frame(tabs, active);
    panes.queue()->apply_command({korvel::files::TransferCommandType::PauseAll, 0});
    fill(model, folder);
    const auto start = std::chrono::steady_clock::now();
    panes.frame(tabs, active);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    if (model.transfer_rows.size() != expect) state.SkipWithError("not all queued");
    panes.queue()->apply_command({korvel::files::TransferCommandType::PauseAll, 0});
    panes.queue()->stop();
    panes.shutdown();
    std::filesystem::remove_all(local);
  }
}

// 1,000 local files dropped on the right pane in one frame: one listing of the
// remote folder, 1,000 queued uploads.
void BM_DropThousandFiles(benchmark::State& state) {
  std::vector<std::string> dropped;
  for (int i = 0; i < 1000; ++i) dropped.push_back(trees().flat + "/entry-" + std::to_string(i));
  time_request_frame(
      state, 1000, [&](UiShellModel& model, const std::string&) { model.dropped_files = dropped; });
}
BENCHMARK(BM_DropThousandFiles)->UseManualTime()->Unit(benchmark::kMillisecond);

// 20,000 marked remote files sent to the local pane with the menu's "Download
// to local": 20,000 requests taken in one frame, 20,000 queued downloads.
void BM_DownloadTwentyThousandMarked(benchmark::State& state) {
  time_request_frame(state, 20000, [](UiShellModel& model, const std::string& folder) {
    for (int i = 0; i < 20000; ++i) {
      const std::string name = "f" + std::to_string(i);
      model.pending_transfers.push_back(
          {folder + "/" + name, model.state.local_path + "/" + name, false, false});
    }
  });
}
BENCHMARK(BM_DownloadTwentyThousandMarked)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DropBudget(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(0.1);
}
BENCHMARK(BM_DropBudget)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LocalFolderSize(benchmark::State& state) {
  std::atomic<bool> stop{false};
  for (auto _ : state) benchmark::DoNotOptimize(local_folder_size(trees().deep, stop));
}
BENCHMARK(BM_LocalFolderSize)->Unit(benchmark::kMillisecond);

void BM_DuSb(benchmark::State& state) {
  for (auto _ : state) qmbench::run({"du", "-sb", trees().deep});
}
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  trees();
  return qmbench::run_with_ratios(
      argc, argv,
      {{"local_listing", "BM_LocalListingIntoPane", "BM_LsLongListing"},
       {"sftp_listing", "BM_SftpListingIntoPane", "BM_OpensshSftpLsL"},
       {"drop_thousand_files", "BM_DropThousandFiles", "BM_DropBudget"},
       {"download_twenty_thousand_marked", "BM_DownloadTwentyThousandMarked", "BM_DropBudget"},
       {"table_frame_first", "BM_TableFrameBySizeFirst", "BM_FrameBudget"},
       {"table_frame", "BM_TableFrameBySizeLater", "BM_FrameBudget"},
       {"folder_size", "BM_LocalFolderSize", "BM_DuSb"}});
}
