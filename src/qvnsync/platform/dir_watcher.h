#pragma once
// A recursive directory watcher: the seam through which the sync service
// learns that something changed below a linked folder on this computer.
//
// Use: make one with make_dir_watcher(), add() every folder, start() it,
// and stop() it when the settings change or the program quits. A watcher is
// never started twice and never restarted after stop().
//
// Threads: the watcher runs handlers on a thread of its own, one event at a
// time, in the order the system reported them. Its threads are detached:
// stop() returns without waiting for them, and an event may still be
// delivered shortly after stop() returned. A handler must therefore only
// touch things that outlive the watcher (the sync service lives as long as
// the process). The watcher keeps itself alive while its thread runs, so
// the caller may drop its handle right after stop().
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qvn::platform {

class DirWatcher {
 public:
  // Receives the source path of one event: the watched folder's path as
  // given to add(), followed by the item's path below it; for a rename the
  // path before it; for lost events (a queue overflow) the watched folder
  // itself.
  using Handler = std::function<void(const std::string& src_path)>;

  virtual ~DirWatcher() = default;

  // Watches `root` and its whole subtree from start() on, calling `handler`
  // for every event below it. Raises std::system_error when the folder
  // cannot be watched; other folders are not harmed by that.
  virtual void add(const std::filesystem::path& root, Handler handler) = 0;
  // Starts watching every folder added so far; may be called with none.
  virtual void start() = 0;
  // Ends watching; never blocks for long and never raises.
  virtual void stop() noexcept = 0;
};

// The system's directory watcher, or nullptr where the platform has none.
std::shared_ptr<DirWatcher> make_dir_watcher();

}  // namespace qvn::platform
