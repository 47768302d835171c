// CloudSide::scan over an in-memory snapshot of 100,000 files in 5,000
// folders, every checksum known (so no request is made): files per second.
// A whole-account side and one rooted at a single top folder are measured.
#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"
#include "qvnsync/sides/cloud_side.h"

namespace {

constexpr int kTop = 50;         // top-level folders
constexpr int kPerTop = 99;      // folders inside each (50 + 50 * 99 = 5,000)
constexpr int kFiles = 100'000;  // spread evenly over all 5,000 folders

// Ids come from one counter, so each top folder is followed at once by its own subfolders:
// "Project 0" is 1, its subfolders are 2 to 100, and "Project 1" is 101. BM_CloudScanOneFolder
// relies on that first id.
std::shared_ptr<qvn::CloudTree> make_tree() {
  auto tree = std::make_shared<qvn::CloudTree>(nullptr);
  tree->etag = "bench";
  std::int64_t next = 1;
  std::vector<std::int64_t> folder_ids;
  for (int t = 0; t < kTop; ++t) {
    std::int64_t top = next++;
    tree->folders.insert_or_assign(
        top, qvn::Json{{"id", top}, {"parent_id", nullptr}, {"name", "Project " + std::to_string(t)}});
    folder_ids.push_back(top);
    for (int s = 0; s < kPerTop; ++s) {
      std::int64_t id = next++;
      tree->folders.insert_or_assign(
          id, qvn::Json{{"id", id}, {"parent_id", top}, {"name", "Folder " + std::to_string(s)}});
      folder_ids.push_back(id);
    }
  }
  // 64 hex digits and the closing NUL; the zero padding gives each file a distinct checksum of
  // full length, so file 255 ends in "ff" after 62 zeros.
  char sha[65];
  for (int f = 0; f < kFiles; ++f) {
    // Round robin over the folders: files 0 and 5,000 both land in folder 1, and each folder ends
    // up with 20 files. A top folder and its 99 subfolders thus hold 2,000.
    std::int64_t folder = folder_ids[static_cast<std::size_t>(f) % folder_ids.size()];
    std::snprintf(sha, sizeof sha, "%064x", f);
    tree->files.push_back(qvn::Json{{"id", next++},
                                    {"folder_id", folder},
                                    {"name", "Report " + std::to_string(f) + ".pdf"},
                                    {"size", 1000 + f},
                                    {"sha256", sha},
                                    {"updated_at", "2024-05-01 10:00:00"}});
  }
  return tree;
}

// Built on the first call and then shared by both benchmarks. They call it before their timing
// loops, so the building is not measured.
const std::shared_ptr<qvn::CloudTree>& tree() {
  static auto t = make_tree();
  return t;
}

void BM_CloudScanWholeAccount(benchmark::State& state) {
  qvn::CloudSide side(nullptr, tree(), std::nullopt);
  std::size_t files = 0, dirs = 0;
  for (auto _ : state) {
    // The result is freed at the end of each pass, so the measured time includes its destruction.
    qvn::ScanResult r = side.scan();
    files = r.files.size();
    dirs = r.dirs.size();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["folders"] = static_cast<double>(dirs);
  // The rate counts kFiles once per iteration: a pass of 50 ms would show as 2,000,000 files per
  // second.
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CloudScanOneFolder(benchmark::State& state) {
  // Id 1 is the first top folder make_tree() creates.
  qvn::CloudSide side(nullptr, tree(), qvn::Id(1));
  std::size_t files = 0;
  for (auto _ : state) files = side.scan().files.size();
  state.counters["files"] = static_cast<double>(files);
  // The whole snapshot is walked whatever the root.
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_CloudScanWholeAccount)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CloudScanOneFolder)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  qvn::bench::RecordingReporter rep;
  int rc = qvn::bench::run_all(argc, argv, rep);
  double whole = rep.results["BM_CloudScanWholeAccount"].real_seconds;
  double one = rep.results["BM_CloudScanOneFolder"].real_seconds;
  // Both times are needed for the summary, and the check also keeps the division by `whole` from
  // dividing by zero.
  if (whole > 0 && one > 0) {
    std::fprintf(stderr,
                 "cloud scan of %d files in %d folders: %.0f ms, %.0f files/s; "
                 "rooted at one folder (%.0f files listed): %.0f ms\n",
                 kFiles, kTop * (1 + kPerTop), whole * 1e3, kFiles / whole,
                 rep.counter("BM_CloudScanOneFolder", "files"), one * 1e3);
  }
  return rc;
}
