#pragma once
// LinkSync: one run over one sync pair, this computer's folder (`local`)
// against one other side (a NAS folder or a Quilvane Files folder), two-way
// ("sync") or one-way from here ("backup").
//
// How the sync service uses it, once per pair and round:
//
//   DiskSide local(link["local"], state, "This computer");
//   CloudSide cloud(api, tree, root_id);              // or NasSide nas(...)
//   LinkSync run(pair_key, local, cloud, link["mode"], state, stop, progress,
//                approval);                           // Approval{} unless the
//   Report rep = run.run();                           // user said yes
//
// run() raises, and changes nothing more, on:
//   MassDelete   the plan would delete many files; nothing was touched. Its
//                `keys` build the Approval of a later "yes" (see Approval).
//   AuthError    the service refused the token.
//   Interrupted  `stop` returned true ("stopped").
//   ApiError     kind "missing": a side's folder is not there (nothing was
//                scanned), or a folder on a disk went away during the run
//                (unmounted, unplugged, renamed, replaced): nothing more is
//                written there, and the rows of what went in since the
//                last commit are not stored; kind "quota": the account is
//                full. What completed items did stays done, with their base
//                rows.
//   anything else (DbError, a scan's OS error, a programming error).
// Every other failure of one file or folder is recorded (the report's
// errors and an "error" activity row) and the run goes on; the next run
// tries it again. fate() in core/errors.h makes that decision.
//
// A run, in order: both sides available (this computer first); scan both
// (this computer first); read the base and the base folders; take the
// sides' warnings; plan and guard (nothing is touched before this step
// ends); make the folders one side lacks (parents first; backup never makes
// one here); carry out the plan items in key order, testing `stop` before
// each; in two-way mode remove folders deleted on one side; record the
// folders both sides now have; return the report.
//
// What a scan cannot see is left alone in every step: a key at or below a
// folder either scan reports unlisted gets no plan item (it counts as
// busy), no folder is made or removed there, and its base folder rows stay.
// A link (or junction) that stands where the other side or the base has a
// folder is such a blind spot too, named in a warning ("Skipped folder
// <path>: " + REASON_LINK) of its side once per run, and no error.
//
// The state's writes from the guard on share one WriteScope: rows are
// committed together at least once a second and when the run ends (also
// when it ends by an error). Before each commit the folders that the run's
// file operations touched since the last one (_touched) are fsynced, so a
// base row never becomes durable before the file operation it records.
//
// Content transfers run ahead (step 8): the copy of a NAS push into its
// temporary file on the NAS, the copy or download of a pull into its
// temporary file here, and the upload of a cloud push (new file, new
// version, or a conflict copy in backup mode) run on `_workers` worker
// threads (Transfers) a bounded number of items and bytes ahead of the
// loop. Everything else stays on the run's thread in key order as before:
// the checks, the place with its condition (or the reading of the upload's
// answer and its checksum), _file_op_done, the base row, the counter and
// the activity row. A handler takes its item's finished temporary file or
// answer where it would have made it (a transfer's failure is the
// handler's, through _try); an item whose handler ends without taking it,
// and every transfer still held when the loop ends by a stop or an error,
// is cancelled and its file removed. An upload that finished ahead of an
// item its run never reached has no base row: the next run finds the same
// file on both sides and records it.
//
// Threads: the run's steps run on the caller's thread (the sync thread),
// but for the other side's scan and the base read (threads of their own,
// see _scan_both) and
// step 8's transfer workers. The workers call the sides' open_file, tmp_path and
// NasSide::copy_in (which only read the scans' spellings), the file
// service's download and upload (CloudSide::download and upload, which only
// use the client; folder ids and copy names are settled on the run's thread
// as the upload is queued), the speed limiters, and `stop` and `progress`: the
// run calls those two under one lock of its own, so no two calls overlap
// from whatever thread. The sides' fault seams are called on the run's
// thread only (a transfer's seams when it is queued, in key order). The
// sides, the state and the callbacks are borrowed and must outlive the run.
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qvnsync/core/callbacks.h"
#include "qvnsync/engine/plan.h"
#include "qvnsync/engine/report.h"
#include "qvnsync/engine/transfers.h"
#include "qvnsync/sides/cloud_side.h"
#include "qvnsync/sides/nas_side.h"
#include "qvnsync/sides/side.h"
#include "qvnsync/storage/state.h"

namespace qvn {

// The name of the conflict copy of `rel`, in the same folder: the stem,
// " (conflict <computer> <YYYY-MM-DD HHMM>)" by computer_name() and the
// local time of `clock`, then the extension ("report.docx" gives "report
// (conflict PC 2024-05-01 1330).docx"; ".bashrc" and "Makefile" get the tag
// at the end; "notes." loses its dot). In the computer's name "/", "\",
// control characters and the characters Windows refuses become "_", and its
// white space is made what the service stores ("My  PC " gives "My PC"; a
// name of blanks alone is left out). The new
// name is cut on a code-point boundary, stem first, to 255 code points and
// 255 bytes, and made what the service would store. It touches no file.
std::string conflict_name(std::string_view rel, Clock& clock = real_clock());
// The n-th name for a conflict copy of `rel` made at the local time `when`:
// n = 1 is conflict_name's, n > 1 puts " <n>" before the closing ")".
std::string conflict_name(std::string_view rel, const std::tm& when, int n);

// The other side of a pair: a NAS folder or a cloud folder, never a plain
// folder of this computer.
class OtherSide : public SideRef {
 public:
  OtherSide(NasSide& s) : SideRef(static_cast<DiskSide&>(s)), nas_(&s) {}  // NOLINT
  OtherSide(CloudSide& s) : SideRef(s) {}                                 // NOLINT
  NasSide* nas() const { return nas_; }

 private:
  NasSide* nas_ = nullptr;
};

class LinkSync {
 public:
  // `link_id` is the sync-pair key ("<link id>:cloud" or ":nas"); `mode`
  // "sync" or "backup" (anything else raises std::invalid_argument with no
  // text, and no run starts). An empty `stop` never stops; an empty
  // `progress` reports nothing.
  LinkSync(std::string link_id, DiskSide& local, OtherSide other, std::string_view mode,
           State& state, StopFn stop = {}, ProgressFn progress = {}, Approval approval = {});
  LinkSync(const LinkSync&) = delete;
  LinkSync& operator=(const LinkSync&) = delete;

  const std::string id;  // the sync-pair key: keys base, folder and activity rows
  DiskSide& local;
  const OtherSide other;
  const Mode mode;
  State& state;
  const StopFn stop;
  const ProgressFn progress;
  const Approval approval;
  Report r;          // this run's report; run() returns a copy
  const bool cloud;  // the other side is a CloudSide

  // Runs once (see the top of this file) and returns the report.
  Report run();

  // ---- the steps, public for tests --------------------------------------

  // The plan: a pure function of both scans (files and unlisted keys), the
  // base and the mode. Reads no file, database or network.
  static Plan _plan(const ScanResult& L, const ScanResult& R, const BaseMap& B, Mode mode);
  // Raises MassDelete when the plan's deletions (those `approval` does not
  // cover) reach the thresholds of plan.h, or, whatever their number, when
  // `emptied`: a side's scan found no file at all while the base holds
  // rows (an empty mount point, a folder emptied by mistake). Its lists
  // name every planned deletion by its base row's path.
  void _guard(const std::vector<PlanItem>& plan, const BaseMap& B, bool emptied = false) const;
  // Every folder below the side's root as (path key, relative path), top
  // down, listed afresh through the platform's folder handles. Links and
  // junctions are neither listed nor entered; a folder that cannot be
  // listed is listed by its parent but nothing below it is.
  static std::vector<std::pair<std::string, std::string>> _dirs_now(const DiskSide& side);
  // Runs `fn` under the per-item error policy (fate() in core/errors.h): a
  // Retried failure is recorded as `path` + ": " + its text in the report
  // and as an "error" activity row with its detail, and _try returns; any
  // other failure passes on unchanged.
  void _try(const std::function<void()>& fn, const std::string& path);
  // Calls the handler of `a`.
  void _do(Action a, const std::string& k, const FileEntry* l, const FileEntry* r,
           const BaseRow* b);

  // ---- action handlers ---------------------------------------------------
  // Each takes the path key and this computer's entry, the other side's
  // entry and the base row (each may be null), is called only through
  // _try, and keeps one contract: it does its whole job (the file
  // operation, then _file_op_done, then the base row, then its counter in
  // `r`, then its activity row), may end early without any of them, reports
  // failure only by raising, and changes nothing of the run but r's
  // counters.
  void _record(const std::string& k, const FileEntry* l, const FileEntry* r, const BaseRow* b);
  void _forget(const std::string& k, const FileEntry* l, const FileEntry* r, const BaseRow* b);
  void _push_new(const std::string& k, const FileEntry* l, const FileEntry* r, const BaseRow* b);
  void _push_replace(const std::string& k, const FileEntry* l, const FileEntry* r,
                     const BaseRow* b);
  void _pull(const std::string& k, const FileEntry* l, const FileEntry* r, const BaseRow* b);
  void _conflict(const std::string& k, const FileEntry* l, const FileEntry* r, const BaseRow* b);
  void _delete_here(const std::string& k, const FileEntry* l, const FileEntry* r,
                    const BaseRow* b);
  void _delete_there(const std::string& k, const FileEntry* l, const FileEntry* r,
                     const BaseRow* b);

  // What the handlers add to that contract, so that no file is lost:
  //  - A pull or NAS push places only through a temporary file with a
  //    condition: nothing may have appeared where nothing was, and a file
  //    that was there must still be the one the scan saw. A file created or
  //    changed during the transfer is kept, and the action ends quietly
  //    (pull) or as a conflict (push): the next run decides again.
  //  - A conflict copy never replaces anything: a name taken on either side
  //    (by key, or on the disk that receives it) gets the next number.
  //  - A deletion first looks at the side that no longer lists the file:
  //    anything standing at its path (a link, a letter-case twin, a name
  //    the scan skipped, a file that appeared) keeps the file, but for what
  //    that side's scan listed there as the other type (a folder at the
  //    file's path, a file at the path of one of its folders): the user
  //    changed the type there, and the old file goes.
  //  - A temporary file never outlives its action, however it ends.
  //  - The folders whose entries a file operation changed are registered
  //    with _touched, so they are fsynced before the row is committed.

  // Two-way only, after the plan items: every base folder that one side no
  // longer has (outside blind spots), deepest first, is removed on the
  // other side when empty but for the system's clutter, which is put away
  // first (remove_dir_if_emptied, CloudSide::trash_dir), by
  // _remove_folder_there (gone here) or _remove_folder_here (gone there).
  // Each says whether the folder is gone; _folder_deletes returns the keys
  // of those still standing, whose base folder rows the run keeps.
  std::vector<std::string> _folder_deletes(const ScanResult& L, const ScanResult& R,
                                           const DirMap& Bd);
  // The folder of base row `k` at `rel`.
  bool _remove_folder_there(std::string_view k, const std::string& rel);
  bool _remove_folder_here(std::string_view k, const std::string& rel);

  // Scans this computer (L) and the other side (R) at once, and reads the
  // base (B, then its folder rows Bd) beside them; the first failure of
  // the three is raised once all have ended.
  void _scan_both(ScanResult& L, ScanResult& R, BaseMap& B, DirMap& Bd);

  // Registers a folder whose entries a file operation of this run changed;
  // it is fsynced before the rows that record the operation are committed.
  void _touched(const std::filesystem::path& folder);
  // _touched for the folder of `rel` on a disk side and every folder above
  // it up to the root (a transfer may have made the lower ones). With the
  // side's root held, the folders are registered as the side holds them
  // open (DiskSide::folders_up) and fsynced through those handles, so no
  // folder is opened by its path again. At most TOUCHED_HELD of them wait
  // for a commit: one more commits the batch first.
  void _touched_up(const DiskSide& side, const std::string& rel);
  static constexpr std::size_t TOUCHED_HELD = 64;

  // Test seam: how sync_touched fsyncs one folder (platform::
  // fsync_dir_checked when empty). A failure keeps the batch's rows from
  // committing: the owner's next write or the run's end raises it.
  std::function<void(const std::filesystem::path&)> _fsync_dir;
  // sync_touched's threads: at most SYNC_THREADS, one per
  // FOLDERS_PER_SYNC_THREAD folders of a batch (the seam runs on one).
  static constexpr std::size_t SYNC_THREADS = 4;
  static constexpr std::size_t FOLDERS_PER_SYNC_THREAD = 16;

  // Worker threads for the content transfers of step 8; 0 does each
  // transfer in its handler on the run's thread. A test seam.
  std::size_t _workers = DEFAULT_WORKERS;
  static constexpr std::size_t DEFAULT_WORKERS = 4;
  // How far transfers run ahead of the loop: items per worker, and bytes
  // held in temporary files (one item always goes, whatever its size).
  static constexpr std::size_t AHEAD_ITEMS_PER_WORKER = 8;
  static constexpr std::int64_t AHEAD_BYTES = std::int64_t{256} << 20;

  // Test seam between an action's file operation and its base-row write:
  // raising here is a crash after the file changed and before the base
  // knew it. Handlers call it through _file_op_done.
  std::function<void(Action a, const std::string& key)> _between;
  void _file_op_done(Action a, const std::string& k) {
    if (_between) _between(a, k);
  }

 private:
  // Whether `side`'s scan of this run (`scan`; none for a handler called
  // alone) listed a folder at the path key `k`, or a file at `k` or at the
  // key of one of its folders, and that still stands at `rel` (or at the
  // folder of `rel` that it names).
  static bool changed_type(const DiskSide& side, const ScanResult* scan, std::string_view k,
                           const std::string& rel);
  // Whether something stands at `rel` on `side` that its scan did not list
  // as a change of type (changed_type): a deletion or folder removal of
  // the same path on the other side then waits.
  static bool held_by(const DiskSide& side, const ScanResult* scan, std::string_view k,
                      const std::string& rel);

  // Fsyncs the folders touched since the last commit (the write scope's
  // hook; it may run on the scope's timer thread). Raises on the first
  // folder that fails: the batch is then rolled back, and with it every row
  // that needed the folders not yet synced.
  void sync_touched();
  void sync_dirs();  // sync_touched's fsyncs
  // Raises ApiError kind "missing" when the path of a root on a disk (this
  // computer's, a NAS's) no longer names the folder the run holds.
  void check_roots() const;
  // The name for this computer's conflict copy of `rel`: the first of
  // conflict_name's that no scan of this run lists by key, no conflict copy
  // of this run took, and nothing occupies on `disk` (when given).
  std::string free_conflict_name(const std::string& rel, const DiskSide* disk, int& n,
                                 const std::tm& when) const;
  void _conflict_backup(const std::string& k, const FileEntry& l, const FileEntry* o,
                        const BaseRow* b);
  // The backup conflict copy of `l` that an earlier run of this computer
  // sent but did not live to record: a file the other side's scan lists
  // under one of conflict_name's names for `l` (any minute, any number),
  // with `l`'s content. Null when there is none or no scan.
  const FileEntry* sent_copy(const FileEntry& l) const;

  // A folder steps 6 and 7 make: its path key, its path, and whether it is
  // made here (step 7) or on the other side (step 6).
  struct FolderToMake {
    std::string key, path;
    bool here = false;
  };
  void make_folder(const FolderToMake& f);  // through _try
  // Keys of the folders step 7 made here in this run.
  std::unordered_set<std::string> made_here_;
  // Step 8's loop over the plan items, with transfers run ahead when
  // _workers > 0. `folders` (in key order) are made as the loop reaches
  // their keys, each before the items at and below it; those after the
  // last item at the end.
  void do_items(const std::vector<PlanItem>& items, const ScanResult& L, const ScanResult& R,
                const BaseMap& B, const std::vector<FolderToMake>& folders);
  // Queues the content transfer of `item`, the n-th, when it has one (NAS
  // push, pull, cloud upload) and its temporary file is not one that a
  // transfer of an item from `now` on holds (`tmp_names`).
  void send_ahead(const PlanItem& item, const ScanResult& L, const ScanResult& R,
                  const BaseMap& B, std::size_t n, std::size_t now,
                  std::map<std::string, std::size_t>& tmp_names);
  // Queues the upload of a cloud push, or of a conflict copy in backup
  // mode, after what its handler does first (the seam, the copy's name,
  // the folder's id); false when `item` has no such upload.
  bool upload_ahead(const PlanItem& item, const FileEntry* l, const FileEntry* o,
                    const BaseRow* b);
  // The name of a backup conflict copy of `rel` in the cloud, taken for
  // this run (free_conflict_name with no disk).
  std::string cloud_copy_name(const std::string& rel);
  // The finished transfer of `k` when one ran ahead; raises its failure.
  std::optional<Fetched> fetched(const std::string& k);

  // The calls of the caller's stop and progress, serialised.
  bool call_stop();
  void call_progress(std::int64_t n);
  StopFn user_stop_;
  ProgressFn user_progress_;
  std::mutex callbacks_m_;
  Transfers* ahead_ = nullptr;  // during step 8 with workers

  // The scans of the run (set by run(); null when a handler is called alone).
  const ScanResult* scan_here_ = nullptr;
  const ScanResult* scan_there_ = nullptr;
  // Keys of the conflict copies this run made.
  std::set<std::string> copies_;
  std::mutex touched_m_;
  std::set<std::filesystem::path> touched_;
  // Touched folders as their sides hold them open, by handle: a folder
  // replaced at its path during the run is another handle, and both are
  // synced.
  std::map<const platform::Dir*, std::shared_ptr<const platform::Dir>> touched_held_;
  // The folder whose handles _touched_up registered last, since the last
  // commit, and the side's count of folder opens before it looked them up.
  struct LastUp {
    const DiskSide* side = nullptr;
    std::string folder;
    std::uint64_t opens = 0;
  } last_up_;
  WriteScope* scope_ = nullptr;  // the run's, from step 6 on
};

}  // namespace qvn
