/*
 * Builds reproducible file trees, times child programs on them and summarises the rounds.
 * cached_tree derives folders, names, sizes, contents and times from the spec alone, builds the
 * tree under a file lock and reuses it on later calls. The anchors all go through run, which
 * starts bench_measure around the given command and reads the figures back from a report file in
 * scratch_dir. Those samples then pass through ratios and spread into the tables printed on
 * stderr.
 */
#include "bench_harness.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace qvn::bench {
namespace {

// errno must still hold the failed call's code here, so call this before making any other system
// call.
[[noreturn]] void os_fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// An xorshift generator: the sequence depends on the seed alone, which is what makes trees
// repeatable. Changing the constants or shifts changes every size and content drawn from it.
struct Rng {
  std::uint64_t x;
  explicit Rng(std::uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
    // Shifts and xors turn zero into zero, so a zero state would yield nothing but zeros.
    if (x == 0) x = 1;
  }
  std::uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

// 2020-01-01 00:00 UTC, plus a few seconds and nanoseconds per item.
timespec old_time(std::int64_t i) {
  // The first modulus keeps times within one day, the second keeps nanoseconds below the billion
  // that the kernel requires. Item 100,000 gets second 13,600 and 791,900,000 ns.
  return {static_cast<time_t>(1'577'836'800 + i % 86'400),
          static_cast<long>((i * 7'919) % 1'000'000'000)};
}

// The index is part of each name, so names stay distinct although the forms repeat. Index 7 takes
// the non-ASCII .dat form, 27 the non-ASCII .txt form, and 8 becomes data.000008.csv.
std::string name_for_file(int i) {
  char buf[64];
  if (i % 20 == 7) {  // non-ASCII names, in NFC
    // The .dat literal is split before the e because a hex escape swallows every hex digit after
    // it, and e is one.
    std::snprintf(buf, sizeof buf, (i / 20) % 2 ? "R\xC3\xA9sum\xC3\xA9 %06d.txt"
                                                : "Gr\xC3\xB6\xC3\x9F" "e_%06d.dat", i);
    return buf;
  }
  static const char* const forms[] = {"report-%06d.txt", "photo_%06d.jpg", "notes %06d.md",
                                      "data.%06d.csv", "Image%06d.PNG"};
  std::snprintf(buf, sizeof buf, forms[i % 5], i);
  return buf;
}

// Parents come before their children, so each lookup in out finds a path already added. With 5,000
// folders there are 50 top ones; folder 50 becomes Top-000/Sub 0050, and folder 100 lands under
// Top-000 again.
std::vector<std::string> folder_paths(const TreeSpec& spec) {
  const int tops = std::max(1, spec.folders / 100);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(spec.folders));
  char buf[64];
  for (int f = 0; f < spec.folders; ++f) {
    if (f < tops) {
      std::snprintf(buf, sizeof buf, "Top-%03d", f);
      out.emplace_back(buf);
    } else {
      std::snprintf(buf, sizeof buf, "/Sub %04d", f);
      out.push_back(out[static_cast<std::size_t>((f - tops) % tops)] + buf);
    }
  }
  return out;
}

// Skewed sizes (most files under 1 KiB, a few over 32 KiB), scaled so they
// add up to spec.bytes exactly.
std::vector<std::int64_t> file_sizes(const TreeSpec& spec) {
  Rng rng(spec.seed);
  std::vector<std::int64_t> raw(static_cast<std::size_t>(spec.files));
  __int128 sum = 0;
  for (auto& s : raw) {
    std::uint64_t r = rng.next();
    std::uint64_t v = r >> 16;
    // The remainder picks the size class (70%, 25%, 4.5% and 0.5% of files) and the higher bits in
    // v pick the size within it. A remainder of 960 gives 4,096 to 32,767 bytes before scaling.
    switch (int per_mille = static_cast<int>(r % 1000); per_mille < 700 ? 0
                                                         : per_mille < 950 ? 1
                                                         : per_mille < 995 ? 2
                                                                           : 3) {
      case 0: s = static_cast<std::int64_t>(v % 1024); break;
      case 1: s = static_cast<std::int64_t>(1024 + v % 3072); break;
      case 2: s = static_cast<std::int64_t>(4096 + v % 28672); break;
      default: s = static_cast<std::int64_t>(32768 + v % 98304); break;
    }
    sum += s;
  }
  std::int64_t total = 0;
  for (auto& s : raw) {
    // The product is taken in 128 bits so a large spec.bytes cannot overflow it, and the divisor
    // is at least 1 in case every raw size is zero. Division rounds down, so the last file takes
    // what is left: raw sizes 1, 1, 1 scaled to 10 bytes give 3, 3, 3 and finally 3, 3, 4.
    s = static_cast<std::int64_t>(static_cast<__int128>(s) * spec.bytes / std::max<__int128>(sum, 1));
    total += s;
  }
  if (!raw.empty()) raw.back() += spec.bytes - total;
  return raw;
}

// A deep tree's folders: the top folders, ten times as many below them, the
// rest one level further down, each name 13 to 22 bytes long.
std::vector<std::string> deep_folder_paths(const TreeSpec& spec) {
  const int tops = std::max(1, spec.folders / 100);
  // Capped so that a small tree does not count more second-level folders than it has. 5,000
  // folders split into 50, 500 and 4,450.
  const int seconds = std::min(spec.folders - tops, tops * 10);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(spec.folders));
  char buf[64];
  for (int f = 0; f < spec.folders; ++f) {
    if (f < tops) {
      std::snprintf(buf, sizeof buf, "Documents-%03d", f);
      out.emplace_back(buf);
    } else if (f < tops + seconds) {
      std::snprintf(buf, sizeof buf, "/Quarterly reports %04d", f);
      out.push_back(out[static_cast<std::size_t>((f - tops) % tops)] + buf);
    } else {
      std::snprintf(buf, sizeof buf, "/Drafts and scans %04d", f);
      // Second-level folders sit in out from index tops on. With 5,000 folders, folder 550 goes
      // below entry 50, which is Documents-000/Quarterly reports 0050.
      out.push_back(out[static_cast<std::size_t>(tops + (f - tops - seconds) % std::max(1, seconds))] + buf);
    }
  }
  return out;
}

void set_times(const fs::path& p, std::int64_t i) {
  timespec t[2] = {old_time(i), old_time(i)};
  if (::utimensat(AT_FDCWD, p.c_str(), t, 0) != 0) os_fail("utimensat " + p.string());
}

// The root must hold none of these files yet, since O_EXCL makes an existing one an error. A spec
// with files needs at least one folder, because files are dealt out by i % spec.folders.
void make_tree(const TreeSpec& spec, const fs::path& root) {
  const auto folders = spec.deep ? deep_folder_paths(spec) : folder_paths(spec);
  for (const auto& f : folders) fs::create_directories(root / f);
  const auto sizes = file_sizes(spec);
  std::vector<std::uint64_t> buf;
  for (int i = 0; i < spec.files; ++i) {
    const fs::path p = root / folders[static_cast<std::size_t>(i % spec.folders)] / name_for_file(i);
    const auto size = static_cast<std::size_t>(sizes[static_cast<std::size_t>(i)]);
    // Rounds up to whole 8-byte words, with at least one: 20 bytes need 3 words, and the write
    // below stops at size.
    buf.resize(size / 8 + 1);
    // Each file has its own generator, so its contents do not depend on the files before it. The
    // multiplier keeps the seeds of neighbouring trees apart for up to 1,000,003 files.
    Rng rng(spec.seed * 1'000'003 + static_cast<std::uint64_t>(i));
    for (auto& w : buf) w = rng.next();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) os_fail("create " + p.string());
    const char* data = reinterpret_cast<const char*>(buf.data());
    // write may accept fewer bytes than asked, so the loop carries on from where it stopped.
    for (std::size_t done = 0; done < size;) {
      ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0) os_fail("write " + p.string());
      done += static_cast<std::size_t>(n);
    }
    // Set after the last write, because writing moves the modification time to now.
    timespec t[2] = {old_time(i), old_time(i)};
    if (::futimens(fd, t) != 0) os_fail("futimens " + p.string());
    ::close(fd);
  }
  // Folders last: adding their files changed their times.
  for (std::size_t f = folders.size(); f-- > 0;) set_times(root / folders[f], static_cast<std::int64_t>(f));
  set_times(root, 0);
}

// Makes `dir` hold its own clean copy of nothing: removes it whole.
void remove_all_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The order of the fields must match what bench_measure writes; CPU time comes last, unlike in
// ProcResult.
ProcResult read_report(const fs::path& report) {
  ProcResult r;
  std::ifstream in(report);
  if (!(in >> r.seconds >> r.max_rss_kib >> r.exit_code >> r.cpu_seconds))
    throw std::runtime_error("bench_measure wrote no report to " + report.string());
  return r;
}

}  // namespace

fs::path cached_tree(const TreeSpec& spec) {
  const char* env = std::getenv("QVN_BENCH_TREES");
  const fs::path base = env && *env ? fs::path(env) : fs::temp_directory_path() / "qvn-bench-trees";
  fs::create_directories(base);
  // Every field of the spec is in the name, so different specs never share a tree. The generator's
  // code is not: change what it produces without changing the v1 tag and old trees are still
  // reused.
  const std::string name = std::string(spec.deep ? "tree-deep-v1-" : "tree-v1-") + std::to_string(spec.files) + "-" +
                           std::to_string(spec.folders) + "-" + std::to_string(spec.bytes) + "-" +
                           std::to_string(spec.seed);
  const fs::path dir = base / name;
  const fs::path done = base / (name + ".complete");

  // The lock has its own file beside the tree, as the tree's folder is removed and renamed while
  // the lock is held. Closing the descriptor releases it.
  int lock = ::open((base / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) os_fail("open lock in " + base.string());
  while (::flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) os_fail("flock in " + base.string());
  try {
    // Checked under the lock, so a program that waited for another finds the finished tree. The
    // marker is written last; a tree without one is an interrupted build and is made again.
    if (!fs::exists(done)) {
      std::fprintf(stderr, "making the benchmark tree %s (once)\n", dir.c_str());
      remove_all_quietly(dir);
      const fs::path partial = base / (name + ".partial");
      remove_all_quietly(partial);
      fs::create_directories(partial);
      make_tree(spec, partial);
      // The partial folder shares a parent with the final one, so this is a plain rename, and dir
      // never shows a half-made tree.
      fs::rename(partial, dir);
      std::ofstream(done) << spec.files << " files\n";
    }
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
  return dir;
}

fs::path sibling_program(const std::string& name) {
  return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

// Throws when bench_measure itself fails. The command's own result is only passed on in exit_code,
// so callers must check that.
ProcResult run(const std::vector<std::string>& argv, bool capture) {
  // Gives each run its own report name. It is a plain int, so call run from one thread at a time.
  static int counter = 0;
  const fs::path report = scratch_dir() / ("measure-" + std::to_string(counter++));
  std::vector<std::string> full = {sibling_program("bench_measure").string(), report.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers refer to the strings in full, which must stay unchanged until execv.
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);

  int pipefd[2] = {-1, -1};
  // Close-on-exec applies to both ends, but not to the copy dup2 puts on stdout, so the command
  // inherits just that one.
  if (capture && ::pipe2(pipefd, O_CLOEXEC) != 0) os_fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0) os_fail("fork");
  if (pid == 0) {
    int out = capture ? pipefd[1] : ::open("/dev/null", O_WRONLY);
    // _exit skips the atexit handlers; a normal exit here would run scratch_dir's handler and
    // delete the parent's folder.
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::string out;
  // The parent closes its write end first, or read would never see the end of the output. It
  // drains the pipe before waitpid, since a child blocked on a full pipe would never exit.
  if (capture) {
    ::close(pipefd[1]);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
    ::close(pipefd[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) os_fail("waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("bench_measure failed for " + argv.front());
  ProcResult r = read_report(report);
  fs::remove(report);
  r.out = std::move(out);
  return r;
}

// The doubled backslash hands find the two characters \n, which it expands itself.
ProcResult anchor_find_stat(const fs::path& dir) {
  return run({"find", dir.string(), "-printf", "%s %T@\\n"});
}

// The second sh fills $0 so that the folder becomes $1. Null-separated names survive spaces, and
// -r keeps openssl from running when there are no files.
ProcResult anchor_find_sha256(const fs::path& dir) {
  // The folder is passed as "$1", never pasted into the shell's text.
  return run({"sh", "-c", "find \"$1\" -type f -print0 | xargs -0 -r openssl dgst -sha256",
              "sh", dir.string()});
}

// The trailing slash on the source makes rsync take the folder's contents, not the folder itself;
// the other rsync anchors rely on this too.
ProcResult anchor_rsync_dry(const fs::path& src, const fs::path& dst) {
  return run({"rsync", "-an", src.string() + "/", dst.string() + "/"});
}

ProcResult anchor_rsync_fsync(const fs::path& src, const fs::path& dst) {
  return run({"rsync", "-a", "--fsync", src.string() + "/", dst.string() + "/"});
}

ProcResult anchor_rsync(const fs::path& src, const fs::path& dst) {
  return run({"rsync", "-a", src.string() + "/", dst.string() + "/"});
}

ProcResult anchor_rsync_delete(const fs::path& src, const fs::path& dst) {
  return run({"rsync", "-a", "--delete", src.string() + "/", dst.string() + "/"});
}

ProcResult anchor_find_both(const fs::path& a, const fs::path& b) {
  return run({"find", a.string(), b.string()});
}

ProcResult anchor_unison(const fs::path& a, const fs::path& b, const fs::path& state) {
  fs::create_directories(state);
  // Its archive goes where UNISON points; no preference file is read.
  return run({"env", "UNISON=" + state.string(), "unison", a.string(), b.string(), "-batch",
              "-auto", "-silent", "-times", "-perms", "0", "-confirmbigdel=false"});
}

// With /dev/null as its configuration, rclone does not pick up the user's own settings.
ProcResult anchor_rclone_bisync(const fs::path& a, const fs::path& b, const fs::path& state,
                                bool first) {
  fs::create_directories(state);
  std::vector<std::string> argv = {"rclone", "bisync", a.string(), b.string(), "--workdir",
                                   state.string(), "--config", "/dev/null", "-q"};
  if (first) argv.push_back("--resync");
  return run(argv);
}

// An empty PATH entry leaves a relative name, so it means the current folder, as in a shell. The
// loop runs while start equals the length too, so an empty entry after a final colon is tried.
bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path p = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(p.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

int rounds(int fallback) {
  const char* env = std::getenv("QVN_BENCH_ROUNDS");
  // atoi gives 0 for text that is no number, so such values fall back just as zero and negative
  // ones do.
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : fallback;
}

// Takes a copy because it sorts. No values give all zeros with n = 0; for 3, 1, 2, 4 the median is
// (2 + 3) / 2 = 2.5.
Spread spread(std::vector<double> values) {
  Spread s;
  s.n = static_cast<int>(values.size());
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size() / 2;
  s.median = values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

void print_row(const std::string& work, const Spread& ours, const Spread& anchor,
               const std::string& unit, const Spread& ratio, const std::string& goal) {
  std::fprintf(stderr, "%-44s ours %8.3f %-4s anchor %8.3f %-4s ratio %6.2fx (%.2f-%.2f, n=%d)  goal %s\n",
               work.c_str(), ours.median, unit.c_str(), anchor.median, unit.c_str(), ratio.median,
               ratio.min, ratio.max, ratio.n, goal.c_str());
}

// An anchor of zero gives 0 instead of infinity, and that 0 still counts in a later spread.
std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& anchor) {
  std::vector<double> out;
  for (std::size_t i = 0; i < ours.size() && i < anchor.size(); ++i)
    out.push_back(anchor[i] > 0 ? ours[i] / anchor[i] : 0);
  return out;
}

void print_measures(const std::string& work, const Measures& ours, const Measures& anchor,
                    const std::string& goal) {
  // Ratios are taken round by round before the median, so they can differ from the quotient of the
  // printed medians. Ours 1, 4, 3 against 1, 2, 3 gives a median ratio of 1, though the medians
  // are 3 and 2.
  const Spread w = spread(ratios(ours.wall, anchor.wall)), c = spread(ratios(ours.cpu, anchor.cpu));
  std::fprintf(stderr,
               "%-52s wall %7.3f vs %7.3f s = %5.2fx (%.2f-%.2f)  cpu %7.3f vs %7.3f s = %5.2fx "
               "(%.2f-%.2f)  peak %6.1f vs %6.1f MiB  n=%d  goal %s\n",
               work.c_str(), spread(ours.wall).median, spread(anchor.wall).median, w.median, w.min,
               w.max, spread(ours.cpu).median, spread(anchor.cpu).median, c.median, c.min, c.max,
               spread(ours.mib).median, spread(anchor.mib).median, w.n, goal.c_str());
}

std::string load_line() {
  std::ifstream in("/proc/loadavg");
  double l1 = 0, l5 = 0, l15 = 0;
  in >> l1 >> l5 >> l15;
  char buf[128];
  std::snprintf(buf, sizeof buf, "load %.1f %.1f %.1f on %ld processors", l1, l5, l15,
                ::sysconf(_SC_NPROCESSORS_ONLN));
  return buf;
}

// The threads hold this and poll stop_, so the object has to stay in place while they run.
BusyLoad::BusyLoad() {
  const char* env = std::getenv("QVN_BENCH_LOAD");
  const int n = env ? std::atoi(env) : 0;
  for (int i = 0; i < n; ++i)
    threads_.emplace_back([this] {
      // volatile keeps the compiler from dropping the arithmetic. A relaxed load is enough because
      // the flag guards no other data.
      volatile std::uint64_t x = 0;
      while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
    });
}

BusyLoad::~BusyLoad() {
  // The flag must be set before the joins, or they would wait forever.
  stop_ = true;
  for (auto& t : threads_) t.join();
}

// The folder is made on the first call. Its name holds the process id, and ids get reused, so
// anything left under that name is removed first.
const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qvn-bench-" + std::to_string(::getpid()));
    remove_all_quietly(d);
    fs::create_directories(d);
    // The atexit handler captures nothing and so needs a static. keep is built before the handler
    // is registered and is therefore destroyed after it runs; dir is finished later and would
    // already be gone.
    static const fs::path keep = d;
    std::atexit([] { remove_all_quietly(keep); });
    return d;
  }();
  return dir;
}

}  // namespace qvn::bench
