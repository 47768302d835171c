#pragma once
// SyncService: keeps every enabled link in step in the background. It owns
// the sync state (state.db in the data folder), the client of the signed-in
// server with its cloud tree, the file-change watcher, the held deletions
// with their approvals, and the sync thread. It never touches a window: it
// reports through its two callbacks, on the sync thread only.
//
//   SyncService svc(cfg, report_status, report_event);
//   svc.start();                    // applies the settings, starts the thread
//   ...                             // the window uses the SyncControl members
//   svc.stop();                     // at quit; returns at once
//   svc.wait_stopped(2.0);          // a bounded chance to leave, then _Exit
//
// The loop (_loop), until stop:
//   1. one round (_round), which returns the seconds to wait. A failure the
//      round does not handle (a callback's own failure included) sends
//      status "error" "Something went wrong; trying again shortly." and
//      event "log" with the failure, and the wait is 60 s. Nothing leaves
//      the thread.
//   2. wait on the wake flag that long, at least 1 s; then clear the flag.
//   3. debounce: while the file-change deadline lies ahead, wait in steps of
//      half a second, DEBOUNCE_MAX seconds at most (a file written every
//      second would otherwise hold every round back); stop ends it at once.
//
// One round (_round), in order; each check sends its status and returns:
//   - no client: "signin" "Not signed in", 300 s; paused: "paused" "Paused",
//     3600 s; inside the weekly pause window: "paused" "Paused by schedule",
//     60 s; no enabled link: "idle" "No folders yet - add one", 300 s.
//   - refresh the cloud tree. A refused token signs out (below), then
//     "signin" "Signed out - this computer was removed from Quilvane Files",
//     event "signed_out", 300 s. Any other failure of the service or the
//     connection: "offline" "Offline - <message>", 60 s.
//   - every enabled link in order, each of its sides ("cloud" before
//     "nas"): a record the round cannot use, or a NAS pair without a full
//     NAS path, gives the error line "<folder name>: <reason>" for it alone.
//     A held pair is skipped. Stop or pause ends the round (1 s). Status
//     "syncing" "Syncing <folder name>…", then the run:
//       MassDelete   the pair is held (`pending`), event "mass_delete";
//       AuthError    sign out (below), event "signed_out", 300 s;
//       Interrupted  1 s;
//       a service, connection or file-system error: the error line
//                    "<folder name>: <message>"; the next pair goes on.
//     Anything else (a database failure, a programming error) leaves the
//     round to the loop. A run that returned sends "changes" when it
//     changed files, and its approval is used up.
//   - `last_warnings` becomes the distinct, sorted warnings; the status is
//     "attention" while any pair is held, else "error" "<n> problem(s) -
//     see Activity", else "ok" "Up to date"; 1 s after any change, else the
//     `interval` setting.
// The round's own error lines are also written to the activity log ("error"
// rows), each once until its text changes, so "see Activity" finds them.
//
// Signing out after a refused token: only while the client the round holds
// is still the service's client (a sign-in made meanwhile stays), and the
// stored token is cleared only while it is still the refused one. The event
// "signed_out" goes out only when a token was cleared; otherwise the round
// ends with 1 s and no status, and the next one uses the newer client.
//
// Approval: "yes" to a held pair stores the held MassDelete's path keys for
// the pair; its runs get Approval{true, keys} until one returns normally. A
// run that ends by an error keeps it; a run held again drops it (the new
// hold lists every deletion). "No" marks the hold refused and wakes the
// loop; the pair stays held until the sync thread, at the start of its
// next round, has dropped the base rows of the listed paths in one
// transaction (a kill meanwhile leaves the pair with all its rows, held
// again by its next run). So no run ever sees part of them, and the
// window's thread never waits for the drop.
//
// Threads and locks:
// - The controls (start, stop, sync_now, set_paused, approve,
//   apply_settings) run on the GUI thread and return at once;
//   apply_settings makes small credential-store calls.
// - The sync thread runs the loop, every round and run, both callbacks, the
//   stop test and _progress. The watcher's threads run _kick (through a
//   relay that the destructor cuts, so no event reaches a service that is
//   gone).
// - `paused`, `bytes_done` and the file-change deadline are atomics. One
//   service lock guards pending, approved, last_warnings, the client with
//   its tree, and the watcher's notice; it is held for single accesses
//   only, never across a run, a network call, a storage call or a callback.
//   Readers get copies.
// - A round takes the client and the tree together, once, when it begins;
//   what apply_settings installs meanwhile serves from the next round on.
//   Both are shared: a replaced client lives while anyone holds it.
// - The program never joins the sync thread; it gives it wait_stopped() and
//   ends with std::_Exit. The destructor (tests) stops and joins it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "qvnsync/api/throttle.h"
#include "qvnsync/core/clock.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/event.h"
#include "qvnsync/core/id.h"
#include "qvnsync/core/json.h"
#include "qvnsync/engine/plan.h"
#include "qvnsync/engine/report.h"
#include "qvnsync/service/events.h"
#include "qvnsync/service/sync_control.h"
#include "qvnsync/service/watch.h"
#include "qvnsync/storage/config.h"
#include "qvnsync/storage/state.h"

namespace qvn {

class CloudTree;
class FilesAPI;

// An enabled link record as a round uses it.
struct LinkSpec {
  Json record;                       // the record as the round read it
  std::string id;
  std::string local;                 // a full path
  std::string name;                  // names the link in texts: folder_name(local)
  std::string mode;                  // "sync" or "backup"
  std::vector<std::string> sides;    // "cloud", "nas", or both in that order
  std::optional<Id> remote_folder_id;  // none: the whole account
  std::string nas_path;              // a full path when nas_problem is empty
  // Why the NAS pair cannot run ("no NAS folder is set", ...), or empty.
  std::string nas_problem;
};

// The last component of a folder path, trailing separators ignored.
std::string folder_name(std::string_view local);

// Reads one record of the `links` setting: the LinkSpec, or the error line
// ("<folder name>: <reason>") the round lists instead. A record without a
// usable local folder is named "Link <position>" (position from 1).
std::variant<LinkSpec, std::string> read_link(const Json& record, std::size_t position);

// The weekly pause window: true while `s` is enabled and usable, `weekday`
// (0 = Monday ... 6 = Sunday) is one of its days and `hm` ("HH:MM") lies in
// [start, end), or, for a window across midnight (end before start), at or
// after start or before end. Start equal to end never pauses.
bool schedule_paused(const Schedule& s, int weekday, std::string_view hm);

// One run of one sync pair, as the round asks for it.
struct PairJob {
  std::string pair;  // the sync-pair key, "<link id>:cloud" or "<link id>:nas"
  std::string side;  // "cloud" or "nas"
  const LinkSpec& link;
  std::shared_ptr<FilesAPI> api;  // the round's client and tree
  std::shared_ptr<CloudTree> tree;
  State& state;
  StopFn stop;
  ProgressFn progress;
  Approval approval;
};
using PairRunner = std::function<Report(const PairJob&)>;
// The real runner: this computer's DiskSide against the CloudSide or the
// NasSide of the job, in one LinkSync run.
Report run_link_pair(const PairJob& job);

// Makes the client of the signed-in server for a token.
using ClientFactory =
    std::function<std::shared_ptr<FilesAPI>(const std::string& server, const std::string& token)>;

struct SyncServiceOptions {
  // The data folder that holds state.db; empty: data_dir().
  std::filesystem::path data_dir{};
  // Empty: FilesAPI(server, token).
  ClientFactory make_client{};
  // Empty: run_link_pair.
  PairRunner run_pair{};
  // Waits, the debounce, the schedule and the deadline; null: real_clock().
  Clock* clock = nullptr;
  // The file-change watcher; an empty factory (or one that returns null)
  // means none, and rounds come from the timer and from sync_now.
  WatcherFactory make_watcher = platform::make_dir_watcher;
  // The speed limiters apply_settings sets.
  Bucket* up = &UP;
  Bucket* down = &DOWN;
};

class SyncService final : public SyncControl {
 public:
  using StatusFn = std::function<void(const std::string& key, const std::string& text)>;
  using EventFn = std::function<void(const std::string& kind, const EventPayload& payload)>;

  // The loop's debounce: its step and its longest total time, in seconds.
  static constexpr double DEBOUNCE_STEP = 0.5;
  static constexpr double DEBOUNCE_MAX = 30;
  // The wait after a round failed unexpectedly, in seconds.
  static constexpr double FAILURE_WAIT = 60;

  // Opens state.db in the data folder (raises DbError or a file-system
  // error, and no service exists). Starts no thread and sends nothing. An
  // empty callback drops its reports.
  SyncService(Config& cfg, StatusFn on_status = {}, EventFn on_event = {},
              SyncServiceOptions opt = {});
  // Stops the service and joins the sync thread; the program never gets
  // here (it ends with std::_Exit).
  ~SyncService() override;
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // Applies the settings (a failure reaches the caller and no thread
  // starts), then starts the sync thread "qvnsync". Only the first call
  // does anything.
  void start();
  // Sets the stop flag and the wake flag and stops the watcher; waits for
  // nothing. A run under way ends at its next stop test. For good.
  void stop();
  // Waits (real time) at most `timeout` seconds for the sync thread to
  // leave after stop(); true when it has, or was never started.
  bool wait_stopped(double timeout);

  // --- SyncControl
  void sync_now() override;
  void set_paused(bool p) override;
  void approve(const std::string& sub, bool ok) override;
  // Speed limits, then the client and tree for the stored token (none
  // without one), then the watcher; wakes the loop. Sends nothing over the
  // network; the credential store may be asked. A failure to read
  // token.dat reaches the caller and leaves client, tree and watcher as
  // they were.
  void apply_settings() override;
  bool paused() const override { return paused_.load(); }
  std::vector<std::string> pending_keys() const override;
  std::vector<std::string> last_warnings() const override;
  std::uint64_t bytes_done() const override { return bytes_done_.load(); }
  std::shared_ptr<FilesAPI> api() const override;
  State& state() override { return *state_; }

  Config& cfg;

  // ---- the work of the threads, public for tests -------------------------
  // The sync thread's body; returns once it finds the stop flag set.
  void _loop();
  // One round; returns the seconds the loop waits next.
  double _round();
  // The weekly pause window at the clock's local time now.
  bool schedule_paused();
  void _status(const std::string& key, const std::string& text);
  // Adds the bytes a transfer just moved to bytes_done.
  void _progress(std::int64_t n);
  // Rebuilds the file-change watcher over the current links (GUI thread).
  void _watch();
  // A file changed: the deadline moves KICK_DELAY ahead, the loop wakes.
  void _kick();

 private:
  struct Relay;
  struct Tally;
  // The tree refresh of a round; a value ends the round with that wait.
  std::optional<double> _refresh(const std::shared_ptr<FilesAPI>& api,
                                 const std::shared_ptr<CloudTree>& tree);
  // The end of a round that went through every pair: warnings, the final
  // status, the wait.
  double _finish(Tally& t);
  // Runs one pair of the round; a value ends the round with that wait.
  std::optional<double> _pair(const LinkSpec& link, const std::string& side,
                              const std::shared_ptr<FilesAPI>& api,
                              const std::shared_ptr<CloudTree>& tree, Tally& t);
  // Forgets the rows of NAS pair `pair` when they describe another folder
  // than `nas_path`, and records `nas_path` as theirs (state.db).
  void _nas_folder(const std::string& pair, const std::string& nas_path);
  // A run of `pair` that ended by `e` (not MassDelete): a stop, a sign-out,
  // the pair's error line, or, rethrown, a failure that leaves the round.
  std::optional<double> _run_failed(const std::exception& e, const LinkSpec& link,
                                    const std::string& pair,
                                    const std::shared_ptr<FilesAPI>& api, Tally& t);
  // Drops `client` and its token after the server refused it (see above);
  // returns whether a stored token was cleared.
  bool _sign_out(const std::shared_ptr<FilesAPI>& client);
  // Drops the base rows of the held deletions answered "no", each pair's
  // in one transaction, then lifts their holds (sync thread).
  void _refusals();
  // An error line of the round: listed, and logged once until it changes.
  void _error_line(Tally& t, const std::string& log_key, const std::optional<std::string>& pair,
                   const std::string& line, const std::string& detail);
  void _event(const std::string& kind, const EventPayload& payload = {});
  void _report_failure(const std::string& text) noexcept;
  void _debounce();

  StatusFn on_status_;
  EventFn on_event_;
  Clock& clock_;
  ClientFactory make_client_;
  PairRunner run_pair_;
  WatcherFactory make_watcher_;
  Bucket* up_;
  Bucket* down_;
  std::unique_ptr<State> state_;

  EventFlag wake_;
  EventFlag stop_;
  EventFlag stopped_;  // set when the loop has left
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> bytes_done_{0};
  std::atomic<double> kick_at_{0.0};  // steady seconds

  mutable std::mutex m_;  // the service lock: the fields below
  std::shared_ptr<FilesAPI> api_;
  std::shared_ptr<CloudTree> tree_;
  std::map<std::string, MassDelete> pending_;
  std::map<std::string, std::vector<std::string>> approved_;  // pair -> path keys
  std::set<std::string> refused_;  // held pairs answered "no", rows not yet dropped
  std::vector<std::string> last_warnings_;
  std::optional<std::string> notice_;  // the watcher's, for the next round

  // GUI thread only.
  std::shared_ptr<platform::DirWatcher> observer_;
  std::shared_ptr<Relay> relay_;
  std::thread thread_;

  // Sync thread only.
  std::string where_;  // what the round is doing, for the "log" text
  std::map<std::string, std::string> logged_;  // error line last logged, by pair
};

}  // namespace qvn
