// Network-level authentication against FreeRDP's shadow server (/sec:nla with
// a SAM file), this client against `xfreerdp +auth-only`, 20 logons each in
// one run. Ours is timed twice: in-process (RdpClient::connect) and as a
// small program started like xfreerdp (credssp_auth_client), so that process
// start-up counts on both sides. Ours goes further than xfreerdp here: after
// CredSSP it runs the RDP connection sequence up to the Demand Active.
// Prints the median times and `ratio credssp_auth` (xfreerdp's median over
// the median of our program; higher is better).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "remote_desktop/rdp_client.h"
#include "tests/support/fixture_util.h"
#include "tests/support/rdp_shadow_fixture.h"
#include "tests/support/sshd_fixture.h"  // run_command

namespace rd = korvel::remote_desktop;

namespace {

constexpr int kLogons = 20;
constexpr const char* kUser = "qmbench";
constexpr const char* kPassword = "bench-pw-1";

// A home of its own: the shadow server's certificate, xfreerdp's settings and
// our pinned certificate go there.
std::string private_home() {
  const std::string home = qmtest::make_temp_dir("qmbench-credssp");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  return home;
}

struct Setup {
  std::string home = private_home();
  std::unique_ptr<qmtest::RdpShadowFixture> server = std::make_unique<qmtest::RdpShadowFixture>(
      std::vector<qmtest::RdpShadowAccount>{{kUser, kPassword, ""}});
};

Setup& setup() {
  static Setup s;
  return s;
}

std::vector<double> g_in_process, g_program, g_xfreerdp;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Times one logon, records it, and stops the benchmark on a failure.
template <typename Logon>
void run(benchmark::State& state, std::vector<double>& times, Logon logon) {
  Setup& s = setup();
  if (!s.server->ok) {
    state.SkipWithError(s.server->error.c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    const bool ok = logon(error);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError(error.c_str());
      return;
    }
    times.push_back(seconds);
    state.SetIterationTime(seconds);
  }
}

void BM_OursInProcess(benchmark::State& state) {
  run(state, g_in_process, [](std::string& error) {
    rd::RdpClientConfig c;
    c.host = setup().server->host;
    c.port = setup().server->port;
    c.user = kUser;
    c.password = kPassword;
    rd::RdpClient client;
    return client.connect(c, error);
  });
}

void BM_OursProgram(benchmark::State& state) {
  const std::string program = std::string(QM_BENCH_DIR) + "/credssp_auth_client";
  run(state, g_program, [&](std::string& error) {
    return qmtest::run_command(
               {program, setup().server->host, std::to_string(setup().server->port), kUser}, &error,
               {{"QM_RDP_PASSWORD", kPassword}}, 60000) == 0;
  });
}

void BM_Xfreerdp(benchmark::State& state) {
  run(state, g_xfreerdp, [](std::string& error) {
    const std::string target =
        "/v:" + setup().server->host + ":" + std::to_string(setup().server->port);
    // xfreerdp wants a display even to authenticate only: the shadowed one.
    return qmtest::run_command({"xfreerdp", target, "/sec:nla", "+auth-only", "/cert:ignore",
                                std::string("/u:") + kUser, std::string("/p:") + kPassword},
                               &error, {{"DISPLAY", setup().server->display}}, 60000) == 0;
  });
}

BENCHMARK(BM_OursInProcess)->Iterations(kLogons)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursProgram)->Iterations(kLogons)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xfreerdp)->Iterations(kLogons)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double in_process = median(g_in_process), program = median(g_program),
               xfreerdp = median(g_xfreerdp);
  std::printf(
      "median logon: ours in-process %.1f ms, ours as a program %.1f ms, xfreerdp %.1f ms\n",
      in_process * 1000, program * 1000, xfreerdp * 1000);
  std::printf("ratio credssp_auth = %.2f\n", program > 0 ? xfreerdp / program : 0.0);
  setup().server.reset();
  if (!setup().home.empty()) qmtest::run_command({"rm", "-rf", setup().home});
  return 0;
}
