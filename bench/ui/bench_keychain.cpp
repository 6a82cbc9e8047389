// The keychain page:
//  - an Ed25519 key generated through the request (the frame waits for it:
//    key tool, name claim, public key read back, identities file rewritten)
//    against `ssh-keygen -t ed25519 -N ""` run alone, in the same run;
//  - one main-view frame of the page (draw lists only, no GPU) with 1,000 keys,
//    one expanded, and the Add key sheet holding a 1 MiB paste, against the
//    same page empty. It must stay far below a frame (1 ms).
// Prints "ratio key_generate = X.XX" and "ratio keychain_frame = X.XX" (the
// reference's time over ours; higher is better).

#include "bench/app/ratio_reporter.h"
#include "bench/ui/main_view_frames.h"
#include "native/ssh_keys.h"
#include "platform/process.h"
#include "ui/shell/requests/key_requests.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using namespace korvel::ui;

// A home of its own for the keys the benchmark makes, removed at exit.
class BenchHome {
 public:
  BenchHome() {
    char templ[] = "/tmp/qm-bench-keychain-XXXXXX";
    if (::mkdtemp(templ)) path_ = templ;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~BenchHome() { korvel::platform::run_process({"rm", "-rf", path_}); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

BenchHome& bench_home() {
  static BenchHome home;
  return home;
}

void BM_GenerateThroughRequest(benchmark::State& state) {
  bench_home();
  UiShellModel model{UiShellState{}};
  for (auto _ : state) {
    model.pending_generate_ed25519_key = true;
    handle_key_requests(model);
    state.PauseTiming();
    if (model.state.keys.size() > 50) model.state.keys.clear();
    state.ResumeTiming();
  }
  state.counters["keys"] = static_cast<double>(model.state.keys.size());
}

void BM_SshKeygenAlone(benchmark::State& state) {
  const std::string dir = bench_home().path() + "/alone";
  ::mkdir(dir.c_str(), 0700);
  int n = 0;
  for (auto _ : state) {
    const std::string path = dir + "/k" + std::to_string(n++);
    korvel::platform::run_process(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "Quillmere", "-f", path});
  }
}

UiShellState keychain(int n, bool sheet) {
  UiShellState s;
  s.page = UiPage::Keychain;
  const std::string pub =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHcMoN4sb8dxGqvS2XwQ1tJpLnsb0mC1uRkY1lq8pV3x Quillmere";
  for (int i = 0; i < n; ++i) {
    korvel::native::KeyItem k;
    k.name = "vantle-" + std::to_string(1765760000 + i);
    k.type_label = "Ed25519";
    k.public_key = pub;
    k.install_command = korvel::native::make_authorized_keys_command(pub);
    k.private_key_path = "/home/ada/.ssh/" + k.name;
    s.keys.push_back(std::move(k));
  }
  if (n > 0) s.expanded_key = 1;
  if (sheet) {
    s.open_key_sheet();
    s.key_sheet_focus = 3;
    std::string paste;
    while (paste.size() < (1u << 20))
      paste += "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1\n";
    s.key_certificate = std::move(paste);
  }
  return s;
}

void BM_KeychainFrame1000(benchmark::State& s) {
  qmbench::run_main_view_frames(s, keychain(1000, true));
}
void BM_KeychainFrameEmpty(benchmark::State& s) {
  qmbench::run_main_view_frames(s, keychain(0, false));
}

BENCHMARK(BM_GenerateThroughRequest)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SshKeygenAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_KeychainFrame1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeychainFrameEmpty)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::run_with_ratios(
      argc, argv,
      {{"key_generate", "BM_GenerateThroughRequest", "BM_SshKeygenAlone"},
       {"keychain_frame", "BM_KeychainFrame1000", "BM_KeychainFrameEmpty"}});
}
