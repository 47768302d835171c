#pragma once
// What the window may ask of the sync service and read from it. SyncService
// implements it; window tests drive the window with a fake of their own.
//
// Threads: every call comes from the GUI thread (or a window's background
// job for api() and state()) and returns at once: none waits for a round,
// talks to the server or scans a folder. Readers get copies taken under the
// service's lock, or atomic values, never a reference into a field the sync
// thread may change.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvn {

class FilesAPI;
class State;

class SyncControl {
 public:
  virtual ~SyncControl() = default;

  // Wakes the loop, so the next round starts as soon as this one ends.
  virtual void sync_now() = 0;
  // Pauses or resumes; a run under way ends at its next stop test.
  virtual void set_paused(bool p) = 0;
  // The user's answer to the held deletion of sync pair `sub`: true lets
  // the listed files be deleted, false puts them back (the sync thread
  // forgets their base rows before the pair runs again). Does nothing when
  // `sub` is not held or was answered already.
  virtual void approve(const std::string& sub, bool ok) = 0;
  // Reads the settings again: speed limits, client and cloud tree for the
  // stored token, the file-change watcher. Wakes the loop.
  virtual void apply_settings() = 0;

  virtual bool paused() const = 0;
  // Sync-pair keys whose held deletion waits for an answer, sorted.
  virtual std::vector<std::string> pending_keys() const = 0;
  // The distinct, sorted warnings of the last finished round.
  virtual std::vector<std::string> last_warnings() const = 0;
  // Bytes moved by transfers since the service was made; only grows.
  virtual std::uint64_t bytes_done() const = 0;
  // The client of the signed-in server, or null when signed out. The
  // client stays alive as long as the caller holds it.
  virtual std::shared_ptr<FilesAPI> api() const = 0;
  // The sync state, which guards itself; it lives as long as the service.
  virtual State& state() = 0;
};

}  // namespace qvn
