// Downloading and verifying an update package from the loopback service over
// TLS, against `curl -o` followed by `sha256sum` on the same package from the
// same service, in one run.
//
// QM_BENCH_UPDATE_MIB sets the package size in MiB (default 256).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "account/http_client.h"
#include "account/update_download.h"
#include "tests/support/account_service.h"

namespace fs = std::filesystem;

namespace {

// Two cases fetch the same package by the same URL through download_case, one with the project's
// downloader and one with the external tools. These globals carry the set-up from main into the
// registered lambdas, so main fills them before the benchmarks run. Each successful pass hands its
// seconds to note, and main turns the fastest ones into rates and a ratio at the end.
qmtest::AccountService* g_service = nullptr;
korvel::account::UpdateInfo g_info;
std::map<std::string, double> g_best;  // best seconds of each case

void note(const std::string& name, double seconds) {
  auto it = g_best.find(name);
  if (it == g_best.end() || seconds < it->second) g_best[name] = seconds;
}

// Writes the package into the service's folder and hashes each block as it goes out, so the file
// is not read back. The fixed seed gives the same bytes for the same size on every run. Needs
// g_service set; returns the digest as lowercase hex, 64 characters for SHA-256.
std::string make_package(std::int64_t size) {
  const std::string path = g_service->file_path("quillmere-bench.tar.gz");
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  for (std::int64_t done = 0; done < size;) {
    for (auto& v : block) v = rng();
    // The last block is cut to what is left: for a size of 1.5 MiB, n would be 1048576 and then
    // 524288.
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(size - done, static_cast<std::int64_t>(block.size() * 8)));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(md.get(), block.data(), n);
    done += static_cast<std::int64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  // Two hex digits and the terminating zero.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

void download_case(benchmark::State& state, bool ours) {
  const std::string target = g_service->dir + "/downloaded.tar.gz";
  for (auto _ : state) {
    // Removed before the clock starts, so each pass creates the file anew and the deletion is not
    // timed. A missing file is no error here.
    fs::remove(target);
    const auto start = std::chrono::steady_clock::now();
    bool ok;
    // Text for the curl branch, which learns only exit codes.
    std::string error = "curl or sha256sum failed";
    if (ours) {
      ok = korvel::account::download_update_package(g_info.url, g_info, target, error);
    } else {
      // --fail turns an HTTP error status into a non-zero exit code, and && then skips the
      // hashing.
      ok = qmtest::run_quietly({"curl", "-sS", "--fail", "-o", target, "--cacert",
                                g_service->ca_file, g_info.url}) == 0 &&
           qmtest::run_quietly({"sha256sum", target}) == 0;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The cases are registered with UseManualTime, so this value is what the library reports for
    // the pass.
    state.SetIterationTime(secs);
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
    note(ours ? "ours" : "curl", secs);
  }
  state.SetBytesProcessed(state.iterations() * g_info.size);
  fs::remove(target);
}

}  // namespace

int main(int argc, char** argv) {
  // A proxy set in the environment could catch the loopback requests; the curl child inherits this
  // environment too.
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(v);
  const char* mib = std::getenv("QM_BENCH_UPDATE_MIB");
  // Unset gives 256 * 1024 * 1024 = 268435456 bytes.
  const std::int64_t size = (mib ? std::atoll(mib) : 256) * 1024 * 1024;
  qmtest::AccountService service;
  if (!service.ok) {
    std::fprintf(stderr, "account service: %s\n", service.error.c_str());
    return 1;
  }
  // Must come before make_package, which asks the service for the file's path.
  g_service = &service;
  g_info.version = "9.9.9";
  g_info.size = size;
  g_info.sha256 = make_package(size);
  g_info.url = service.base_url() + "/files/quillmere-bench.tar.gz";
  korvel::account::HttpSettings settings;
  settings.ca_file = service.ca_file;
  korvel::account::set_http_settings(settings);

  const int reps = 3;
  benchmark::RegisterBenchmark("update_download/ours",
                               [](benchmark::State& s) { download_case(s, true); })
      ->Iterations(reps)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("update_download/curl_sha256sum",
                               [](benchmark::State& s) { download_case(s, false); })
      ->Iterations(reps)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // A case that was filtered out or failed has no entry; operator[] then yields 0, and the lines
  // below print 0 instead of dividing by it.
  const double ours = g_best["ours"], theirs = g_best["curl"];
  auto rate = [&](double secs) {
    return secs > 0 ? static_cast<double>(size) / 1048576.0 / secs : 0;
  };
  std::printf("package: %lld MiB; best of %d runs each\n", static_cast<long long>(size >> 20),
              reps);
  std::printf("update_download: ours %.1f MiB/s, curl -o + sha256sum %.1f MiB/s\n", rate(ours),
              rate(theirs));
  // Above 1 means ours was faster: 0.5 s against 0.8 s for the tools prints 1.60.
  std::printf("ratio update_download = %.2f\n", ours > 0 ? theirs / ours : 0.0);
  return 0;
}
