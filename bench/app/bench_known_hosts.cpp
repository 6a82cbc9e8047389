// Loading the known-hosts page from a 100k-line known_hosts file: our parse and
// merge (an open-addressing table of output indices) against the plain way to
// write the same merge, a std::unordered_map from host text to output index,
// over the same parse.

#include "app/core/known_hosts_list.h"
#include "bench/app/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using korvel::core::KnownHostItem;

constexpr int kLines = 100000;
constexpr int kDistinctHosts = 30000;

// A file shaped like a long-lived one: a fifth hashed lines, the rest spread over
// 30k hosts with up to three key types each, some with address aliases, markers,
// comments and blank lines.
const std::string& known_hosts_text() {
  static const std::string text = [] {
    const char* types[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"};
    const std::string key(68, 'A');
    std::mt19937 rng(12345);
    std::string t;
    t.reserve(static_cast<size_t>(kLines) * 120);
    for (int i = 0; i < kLines; ++i) {
      const char* type = types[rng() % 3];
      unsigned r = rng() % 100;
      if (r < 20) {
        t += "|1|" + std::to_string(rng()) + "salt=|" + std::to_string(rng()) + "hash= ";
      } else if (r < 21) {
        t += "# comment line\n\n";
        continue;
      } else {
        unsigned h = rng() % kDistinctHosts;
        if (r < 23) t += "@cert-authority ";
        if (r < 30) t += "[";
        t += "host" + std::to_string(h) + ".example.net";
        if (r < 30) t += "]:2222";
        if (r % 3 == 0) t += ",192.0.2." + std::to_string(h % 250);
        t += ' ';
      }
      t += type;
      t += ' ';
      t += key;
      t += " user@box\n";
    }
    return t;
  }();
  return text;
}

// The plain merge: each host's output index kept in a std::unordered_map.
std::vector<KnownHostItem> reference_merge(const std::vector<KnownHostItem>& rows) {
  std::vector<KnownHostItem> out;
  std::unordered_map<std::string, size_t> index;
  index.reserve(rows.size());
  for (const KnownHostItem& r : rows) {
    auto [it, inserted] = index.try_emplace(r.host, out.size());
    if (inserted) {
      out.push_back(r);
      continue;
    }
    std::string& joined = out[it->second].key_type;
    if (!r.key_type.empty() && joined.find(r.key_type) == std::string::npos)
      joined += " \xC2\xB7 " + r.key_type;
  }
  return out;
}

void BM_KnownHostsLoad(benchmark::State& state) {
  const std::string& text = known_hosts_text();
  size_t rows = 0;
  for (auto _ : state) {
    auto merged = korvel::core::merge_known_host_entries(korvel::core::parse_known_hosts(text));
    rows = merged.size();
    benchmark::DoNotOptimize(merged.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ReferenceLoad(benchmark::State& state) {
  const std::string& text = known_hosts_text();
  size_t rows = 0;
  for (auto _ : state) {
    auto merged = reference_merge(korvel::core::parse_known_hosts(text));
    rows = merged.size();
    benchmark::DoNotOptimize(merged.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_KnownHostsLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::run_with_ratios(argc, argv,
                                  {{"known_hosts_merge", "BM_KnownHostsLoad", "BM_ReferenceLoad"}});
}
