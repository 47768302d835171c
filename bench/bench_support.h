#pragma once
// Shared helpers for the benchmark programs: JSON output on stdout, and
// ratios between named benchmarks printed on stderr once all have run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qvn::bench {

// A JSON reporter that also remembers each run's counters and real time.
class RecordingReporter : public benchmark::JSONReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // With repetitions, the median stands for them all; other
      // aggregates (mean, stddev) are only printed.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      // Keyed by the function's name, with "/<args>" for a benchmark
      // registered with arguments.
      std::string key = r.run_name.function_name;
      if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
      auto& rec = results[key];
      rec.real_seconds = r.GetAdjustedRealTime() /
                         benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto& [k, c] : r.counters) rec.counters[k] = c.value;
    }
    JSONReporter::ReportRuns(runs);
  }
  struct Result {
    double real_seconds = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Result> results;

  double counter(const std::string& bench, const std::string& name) const {
    auto it = results.find(bench);
    if (it == results.end()) return 0;
    auto c = it->second.counters.find(name);
    return c == it->second.counters.end() ? 0 : c->second;
  }
};

// Runs every registered benchmark with JSON output and returns the
// recorded results.
inline int run_all(int argc, char** argv, RecordingReporter& rep) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qvn::bench
