#pragma once
// A console reporter that also keeps each benchmark's time per iteration, so a
// program can print "ratio NAME = X.XX" lines after its runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qmbench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Seconds per iteration, by function name (arguments such as an iteration
  // count left out).
  std::map<std::string, double> seconds;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds[r.run_name.function_name] =
            r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The reference's time over ours (higher is better); 0 when ours did not run.
  double ratio(const std::string& ours, const std::string& reference) {
    const double o = seconds[ours], r = seconds[reference];
    return o > 0 ? r / o : 0.0;
  }

  void print_ratio(const char* name, const std::string& ours, const std::string& reference) {
    std::printf("ratio %s = %.2f\n", name, ratio(ours, reference));
  }
};

// Runs the benchmarks named on the command line, then prints one ratio line
// per {name, ours, reference}.
struct RatioLine {
  const char* name;
  const char* ours;
  const char* reference;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<RatioLine>& lines) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const RatioLine& l : lines) reporter.print_ratio(l.name, l.ours, l.reference);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qmbench
