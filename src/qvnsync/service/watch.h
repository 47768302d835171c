#pragma once
// The file-change watcher of the sync service: one directory watcher over
// the local folders of the enabled links, whose events move the file-change
// deadline four seconds ahead and set the wake flag. The loop sleeps until
// the deadline has passed, so a burst of changes becomes one round.
//
// SyncService (sync_service.h) calls these from _watch and _kick: each
// rebuild stops the old watcher (never raises, never waits) and builds a
// new one over the current links; the kick moves the deadline and sets
// the wake flag; a notice is kept for the next round to send once as a
// "log" event.
//
// build_watcher returns nullptr where the system has no watcher or the
// watcher could not start: rounds then come from the timer alone and
// start-up goes on. The old watcher is not waited for; it may still deliver
// an event or two after the rebuild, and such an event only kicks.
//
// Threads: the handler and the kick run on the watcher's thread, one event
// at a time; they take no lock and touch no file. `_kick_at` is one atomic
// value written there and read by the sync thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qvnsync/core/clock.h"
#include "qvnsync/core/event.h"
#include "qvnsync/core/json.h"
#include "qvnsync/platform/dir_watcher.h"

namespace qvn {

// How far a file change moves the file-change deadline ahead, in seconds.
inline constexpr double KICK_DELAY = 4.0;

// Whether a change at `src_path` (an event's source path) wakes the sync
// loop: every path except one that holds the temporary download prefix
// anywhere (a download in progress, everything inside a folder so named,
// and the rename that puts a finished download in place). Case-sensitive.
bool wakes_sync(std::string_view src_path);

// The kick: the deadline becomes the steady time of `clock` plus
// KICK_DELAY seconds, then the wake flag is set. The steady clock, so a
// wall clock set back while a deadline stands does not lengthen the wait.
void kick(std::atomic<double>& kick_at, EventFlag& wake, Clock& clock);

using WatcherFactory = std::function<std::shared_ptr<platform::DirWatcher>()>;

// Creates a watcher, adds the `local` folder of every link record in
// `links` whose `enabled` is true and whose `local` names an existing
// folder (each with a handler that calls `on_change` when wakes_sync
// allows), and starts it, also with no folder at all. A folder that cannot
// be added stays unwatched, silently. `notice` receives a text for the
// user's log when not every folder could be watched (on the watcher's
// thread) or the watcher could not start (on the caller's). Returns the
// started watcher, or nullptr when `make` offers none or it failed to start.
std::shared_ptr<platform::DirWatcher> build_watcher(
    const Json& links, std::function<void()> on_change,
    platform::DirWatcher::Notice notice = {},
    const WatcherFactory& make = platform::make_dir_watcher);

}  // namespace qvn
