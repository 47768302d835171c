// veltry: the sync client's program. Start-up, the window and the tray live
// in run_app; this file puts the sync service behind them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "qvnsync/core/process.h"
#include "qvnsync/service/sync_service.h"
#include "ui/app.h"

namespace {

qvn::ui::ServiceHandle make_service(qvn::Config& cfg, qvn::ui::StatusFn on_status,
                                    qvn::ui::EventFn on_event) {
  auto svc = std::make_shared<qvn::SyncService>(cfg, std::move(on_status), std::move(on_event));
  return {svc, [svc] { svc->start(); }, [svc] { svc->stop(); },
          [svc](std::chrono::milliseconds t) {
            return svc->wait_stopped(std::chrono::duration<double>(t).count());
          }};
}

}  // namespace

int main(int argc, char** argv) {
  qvn::init_process();
  try {
    return qvn::ui::run_app(argc, argv, make_service);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltry: %s\n", e.what());
    std::fflush(nullptr);
    std::_Exit(1);
  }
}
