// The window while the service works: the longest stall of the GUI event
// loop while the sync service uploads 10,000 files (the TREE_10K tree) to
// the file-service stand-in, measured as the largest gap between the beats
// of a 5 ms timer. Goal: no stall of 50 ms or more.
//
// The anchor is the same upload with no window: the service's reports go
// nowhere and the timer beats alone on the main thread. It shows what the
// machine's load (the sync thread, the stand-in's threads in this process,
// everything else running) does to a timer by itself; the ratio is what the
// window adds to that.
//
//   build/default/bench/bench_gui      (QVN_BENCH_ROUNDS rounds, default 3)
//
// Each run starts afresh: a copy of the tree, a new account, a new data
// folder, the real SyncService; with the window, the main window shown
// (offscreen). The two kinds take turns going first.
#include <algorithm>
#include <atomic>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QIcon>
#include <QTimer>
#include <benchmark/benchmark.h>

#include "bench_harness.h"
#include "qvnsync/service/sync_service.h"
#include "qvnsync/storage/config.h"
#include "support/fake_files.h"
#include "support/ui_kit.h"
#include "ui/bridge.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;

namespace {

constexpr int BEAT_MS = 5;

// The gaps between the beats of a timer on the GUI thread.
class Beats {
 public:
  Beats() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(BEAT_MS);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0) gaps_ms_.push_back(static_cast<double>(now - last_) / 1e6);
      last_ = now;
    });
  }
  void start() {
    gaps_ms_.clear();
    last_ = -1;
    clock_.start();
    timer_.start();
  }
  void stop() { timer_.stop(); }
  double max() const {
    return gaps_ms_.empty() ? 0 : *std::max_element(gaps_ms_.begin(), gaps_ms_.end());
  }
  double quantile(double q) const {
    if (gaps_ms_.empty()) return 0;
    std::vector<double> g = gaps_ms_;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(g.size() - 1));
    std::nth_element(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(k), g.end());
    return g[k];
  }
  std::size_t over(double ms) const {
    return static_cast<std::size_t>(
        std::count_if(gaps_ms_.begin(), gaps_ms_.end(), [ms](double g) { return g >= ms; }));
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  std::vector<double> gaps_ms_;
};

struct Round {
  double sync_max = 0;
  double sync_p99 = 0;
  std::size_t stalls = 0;  // gaps of 50 ms or more
  double seconds = 0;
  bool done = false;
};

Round one_run(int n, bool with_window) {
  const fs::path dir = qvn::bench::scratch_dir() / ("round-" + std::to_string(n));
  const fs::path local = dir / "Tree";
  fs::create_directories(dir);
  // With its times: a file changed in the last seconds would wait a round.
  qvn::bench::run({"cp", "-a", qvn::bench::cached_tree(qvn::bench::TREE_10K).string(),
                   local.string()});
  setenv("QVNSYNC_HOME", (dir / "data").c_str(), 1);

  qvn::test::FakeFiles files;
  files.add_account("bench", "pw");
  const qvn::Id folder = files.add_folder(std::nullopt, "Tree");
  qvn::Config cfg(qvn::test::failing_store_options(dir / "data"));
  cfg.set("server", files.base_url());
  cfg.set("links", qvn::Json::array({qvn::new_link(local.string(), folder, "Tree")}));
  cfg.set("setup_done", true);
  cfg.set_token(files.issue_token("bench"));

  qvn::ui::Bridge bridge;
  std::atomic<bool> up_to_date{false};
  auto svc = std::make_unique<qvn::SyncService>(
      cfg,
      [&](const std::string& k, const std::string& t) {
        if (k == "ok") up_to_date = true;
        if (with_window) bridge.report_status(k, t);
      },
      [&](const std::string& kind, const qvn::EventPayload& p) {
        if (with_window) bridge.report_event(kind, p);
      });
  std::unique_ptr<qvn::ui::MainWindow> win;
  if (with_window) {
    win = std::make_unique<qvn::ui::MainWindow>(cfg, *svc, bridge, QIcon());
    win->show();
  }

  Round r;
  Beats beats;
  QElapsedTimer took;
  took.start();
  beats.start();
  svc->start();
  r.done = qvn::test::wait_until([&] { return up_to_date.load(); }, 15 * 60 * 1000);
  beats.stop();
  r.seconds = static_cast<double>(took.elapsed()) / 1000;
  r.sync_max = beats.max();
  r.sync_p99 = beats.quantile(0.99);
  r.stalls = beats.over(50);
  std::size_t uploaded = 0;
  for (const auto& f : files.files()) uploaded += f.trashed ? 0 : 1;
  if (uploaded < 10'000) r.done = false;

  svc->stop();
  svc->wait_stopped(10);
  win.reset();
  svc.reset();
  fs::remove_all(dir);
  return r;
}

void BM_GuiStallWhileSyncing(benchmark::State& state) {
  std::vector<double> ours, anchor, p99, secs, ratios;
  std::size_t stalls = 0;
  int n = 0;
  for (auto _ : state) {
    (void)_;
    for (int i = 0; i < qvn::bench::rounds(3); ++i) {
      Round w, a;
      if (i % 2) {
        a = one_run(n++, false);
        w = one_run(n++, true);
      } else {
        w = one_run(n++, true);
        a = one_run(n++, false);
      }
      if (!w.done || !a.done) {
        state.SkipWithError("the service did not finish the upload");
        return;
      }
      ours.push_back(w.sync_max);
      anchor.push_back(a.sync_max);
      ratios.push_back(w.sync_max / a.sync_max);
      p99.push_back(w.sync_p99);
      secs.push_back(w.seconds);
      stalls += w.stalls;
    }
  }
  const auto s = qvn::bench::spread(ours);
  state.counters["max_gap_ms"] = s.median;
  state.counters["anchor_max_gap_ms"] = qvn::bench::spread(anchor).median;
  state.counters["p99_gap_ms"] = qvn::bench::spread(p99).median;
  state.counters["stalls_50ms"] = static_cast<double>(stalls);
  state.counters["upload_s"] = qvn::bench::spread(secs).median;
  qvn::bench::print_row("GUI stall, 10,000-file upload (largest gap of a 5 ms timer)", s,
                        qvn::bench::spread(anchor), "ms", qvn::bench::spread(ratios), "< 50 ms");
  std::fprintf(stderr,
               "  with the window: largest gaps %s ms; gaps >= 50 ms in all rounds: %zu; "
               "p99 gap %.1f ms; upload %.1f s\n",
               [&] {
                 std::string t;
                 for (double g : ours) t += (t.empty() ? "" : ", ") + std::to_string(int(g + 0.5));
                 return t;
               }().c_str(),
               stalls, qvn::bench::spread(p99).median, qvn::bench::spread(secs).median);
}

}  // namespace

BENCHMARK(BM_GuiStallWhileSyncing)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
