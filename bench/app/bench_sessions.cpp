// Loading and saving a sessions file of 1,000 hosts, next to a plain
// nlohmann/json parse and dump of the same bytes. Both sides read the file
// from disk; both sides write theirs to disk (ours through the temporary file,
// fsync and rename that keep the old file on failure; the reference with a
// plain truncating write, so the ratio shows what the safety costs too).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/sessions_file.h"
#include "bench/app/ratio_reporter.h"

namespace {

using korvel::core::SavedSession;
using nlohmann::json;

// Four benchmarks share one Fixture, whose sessions file is written by the project's own saver and
// then read back as the input of the reference side. The load cases read that file, the save cases
// write the same content out again, and main pairs them by name into two ratios. The byte count of
// the first save is the volume for every throughput figure.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns a temporary folder for the whole program run. The constructor's order matters: the sessions
// are built, saved to path, read back into bytes and parsed into document, so both sides work on
// identical data. A failure in creating the folder or saving aborts, as nothing could be measured.
struct Fixture {
  std::string dir;
  std::string path;
  std::string ref_path;
  std::string bytes;
  std::vector<SavedSession> sessions;
  json document;

  Fixture() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/qm-bench-sessions-XXXXXX";
    if (!::mkdtemp(templ)) std::abort();
    dir = templ;
    path = dir + "/native-sessions.json";
    ref_path = dir + "/reference.json";
    for (int i = 0; i < 1000; ++i) {
      SavedSession s;
      // The large base keeps the last group at twelve digits: i = 7 gives 100000000007.
      s.id = "3F2504E0-4F89-11D3-9A0C-" + std::to_string(100000000000 + i);
      s.name = (i % 3 == 0 ? "生产服务器 " : "web-") + std::to_string(i);
      // Distinct for each i: 999 gives 10.20.3.249.
      s.host = "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      s.port = i % 7 == 0 ? 2222 : 22;
      s.username = i % 2 ? "deploy" : "root";
      s.authMethod = i % 4 == 0 ? "publicKey" : "password";
      if (i % 4 == 0) s.keyPath = s.privateKeyPath = "/home/user/.ssh/id_ed25519";
      s.group = "group-" + std::to_string(i % 12);
      s.notes = i % 5 == 0 ? "rack B, ask ops before reboot" : "";
      s.lastConnectedAt = i % 2 ? "2026-11-30T08:15:00Z" : "";
      if (i % 10 == 0) s.mergedSessionIds = {"old-" + std::to_string(i)};
      if (i % 9 == 0) {
        s.jumpHost.isEnabled = true;
        s.jumpHost.host = "bastion.example";
      }
      sessions.push_back(std::move(s));
    }
    std::string err;
    if (!korvel::core::save_saved_sessions(path, sessions, err)) std::abort();
    bytes = read_all(path);
    document = json::parse(bytes);
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so the set-up is not
// measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SessionsLoad(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<SavedSession> list;
  std::string err;
  for (auto _ : state) {
    if (!korvel::core::load_saved_sessions(f.path, list, err)) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}

void BM_ReferenceLoad(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The document is destroyed at the end of each pass, so freeing it counts in the time as well.
    json doc = json::parse(read_all(f.path));
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}

void BM_SessionsSave(benchmark::State& state) {
  Fixture& f = fixture();
  std::string err;
  for (auto _ : state) {
    // Overwrites the file the load cases read, but with the same list, so the order of the cases
    // does not change their input.
    if (!korvel::core::save_saved_sessions(f.path, f.sessions, err))
      state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}

void BM_ReferenceSave(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string text = f.document.dump(2);
    text += '\n';
    // The stream's destructor flushes and closes the file inside the loop, so the write falls
    // within the timed pass.
    std::ofstream out(f.ref_path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes.size()));
}

BENCHMARK(BM_SessionsLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionsSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceSave)->Unit(benchmark::kMillisecond);

}  // namespace

// The names must equal the registered function names, as the reporter looks the times up by them.
// With 4 ms for ours and 10 ms for the reference the ratio is 2.50.
int main(int argc, char** argv) {
  return qmbench::run_with_ratios(argc, argv,
                                  {{"sessions_load", "BM_SessionsLoad", "BM_ReferenceLoad"},
                                   {"sessions_save", "BM_SessionsSave", "BM_ReferenceSave"}});
}
