// Whole runs of one local–cloud pair against the file-service stand-in set
// to answer each request after 0, 20 and 50 ms, as a server that far away
// would, each next to the least time the requests the run must make can
// take on the engine's transfer workers:
//   first sync up     1,000 small files here (1–4 KiB, ten folders) into an
//                     empty cloud folder: a tree request and ten folders,
//                     one after another, then upload_start, upload_chunk
//                     and upload_finish for each file
//   first sync down   the same files in the cloud into an empty folder
//                     here: a tree request, then one download per file
//   1 % changed       after the first sync up, every 100th file rewritten,
//                     half here and half in the cloud: five uploads and
//                     five downloads
// The bound: (requests that wait for each other + the rest ÷ workers) ×
// delay. Each run is timed from the tree's refresh to the run's end, in
// this process (real HTTP over loopback, a real state database).
//
//   build/default/bench/bench_cloud_pair [--benchmark_filter=/20]
//
// Rounds: $QVN_BENCH_ROUNDS (default 3). JSON on stdout, the table on stderr.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "bench_support.h"
#include "qvnsync/api/files_api.h"
#include "qvnsync/core/process.h"
#include "qvnsync/engine/link_sync.h"
#include "qvnsync/sides/cloud_side.h"
#include "qvnsync/sides/cloud_tree.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/storage/state.h"
#include "support/fake_files.h"

namespace fs = std::filesystem;
using namespace qvn::bench;

namespace {

constexpr int kFiles = 1000;
constexpr int kFolders = 10;
constexpr int kWorkers = static_cast<int>(qvn::LinkSync::DEFAULT_WORKERS);

std::string rel_of(int i) { return "d" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".bin"; }

std::string bytes_of(int i, int seed) {
  std::string s(1024 + (i * 37) % 3072, '\0');
  std::uint64_t x = 88172645463325252ull ^ (static_cast<std::uint64_t>(i) * 1000003u + seed);
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

void write_here(const fs::path& root, const std::string& rel, const std::string& bytes) {
  const fs::path p = root / rel;
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // Well in the past, so no scan takes it for a file being written.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// One pair: the stand-in with its link folder, this computer's folder, a
// state database.
struct Pair {
  qvn::test::FakeFiles files;
  std::shared_ptr<qvn::FilesAPI> api;
  std::shared_ptr<qvn::CloudTree> tree;
  qvn::Id root;
  fs::path here;
  std::unique_ptr<qvn::State> state;

  Pair(const fs::path& dir, int delay_ms) {
    files.add_account("bench", "pw");
    files.set_dedupe(false);  // every upload sends its bytes
    root = files.add_folder(std::nullopt, "Link");
    api = std::make_shared<qvn::FilesAPI>(files.base_url(), files.issue_token("bench"));
    tree = std::make_shared<qvn::CloudTree>(api);
    here = dir / "here";
    fs::create_directories(here);
    state = std::make_unique<qvn::State>(dir / "state.db");
    files.set_delay(std::chrono::milliseconds(delay_ms));
  }
  // Puts file i into the cloud folder (made with its folder when missing).
  void put_there(int i, const std::string& bytes) {
    const std::string rel = rel_of(i);
    const auto slash = rel.find('/');
    if (auto f = files.file_at("Link/" + rel)) return files.add_version(f->id, bytes);
    auto d = files.folder_at("Link/" + rel.substr(0, slash));
    qvn::Id folder = d ? d->id : files.add_folder(root, rel.substr(0, slash));
    files.add_file(folder, rel.substr(slash + 1), bytes);
  }
  // One run, from the tree's refresh on; its seconds.
  double run(int want_up, int want_down) {
    const auto t0 = std::chrono::steady_clock::now();
    tree->refresh();
    qvn::CloudSide cloud(api, tree, root);
    qvn::DiskSide local(here.string(), *state, "This computer");
    qvn::LinkSync sync("000000000000:cloud", local, cloud, "sync", *state);
    qvn::Report rep = sync.run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rep.uploaded != want_up || rep.downloaded != want_down || !rep.errors.empty())
      throw std::runtime_error("the run did not move the files it should have");
    return s;
  }
};

struct Row {
  std::string work;
  Spread ours, bound, ratio;
};
std::vector<Row> table;
std::vector<std::pair<int, Spread>> up_vs_down;

// (serial + parallel ÷ workers) × delay, in seconds.
double bound(int serial, int parallel, int delay_ms) {
  return (serial + static_cast<double>(parallel) / kWorkers) * delay_ms / 1000.0;
}

void BM_CloudPair(benchmark::State& bs) {
  const int delay = static_cast<int>(bs.range(0));
  std::vector<double> up, down, changed;
  for (auto _ : bs) {
    for (int round = 0; round < rounds(3); ++round) {
      const fs::path dir = scratch_dir() / ("pair-" + std::to_string(delay) + "-" + std::to_string(round));
      {
        Pair p(dir / "up", delay);
        for (int i = 0; i < kFiles; ++i) write_here(p.here, rel_of(i), bytes_of(i, round));
        up.push_back(p.run(kFiles, 0));
        for (int i = 0; i < kFiles; i += 100) {
          if ((i / 100) % 2 == 0) write_here(p.here, rel_of(i), bytes_of(i, round + 100));
          else p.put_there(i, bytes_of(i, round + 200));
        }
        changed.push_back(p.run(kFiles / 200, kFiles / 200));
      }
      {
        Pair p(dir / "down", delay);
        for (int i = 0; i < kFiles; ++i) p.put_there(i, bytes_of(i, round + 300));
        down.push_back(p.run(0, kFiles));
      }
      fs::remove_all(dir);
    }
  }
  const std::string at = std::to_string(delay) + " ms: ";
  auto row = [&](const std::string& work, const std::vector<double>& ours, double least) {
    std::vector<double> r;
    for (double s : ours) r.push_back(least > 0 ? s / least : 0);
    table.push_back({at + work, spread(ours), spread({least}), spread(r)});
    bs.counters[work.substr(0, work.find(',')) + "_s"] = spread(ours).median;
  };
  row("first sync up, 1,000 files", up, bound(1 + kFolders, 3 * kFiles, delay));
  row("first sync down, 1,000 files", down, bound(1, kFiles, delay));
  row("1 % changed, 5 up and 5 down", changed, bound(1, 3 * 5 + 5, delay));
  std::vector<double> ratio;
  for (std::size_t i = 0; i < up.size() && i < down.size(); ++i) ratio.push_back(up[i] / down[i]);
  up_vs_down.emplace_back(delay, spread(ratio));
}

BENCHMARK(BM_CloudPair)->Arg(0)->Arg(20)->Arg(50)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qvn::init_process();
  RecordingReporter rep;
  int rc = run_all(argc, argv, rep);
  std::fprintf(stderr, "\nmedians of %d rounds (min-max); anchor = the requests' bound, %d workers\n",
               rounds(3), kWorkers);
  for (const auto& r : table) print_row(r.work, r.ours, r.bound, "s", r.ratio, "<= 1.5x at 20 ms");
  for (const auto& [delay, s] : up_vs_down)
    std::fprintf(stderr, "%d ms: uploads / downloads of 1,000 files %.2fx (%.2f-%.2f, n=%d)  goal <= 1.3x at 20 ms\n",
                 delay, s.median, s.min, s.max, s.n);
  return rc;
}
