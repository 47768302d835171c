// bench_scan_probe: one scan of a local folder in a process of its own, so
// that the scale benchmark can measure its time and peak memory next to a
// system tool doing the same work.
//
//   bench_scan_probe noop                  starts and ends (the floor of a process)
//   bench_scan_probe scan ROOT DB [scope]  DiskSide::scan of ROOT with the sync
//                                          state DB (created when missing);
//                                          "scope": inside one WriteScope
//
// Prints one JSON object: the scan's own seconds, files, busy files, the
// process's peak resident memory (VmHWM) and SQLite's peak heap use, in KiB.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "qvnsync/core/process.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/storage/state.h"

namespace {

long vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "noop") == 0) {
    std::printf("{\"vm_hwm_kib\": %ld}\n", vm_hwm_kib());
    return 0;
  }
  if (argc < 4 || std::strcmp(argv[1], "scan") != 0) {
    std::fprintf(stderr, "usage: bench_scan_probe noop | scan ROOT DB [scope]\n");
    return 2;
  }
  qvn::init_process();
  const bool scoped = argc >= 5 && std::strcmp(argv[4], "scope") == 0;
  // The State turns SQLite's heap count off unless SQLite is in use
  // already: start it here with the count on, for the peak below.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
  sqlite3_initialize();
  try {
    qvn::State state(argv[3]);
    qvn::DiskSide side(argv[2], state, "This computer", qvn::real_clock(), nullptr);
    auto t0 = std::chrono::steady_clock::now();
    std::size_t files = 0, busy = 0;
    {
      std::unique_ptr<qvn::WriteScope> scope;
      if (scoped) scope = std::make_unique<qvn::WriteScope>(state);
      qvn::ScanResult r = side.scan();
      if (scope) scope->close();
      files = r.files.size();
      for (const auto& [k, f] : r.files) busy += f.busy;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_int64 now = 0, peak = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 0);
    std::printf(
        "{\"scan_seconds\": %.6f, \"files\": %zu, \"busy\": %zu, \"vm_hwm_kib\": %ld, "
        "\"sqlite_peak_kib\": %lld}\n",
        seconds, files, busy, vm_hwm_kib(), static_cast<long long>(peak / 1024));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scan_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
