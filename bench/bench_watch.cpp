// The directory watcher on a tree of 5,000 folders (50 x 100):
// - setting up the watches on it, next to a bare walk of the same tree
//   (opendir + readdir + lstat of every entry);
// - 100,000 new files written into it (20 a folder) while it is watched,
//   with the service's handler (the download-prefix test and the kick): the
//   watcher thread's CPU time next to the writing thread's, the time from
//   the last write to its kick, and how often events were lost.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "qvnsync/core/event.h"
#include "qvnsync/platform/dir_watcher.h"
#include "qvnsync/service/watch.h"

namespace fs = std::filesystem;

namespace {

// Measures how fast a directory watcher gets ready and how well it keeps up with a burst of new
// files. The benchmarks share one folder tree under the temp directory, built on first use and
// deleted by main. Watcher threads report back in two ways: a process-wide hook fills Ready once a
// watcher is set up, and the storm's handler fills a Storm until it sees a sentinel file written
// last. CPU figures are differences between readings taken on the same thread, and main turns the
// results into ratios.
constexpr int kGroups = 50;
constexpr int kPerGroup = 100;  // 5,000 folders
constexpr int kFilesPerFolder = 20;  // 100,000 files

// Counts the calling thread only, so it must be called on the thread being measured: the watcher's
// readings are taken inside its hook and handler.
double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// This clock is common to all threads, so a time taken in the handler can be subtracted from one
// taken by the writer.
double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const fs::path& tree() {
  static fs::path p = [] {
    fs::path b = fs::temp_directory_path() / ("qvn-bench-watch-" + std::to_string(::getpid()));
    fs::remove_all(b);
    for (int g = 0; g < kGroups; ++g)
      for (int d = 0; d < kPerGroup; ++d)
        fs::create_directories(b / ("group" + std::to_string(g)) / ("folder" + std::to_string(d)));
    return b;
  }();
  return p;
}

// Maps 0 to 4,999 onto the tree: 237 is group2/folder37, and 4,999 is group49/folder99.
std::string folder(int n) {
  return (tree() / ("group" + std::to_string(n / kPerGroup)) / ("folder" + std::to_string(n % kPerGroup)))
      .string();
}

// Counts the entries below `dir`, files as well as folders: 50 groups and their 5,000 folders make
// 5,050. A folder that can't be opened counts as empty.
long bare_walk(const std::string& dir) {
  long n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    // Skips exactly "." and "..", without which the recursion would never end. Other names that
    // start with a dot are kept.
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
    std::string p = dir + "/" + e->d_name;
    // lstat doesn't follow symbolic links, so a link to a folder is counted but not entered.
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) n += bare_walk(p);
  }
  ::closedir(d);
  return n;
}

// Signalled by the watcher's ready hook, with the watcher thread's CPU time.
struct Ready {
  std::mutex m;
  std::condition_variable cv;
  const qvn::platform::DirWatcher* w = nullptr;
  double cpu = 0;
  // Clearing `w` matters because a later watcher may get the same address, and an old value would
  // make it look ready too early. The pointer is only compared, never followed.
  void wait_for(const qvn::platform::DirWatcher& which) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return w == &which; });
    w = nullptr;
  }
};
Ready& ready() {
  // The object is never freed, so the pointer held by the hook stays valid until the process ends.
  static Ready& r = *[] {
    auto* r = new Ready;
    qvn::platform::testing::set_ready_hook([r](const qvn::platform::DirWatcher& w) {
      {
        std::lock_guard lk(r->m);
        r->w = &w;
        r->cpu = thread_cpu();
      }
      r->cv.notify_all();
    });
    return r;
  }();
  return r;
}

void BM_BareWalk(benchmark::State& state) {
  long n = 0;
  for (auto _ : state) n = bare_walk(tree().string());
  state.counters["folders"] = static_cast<double>(n);
}

void BM_WatchSetup(benchmark::State& state) {
  for (auto _ : state) {
    auto w = qvn::platform::make_dir_watcher();
    w->add(tree(), [](const std::string&) {});
    w->start();
    // The timed part lasts until the hook reports this watcher, not just until start() returns.
    // Stopping it is left out.
    ready().wait_for(*w);
    state.PauseTiming();
    w->stop();
    state.ResumeTiming();
  }
}

// What the handler of one storm saw.
struct Storm {
  std::atomic<double> kick_at{0};
  qvn::EventFlag wake;
  std::atomic<long> events{0};
  std::atomic<long> lost{0};
  std::string root, sentinel;
  std::mutex m;
  std::condition_variable cv;
  bool seen = false;
  double seen_at = 0, seen_cpu = 0;
};

void BM_CreateStorm(benchmark::State& state) {
  const std::string root = tree().string();
  double watcher_cpu = 0, writer_cpu = 0, kick_s = 0;
  long events = 0, lost = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_shared<Storm>();
    s->root = root;
    // Lies in the last folder and is written after everything else, so its event marks the end of
    // the burst. The round number makes it a new file, as those of earlier rounds stay in the
    // tree.
    s->sentinel = folder(kGroups * kPerGroup - 1) + "/sentinel" + std::to_string(round);
    auto w = qvn::platform::make_dir_watcher();
    // The handler holds its own reference to the Storm, which keeps the data alive for as long as
    // the handler exists.
    w->add(tree(), [s](const std::string& p) {
      s->events.fetch_add(1, std::memory_order_relaxed);
      if (qvn::wakes_sync(p)) qvn::kick(s->kick_at, s->wake, qvn::real_clock());
      // An event that names the root itself, rather than something inside it, is counted as a
      // report of lost events.
      if (p == s->root) s->lost.fetch_add(1, std::memory_order_relaxed);
      if (p.size() == s->sentinel.size() && p == s->sentinel) {
        std::lock_guard lk(s->m);
        s->seen = true;
        s->seen_at = now();
        s->seen_cpu = thread_cpu();
        s->cv.notify_all();
      }
    });
    w->start();
    ready().wait_for(*w);
    // The watcher thread's CPU time when it became ready. Subtracting it later leaves out the cost
    // of setting up the watches.
    const double cpu0 = ready().cpu;
    state.ResumeTiming();

    const double write0 = thread_cpu();
    for (int f = 0; f < kGroups * kPerGroup; ++f) {
      // The round goes into the name, from "r0-0" to "r2-19" over three rounds, so each round
      // creates new files instead of rewriting old ones.
      const std::string dir = folder(f) + "/r" + std::to_string(round) + "-";
      for (int k = 0; k < kFilesPerFolder; ++k) {
        int fd = ::open((dir + std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          [[maybe_unused]] ssize_t n = ::write(fd, "data", 4);
          ::close(fd);
        }
      }
    }
    int fd = ::open(s->sentinel.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
    const double last_write = now();
    // Read before the wait below, so the writer's figure covers making the paths and files but not
    // waiting for the watcher.
    writer_cpu += thread_cpu() - write0;
    {
      std::unique_lock lk(s->m);
      s->cv.wait(lk, [&] { return s->seen; });
    }
    state.PauseTiming();
    kick_s += s->seen_at - last_write;
    watcher_cpu += s->seen_cpu - cpu0;
    events += s->events.load();
    lost += s->lost.load();
    w->stop();
    ++round;
    state.ResumeTiming();
  }
  // The sums become averages per round, and the factor 1e3 turns seconds into milliseconds.
  const double n = static_cast<double>(round);
  state.counters["watcher_cpu_ms"] = watcher_cpu / n * 1e3;
  state.counters["writer_cpu_ms"] = writer_cpu / n * 1e3;
  state.counters["kick_ms"] = kick_s / n * 1e3;
  state.counters["events"] = static_cast<double>(events) / n;
  state.counters["lost_reports"] = static_cast<double>(lost) / n;
}

// The storm is registered last because its files stay in the tree; the walk and the set-up see
// folders only.
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WatchSetup)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CreateStorm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Installs the hook before any watcher starts. A watcher that got ready without it would leave
  // wait_for() waiting.
  ready();
  qvn::bench::RecordingReporter rep;
  int rc = qvn::bench::run_all(argc, argv, rep);
  // Indexing adds an empty entry with 0 seconds for a benchmark that didn't run. The test below
  // then skips the summary, as both values it checks are divisors.
  const double walk = rep.results["BM_BareWalk"].real_seconds;
  const double setup = rep.results["BM_WatchSetup"].real_seconds;
  const double wcpu = rep.counter("BM_CreateStorm", "watcher_cpu_ms");
  const double xcpu = rep.counter("BM_CreateStorm", "writer_cpu_ms");
  if (walk > 0 && xcpu > 0) {
    std::fprintf(stderr,
                 "watch setup %.1f ms vs bare walk %.1f ms (%.2fx); 100,000 files: watcher CPU %.0f ms "
                 "vs writer CPU %.0f ms (%.2fx), last write to kick %.2f ms, %.0f events, "
                 "%.0f lost-event reports\n",
                 setup * 1e3, walk * 1e3, setup / walk, wcpu, xcpu, wcpu / xcpu,
                 rep.counter("BM_CreateStorm", "kick_ms"), rep.counter("BM_CreateStorm", "events"),
                 rep.counter("BM_CreateStorm", "lost_reports"));
  }
  fs::remove_all(tree());
  return rc;
}
