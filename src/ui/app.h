#pragma once
// The program's start-up and end: one instance per data folder, the setup
// wizard when needed, then the settings, the bridge, the sync service, the
// main window and the tray, which live until the process ends.
//
//   int main(int argc, char** argv) {
//     qvn::init_process();
//     return qvn::ui::run_app(argc, argv, make_service);
//   }
//
// run_app returns 0 when another instance took the start over, and 0 when
// the setup wizard was closed with no sign-in stored or the system asked
// the program to end during it. Otherwise it runs the event loop until Quit
// (the tray's, the application's own, or SIGTERM, SIGINT or SIGHUP: the
// user logging out, the computer shutting down) and never returns: it
// gives the sync thread a bounded chance to leave and ends the process with
// std::_Exit and the loop's code, so a transfer in flight never holds the
// process up and no static destructor races a running thread.
//
// "--tray" keeps the window hidden, unless the desktop has no tray to bring
// it back from.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qvnsync/service/events.h"

namespace qvn {
class Config;
class SyncControl;
}  // namespace qvn

namespace qvn::ui {

// The sync service as start-up holds it: the window's view of it, and the
// three steps of its life that only start-up takes.
struct ServiceHandle {
  std::shared_ptr<SyncControl> control;
  std::function<void()> start;
  std::function<void()> stop;  // sets the stop flag; does not wait
  // Waits at most `timeout` for the sync thread to leave; true if it did.
  std::function<bool(std::chrono::milliseconds timeout)> wait_stopped;
};

using StatusFn = std::function<void(const std::string& key, const std::string& text)>;
using EventFn = std::function<void(const std::string& kind, const EventPayload& payload)>;
using ServiceFactory =
    std::function<ServiceHandle(Config& cfg, StatusFn on_status, EventFn on_event)>;

// How long the end of the program waits for the sync thread.
inline constexpr std::chrono::milliseconds STOP_WAIT{3000};

// Whether start-up runs the setup wizard: the first setup is not done, or
// no sign-in token is stored (after a sign-out, say) or the stored one
// cannot be read.
bool needs_setup(const Config& cfg);

int run_app(int argc, char** argv, const ServiceFactory& make_service);

}  // namespace qvn::ui
