// The sync state on 100,000 files: one committed set_base per file (as the
// engine writes them), one cached_sha look-up per file (as a scan of an
// unchanged folder does), and the one-query preload of the same cache.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "qvnsync/storage/state.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 100'000;
const std::string kSha(64, 'c');

fs::path bench_dir() {
  static fs::path p = [] {
    fs::path d = fs::temp_directory_path() / "qvn-bench-state";
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return p;
}

// Microseconds per item over the timed parts of every iteration.
struct PerItem {
  double seconds = 0;
  double items = 0;
  void add(std::chrono::steady_clock::time_point t0, int n) {
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    items += n;
  }
  double us() const { return items > 0 ? seconds / items * 1e6 : 0; }
};

std::string rel(int i) {
  return "folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt";
}

void BM_SetBase(benchmark::State& state) {
  PerItem per;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(bench_dir() / "base.db");
    fs::remove(bench_dir() / "base.db-wal");
    fs::remove(bench_dir() / "base.db-shm");
    auto st = std::make_unique<qvn::State>(bench_dir() / "base.db");
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i)
      st->set_base("0123456789ab:cloud", rel(i), rel(i), kSha, i, qvn::Id(i));
    per.add(t0, kFiles);
  }
  state.counters["us_per_call"] = per.us();
}

qvn::State& cache_state() {
  static std::unique_ptr<qvn::State> st = [] {
    auto s = std::make_unique<qvn::State>(bench_dir() / "cache.db");
    for (int i = 0; i < kFiles; ++i) s->put_sha("/home/u/Sync/" + rel(i), i, 1'000'000 + i, kSha);
    return s;
  }();
  return *st;
}

void BM_CachedSha(benchmark::State& state) {
  auto& st = cache_state();
  PerItem per;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int hits = 0;
    for (int i = 0; i < kFiles; ++i)
      hits += st.cached_sha("/home/u/Sync/" + rel(i), i, 1'000'000 + i).has_value();
    per.add(t0, kFiles);
    if (hits != kFiles) state.SkipWithError("cache misses");
  }
  state.counters["us_per_call"] = per.us();
}

void BM_CachedUnder(benchmark::State& state) {
  auto& st = cache_state();
  PerItem per;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto rows = st.cached_under("/home/u/Sync/");
    per.add(t0, kFiles);
    if (rows.size() != static_cast<std::size_t>(kFiles)) state.SkipWithError("rows missing");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["us_per_file"] = per.us();
}

BENCHMARK(BM_SetBase)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CachedSha)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CachedUnder)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  qvn::bench::RecordingReporter rep;
  int rc = qvn::bench::run_all(argc, argv, rep);
  std::fprintf(stderr,
               "set_base: %.2f us/call, cached_sha: %.2f us/call, cached_under: %.3f us/file "
               "(%d files)\n",
               rep.counter("BM_SetBase", "us_per_call"), rep.counter("BM_CachedSha", "us_per_call"),
               rep.counter("BM_CachedUnder", "us_per_file"), kFiles);
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return rc;
}
