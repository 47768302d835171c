// Whole runs of one pair, a local folder and a NAS folder, timed as whole
// processes (sync_pair) next to the tools that do the same work on the same
// trees, round by round, the order alternating:
//   first sync       sync_pair into an empty NAS folder
//                    vs  rsync -a --fsync (a copy made durable, no hashing,
//                        no base), unison and rclone bisync --resync
//   no-change run    sync_pair again
//                    vs  find A B (the bare walk of both trees), the same
//                        walk reading every file's status (find -printf),
//                        rsync -an, unison and rclone bisync with nothing
//                        to do
//   1 % changed      sync_pair after every 100th file of A was rewritten
//                    vs  rsync -a, unison and rclone bisync
//   peak memory      of each sync_pair process
// Trees (bench_harness.h): TREE_10K_450 (10,000 files, 450 MiB) and
// TREE_100K (100,000 files, 176 MiB, 5,000 folders); each round copies the
// tree afresh. unison and rclone rows appear when the programs are there.
//
//   build/default/bench/bench_pair [--benchmark_filter=10k|100k]
//
// Rounds: $QVN_BENCH_ROUNDS (default 3). JSON on stdout, the table on stderr.
#include <fcntl.h>
#include <sys/stat.h>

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

struct Row {
  std::string work, unit, goal;
  Spread ours, anchor, ratio;
};
std::vector<Row> table;

std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& anchor) {
  std::vector<double> out;
  for (std::size_t i = 0; i < ours.size() && i < anchor.size(); ++i) out.push_back(ours[i] / anchor[i]);
  return out;
}

// One sync_pair process: its time, peak memory and report.
struct Ours {
  double seconds = 0;
  double mib = 0;
  qvn::Json report;
};

Ours sync_pair(const fs::path& a, const fs::path& b, const fs::path& data) {
  ProcResult r = run({sibling_program("sync_pair").string(), "--local", a.string(), "--nas",
                      b.string(), "--data", data.string()},
                     true);
  if (r.exit_code != 0) throw std::runtime_error("sync_pair failed with " + std::to_string(r.exit_code));
  return {r.seconds, r.max_rss_kib / 1024.0, qvn::Json::parse(r.out)};
}

// Rewrites every 100th file below `root` with new bytes of the same size
// and a time well in the past (so no scan takes it for busy). Returns how
// many now hold other content (an empty file stays what it was).
int change_one_percent(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  int n = 0;
  for (std::size_t i = 0; i < files.size(); i += 100) {
    const auto size = fs::file_size(files[i]);
    n += size > 0;
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 131 + i) & 0xff);
    FILE* f = std::fopen(files[i].c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, size, f) != size || std::fclose(f) != 0)
      throw std::runtime_error("cannot rewrite " + files[i].string());
    timespec t[2] = {{1'609'459'200, 0}, {1'609'459'200, 0}};  // 2021-01-01
    ::utimensat(AT_FDCWD, files[i].c_str(), t, 0);
  }
  return n;
}

// The times of one tool over the rounds.
struct Series {
  std::vector<double> first, steady, changed;
};

void pair_rows(benchmark::State& state, const TreeSpec& spec, const std::string& name) {
  const fs::path tree = cached_tree(spec);
  const bool unison = have_program("unison"), rclone = have_program("rclone");
  Series ours, anchor, uni, rcl;
  std::vector<double> steady_stat, steady_dry;  // two more walks for the no-change run
  std::vector<double> mem_first, mem_steady, mem_changed;
  std::map<std::string, double> counts;
  for (auto _ : state) {
    for (int round = 0; round < rounds(3); ++round) {
      const fs::path dir = scratch_dir() / (name + "-" + std::to_string(round));
      const fs::path a = dir / "A", b = dir / "B", data = dir / "data", r = dir / "R",
                     u = dir / "U", c = dir / "C";
      fs::create_directories(dir);
      if (run({"cp", "-a", tree.string(), a.string()}).exit_code != 0)
        throw std::runtime_error("cannot copy the tree");
      for (const auto& d : {b, r, u, c}) fs::create_directories(d);

      // Every tool in turn, ours first in even rounds and last in odd ones.
      // Each starts once the disk has written what the one before left
      // unwritten, so that no tool is timed against another's writeback.
      auto quiet = [](const std::function<void()>& tool) {
        run({"sync"});
        tool();
      };
      auto each = [&](const std::function<void()>& mine, const std::vector<std::function<void()>>& theirs) {
        if (round % 2 == 0) quiet(mine);
        for (const auto& t : theirs) quiet(t);
        if (round % 2 == 1) quiet(mine);
      };
      each([&] {
             Ours o = sync_pair(a, b, data);
             ours.first.push_back(o.seconds);
             mem_first.push_back(o.mib);
             counts["first_uploaded"] = o.report.value("uploaded", 0.0);
           },
           {[&] { anchor.first.push_back(anchor_rsync_fsync(a, r).seconds); },
            [&] { if (unison) uni.first.push_back(anchor_unison(a, u, dir / "unison").seconds); },
            [&] { if (rclone) rcl.first.push_back(anchor_rclone_bisync(a, c, dir / "rclone", true).seconds); }});
      each([&] {
             Ours o = sync_pair(a, b, data);
             ours.steady.push_back(o.seconds);
             mem_steady.push_back(o.mib);
             counts["steady_changes"] = o.report.value("uploaded", 0.0) + o.report.value("downloaded", 0.0);
           },
           {[&] { anchor.steady.push_back(anchor_find_both(a, b).seconds); },
            [&] {
              steady_stat.push_back(run({"find", a.string(), b.string(), "-printf", "%s %T@\\n"}).seconds);
            },
            [&] { steady_dry.push_back(anchor_rsync_dry(a, b).seconds); },
            [&] { if (unison) uni.steady.push_back(anchor_unison(a, u, dir / "unison").seconds); },
            [&] { if (rclone) rcl.steady.push_back(anchor_rclone_bisync(a, c, dir / "rclone", false).seconds); }});
      counts["changed_files"] = change_one_percent(a);
      each([&] {
             Ours o = sync_pair(a, b, data);
             ours.changed.push_back(o.seconds);
             mem_changed.push_back(o.mib);
             counts["changed_uploaded"] = o.report.value("uploaded", 0.0);
           },
           {[&] { anchor.changed.push_back(anchor_rsync(a, r).seconds); },
            [&] { if (unison) uni.changed.push_back(anchor_unison(a, u, dir / "unison").seconds); },
            [&] { if (rclone) rcl.changed.push_back(anchor_rclone_bisync(a, c, dir / "rclone", false).seconds); }});
      fs::remove_all(dir);
    }
  }
  for (const auto& [k, v] : counts) state.counters[k] = v;
  if (counts["first_uploaded"] != spec.files || counts["changed_uploaded"] != counts["changed_files"] ||
      counts["steady_changes"] != 0)
    state.SkipWithError("a run did not do what it should have");

  auto row = [&](const std::string& work, const std::string& goal, const std::vector<double>& mine,
                 const std::vector<double>& other, const std::string& key) {
    if (other.empty()) return;
    Spread ratio = spread(ratios(mine, other));
    state.counters[key + "_ratio"] = ratio.median;
    state.counters[key + "_ours_s"] = spread(mine).median;
    state.counters[key + "_anchor_s"] = spread(other).median;
    table.push_back({name + ": " + work, "s", goal, spread(mine), spread(other), ratio});
  };
  row("first sync vs rsync -a --fsync", "<= 1.0x", ours.first, anchor.first, "first_rsync");
  row("first sync vs unison", "", ours.first, uni.first, "first_unison");
  row("first sync vs rclone bisync --resync", "", ours.first, rcl.first, "first_rclone");
  row("no-change run vs find A B", "<= 2x", ours.steady, anchor.steady, "steady_find");
  row("no-change run vs find A B -printf '%s %T@' (reads every status)", "", ours.steady, steady_stat,
      "steady_find_stat");
  row("no-change run vs rsync -an A/ B/", "", ours.steady, steady_dry, "steady_rsync_dry");
  row("no-change run vs unison", "", ours.steady, uni.steady, "steady_unison");
  row("no-change run vs rclone bisync", "", ours.steady, rcl.steady, "steady_rclone");
  row("1% changed vs rsync -a", "<= 1.5x", ours.changed, anchor.changed, "changed_rsync");
  row("1% changed vs unison", "", ours.changed, uni.changed, "changed_unison");
  row("1% changed vs rclone bisync", "", ours.changed, rcl.changed, "changed_rclone");
  const std::string mem_goal = spec.files >= 100'000 ? "<= 150 MiB" : "";
  for (const auto& [work, v] : {std::pair{"peak memory, first sync", &mem_first},
                                std::pair{"peak memory, no-change run", &mem_steady},
                                std::pair{"peak memory, 1% changed", &mem_changed}}) {
    Spread s = spread(*v);
    state.counters[std::string(work) + " MiB"] = s.median;
    table.push_back({name + ": " + work, "MiB", mem_goal, s, Spread{}, Spread{}});
  }
}

void BM_Pair10k(benchmark::State& state) { pair_rows(state, TREE_10K_450, "10k"); }
void BM_Pair100k(benchmark::State& state) { pair_rows(state, TREE_100K, "100k"); }

BENCHMARK(BM_Pair10k)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Pair100k)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  RecordingReporter rep;
  int rc = run_all(argc, argv, rep);
  std::fprintf(stderr, "\nmedians of %d rounds (min-max)\n", rounds(3));
  for (const auto& r : table) print_row(r.work, r.ours, r.anchor, r.unit, r.ratio, r.goal);
  return rc;
}
