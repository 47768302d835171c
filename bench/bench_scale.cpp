// The scan rows of the scale table on the 100,000-file tree, each next to
// the system tool that does the same work, round by round:
//   no-change scan     DiskSide::scan with a full checksum cache
//                      vs  find DIR -printf '%s %T@\n'
//   first scan         DiskSide::scan with an empty state (hashes every file)
//                      vs  find DIR -type f -print0 | xargs -0 openssl dgst -sha256
//   scan peak memory   the scan's process vs rsync -an over the same tree
// Our scans run in a process of their own (bench_scan_probe) so their peak
// memory is theirs alone. Time ratios use the scan's own time (what a run
// of the engine pays); the whole process's time is in the JSON too.
//
// Rounds: $QVN_BENCH_ROUNDS (default 5); the tree is made once and kept
// (bench_harness.h). JSON on stdout, the table on stderr.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "bench_support.h"
#include "qvnsync/core/json.h"

namespace fs = std::filesystem;
using namespace qvn::bench;

namespace {

struct Probe {
  double scan_seconds = 0;  // the scan call alone
  double process_seconds = 0;
  long max_rss_kib = 0;  // measured from outside
  long sqlite_peak_kib = 0;  // SQLite's own heap at its peak, from inside
  long files = 0, busy = 0;
};

Probe probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {sibling_program("bench_scan_probe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcResult r = run(argv, true);
  if (r.exit_code != 0) throw std::runtime_error("bench_scan_probe failed");
  qvn::Json j = qvn::Json::parse(r.out);
  Probe p;
  p.scan_seconds = j.value("scan_seconds", 0.0);
  p.files = j.value("files", 0L);
  p.busy = j.value("busy", 0L);
  p.sqlite_peak_kib = j.value("sqlite_peak_kib", 0L);
  p.process_seconds = r.seconds;
  p.max_rss_kib = r.max_rss_kib;
  return p;
}

const fs::path& tree() {
  static const fs::path t = cached_tree(TREE_100K);
  return t;
}

// A state whose checksum cache holds the whole tree.
const fs::path& warm_db() {
  static const fs::path db = [] {
    fs::path p = scratch_dir() / "warm.db";
    probe({"scan", tree().string(), p.string()});
    return p;
  }();
  return db;
}

fs::path fresh_db() {
  static int n = 0;
  return scratch_dir() / ("fresh" + std::to_string(n++) + ".db");
}

// Runs `a` and `b` once per round, alternating which goes first.
void side_by_side(int n, const std::function<void()>& a, const std::function<void()>& b) {
  for (int r = 0; r < n; ++r) {
    if (r % 2 == 0) a(), b();
    else b(), a();
  }
}

void put(benchmark::State& state, const std::string& prefix, const Spread& s) {
  state.counters[prefix + "_median"] = s.median;
  state.counters[prefix + "_min"] = s.min;
  state.counters[prefix + "_max"] = s.max;
}

std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& anchor) {
  std::vector<double> out;
  for (std::size_t i = 0; i < ours.size() && i < anchor.size(); ++i)
    out.push_back(ours[i] / anchor[i]);
  return out;
}

struct Row {
  std::string work, unit, goal;
  Spread ours, anchor, ratio;
};
std::vector<Row> table;

void time_rows(benchmark::State& state, const std::string& work, const std::string& goal,
               const std::function<ProcResult()>& anchor_fn,
               const std::function<Probe()>& ours_fn) {
  std::vector<double> anchor, ours, ours_process;
  long files = 0, busy = 0;
  for (auto _ : state) {
    anchor_fn();  // warm the page cache; not counted
    side_by_side(
        rounds(), [&] { anchor.push_back(anchor_fn().seconds); },
        [&] {
          Probe p = ours_fn();
          ours.push_back(p.scan_seconds);
          ours_process.push_back(p.process_seconds);
          files = p.files;
          busy = p.busy;
        });
  }
  put(state, "ratio", spread(ratios(ours, anchor)));
  put(state, "process_ratio", spread(ratios(ours_process, anchor)));
  state.counters["ours_s"] = spread(ours).median;
  state.counters["anchor_s"] = spread(anchor).median;
  state.counters["files"] = static_cast<double>(files);
  state.counters["busy"] = static_cast<double>(busy);
  if (files != TREE_100K.files || busy != 0) state.SkipWithError("the scan did not see every file");
  table.push_back({work, "s", goal, spread(ours), spread(anchor), spread(ratios(ours, anchor))});
  table.push_back({work + " (whole process)", "s", "", spread(ours_process), spread(anchor),
                   spread(ratios(ours_process, anchor))});
}

void BM_NoChangeScan(benchmark::State& state) {
  warm_db();
  time_rows(state, "no-change scan", "<= 1.5x", [] { return anchor_find_stat(tree()); },
            [] { return probe({"scan", tree().string(), warm_db().string()}); });
}

void BM_FirstScan(benchmark::State& state) {
  time_rows(state, "first scan", "<= 1.3x", [] { return anchor_find_sha256(tree()); },
            [] { return probe({"scan", tree().string(), fresh_db().string()}); });
}

// The first scan with its cache writes in one write scope: what the scope
// alone brings before the scans are reworked.
void BM_FirstScanInScope(benchmark::State& state) {
  time_rows(state, "first scan, one write scope", "<= 1.3x",
            [] { return anchor_find_sha256(tree()); },
            [] { return probe({"scan", tree().string(), fresh_db().string(), "scope"}); });
}

void BM_ScanMemory(benchmark::State& state) {
  warm_db();
  const fs::path nowhere = scratch_dir() / "rsync-dst";  // never made: a dry run
  std::vector<double> rsync, again, first, floor, again_sqlite, first_sqlite;
  for (auto _ : state) {
    side_by_side(
        rounds(), [&] { rsync.push_back(anchor_rsync_dry(tree(), nowhere).max_rss_kib / 1024.0); },
        [&] {
          Probe p = probe({"scan", tree().string(), warm_db().string()});
          again.push_back(p.max_rss_kib / 1024.0);
          again_sqlite.push_back(p.sqlite_peak_kib / 1024.0);
          p = probe({"scan", tree().string(), fresh_db().string()});
          first.push_back(p.max_rss_kib / 1024.0);
          first_sqlite.push_back(p.sqlite_peak_kib / 1024.0);
          floor.push_back(probe({"noop"}).max_rss_kib / 1024.0);
        });
  }
  state.counters["no_change_scan_sqlite_mib"] = spread(again_sqlite).median;
  state.counters["first_scan_sqlite_mib"] = spread(first_sqlite).median;
  state.counters["rsync_mib"] = spread(rsync).median;
  state.counters["no_change_scan_mib"] = spread(again).median;
  state.counters["first_scan_mib"] = spread(first).median;
  state.counters["process_floor_mib"] = spread(floor).median;
  put(state, "ratio", spread(ratios(again, rsync)));
  table.push_back({"peak memory, no-change scan", "MiB", "<= 40 MiB", spread(again), spread(rsync),
                   spread(ratios(again, rsync))});
  table.push_back({"peak memory, first scan", "MiB", "<= 40 MiB", spread(first), spread(rsync),
                   spread(ratios(first, rsync))});
  table.push_back({"peak memory, empty process", "MiB", "", spread(floor), spread(rsync),
                   spread(ratios(floor, rsync))});
}

BENCHMARK(BM_NoChangeScan)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FirstScan)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FirstScanInScope)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ScanMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  RecordingReporter rep;
  int rc = run_all(argc, argv, rep);
  std::fprintf(stderr, "\n%d files, %d folders, %lld MiB; medians of %d rounds (min-max)\n",
               TREE_100K.files, TREE_100K.folders,
               static_cast<long long>(TREE_100K.bytes >> 20), rounds());
  for (const auto& r : table) print_row(r.work, r.ours, r.anchor, r.unit, r.ratio, r.goal);
  return rc;
}
