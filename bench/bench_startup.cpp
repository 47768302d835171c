// The program's start-up: from the start of the process until its main
// window is shown, on an X server with a tray (Xvfb), for a data folder that
// is set up and signed in to the file-service stand-in. Next to it, in the
// same rounds and in turn first, a Qt program that only shows an empty main
// window (bench_bare_window), what any Qt window program pays to start.
//
//   build/default/bench/bench_startup      (QVN_BENCH_ROUNDS rounds, default 10)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_harness.h"
#include "qvnsync/core/process.h"
#include "qvnsync/storage/config.h"
#include "support/child.h"
#include "support/desktop.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "support/ui_kit.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds from the start of `program` until a window titled `title` shows.
double time_to_window(qvn::test::Desktop& desk, const fs::path& program,
                      const std::map<std::string, std::string>& env, const std::string& title) {
  auto all = desk.env();
  all.insert(env.begin(), env.end());
  const auto t0 = Clock::now();
  qvn::test::Child c(program, {}, all);
  if (!desk.wait_shown(title, 1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "%s never showed its window:\n%s\n", program.c_str(),
                 c.output().c_str());
    return -1;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  c.kill();
  for (int i = 0; i < 1000 && desk.shown(title) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s;
}

void BM_StartupToShownWindow(benchmark::State& state) {
  qvn::test::FakeFiles files;
  files.add_account("bench", "pw");
  const fs::path data = qvn::bench::scratch_dir() / "data";
  {
    qvn::Config cfg(qvn::test::failing_store_options(data));
    cfg.set("server", files.base_url());
    cfg.set("setup_done", true);
    cfg.set_token(files.issue_token("bench"));
  }
  const fs::path run = qvn::bench::scratch_dir() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  const std::map<std::string, std::string> env{
      {"QVNSYNC_HOME", data.string()},
      {"XDG_RUNTIME_DIR", run.string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qvn-bench-bus"}};
  qvn::test::Desktop desk;

  std::vector<double> ours, bare, ratios;
  for (auto _ : state) {
    (void)_;
    const int n = qvn::bench::rounds(10);
    for (int r = 0; r < n; ++r) {
      double o = 0, b = 0;
      const auto veltry = [&] { o = time_to_window(desk, QVN_VELTRY, env, "Quilvane Veltry"); };
      const auto plain = [&] {
        b = time_to_window(desk, qvn::bench::sibling_program("bench_bare_window"), env,
                           "bare window");
      };
      if (r % 2) {
        veltry();
        plain();
      } else {
        plain();
        veltry();
      }
      if (o < 0 || b < 0) {
        state.SkipWithError("a window never showed");
        return;
      }
      ours.push_back(o * 1000);
      bare.push_back(b * 1000);
      ratios.push_back(o / b);
    }
  }
  const auto s = qvn::bench::spread(ours);
  state.counters["startup_ms"] = s.median;
  state.counters["bare_window_ms"] = qvn::bench::spread(bare).median;
  state.counters["ratio"] = qvn::bench::spread(ratios).median;
  qvn::bench::print_row("start-up to a shown window", s, qvn::bench::spread(bare), "ms",
                        qvn::bench::spread(ratios), "-");
}

}  // namespace

BENCHMARK(BM_StartupToShownWindow)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  qvn::test::sandbox_environment();
  qvn::init_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
