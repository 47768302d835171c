// The sync engine at scale.
//
// BM_Plan: LinkSync::_plan over 300,000 keys (1 % changed here, 1 % there),
// next to a bare merge walk of the same three maps, the least any plan
// must do.
//
// BM_SteadyRun: a whole run of a local folder against a NAS folder, both
// copies of the scale tree (100,000 unchanged files, 176 MiB, in 5,000
// folders; bench_harness.h), next to the bare scans of both sides (the
// checksum cache warm for both). Each repetition times the scans
// and the run back to back, so the ratio holds on a noisy machine. Goals:
// run / scans <= 1.3, no base row written, peak memory <= 80 MiB (measured
// in a process of its own that does nothing but the run).
//
//   build/default/bench/bench_engine [--benchmark_repetitions=N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "bench_support.h"
#include "qvnsync/core/process.h"
#include "qvnsync/engine/link_sync.h"
#include "qvnsync/sides/names.h"
#include "qvnsync/sides/nas_side.h"
#include "qvnsync/storage/state.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = qvn::bench::TREE_100K.files;
const char* const kPair = "0123456789ab:nas";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------- plan

struct PlanInput {
  qvn::ScanResult L, R;
  qvn::BaseMap B;
};

const PlanInput& plan_input() {
  static PlanInput in = [] {
    PlanInput p;
    const std::string sha(64, 'a'), other(64, 'b');
    for (int i = 0; i < 300000; ++i) {
      std::string path = "folder" + std::to_string(i / 60) + "/file" + std::to_string(i) + ".txt";
      std::string k = qvn::key(path);
      qvn::FileEntry e;
      e.path = path;
      e.sha = sha;
      e.size = 100;
      p.B.emplace(k, qvn::BaseRow{path, sha, 100, std::nullopt});
      qvn::FileEntry l = e, r = e;
      if (i % 100 == 1) l.sha = other;  // changed here
      if (i % 100 == 2) r.sha = other;  // changed there
      p.L.files.emplace(k, std::move(l));
      p.R.files.emplace(k, std::move(r));
    }
    return p;
  }();
  return in;
}

void BM_Plan(benchmark::State& state) {
  const PlanInput& in = plan_input();
  std::size_t items = 0;
  for (auto _ : state) {
    qvn::Plan p = qvn::LinkSync::_plan(in.L, in.R, in.B, qvn::Mode::Sync);
    items = p.items.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["keys"] = 300000;
  state.counters["items"] = static_cast<double>(items);
}

// The floor: walk the three maps in key order side by side and compare
// the checksums of every key once.
void BM_PlanFloor(benchmark::State& state) {
  const PlanInput& in = plan_input();
  for (auto _ : state) {
    std::size_t same = 0;
    auto li = in.L.files.begin(), ri = in.R.files.begin();
    for (const auto& [k, b] : in.B) {
      same += li->first == k && ri->first == k && li->second.sha == ri->second.sha && *li->second.sha == b.sha;
      ++li, ++ri;
    }
    benchmark::DoNotOptimize(same);
  }
}

// ---------------------------------------------------------------- steady run

const fs::path& base_dir() {
  static fs::path p = fs::temp_directory_path() / ("qvn-bench-engine-" + std::to_string(::getpid()));
  return p;
}

void build_trees() {
  const fs::path tree = qvn::bench::cached_tree(qvn::bench::TREE_100K);
  fs::remove_all(base_dir());
  fs::create_directories(base_dir());
  const std::string from = "'" + tree.string() + "' ";
  int rc = std::system(("cp -a " + from + "'" + (base_dir() / "local").string() + "' && cp -a " +
                        from + "'" + (base_dir() / "nas").string() + "'").c_str());
  if (rc != 0) std::fprintf(stderr, "could not copy the tree\n");
}

struct Pair {
  qvn::State state{base_dir() / "state.db"};
  qvn::DiskSide local{(base_dir() / "local").string(), state, "This computer",
                      qvn::real_clock(), nullptr};
  qvn::NasSide nas{(base_dir() / "nas").string(), state, "NAS"};
};

// One run; `writes` counts the base rows it was about to write.
qvn::Report one_run(Pair& p, long* writes) {
  qvn::LinkSync run(kPair, p.local, p.nas, "sync", p.state);
  if (writes) run._between = [writes](qvn::Action, const std::string&) { ++*writes; };
  return run.run();
}

Pair& steady_pair() {
  static Pair* p = [] {
    build_trees();
    auto* pair = new Pair;
    one_run(*pair, nullptr);  // records every file and fills both caches
    return pair;
  }();
  return *p;
}

std::vector<std::pair<double, double>> g_pairs;  // (bare scans, run) seconds
long g_writes = 0;

void BM_SteadyRun(benchmark::State& state) {
  Pair* p = &steady_pair();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto l = p->local.scan();
    auto r = p->nas.scan();
    double scans = seconds_since(t0);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
    t0 = Clock::now();
    qvn::Report rep = one_run(*p, &g_writes);
    double run = seconds_since(t0);
    state.SetIterationTime(run);
    g_pairs.emplace_back(scans, run);
    if (rep.changes() != 0 || !rep.errors.empty()) state.SkipWithError("the run changed something");
  }
  state.counters["files"] = kFiles;
}

// What the run adds to the scans: reading the base, and the fresh walk of
// this computer's folders.
void BM_ReadBase(benchmark::State& state) {
  Pair& p = steady_pair();
  for (auto _ : state) {
    auto b = p.state.base(kPair);
    auto d = p.state.base_dirs(kPair);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(d);
  }
}

void BM_DirsNow(benchmark::State& state) {
  Pair& p = steady_pair();
  for (auto _ : state) benchmark::DoNotOptimize(qvn::LinkSync::_dirs_now(p.local));
}

BENCHMARK(BM_ReadBase)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DirsNow)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Plan)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlanFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SteadyRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The peak resident memory of this process so far, in KiB (VmHWM: it
// starts afresh with the program, unlike the rusage figure a parent sees).
long own_peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The peak resident memory (KiB) of a process that does one steady run.
long child_peak_kib() {
  std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --one-run '" +
                    base_dir().string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  long kib = -1;
  if (std::fscanf(f, "%ld", &kib) != 1) kib = -1;
  return ::pclose(f) == 0 ? kib : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--one-run") {
    qvn::init_process();
    const fs::path dir = argv[2];
    qvn::State state(dir / "state.db");
    qvn::DiskSide local((dir / "local").string(), state, "This computer", qvn::real_clock(), nullptr);
    qvn::NasSide nas((dir / "nas").string(), state, "NAS");
    qvn::LinkSync run(kPair, local, nas, "sync", state);
    if (run.run().changes() != 0) return 1;
    std::printf("%ld\n", own_peak_kib());
    return 0;
  }
  qvn::init_process();
  qvn::bench::RecordingReporter rep;
  int rc = qvn::bench::run_all(argc, argv, rep);

  double plan = rep.results["BM_Plan"].real_seconds;
  double floor = rep.results["BM_PlanFloor"].real_seconds;
  if (plan > 0)
    std::fprintf(stderr, "plan of 300,000 keys: %.0f ms, %.2fx the bare merge walk (%.0f ms)\n",
                 plan * 1e3, plan / floor, floor * 1e3);
  double base = rep.results["BM_ReadBase"].real_seconds;
  double walk = rep.results["BM_DirsNow"].real_seconds;
  if (base > 0)
    std::fprintf(stderr, "of the steady run: reading the base %.0f ms, the fresh folder walk %.0f ms\n",
                 base * 1e3, walk * 1e3);
  if (!g_pairs.empty()) {
    std::vector<double> ratios, scans, runs;
    for (auto [s, r] : g_pairs) ratios.push_back(r / s), scans.push_back(s), runs.push_back(r);
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    long peak = child_peak_kib();
    std::fprintf(stderr,
                 "steady run of %d files: %.0f ms against %.0f ms for the bare scans of both sides: "
                 "%.2fx (median of %zu, spread %.2f-%.2f; goal <= 1.3x); base rows written %ld "
                 "(goal 0); peak memory of a run %.1f MiB (goal <= 80)\n",
                 kFiles, median(runs) * 1e3, median(scans) * 1e3, median(ratios),
                 ratios.size(), *lo, *hi, g_writes, peak / 1024.0);
  }
  fs::remove_all(base_dir());
  return rc;
}
