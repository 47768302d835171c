#pragma once
// The scale benchmarks' kit: a large test tree made once and reused, the
// system tools that do the same work as ours (the anchors), runs of a child
// process with its time and peak memory, and the spread of several rounds.
//
//   const fs::path tree = qvn::bench::cached_tree(qvn::bench::TREE_100K);
//   std::vector<double> ratios;
//   for (int r = 0; r < qvn::bench::rounds(); ++r) {
//     auto anchor = qvn::bench::anchor_find_stat(tree);
//     auto ours = qvn::bench::run({probe, "scan", tree, db});
//     ratios.push_back(ours.seconds / anchor.seconds);
//   }
//   auto s = qvn::bench::spread(ratios);  // median, min, max
//
// The machine is shared and noisy: compare ours with its anchor in the same
// round, alternate which runs first, and report the spread of the rounds.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qvn::bench {

// ------------------------------------------------------------------ trees

// A tree of `files` files in `folders` folders (the root not counted)
// holding `bytes` bytes in all. The same spec always gives the same names,
// sizes, contents and times.
// `deep` picks the shape of a user's folder of documents (see cached_tree).
struct TreeSpec {
  int files;
  int folders;
  std::int64_t bytes;
  std::uint64_t seed;
  bool deep = false;
};

// 100,000 files in 5,000 folders, 176 MiB: the tree of the scale goals.
inline constexpr TreeSpec TREE_100K{100'000, 5'000, std::int64_t{176} << 20, 1};
// A tenth of it, for the writes measured against `rsync -a --fsync`.
inline constexpr TreeSpec TREE_10K{10'000, 500, (std::int64_t{176} << 20) / 10, 2};
// 10,000 larger files, 450 MiB: the first-sync tree where copying, not the
// count of files, takes the time.
inline constexpr TreeSpec TREE_10K_450{10'000, 500, std::int64_t{450} << 20, 3};

// The same count of files, folders and bytes with the paths of a real
// folder of documents: paths of about 70 bytes on average, about four
// names deep (TREE_100K's are about 33 bytes, two names deep). Per-file
// costs that grow with the path (its copies, its lookups) show here.
inline constexpr TreeSpec TREE_W2{100'000, 5'000, std::int64_t{176} << 20, 4, true};

// The root of the tree of `spec`, made on first use under
// /tmp/qvn-bench-trees (or $QVN_BENCH_TREES) and kept for later runs and
// other benchmark programs; a file lock keeps two programs from making it
// at once. Treat it as read-only: copy it to change it.
//
// Shape: folders/100 top folders (at least one), the other folders spread
// one level below them; file i lives in folder i % folders. A deep tree
// puts ten times the top folders on a second level and the rest on a third,
// with longer names at each level. About one name
// in twenty holds non-ASCII letters. Sizes are skewed (most files small, a
// few up to about 200 KiB) and scaled to the total; contents are random
// bytes, so hashing costs what it would on real files. Every file's and
// folder's time is in 2020, so no scan takes a file for busy.
std::filesystem::path cached_tree(const TreeSpec& spec);

// --------------------------------------------------------------- processes

struct ProcResult {
  double seconds = 0;      // wall time from start to exit
  double cpu_seconds = 0;  // user + system time of the process and its waited-for children
  long max_rss_kib = 0;    // peak resident memory of the process or any child it waited for
  int exit_code = -1;      // the exit status; 128 + signal when killed
  std::string out;         // its stdout when captured
};

// Runs `argv` (no shell) and waits for it. stdout goes to /dev/null unless
// `capture` is set; stderr is inherited. Peak memory comes from wait4's
// resource use of this one child (ru_maxrss, its waited-for children
// included), so runs never blur into each other.
ProcResult run(const std::vector<std::string>& argv, bool capture = false);

// A program built next to the running one (bench/<name>).
std::filesystem::path sibling_program(const std::string& name);

// ----------------------------------------------------------------- anchors

// `find DIR -printf '%s %T@\n'` to /dev/null: a listing with sizes and
// times, what a scan with nothing changed must do.
ProcResult anchor_find_stat(const std::filesystem::path& dir);
// `find DIR -type f -print0 | xargs -0 openssl dgst -sha256` to /dev/null:
// every file hashed, what a first scan must do.
ProcResult anchor_find_sha256(const std::filesystem::path& dir);
// `rsync -an SRC/ DST/`: a dry-run comparison of two trees; its peak memory
// is the anchor of a scan's.
ProcResult anchor_rsync_dry(const std::filesystem::path& src, const std::filesystem::path& dst);
// `rsync -a --fsync SRC/ DST/`: a copy that makes every file durable, the
// anchor of placing files (with their base rows) and of NAS copies.
ProcResult anchor_rsync_fsync(const std::filesystem::path& src,
                              const std::filesystem::path& dst);

// `rsync -a SRC/ DST/`: a copy of what changed, nothing made durable.
ProcResult anchor_rsync(const std::filesystem::path& src, const std::filesystem::path& dst);
// `rsync -a --delete SRC/ DST/`: the same, files gone from SRC removed
// from DST too.
ProcResult anchor_rsync_delete(const std::filesystem::path& src, const std::filesystem::path& dst);
// `find A B` to /dev/null: the bare walk of two trees.
ProcResult anchor_find_both(const std::filesystem::path& a, const std::filesystem::path& b);
// Two-way tools with a base of their own, where Debian has them (see
// have_program): `unison A B -batch ...` with its archive in `state`, and
// `rclone bisync A B` with its listings in `state` (`--resync` on the first
// run, which has no listings yet).
ProcResult anchor_unison(const std::filesystem::path& a, const std::filesystem::path& b,
                         const std::filesystem::path& state);
ProcResult anchor_rclone_bisync(const std::filesystem::path& a, const std::filesystem::path& b,
                                const std::filesystem::path& state, bool first);
// Whether a program of that name is on the PATH.
bool have_program(const std::string& name);

// ----------------------------------------------------------------- rounds

// How many side-by-side rounds to run: $QVN_BENCH_ROUNDS, else `fallback`.
int rounds(int fallback = 5);

struct Spread {
  double median = 0, min = 0, max = 0;
  int n = 0;
};
Spread spread(std::vector<double> values);

// One line of the table on stderr:
//   <work>  ours <x> <unit>  anchor <y> <unit>  ratio <median>x (<min>-<max>, n=<n>)  goal <goal>
void print_row(const std::string& work, const Spread& ours, const Spread& anchor,
               const std::string& unit, const Spread& ratio, const std::string& goal);

// One program's rounds: wall time, CPU time (user + system) and peak
// resident memory, one value per round.
struct Measures {
  std::vector<double> wall, cpu, mib;
  void add(const ProcResult& r) {
    wall.push_back(r.seconds);
    cpu.push_back(r.cpu_seconds);
    mib.push_back(static_cast<double>(r.max_rss_kib) / 1024.0);
  }
};

// Element-wise ratios of two series of rounds (as long as the shorter one).
std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& anchor);

// One row of the whole-process tables on stderr: wall time, CPU time and
// peak memory of ours and its anchor, medians over the rounds, and the
// ratios of wall and CPU time (median and range):
//   <work>  wall <x> s vs <y> s = <r>x (<min>-<max>)  cpu ...  peak <m> vs <n> MiB  goal <goal>
void print_measures(const std::string& work, const Measures& ours, const Measures& anchor,
                    const std::string& goal);

// The machine's load averages (1, 5 and 15 minutes) as /proc/loadavg says,
// and the count of processors, for the line that heads a table.
std::string load_line();

// $QVN_BENCH_LOAD threads (none when unset) that spin on the CPU for the
// life of this object: the benchmark then runs on a machine as busy as a
// user's often is (about one spinning thread per core), whatever else runs.
class BusyLoad {
 public:
  BusyLoad();
  ~BusyLoad();
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A fresh, empty scratch folder for this process under the system's
// temporary folder, removed with its contents when the process exits
// normally.
const std::filesystem::path& scratch_dir();

}  // namespace qvn::bench
