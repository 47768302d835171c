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
//   1 % changed      sync_pair after every 100th file of A was rewritten,
//                    0.1 % of the files added and 0.1 % deleted
//                    vs  rsync -a --delete, unison and rclone bisync
// Every row gives wall time, CPU time (user + system of the whole process
// and its children) and peak memory of ours and of the tool beside it.
// Trees (bench_harness.h): TREE_10K_450 (10,000 files, 450 MiB), TREE_100K
// (100,000 files, 176 MiB, 5,000 folders, short paths) and TREE_W2 (the
// same counts with paths of a real folder of documents); each round copies
// the tree afresh. unison and rclone rows appear when the programs are
// there and $QVN_BENCH_NO_PEERS is unset (their rounds on 100,000 files
// take minutes). The table's head line gives the machine's load;
// $QVN_BENCH_LOAD=n adds n spinning threads for the whole run.
//
//   build/default/bench/bench_pair [--benchmark_filter=10k|100k|w2]
//
// Rounds: $QVN_BENCH_ROUNDS (default 3). JSON on stdout, the table on stderr.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
  std::string work, goal;
  Measures ours, anchor;
};
std::vector<Row> table;

// One sync_pair process: its measures and report.
struct Ours {
  ProcResult proc;
  qvn::Json report;
};

Ours sync_pair(const fs::path& a, const fs::path& b, const fs::path& data) {
  ProcResult r = run({sibling_program("sync_pair").string(), "--local", a.string(), "--nas",
                      b.string(), "--data", data.string()},
                     true);
  if (r.exit_code != 0) throw std::runtime_error("sync_pair failed with " + std::to_string(r.exit_code));
  qvn::Json report = qvn::Json::parse(r.out);
  return {std::move(r), std::move(report)};
}

void write_file(const fs::path& p, std::size_t size, std::size_t salt) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 131 + salt) & 0xff);
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, size, f) != size || std::fclose(f) != 0)
    throw std::runtime_error("cannot write " + p.string());
  timespec t[2] = {{1'609'459'200, 0}, {1'609'459'200, 0}};  // 2021-01-01
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

struct Changes {
  int changed = 0, added = 0, deleted = 0;
};

// Rewrites every 100th file below `root` with new bytes of the same size,
// adds a new file beside every 1000th and deletes another 0.1 %, all with
// times well in the past (so no scan takes a file for busy). Counts what it
// did (an empty file rewritten stays what it was).
Changes change_one_percent(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  Changes c;
  for (std::size_t i = 0; i < files.size(); i += 100) {
    const auto size = fs::file_size(files[i]);
    c.changed += size > 0;
    write_file(files[i], size, i);
  }
  for (std::size_t i = 0; i < files.size(); i += 1000) {
    write_file(files[i].parent_path() / ("added " + std::to_string(i) + ".txt"), 100 + i % 4000, i);
    ++c.added;
  }
  for (std::size_t i = 50; i < files.size(); i += 1000) {
    fs::remove(files[i]);
    ++c.deleted;
  }
  return c;
}

// The measures of one tool over the rounds.
struct Series {
  Measures first, steady, changed;
};

void pair_rows(benchmark::State& state, const TreeSpec& spec, const std::string& name) {
  const fs::path tree = cached_tree(spec);
  const bool peers = !std::getenv("QVN_BENCH_NO_PEERS");
  const bool unison = peers && have_program("unison"), rclone = peers && have_program("rclone");
  Series ours, anchor, uni, rcl;
  Measures steady_stat, steady_dry;  // two more walks for the no-change run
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
             ours.first.add(o.proc);
             counts["first_uploaded"] = o.report.value("uploaded", 0.0);
           },
           {[&] { anchor.first.add(anchor_rsync_fsync(a, r)); },
            [&] { if (unison) uni.first.add(anchor_unison(a, u, dir / "unison")); },
            [&] { if (rclone) rcl.first.add(anchor_rclone_bisync(a, c, dir / "rclone", true)); }});
      each([&] {
             Ours o = sync_pair(a, b, data);
             ours.steady.add(o.proc);
             counts["steady_changes"] = o.report.value("uploaded", 0.0) + o.report.value("downloaded", 0.0);
           },
           {[&] { anchor.steady.add(anchor_find_both(a, b)); },
            [&] { steady_stat.add(run({"find", a.string(), b.string(), "-printf", "%s %T@\\n"})); },
            [&] { steady_dry.add(anchor_rsync_dry(a, b)); },
            [&] { if (unison) uni.steady.add(anchor_unison(a, u, dir / "unison")); },
            [&] { if (rclone) rcl.steady.add(anchor_rclone_bisync(a, c, dir / "rclone", false)); }});
      const Changes ch = change_one_percent(a);
      counts["changed_files"] = ch.changed;
      counts["added_files"] = ch.added;
      counts["deleted_files"] = ch.deleted;
      each([&] {
             Ours o = sync_pair(a, b, data);
             ours.changed.add(o.proc);
             counts["changed_uploaded"] = o.report.value("uploaded", 0.0);
             counts["changed_deleted_there"] = o.report.value("deleted_there", 0.0);
           },
           {[&] { anchor.changed.add(anchor_rsync_delete(a, r)); },
            [&] { if (unison) uni.changed.add(anchor_unison(a, u, dir / "unison")); },
            [&] { if (rclone) rcl.changed.add(anchor_rclone_bisync(a, c, dir / "rclone", false)); }});
      fs::remove_all(dir);
    }
  }
  for (const auto& [k, v] : counts) state.counters[k] = v;
  if (counts["first_uploaded"] != spec.files ||
      counts["changed_uploaded"] != counts["changed_files"] + counts["added_files"] ||
      counts["changed_deleted_there"] != counts["deleted_files"] || counts["steady_changes"] != 0)
    state.SkipWithError("a run did not do what it should have");

  auto row = [&](const std::string& work, const std::string& goal, const Measures& mine,
                 const Measures& other, const std::string& key) {
    if (other.wall.empty()) return;
    state.counters[key + "_ratio"] = spread(ratios(mine.wall, other.wall)).median;
    state.counters[key + "_cpu_ratio"] = spread(ratios(mine.cpu, other.cpu)).median;
    state.counters[key + "_ours_s"] = spread(mine.wall).median;
    state.counters[key + "_ours_cpu_s"] = spread(mine.cpu).median;
    state.counters[key + "_ours_mib"] = spread(mine.mib).median;
    state.counters[key + "_anchor_s"] = spread(other.wall).median;
    table.push_back({name + ": " + work, goal, mine, other});
  };
  const std::string mem_goal = spec.files >= 100'000 ? "; peak <= 150 MiB" : "";
  row("first sync vs rsync -a --fsync", "<= 1.0x" + mem_goal, ours.first, anchor.first, "first_rsync");
  row("first sync vs unison", "", ours.first, uni.first, "first_unison");
  row("first sync vs rclone bisync --resync", "", ours.first, rcl.first, "first_rclone");
  row("no-change run vs find A B", "<= 2x" + mem_goal, ours.steady, anchor.steady, "steady_find");
  row("no-change run vs find A B -printf '%s %T@'", "cpu <= 1.5x", ours.steady, steady_stat,
      "steady_find_stat");
  row("no-change run vs rsync -an A/ B/", "", ours.steady, steady_dry, "steady_rsync_dry");
  row("no-change run vs unison", "", ours.steady, uni.steady, "steady_unison");
  row("no-change run vs rclone bisync", "", ours.steady, rcl.steady, "steady_rclone");
  row("1% changed vs rsync -a --delete", "<= 1.5x" + mem_goal, ours.changed, anchor.changed,
      "changed_rsync");
  row("1% changed vs unison", "", ours.changed, uni.changed, "changed_unison");
  row("1% changed vs rclone bisync", "", ours.changed, rcl.changed, "changed_rclone");
}

void BM_Pair10k(benchmark::State& state) { pair_rows(state, TREE_10K_450, "10k"); }
void BM_Pair100k(benchmark::State& state) { pair_rows(state, TREE_100K, "100k"); }
void BM_PairW2(benchmark::State& state) { pair_rows(state, TREE_W2, "100k-w2"); }

BENCHMARK(BM_Pair10k)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Pair100k)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PairW2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const BusyLoad busy;
  const std::string load_before = load_line();
  RecordingReporter rep;
  int rc = run_all(argc, argv, rep);
  std::fprintf(stderr, "\nmedians of %d rounds (min-max); %s before, %s after\n", rounds(3),
               load_before.c_str(), load_line().c_str());
  if (busy.threads() > 0) std::fprintf(stderr, "with %d spinning threads beside\n", busy.threads());
  for (const auto& r : table) print_measures(r.work, r.ours, r.anchor, r.goal);
  return rc;
}
