// The window while the service works: the longest stall of the GUI event
// loop while the real sync service syncs 10,000 files (the TREE_10K tree),
// measured as the largest gap between the beats of a 5 ms timer. Goal: no
// stall of 50 ms or more.
//
// BM_GuiStallWhileSyncing: the upload of the tree to the file-service
// stand-in (one run).
// BM_GuiStallWhileSyncingNas: a local–NAS link of the tree, two runs of
// the same service one after the other: the first sync into an empty NAS
// folder, then the no-change run the service starts a second after it.
// Each run is timed from the round's start ("Syncing …") until the window
// has the round's "Up to date" (without a window: until the service sends
// it); the first run from the service's start.
//
// The anchor is the same work with no window: the service's reports go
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
#include <chrono>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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
using Steady = std::chrono::steady_clock;

// A set of gaps between beats, in ms.
struct Gaps {
  std::vector<double> ms;
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double quantile(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> g = ms;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(g.size() - 1));
    std::nth_element(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(k), g.end());
    return g[k];
  }
  std::size_t over(double limit) const {
    return static_cast<std::size_t>(
        std::count_if(ms.begin(), ms.end(), [limit](double g) { return g >= limit; }));
  }
};

// The gaps between the beats of a timer on the GUI thread, each with the
// time of the beat that ended it.
class Beats {
 public:
  Beats() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(BEAT_MS);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const Steady::time_point now = Steady::now();
      if (last_) {
        const std::chrono::duration<double, std::milli> gap = now - *last_;
        beats_.push_back({now, gap.count()});
      }
      last_ = now;
    });
  }
  void start() {
    beats_.clear();
    last_.reset();
    timer_.start();
  }
  void stop() { timer_.stop(); }
  // The gaps that ended from `from` to `to`; the gap across `from` counts.
  Gaps between(Steady::time_point from, Steady::time_point to) const {
    Gaps g;
    for (const Beat& b : beats_)
      if (b.at >= from && b.at <= to) g.ms.push_back(b.gap_ms);
    return g;
  }
  Gaps all() const { return between(Steady::time_point::min(), Steady::time_point::max()); }
  double max() const { return all().max(); }

 private:
  struct Beat {
    Steady::time_point at;
    double gap_ms;
  };
  QTimer timer_;
  std::optional<Steady::time_point> last_;
  std::vector<Beat> beats_;
};

// Where the service syncs the tree: the file-service stand-in (one run, the
// upload) or a NAS folder (two runs: the first sync, then a no-change run).
enum class Target { cloud, nas };

int runs_of(Target t) { return t == Target::cloud ? 1 : 2; }

// One run of the service as the timer saw it.
struct Phase {
  double max = 0;
  double p99 = 0;
  std::size_t stalls = 0;  // gaps of 50 ms or more
  double seconds = 0;
};

struct Round {
  std::vector<Phase> phases;
  double whole_max = 0;  // the largest gap from the start to the last run's end
  bool done = false;
};

double seconds_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

Round one_run(int n, bool with_window, Target target) {
  const fs::path dir = qvn::bench::scratch_dir() / ("round-" + std::to_string(n));
  const fs::path local = dir / "Tree";
  const fs::path nas = dir / "NAS";
  fs::create_directories(dir);
  // With its times: a file changed in the last seconds would wait a round.
  qvn::bench::run({"cp", "-a", qvn::bench::cached_tree(qvn::bench::TREE_10K).string(),
                   local.string()});
  setenv("QVNSYNC_HOME", (dir / "data").c_str(), 1);

  // A NAS link runs only while signed in, like every round, so both kinds
  // have the stand-in's account.
  qvn::test::FakeFiles files;
  files.add_account("bench", "pw");
  const qvn::Id folder = files.add_folder(std::nullopt, "Tree");
  qvn::Config cfg(qvn::test::failing_store_options(dir / "data"));
  cfg.set("server", files.base_url());
  if (target == Target::cloud) {
    cfg.set("links", qvn::Json::array({qvn::new_link(local.string(), folder, "Tree")}));
  } else {
    fs::create_directories(nas);
    cfg.set("links", qvn::Json::array({qvn::new_link(local.string(), std::nullopt, "", "sync",
                                                     "nas", nas.string())}));
  }
  cfg.set("setup_done", true);
  cfg.set_token(files.issue_token("bench"));

  // The service's rounds as the sync thread reports them: when each began
  // ("syncing") and how many ended "Up to date", and the runs that changed
  // files.
  const int runs = runs_of(target);
  std::vector<Steady::time_point> began(static_cast<std::size_t>(runs) + 1);
  std::atomic<int> ended{0};
  std::atomic<int> changed{0};
  bool in_round = false;  // the sync thread's own, like the count below
  std::size_t begun = 0;
  qvn::ui::Bridge bridge;
  auto svc = std::make_unique<qvn::SyncService>(
      cfg,
      [&](const std::string& k, const std::string& t) {
        if (k == "syncing" && !in_round) {
          in_round = true;
          if (begun < began.size()) began[begun++] = Steady::now();
        }
        if (k == "ok") {
          in_round = false;
          if (!with_window) ++ended;
        }
        if (with_window) bridge.report_status(k, t);
      },
      [&](const std::string& kind, const qvn::EventPayload& p) {
        if (kind == "changes") ++changed;
        if (with_window) bridge.report_event(kind, p);
      });
  std::unique_ptr<qvn::ui::MainWindow> win;
  if (with_window) {
    win = std::make_unique<qvn::ui::MainWindow>(cfg, *svc, bridge, QIcon());
    win->show();
    // Connected after the window: a round ends once the window has its
    // "Up to date" and every report before it.
    QObject::connect(&bridge, &qvn::ui::Bridge::status, win.get(), [&](const QString& k) {
      if (k == "ok") ++ended;
    });
  }

  Round r;
  r.done = true;
  Beats beats;
  beats.start();
  const Steady::time_point start = Steady::now();
  svc->start();
  int changed_before = 0;
  for (int i = 0; i < runs && r.done; ++i) {
    r.done = qvn::test::wait_until([&] { return ended.load() > i; }, 15 * 60 * 1000);
    const Steady::time_point end = Steady::now();
    const Steady::time_point from = i == 0 ? start : began[static_cast<std::size_t>(i)];
    const Gaps g = beats.between(from, end);
    r.phases.push_back({g.max(), g.quantile(0.99), g.over(50), seconds_between(from, end)});
    if (i > 0 && changed.load() != changed_before) r.done = false;  // not a no-change run
    changed_before = changed.load();
  }
  beats.stop();
  r.whole_max = beats.max();
  std::size_t synced = 0;
  if (target == Target::cloud) {
    for (const auto& f : files.files()) synced += f.trashed ? 0 : 1;
  } else {
    for (const auto& e : fs::recursive_directory_iterator(nas))
      synced += e.is_regular_file() ? 1 : 0;
  }
  if (synced < 10'000) r.done = false;

  svc->stop();
  svc->wait_stopped(10);
  win.reset();
  svc.reset();
  fs::remove_all(dir);
  return r;
}

// The rows of one target's runs: its name in the table and in the
// counters (empty for the first: the counters as they always were).
struct PhaseName {
  const char* row;
  const char* counter;
  const char* seconds;
};

// Rounds of the runs with and without the window, taking turns going first,
// and one row for each run of the target.
void stall_rows(benchmark::State& state, Target target, const std::vector<PhaseName>& names) {
  const std::size_t runs = names.size();
  std::vector<std::vector<double>> ours(runs), anchor(runs), p99(runs), secs(runs), ratios(runs);
  std::vector<std::size_t> stalls(runs);
  std::vector<double> whole;  // with the window
  std::fprintf(stderr, "%s\n", qvn::bench::load_line().c_str());
  int n = 0;
  for (auto _ : state) {
    (void)_;
    for (int i = 0; i < qvn::bench::rounds(3); ++i) {
      Round w, a;
      if (i % 2) {
        a = one_run(n++, false, target);
        w = one_run(n++, true, target);
      } else {
        w = one_run(n++, true, target);
        a = one_run(n++, false, target);
      }
      if (!w.done || !a.done) {
        state.SkipWithError("the service did not finish its runs");
        return;
      }
      for (std::size_t k = 0; k < runs; ++k) {
        ours[k].push_back(w.phases[k].max);
        anchor[k].push_back(a.phases[k].max);
        ratios[k].push_back(w.phases[k].max / a.phases[k].max);
        p99[k].push_back(w.phases[k].p99);
        secs[k].push_back(w.phases[k].seconds);
        stalls[k] += w.phases[k].stalls;
      }
      whole.push_back(w.whole_max);
    }
  }
  for (std::size_t k = 0; k < runs; ++k) {
    const std::string c = names[k].counter;
    const auto s = qvn::bench::spread(ours[k]);
    state.counters[c + "max_gap_ms"] = s.median;
    state.counters[c + "anchor_max_gap_ms"] = qvn::bench::spread(anchor[k]).median;
    state.counters[c + "p99_gap_ms"] = qvn::bench::spread(p99[k]).median;
    state.counters[c + "stalls_50ms"] = static_cast<double>(stalls[k]);
    state.counters[names[k].seconds] = qvn::bench::spread(secs[k]).median;
    qvn::bench::print_row(names[k].row, s, qvn::bench::spread(anchor[k]), "ms",
                          qvn::bench::spread(ratios[k]), "< 50 ms");
    std::string gaps;
    for (double g : ours[k]) gaps += (gaps.empty() ? "" : ", ") + std::to_string(int(g + 0.5));
    std::fprintf(stderr,
                 "  with the window: largest gaps %s ms; gaps >= 50 ms in all rounds: %zu; "
                 "p99 gap %.1f ms; run %.2f s\n",
                 gaps.c_str(), stalls[k], qvn::bench::spread(p99[k]).median,
                 qvn::bench::spread(secs[k]).median);
  }
  if (runs > 1) {
    // The waits between the runs too, where the window's 3 s tick may fall.
    const auto w = qvn::bench::spread(whole);
    state.counters["whole_max_gap_ms"] = w.median;
    std::fprintf(stderr,
                 "  with the window, from the start to the last run's end: "
                 "largest gap %.1f ms (%.1f-%.1f)\n",
                 w.median, w.min, w.max);
  }
}

void BM_GuiStallWhileSyncing(benchmark::State& state) {
  stall_rows(state, Target::cloud,
             {{"GUI stall, 10,000-file upload (largest gap of a 5 ms timer)", "", "upload_s"}});
}

void BM_GuiStallWhileSyncingNas(benchmark::State& state) {
  stall_rows(state, Target::nas,
             {{"GUI stall, 10,000-file local-NAS first sync", "first_", "first_s"},
              {"GUI stall, 10,000-file local-NAS no-change run", "nochange_", "nochange_s"}});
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
BENCHMARK(BM_GuiStallWhileSyncingNas)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GuiStallOnServiceCalls)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
