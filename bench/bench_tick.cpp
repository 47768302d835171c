// The Activity tab's refresh: one MainWindow::tick with a full activity log
// (2,001 rows, the most the log keeps), 600 skipped names and a moving byte
// counter. It runs every 3 s on the GUI thread. Goal: under 5 ms.
//
// The anchor is the read tick starts with, State::recent(200) on the same
// database: the ratio shows what filling the table, the list and the rate
// line adds to the database read.
//
//   build/default/bench/bench_tick     (QVN_BENCH_ROUNDS rounds, default 5)
//
// Each round times 50 ticks and 50 reads, taking turns going first, and
// keeps the median of each. Offscreen window, never shown.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QIcon>
#include <QListWidget>
#include <QTableWidget>
#include <QTimer>
#include <benchmark/benchmark.h>

#include "bench_harness.h"
#include "qvnsync/storage/config.h"
#include "qvnsync/storage/state.h"
#include "support/fake_sync.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"
#include "ui/bridge.h"
#include "ui/main_window.h"

namespace {

constexpr int TIMED = 50;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < TIMED; ++i) {
    QElapsedTimer t;
    t.start();
    f();
    ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  return median_ms(ms);
}

void BM_ActivityTick(benchmark::State& state) {
  qvn::test::TempDir data;
  auto cfg = qvn::test::ui_config(data.path());
  qvn::test::FakeSync svc;
  {
    qvn::WriteScope batch(svc.state());
    for (int i = 0; i < 2001; ++i) {
      svc.state().log("0123456789ab:cloud", i % 7 ? "up" : "error",
                      "Projects/2026/report-" + std::to_string(i) + ".docx",
                      i % 7 ? "" : "The server is busy; will retry.");
    }
    batch.close();
  }
  for (int i = 0; i < 600; ++i) svc.warnings.push_back("Skipped name " + std::to_string(i) + "?");
  qvn::ui::Bridge bridge;
  qvn::ui::MainWindow win(*cfg, svc, bridge, QIcon());
  win.timer->stop();
  win.tick();  // first fill outside the timing

  std::vector<double> ours, anchor, ratios;
  for (auto _ : state) {
    (void)_;
    for (int r = 0; r < qvn::bench::rounds(5); ++r) {
      auto tick = [&] {
        svc.bytes += 3'000'000;
        win.tick();
      };
      auto read = [&] { benchmark::DoNotOptimize(svc.state().recent(200)); };
      double t = 0, a = 0;
      if (r % 2) {
        a = time_ms(read);
        t = time_ms(tick);
      } else {
        t = time_ms(tick);
        a = time_ms(read);
      }
      ours.push_back(t);
      anchor.push_back(a);
      ratios.push_back(t / a);
    }
  }
  if (win.activity->act->rowCount() != 200 || win.activity->warn->count() != 500) {
    state.SkipWithError("tick did not fill the tab");
    return;
  }
  const auto s = qvn::bench::spread(ours);
  state.counters["tick_ms"] = s.median;
  state.counters["read_ms"] = qvn::bench::spread(anchor).median;
  qvn::bench::print_row("Activity tick, 2,001 log rows, 600 names (median of 50 per round)", s,
                        qvn::bench::spread(anchor), "ms", qvn::bench::spread(ratios), "< 5 ms");
  std::fprintf(stderr, "  tick: min %.2f ms, max %.2f ms over %d rounds\n", s.min, s.max, s.n);
}

}  // namespace

BENCHMARK(BM_ActivityTick)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
