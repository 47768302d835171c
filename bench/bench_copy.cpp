// NAS copies with their base rows on the 10,000-file tree (TREE_10K,
// 176 MiB / 10), next to `rsync -a --fsync` copying the same tree into an
// empty folder, round by round, the order alternating:
//   NAS copy + base row   NasSide::upload of every file on one thread,
//                         each followed by its base row, in one write
//                         scope whose commits first fsync the folders
//                         the copies touched (what a run's push does)
//   engine run            a whole LinkSync run into an empty NAS folder
//                         with the checksums cached (the transfers go
//                         ahead on the run's workers)
//
//   build/default/bench/bench_copy
//
// Rounds: $QVN_BENCH_ROUNDS (default 3). JSON on stdout, the table on stderr.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "bench_support.h"
#include "qvnsync/engine/link_sync.h"
#include "qvnsync/platform/fs.h"
#include "qvnsync/sides/nas_side.h"
#include "qvnsync/storage/state.h"

namespace fs = std::filesystem;
using namespace qvn::bench;

namespace {

struct Row {
  std::string work;
  Spread ours, anchor, ratio;
};
std::vector<Row> table;

double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every file of the scan copied to `nas` with its base row, as a run's
// pushes do it, on this thread.
void copy_all(qvn::DiskSide& local, const qvn::ScanResult& L, qvn::NasSide& nas, qvn::State& st,
              const std::string& pair) {
  std::mutex m;
  std::set<fs::path> touched;
  qvn::WriteScope scope(st, [&] {
    std::set<fs::path> dirs;
    {
      std::lock_guard g(m);
      dirs.swap(touched);
    }
    for (const auto& d : dirs) qvn::platform::fsync_dir_checked(d);
  });
  for (const auto& [k, d] : L.dirs) nas.make_dir(std::string(d.path));  // parents sort first
  for (const auto& [k, f] : L.files) {
    const std::string rel(f.path);
    nas.upload(local, rel, rel, *f.sha, {}, {}, qvn::PlaceIf::absent(), false);
    {
      std::lock_guard g(m);
      for (fs::path p = nas.abs(rel).parent_path(); p != nas.root.parent_path(); p = p.parent_path())
        touched.insert(p);
    }
    st.set_base(pair, std::string(k), rel, *f.sha, f.size, std::nullopt);
  }
  scope.close();
}

void BM_NasCopy10k(benchmark::State& state) {
  const fs::path tree = cached_tree(TREE_10K);
  std::vector<double> copy, engine, anchor;
  for (auto _ : state) {
    const fs::path dir = scratch_dir() / "copy";
    fs::create_directories(dir);
    qvn::State st(dir / "state.db");
    qvn::DiskSide local(tree.string(), st, "This computer");
    const qvn::ScanResult L = local.scan();  // fills the checksum cache; not timed
    for (int round = 0; round < rounds(3); ++round) {
      const std::string n = std::to_string(round);
      const fs::path a = dir / ("nas-" + n), b = dir / ("run-" + n), r = dir / ("rsync-" + n);
      fs::create_directories(a);
      fs::create_directories(b);
      auto mine = [&] {
        copy.push_back(seconds_of([&] {
          qvn::NasSide nas(a.string(), st, "NAS");
          copy_all(local, L, nas, st, "00000000000" + n + ":nas");
        }));
        engine.push_back(seconds_of([&] {
          qvn::DiskSide here(tree.string(), st, "This computer");
          qvn::NasSide nas(b.string(), st, "NAS");
          qvn::LinkSync sync("10000000000" + n + ":nas", here, nas, "backup", st);
          qvn::Report rep = sync.run();
          if (rep.uploaded != static_cast<int>(L.files.size()) || !rep.errors.empty())
            state.SkipWithError("the run did not copy every file");
        }));
      };
      auto theirs = [&] { anchor.push_back(anchor_rsync_fsync(tree, r).seconds); };
      if (round % 2 == 0) mine(), theirs();
      else theirs(), mine();
      for (const auto& p : {a, b, r}) fs::remove_all(p);
    }
  }
  auto row = [&](const std::string& work, const std::vector<double>& ours, const std::string& key) {
    Spread ratio = spread(ratios(ours, anchor));
    state.counters[key + "_ratio"] = ratio.median;
    state.counters[key + "_ours_s"] = spread(ours).median;
    state.counters[key + "_anchor_s"] = spread(anchor).median;
    table.push_back({work, spread(ours), spread(anchor), ratio});
  };
  row("NAS copy + base row, 10,000 files, one thread, vs rsync -a --fsync", copy, "copy");
  row("engine run into an empty NAS folder, checksums cached, vs rsync -a --fsync", engine, "engine");
}

BENCHMARK(BM_NasCopy10k)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  RecordingReporter rep;
  int rc = run_all(argc, argv, rep);
  std::fprintf(stderr, "\nmedians of %d rounds (min-max)\n", rounds(3));
  for (const auto& r : table) print_row(r.work, r.ours, r.anchor, "s", r.ratio, "<= 1.0x");
  return rc;
}
