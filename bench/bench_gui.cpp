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
// BM_GuiStallOnServiceCalls: the window's own calls on the service with a
// 100,000-row pair linked, each the largest gap of the same timer from the
// user's answer until the window shows the outcome: "No, put them back"
// for 10,000 held paths, "Stop syncing" of that pair, and "Save settings"
// (the service reads the token from a credential store that takes 200 ms
// to answer, as a locked keyring may). The anchor is the work itself, timed
// on its own: the stall it would be on the GUI thread. Goal: < 50 ms.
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

#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <thread>

#include "bench_harness.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/engine/report.h"
#include "qvnsync/platform/credential_store.h"
#include "qvnsync/service/sync_service.h"
#include "qvnsync/sides/names.h"
#include "qvnsync/storage/state.h"
#include "qvnsync/storage/config.h"
#include "support/fake_files.h"
#include "support/ui_kit.h"
#include "ui/bridge.h"
#include "ui/kit.h"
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

// ------------------------------------------------- the window's own calls

constexpr int BASE_ROWS = 100'000;
constexpr int HELD = 10'000;

// The stand-in of a keyring that takes its time: every open waits, then
// fails, so the token lives in token.dat.
qvn::ConfigOptions slow_store_options(const fs::path& dir) {
  qvn::ConfigOptions o;
  o.dir = dir;
  o.open_store = []() -> std::unique_ptr<qvn::platform::CredentialStore> {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    throw qvn::platform::CredentialError("the keyring is locked");
  };
  return o;
}

struct CallRound {
  double put_back = 0, stop_syncing = 0, save = 0;           // largest gaps, ms
  double put_back_work = 0, stop_work = 0, save_work = 0;    // the work alone, ms
  bool done = false;
};

std::vector<std::string> held_paths() {
  std::vector<std::string> paths;
  for (int i = 0; i < HELD; ++i) paths.push_back("d" + std::to_string(i % 100) + "/f" + std::to_string(i));
  return paths;
}

void fill_base(qvn::State& st, const std::string& pair) {
  qvn::WriteScope scope(st);
  for (int i = 0; i < BASE_ROWS; ++i) {
    const std::string path = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
    st.set_base(pair, qvn::key(path), path, std::string(64, 'a'), 1);
  }
  scope.close();
}

double ms_of(const std::function<void()>& f) {
  QElapsedTimer t;
  t.start();
  f();
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

CallRound call_round(int n) {
  const fs::path dir = qvn::bench::scratch_dir() / ("calls-" + std::to_string(n));
  const fs::path local = dir / "Tree";
  fs::create_directories(local);
  setenv("QVNSYNC_HOME", (dir / "data").c_str(), 1);

  qvn::test::FakeFiles files;
  files.add_account("bench", "pw");
  const qvn::Id folder = files.add_folder(std::nullopt, "Tree");
  qvn::Config cfg(slow_store_options(dir / "data"));
  cfg.set("server", files.base_url());
  const qvn::Json link = qvn::new_link(local.string(), folder, "Tree");
  const std::string pair = link["id"].get<std::string>() + ":cloud";
  cfg.set("links", qvn::Json::array({link}));
  cfg.set("setup_done", true);
  cfg.set_token(files.issue_token("bench"));

  // The pair's first run is held with 10,000 paths; later runs do nothing.
  std::atomic<bool> held{false};
  qvn::SyncServiceOptions opt;
  opt.data_dir = dir / "data";
  opt.make_watcher = {};
  opt.run_pair = [&held](const qvn::PairJob&) -> qvn::Report {
    if (!held.exchange(true)) throw qvn::MassDelete(held_paths(), {});
    return {};
  };
  qvn::ui::Bridge bridge;
  auto svc = std::make_unique<qvn::SyncService>(
      cfg, [&](const std::string& k, const std::string& t) { bridge.report_status(k, t); },
      [&](const std::string& kind, const qvn::EventPayload& p) { bridge.report_event(kind, p); },
      opt);
  fill_base(svc->state(), pair);

  CallRound r;
  // The work alone, on a copy of the pair: what the GUI thread would wait.
  const std::string copy = pair + "-copy";
  fill_base(svc->state(), copy);
  r.put_back_work = ms_of([&] {
    for (const auto& p : held_paths()) svc->state().drop_base(copy, qvn::key(p));
  });
  r.stop_work = ms_of([&] { svc->state().forget_link(copy); });
  r.save_work = ms_of([&] { svc->apply_settings(); });

  qvn::ui::MainWindow win(cfg, *svc, bridge, QIcon());
  win.show();
  Beats beats;
  const auto settle = [] {
    return qvn::test::wait_until([] { return qvn::ui::jobs_pending() == 0; }, 120'000);
  };
  {
    // The box comes up; the driver answers with its escape button, "No".
    qvn::test::ModalDriver modal;
    beats.start();
    svc->start();
    const bool answered = qvn::test::wait_until(
        [&] { return modal.seen().size() == 1 && svc->pending_keys().empty(); }, 60'000);
    r.done = answered && settle();
    beats.stop();
    r.put_back = beats.max();
  }
  {
    qvn::test::ModalDriver modal;
    modal.then([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
    win.folders->table->selectRow(0);
    beats.start();
    win.folders->remove_folder();
    r.done = r.done && settle() && svc->state().base(pair).empty();
    beats.stop();
    r.stop_syncing = beats.max();
  }
  beats.start();
  win.settings->save_btn->click();
  r.done = r.done && settle();
  beats.stop();
  r.save = beats.max();

  svc->stop();
  svc->wait_stopped(10);
  return r;
}

void BM_GuiStallOnServiceCalls(benchmark::State& state) {
  std::vector<double> gaps[3], work[3], ratios[3];
  for (auto _ : state) {
    (void)_;
    for (int i = 0; i < qvn::bench::rounds(3); ++i) {
      const CallRound r = call_round(i);
      if (!r.done) {
        state.SkipWithError("the window's calls did not finish");
        return;
      }
      const double g[3] = {r.put_back, r.stop_syncing, r.save};
      const double w[3] = {r.put_back_work, r.stop_work, r.save_work};
      for (int k = 0; k < 3; ++k) {
        gaps[k].push_back(g[k]);
        work[k].push_back(w[k]);
        ratios[k].push_back(g[k] / w[k]);
      }
    }
  }
  const char* const names[3] = {"GUI stall, \"No, put them back\" (10,000 paths)",
                                "GUI stall, \"Stop syncing\" (100,000-row pair)",
                                "GUI stall, \"Save settings\" (slow keyring)"};
  const char* const keys[3] = {"put_back_max_gap_ms", "stop_syncing_max_gap_ms",
                               "save_max_gap_ms"};
  for (int k = 0; k < 3; ++k) {
    const auto s = qvn::bench::spread(gaps[k]);
    state.counters[keys[k]] = s.median;
    qvn::bench::print_row(names[k], s, qvn::bench::spread(work[k]), "ms",
                          qvn::bench::spread(ratios[k]), "< 50 ms");
  }
}

}  // namespace

BENCHMARK(BM_GuiStallWhileSyncing)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GuiStallOnServiceCalls)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
