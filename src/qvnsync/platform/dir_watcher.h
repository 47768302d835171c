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
//
// What is reported: items created, deleted, moved or renamed, content and
// metadata changes (never mere reads: opening, reading or closing a file
// unchanged is no event, so hashing a file wakes nobody), and lost events.
// Links below a watched folder are never followed.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qvn::platform {

class DirWatcher {
 public:
  // Receives the source path of one event, as UTF-8 text: the watched
  // folder's path as given to add(), followed by the item's path below it;
  // for a rename or move the path before it (a move is reported once); for
  // lost events (a queue overflow) the watched folder itself.
  using Handler = std::function<void(const std::string& src_path)>;
  // Receives a one-line text for the user's log: at most once per watcher,
  // on its thread, when the system refused to watch further folders (its
  // limit of watches). Folders watched until then stay watched.
  using Notice = std::function<void(const std::string& text)>;

  virtual ~DirWatcher() = default;

  // Watches `root` and its whole subtree from start() on, calling `handler`
  // for every event below it. Raises std::system_error when the folder
  // cannot be watched; other folders are not harmed by that. Call before
  // start().
  virtual void add(const std::filesystem::path& root, Handler handler) = 0;
  // Where the notice goes (none by default). Call before start().
  virtual void set_notice(Notice notice) = 0;
  // Starts watching every folder added so far; may be called with none.
  // Setting up the watches below each folder happens on the watcher's
  // thread, not the caller's. Raises std::system_error when the watcher
  // cannot run at all.
  virtual void start() = 0;
  // Ends watching; never blocks for long and never raises.
  virtual void stop() noexcept = 0;
};

// The system's directory watcher, or nullptr where the platform has none.
std::shared_ptr<DirWatcher> make_dir_watcher();

namespace testing {
// Called on a watcher's thread, with that watcher, once start() has set
// up every watch it could (tests and benchmarks wait on it before they
// change files). An empty function removes it.
void set_ready_hook(std::function<void(const DirWatcher&)> hook);
// Lets the system accept only `n` more watches in this process, then
// refuse further ones as at its limit; a negative `n` lifts the cap.
void set_watch_budget(long n);
}  // namespace testing

}  // namespace qvn::platform
