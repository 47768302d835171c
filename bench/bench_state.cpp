// The sync state on 100,000 files: one committed set_base per file (each
// its own transaction), the same rows inside one write scope next to the
// same rows in one raw SQLite transaction (set_base and put_sha; the goal is
// within 2x), one cached_sha look-up per file (as a scan of an unchanged
// folder does), and one range query over the same cache (cached_under).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "bench_support.h"
#include "qvnsync/storage/state.h"

namespace fs = std::filesystem;

namespace {

// Times the sync state's writes and look-ups over a fixed set of made-up paths, so that runs can
// be compared. The databases live in one scratch folder, which bench_dir() empties on first use
// and main deletes at the end. BM_SetBase and the two look-up benchmarks clock their own loops
// with PerItem, while the scope benchmark runs raw SQLite and State in turn and compares their
// seconds round by round. The look-ups share one database that cache_state() fills once. Results
// travel as benchmark counters, which main reads back from the reporter for its summary.
constexpr int kFiles = 100'000;
const std::string kSha(64, 'c');

// The lambda runs on the first call only, so leftovers of an earlier run go once and later calls
// don't wipe databases already in use.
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
  // With nothing added yet the result is 0 rather than a division by zero. For example, 0.5 s over
  // 100,000 items gives 5 us.
  double us() const { return items > 0 ? seconds / items * 1e6 : 0; }
};

// Spreads the files over 100 folders of 1,000 each: 12345 becomes "folder45/file12345.txt". The
// number in the file name keeps paths unique.
std::string rel(int i) {
  return "folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt";
}

void BM_SetBase(benchmark::State& state) {
  PerItem per;
  for (auto _ : state) {
    state.PauseTiming();
    // The -wal and -shm files must go along with the database, or SQLite could find a log that
    // belongs to the deleted file. Removing a file that doesn't exist is no error here.
    fs::remove(bench_dir() / "base.db");
    fs::remove(bench_dir() / "base.db-wal");
    fs::remove(bench_dir() / "base.db-shm");
    auto st = std::make_unique<qvn::State>(bench_dir() / "base.db");
    state.ResumeTiming();
    // A second clock beside the benchmark's own: it covers just the calls, so opening and closing
    // the State stay out of us_per_call.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i)
      st->set_base("0123456789ab:cloud", rel(i), rel(i), kSha, i, qvn::Id(i));
    per.add(t0, kFiles);
  }
  state.counters["us_per_call"] = per.us();
}

void remove_db(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
}

// The same rows written the plainest way SQLite allows: one connection set
// up as the State's is, one prepared statement, one transaction.
class RawWriter {
 public:
  // A negative cache_size counts KiB, so -65536 allows 64 MiB of page cache. These settings must
  // stay equal to the State's, or the ratio would compare configurations instead of write paths.
  explicit RawWriter(const fs::path& db) {
    if (sqlite3_open(db.c_str(), &c_) != SQLITE_OK) throw std::runtime_error("open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA cache_size=-65536");
    exec(qvn::SCHEMA);
  }
  // The statement has to be finalized first, since sqlite3_close refuses to close a connection
  // that still has one. Finalizing a null statement does nothing, so prepare() need not have been
  // called.
  ~RawWriter() {
    sqlite3_finalize(st_);
    sqlite3_close(c_);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(c_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(c_));
  }
  // Call it once per object: st_ holds a single statement, and the destructor finalizes only that
  // one. The flag tells SQLite that the statement will be kept and reused many times.
  void prepare(const char* sql) {
    if (sqlite3_prepare_v3(c_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(c_));
  }
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so `v` must stay alive and
  // unchanged until step() has run. Parameter numbers start at 1.
  void text(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void int64(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  // An INSERT returns no rows, so anything but SQLITE_DONE is a failure. The reset readies the
  // statement for the next row but keeps its bindings, so the caller must bind each parameter that
  // changes.
  void step() {
    if (sqlite3_step(st_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(c_));
    sqlite3_reset(st_);
  }

 private:
  sqlite3* c_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// 100,000 rows in one write scope (its thread, its final commit included),
// in one raw transaction, and one transaction per call, on fresh databases,
// side by side for several rounds with the order alternating. Arg 0:
// set_base rows; 1: put_sha rows.
void BM_ScopeVsRawTransaction(benchmark::State& state) {
  const bool base_rows = state.range(0) == 0;
  // Built before any clock starts, so that neither side pays for making path strings. They also
  // outlive the raw writer's uncopied bindings.
  std::vector<std::string> rels, abspaths;
  for (int i = 0; i < kFiles; ++i) {
    rels.push_back(rel(i));
    abspaths.push_back("/home/u/Sync/" + rel(i));
  }
  const fs::path raw_db = bench_dir() / "raw.db", scope_db = bench_dir() / "scope.db";
  auto raw = [&] {
    remove_db(raw_db);
    RawWriter w(raw_db);
    w.prepare(base_rows ? "INSERT OR REPLACE INTO base (link, key, path, sha, size, rid) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                        : "INSERT OR REPLACE INTO hcache (abspath, size, mtime_ns, sha) "
                          "VALUES (?1, ?2, ?3, ?4)");
    const std::string link = "0123456789ab:cloud";
    // Opening, schema and prepare are done by now. The clock covers BEGIN, the rows and COMMIT,
    // matching the scope's start, rows and close on the other side.
    auto t0 = std::chrono::steady_clock::now();
    w.exec("BEGIN");
    for (int i = 0; i < kFiles; ++i) {
      if (base_rows) {
        w.text(1, link), w.text(2, rels[i]), w.text(3, rels[i]), w.text(4, kSha);
        w.int64(5, i), w.int64(6, i);
      } else {
        w.text(1, abspaths[i]), w.int64(2, i), w.int64(3, 1'000'000 + i), w.text(4, kSha);
      }
      w.step();
    }
    w.exec("COMMIT");
    return seconds_since(t0);
  };
  // `in_scope` false: every call its own transaction, as without a scope.
  auto ours = [&](bool in_scope) {
    remove_db(scope_db);
    qvn::State st(scope_db);
    auto t0 = std::chrono::steady_clock::now();
    // Created after the clock starts, so starting the scope counts. Left empty, it makes the same
    // loop measure calls without a scope.
    std::optional<qvn::WriteScope> scope;
    if (in_scope) scope.emplace(st);
    for (int i = 0; i < kFiles; ++i) {
      if (base_rows) st.set_base("0123456789ab:cloud", rels[i], rels[i], kSha, i, qvn::Id(i));
      else st.put_sha(abspaths[i], i, 1'000'000 + i, kSha);
    }
    // Closing must come before the clock is read, or the final commit would be left out of the
    // result.
    if (scope) scope->close();
    return seconds_since(t0);
  };
  std::vector<double> raw_s, scope_s, single_s, ratio, single_ratio;
  for (auto _ : state) {
    for (int r = 0; r < qvn::bench::rounds(); ++r) {
      // Even rounds go raw, scope, single; odd rounds go the other way, so that a drift in disk or
      // CPU speed doesn't favour one side throughout.
      double a, b, c;
      if (r % 2 == 0) a = raw(), b = ours(true), c = ours(false);
      else c = ours(false), b = ours(true), a = raw();
      raw_s.push_back(a);
      scope_s.push_back(b);
      single_s.push_back(c);
      // Ratios are taken within a round and their median later, so a slow round affects both sides
      // of its own ratio. With raw 0.10 s and scope 0.15 s the entry is 1.5.
      ratio.push_back(b / a);
      single_ratio.push_back(c / a);
    }
  }
  auto s = qvn::bench::spread(ratio);
  auto single = qvn::bench::spread(single_ratio);
  state.counters["raw_ms"] = qvn::bench::spread(raw_s).median * 1e3;
  state.counters["scope_ms"] = qvn::bench::spread(scope_s).median * 1e3;
  state.counters["single_ms"] = qvn::bench::spread(single_s).median * 1e3;
  state.counters["ratio_median"] = s.median;
  state.counters["ratio_min"] = s.min;
  state.counters["ratio_max"] = s.max;
  state.counters["single_ratio_median"] = single.median;
  state.counters["single_ratio_min"] = single.min;
  state.counters["single_ratio_max"] = single.max;
  state.counters["rounds"] = s.n;
}

// Filled on the first call, which both look-up benchmarks make before their timed loops. Size and
// mtime follow from `i`, so a reader can work out the values it must ask for.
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
    // Size and mtime repeat what cache_state() stored, so each look-up has to hit. The count
    // catches a run that would time misses instead.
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
    // The clock is stopped before the row count is checked. One query is booked as 100,000 items,
    // which makes the counter a cost per file, not per call.
    per.add(t0, kFiles);
    if (rows.size() != static_cast<std::size_t>(kFiles)) state.SkipWithError("rows missing");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["us_per_file"] = per.us();
}

BENCHMARK(BM_SetBase)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScopeVsRawTransaction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CachedSha)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CachedUnder)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  qvn::bench::RecordingReporter rep;
  int rc = qvn::bench::run_all(argc, argv, rep);
  // A benchmark left out by a command-line filter shows as 0.00 here, because counter() returns 0
  // for a missing entry.
  std::fprintf(stderr,
               "set_base: %.2f us/call, cached_sha: %.2f us/call, cached_under: %.3f us/file "
               "(%d files)\n",
               rep.counter("BM_SetBase", "us_per_call"), rep.counter("BM_CachedSha", "us_per_call"),
               rep.counter("BM_CachedUnder", "us_per_file"), kFiles);
  // The reporter's keys are the function name plus "/" and the argument, such as
  // "BM_ScopeVsRawTransaction/0". Names that did not run are skipped.
  for (const char* arg : {"0", "1"}) {
    const std::string name = std::string("BM_ScopeVsRawTransaction/") + arg;
    if (!rep.results.count(name)) continue;
    std::fprintf(stderr,
                 "%s, %d rows, vs one raw transaction (%.0f ms): in one write scope %.0f ms, "
                 "ratio %.2fx (%.2f-%.2f, n=%.0f; goal <= 2x); one transaction per call "
                 "%.0f ms, ratio %.2fx (%.2f-%.2f)\n",
                 arg[0] == '0' ? "set_base" : "put_sha", kFiles, rep.counter(name, "raw_ms"),
                 rep.counter(name, "scope_ms"), rep.counter(name, "ratio_median"),
                 rep.counter(name, "ratio_min"), rep.counter(name, "ratio_max"),
                 rep.counter(name, "rounds"), rep.counter(name, "single_ms"),
                 rep.counter(name, "single_ratio_median"), rep.counter(name, "single_ratio_min"),
                 rep.counter(name, "single_ratio_max"));
  }
  // With an error code, a failed clean-up doesn't throw and the benchmarks' return code still gets
  // out.
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return rc;
}
