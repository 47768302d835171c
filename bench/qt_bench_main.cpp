// The main of the window benchmarks: a sandboxed home, Qt offscreen and no
// session bus, then every benchmark the program holds.
#include <cstdlib>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "qvnsync/core/process.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  qvn::test::sandbox_environment();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qvn-bench-bus", 1);
  qvn::init_process();
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
