// The scan rows of the scale table, each next to the system tool that does
// the same work, round by round, whole process against whole process:
//   no-change scan     a process that opens the state and runs DiskSide::scan
//                      with a full checksum cache
//                      vs  find DIR -printf '%s %T@\n'
//   first scan         the same with an empty state (hashes every file)
//                      vs  find DIR -type f -print0 | xargs -0 openssl dgst -sha256
//   scan peak memory   the scan's process vs rsync -an over the same tree
// on two trees of 100,000 files in 5,000 folders: TREE_100K (short paths)
// and TREE_W2 (paths of a real folder of documents). Every row gives wall
// time, CPU time (user + system) and peak memory of both; the scan call's
// own time is in the JSON too. The table's head line gives the load;
// $QVN_BENCH_LOAD=n adds n spinning threads for the whole run.
//
// Rounds: $QVN_BENCH_ROUNDS (default 5); the trees are made once and kept
// (bench_harness.h). JSON on stdout, the table on stderr.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "bench_support.h"
#include "qvnsync/core/json.h"

namespace fs = std::filesystem;
using namespace qvn::bench;

namespace {

struct Probe {
  ProcResult proc;
  double scan_seconds = 0;  // the scan call alone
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
  p.proc = std::move(r);
  return p;
}

const TreeSpec& spec_of(const std::string& name) { return name == "w2" ? TREE_W2 : TREE_100K; }

const fs::path& tree(const std::string& name) {
  static std::map<std::string, fs::path> trees;
  auto it = trees.find(name);
  if (it == trees.end()) it = trees.emplace(name, cached_tree(spec_of(name))).first;
  return it->second;
}

// A state whose checksum cache holds the whole tree.
const fs::path& warm_db(const std::string& name) {
  static std::map<std::string, fs::path> dbs;
  auto it = dbs.find(name);
  if (it == dbs.end()) {
    fs::path p = scratch_dir() / ("warm-" + name + ".db");
    probe({"scan", tree(name).string(), p.string()});
    it = dbs.emplace(name, p).first;
  }
  return it->second;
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

struct Row {
  std::string work, goal;
  Measures ours, anchor;
};
std::vector<Row> table;

void time_rows(benchmark::State& state, const std::string& tree_name, const std::string& work,
               const std::string& goal, const std::function<ProcResult()>& anchor_fn,
               const std::function<Probe()>& ours_fn) {
  Measures anchor, ours;
  std::vector<double> scan_call;
  long files = 0, busy = 0;
  for (auto _ : state) {
    anchor_fn();  // warm the page cache; not counted
    side_by_side(
        rounds(), [&] { anchor.add(anchor_fn()); },
        [&] {
          Probe p = ours_fn();
          ours.add(p.proc);
          scan_call.push_back(p.scan_seconds);
          files = p.files;
          busy = p.busy;
        });
  }
  state.counters["ratio"] = spread(ratios(ours.wall, anchor.wall)).median;
  state.counters["cpu_ratio"] = spread(ratios(ours.cpu, anchor.cpu)).median;
  state.counters["ours_s"] = spread(ours.wall).median;
  state.counters["ours_cpu_s"] = spread(ours.cpu).median;
  state.counters["ours_mib"] = spread(ours.mib).median;
  state.counters["scan_call_s"] = spread(scan_call).median;
  state.counters["anchor_s"] = spread(anchor.wall).median;
  state.counters["anchor_cpu_s"] = spread(anchor.cpu).median;
  state.counters["files"] = static_cast<double>(files);
  state.counters["busy"] = static_cast<double>(busy);
  if (files != spec_of(tree_name).files || busy != 0)
    state.SkipWithError("the scan did not see every file");
  table.push_back({tree_name + ": " + work, goal, ours, anchor});
}

const std::string tree_arg(const benchmark::State& state) { return state.range(0) ? "w2" : "short"; }

void BM_NoChangeScan(benchmark::State& state) {
  const std::string t = tree_arg(state);
  warm_db(t);
  time_rows(state, t, "no-change scan vs find -printf", "cpu <= 1.5x",
            [&] { return anchor_find_stat(tree(t)); },
            [&] { return probe({"scan", tree(t).string(), warm_db(t).string()}); });
}

void BM_FirstScan(benchmark::State& state) {
  const std::string t = tree_arg(state);
  time_rows(state, t, "first scan vs find | openssl dgst", "<= 1.3x",
            [&] { return anchor_find_sha256(tree(t)); },
            [&] { return probe({"scan", tree(t).string(), fresh_db().string()}); });
}

// The first scan with its cache writes in one write scope.
void BM_FirstScanInScope(benchmark::State& state) {
  const std::string t = tree_arg(state);
  time_rows(state, t, "first scan, one write scope", "<= 1.3x",
            [&] { return anchor_find_sha256(tree(t)); },
            [&] { return probe({"scan", tree(t).string(), fresh_db().string(), "scope"}); });
}

void BM_ScanMemory(benchmark::State& state) {
  const std::string t = tree_arg(state);
  warm_db(t);
  const fs::path nowhere = scratch_dir() / "rsync-dst";  // never made: a dry run
  Measures rsync, again, first, floor;
  std::vector<double> again_sqlite, first_sqlite;
  for (auto _ : state) {
    side_by_side(
        rounds(), [&] { rsync.add(anchor_rsync_dry(tree(t), nowhere)); },
        [&] {
          Probe p = probe({"scan", tree(t).string(), warm_db(t).string()});
          again.add(p.proc);
          again_sqlite.push_back(p.sqlite_peak_kib / 1024.0);
          p = probe({"scan", tree(t).string(), fresh_db().string()});
          first.add(p.proc);
          first_sqlite.push_back(p.sqlite_peak_kib / 1024.0);
          floor.add(probe({"noop"}).proc);
        });
  }
  state.counters["no_change_scan_sqlite_mib"] = spread(again_sqlite).median;
  state.counters["first_scan_sqlite_mib"] = spread(first_sqlite).median;
  state.counters["rsync_mib"] = spread(rsync.mib).median;
  state.counters["no_change_scan_mib"] = spread(again.mib).median;
  state.counters["first_scan_mib"] = spread(first.mib).median;
  state.counters["process_floor_mib"] = spread(floor.mib).median;
  table.push_back({t + ": memory, no-change scan vs rsync -an", "peak <= 40 MiB", again, rsync});
  table.push_back({t + ": memory, first scan vs rsync -an", "peak <= 40 MiB", first, rsync});
  table.push_back({t + ": memory, empty process vs rsync -an", "", floor, rsync});
}

// Argument 0: the short-path tree; 1: the W2-shaped one.
BENCHMARK(BM_NoChangeScan)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FirstScan)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FirstScanInScope)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ScanMemory)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const BusyLoad busy;
  const std::string load_before = load_line();
  RecordingReporter rep;
  int rc = run_all(argc, argv, rep);
  std::fprintf(stderr, "\n%d files, %d folders, %lld MiB; medians of %d rounds (min-max); %s before, %s after\n",
               TREE_100K.files, TREE_100K.folders,
               static_cast<long long>(TREE_100K.bytes >> 20), rounds(), load_before.c_str(),
               load_line().c_str());
  if (busy.threads() > 0) std::fprintf(stderr, "with %d spinning threads beside\n", busy.threads());
  for (const auto& r : table) print_measures(r.work, r.ours, r.anchor, r.goal);
  return rc;
}
