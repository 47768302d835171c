// DiskSide::scan over 100,000 small files in 1,000 folders: the first scan
// (hashing everything) and a scan with nothing changed, each next to a
// plain readdir + lstat walk of the same tree. The no-change scan must stay
// within 3x of the plain walk and read no file content.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/storage/state.h"

namespace fs = std::filesystem;

namespace {

// Three benchmarks share one tree, which the first call of base() builds and main removes after
// the results are printed. The plain walk sets the baseline, the first scan starts from a new
// state database, and the no-change scan keeps one database and counts file opens. The reporter
// hands main the times by benchmark name, and main prints both scans as multiples of the walk.
constexpr int kFolders = 1000;
constexpr int kPerFolder = 100;

// The static builds the tree once per process, and the pid in its name keeps runs at the same time
// apart. Folder 250 lands in group2/folder250. The databases lie beside "tree", not in it, so no
// scan counts them.
const fs::path& base() {
  static fs::path p = [] {
    fs::path b = fs::temp_directory_path() / ("qvn-bench-scan-" + std::to_string(::getpid()));
    fs::remove_all(b);
    for (int d = 0; d < kFolders; ++d) {
      fs::path dir = b / "tree" / ("group" + std::to_string(d / 100)) / ("folder" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kPerFolder; ++f)
        std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << "content " << d << "/" << f;
    }
    // Make every file old enough not to be busy.
    int rc = std::system(("find '" + (b / "tree").string() + "' -type f -exec touch -d '2020-01-01' {} +").c_str());
    if (rc != 0) std::fprintf(stderr, "could not age the files\n");
    return b;
  }();
  return p;
}

long plain_walk(const fs::path& dir) {
  long n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    // Skips just "." and "..", which would otherwise make the recursion loop; names like ".a" or
    // "..b" still count.
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
    fs::path p = dir / e->d_name;
    struct stat st{};
    // lstat does not follow links, so a link to a folder counts as one entry and is not entered.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) n += plain_walk(p);
    else ++n;
  }
  ::closedir(d);
  return n;
}

void BM_PlainWalk(benchmark::State& state) {
  const fs::path tree = base() / "tree";
  long n = 0;
  for (auto _ : state) n = plain_walk(tree);
  state.counters["files"] = static_cast<double>(n);
}

void BM_FirstScan(benchmark::State& state) {
  const fs::path tree = base() / "tree";
  int db = 0;
  std::size_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new name per iteration (first0.db, first1.db) keeps the checksum cache empty; a reused one
    // would turn this into a no-change scan.
    auto st = std::make_unique<qvn::State>(base() / ("first" + std::to_string(db++) + ".db"));
    qvn::DiskSide side(tree.string(), *st, "This computer", qvn::real_clock(), nullptr);
    state.ResumeTiming();
    files = side.scan().files.size();
  }
  state.counters["files"] = static_cast<double>(files);
}

void BM_NoChangeScan(benchmark::State& state) {
  const fs::path tree = base() / "tree";
  qvn::State st(base() / "warm.db");
  qvn::DiskSide side(tree.string(), st, "This computer", qvn::real_clock(), nullptr);
  side.scan();  // fills the checksum cache
  long opened = 0;
  // Set after the warming scan, so its opens are not counted; the total covers all timed
  // iterations.
  side._fault = [&](std::string_view op, const std::string&) {
    if (op == "open") ++opened;
  };
  std::size_t files = 0;
  for (auto _ : state) files = side.scan().files.size();
  state.counters["files"] = static_cast<double>(files);
  state.counters["files_read"] = static_cast<double>(opened);
}

BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NoChangeScan)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  qvn::bench::RecordingReporter rep;
  int rc = qvn::bench::run_all(argc, argv, rep);
  double walk = rep.results["BM_PlainWalk"].real_seconds;
  double first = rep.results["BM_FirstScan"].real_seconds;
  double again = rep.results["BM_NoChangeScan"].real_seconds;
  // Without a walk time there is nothing to divide by. A walk of 0.2 s and a rescan of 0.5 s print
  // as 2.50x.
  if (walk > 0) {
    std::fprintf(stderr, "plain walk %.0f ms; first scan %.0f ms (%.2fx); no-change scan %.0f ms (%.2fx, goal <= 3x), files read %.0f (goal 0)\n",
                 walk * 1e3, first * 1e3, first / walk, again * 1e3, again / walk,
                 rep.counter("BM_NoChangeScan", "files_read"));
  }
  fs::remove_all(base());
  return rc;
}
