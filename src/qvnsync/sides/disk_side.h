#pragma once
// The side of a sync pair that is a folder on a disk: this computer's
// folder (DiskSide) and, through NasSide, a folder on a NAS share.
//
// Writes never pass through a symbolic link or junction below the root:
// every operation walks from the root folder one opened folder at a time,
// refusing links (ELOOP). While a run holds the root, the folders a walk
// opened stay open for the next operations of the run (a few, the most
// recently used, and whatever an operation or the engine still holds, with
// the folders above them), so that a run that goes through the tree in key
// order opens each folder once. Files are placed through a temporary file beside
// the target that was fsynced, then one atomic rename; deleted files go to
// the Trash or to a dated keep folder, never away for good.
#include <filesystem>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qvnsync/core/callbacks.h"
#include "qvnsync/core/clock.h"
#include "qvnsync/core/text_hash.h"
#include "qvnsync/platform/fs.h"
#include "qvnsync/platform/trash.h"
#include "qvnsync/sides/entries.h"

namespace qvn {

class State;
struct BaseRow;
struct DirRow;

// The base of the run a scan belongs to, handed over once read: a run
// reads it while both sides are scanned. A scan that finds it ready takes
// a file's key from the base row of the same key, and its path and
// checksum where they are the same, instead of copying them; so it does
// with a folder's key and path from the base's folder rows, offered after
// the files. Its result then keeps the base's text alive. What the scan
// finds is the same either way. Neither map may change once offered.
class SharedBase {
 public:
  void offer(std::shared_ptr<const SortedMap<BaseRow>> base) {
    std::lock_guard g(m_);
    base_ = std::move(base);
    for (const auto& [n, heard] : listeners_) heard();
  }
  // The base, or null while it is not read yet.
  std::shared_ptr<const SortedMap<BaseRow>> get() const {
    std::lock_guard g(m_);
    return base_;
  }
  void offer_dirs(std::shared_ptr<const SortedMap<DirRow>> dirs) {
    std::lock_guard g(m_);
    dirs_ = std::move(dirs);
  }
  // The base's folder rows, or null while they are not read yet.
  std::shared_ptr<const SortedMap<DirRow>> dirs() const {
    std::lock_guard g(m_);
    return dirs_;
  }

  // Calls `heard` when the base is offered, or at once when it has been;
  // never after the Listening returned is gone. `heard` runs under this
  // object's lock: it may take locks of its own, but must not call back.
  class Listening {
   public:
    Listening() = default;
    Listening(Listening&& o) noexcept : of_(std::exchange(o.of_, nullptr)), n_(o.n_) {}
    Listening& operator=(Listening&&) = delete;
    ~Listening() {
      if (!of_) return;
      std::lock_guard g(of_->m_);
      std::erase_if(of_->listeners_, [&](const auto& l) { return l.first == n_; });
    }

   private:
    friend class SharedBase;
    Listening(const SharedBase* of, std::uint64_t n) : of_(of), n_(n) {}
    const SharedBase* of_ = nullptr;
    std::uint64_t n_ = 0;
  };
  [[nodiscard]] Listening listen(std::function<void()> heard) const {
    std::lock_guard g(m_);
    if (base_) {
      heard();
      return {};
    }
    listeners_.emplace_back(++last_listener_, std::move(heard));
    return {this, last_listener_};
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const SortedMap<BaseRow>> base_;
  std::shared_ptr<const SortedMap<DirRow>> dirs_;
  mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
  mutable std::uint64_t last_listener_ = 0;
};

// Folder under the root that receives deleted files, one subfolder per day.
inline constexpr std::string_view KEEP_FOLDER = ".qvnsync-deleted";
// Temporary files begin with this; the ignore rules keep them out of scans.
inline constexpr std::string_view TMP_PREFIX = ".qvndl-";

// Where remove_file put a file: nowhere (nothing was there), the Trash, or
// the keep folder.
enum class Removed { Nothing, Trash, Kept };

// What `place` requires of the target just before it puts the file there.
struct PlaceIf {
  enum class Kind { Any, Absent, Scanned };
  Kind kind = Kind::Any;
  std::optional<FileEntry> entry;  // for Scanned: the scan's entry

  // Replace whatever file is there.
  static PlaceIf any() { return {}; }
  // Nothing may be there; whatever appeared is kept and the call fails
  // with ApiError kind "conflict".
  static PlaceIf absent() { return {Kind::Absent, std::nullopt}; }
  // The target must still be the file the scan saw (same size and time);
  // otherwise it is kept and the call fails with ApiError kind "conflict".
  static PlaceIf scanned(const FileEntry& e) { return {Kind::Scanned, e}; }
};

// How `place` makes what it does durable. The defaults do all of it; a
// caller that did a part itself says so.
struct PlaceDurably {
  // The status of the temporary file as its writer read it after its last
  // write, when the writer has fsynced it since or hands it over open in
  // `unsynced`: it is not opened again.
  std::optional<platform::FileStatus> synced;
  // Fsync the target's folder after the rename. False only for a caller
  // that fsyncs that folder itself before it records the placement
  // anywhere (the engine's write scope does).
  bool sync_folder = true;
  // The folder of the target as tmp_path opened it (the temporary file is
  // in it): the walk from the root is not made again.
  const platform::Dir* folder = nullptr;
  // The temporary file, still open, when its writer only started writing
  // it to the disk: place takes it, fsyncs and closes it before the rename,
  // and closes it before the file is removed on any failure. Copies made
  // ahead on several threads leave their fsyncs to the one thread that
  // places them in turn; by then the disk has mostly written them, and
  // one journal commit serves many of them instead of each its own.
  platform::File* unsynced = nullptr;
};

class DiskSide {
 public:
  // `root` is the folder's path as text; `label` names the side in
  // messages ("This computer", "NAS"). Deleted files go to `trash` (none:
  // straight to the keep folder).
  DiskSide(const std::string& root, State& state, std::string label,
           Clock& clock = real_clock(), platform::Trash* trash = &platform::system_trash());
  virtual ~DiskSide() = default;
  DiskSide(const DiskSide&) = delete;
  DiskSide& operator=(const DiskSide&) = delete;

  const std::filesystem::path root;
  State& state;
  const std::string label;
  // Skip messages of the scans; the engine takes and empties them.
  std::vector<std::string> warnings;

  // True when the root is an existing folder (a link to one included).
  bool available() const;

  // For a run: opens the root and holds it open until the side goes, and
  // remembers which folder it is (device and inode). From then on every
  // write of the side, and every look the engine takes before one
  // (open_file, occupied, unchanged_since_scan), first makes sure, by
  // check_root, that the root's path still names that folder. `missing`
  // is the text of the ApiError of kind "missing" raised when it does not,
  // and now when the root cannot be opened. Folders kept open by an earlier
  // hold are closed: a run never reaches a folder through a handle of
  // another run.
  void hold_root(std::string missing);
  // With the root held: raises ApiError kind "missing" when the root's path
  // no longer names the held folder (unmounted, unplugged, renamed away,
  // another folder put in its place), so nothing is written into whatever
  // stands there now. Without a hold it does nothing. Safe on any thread.
  void check_root() const;

  // The files and folders below the root, keyed by path key. A root that
  // does not exist scans as empty; one that exists but cannot be listed
  // raises. `stop` is tested once per folder and raises Interrupted.
  // `base`: text the result may refer to instead of copying (see
  // SharedBase).
  ScanResult scan(const StopFn& stop = {}, const SharedBase* base = nullptr);

  // The root joined with the names of `rel` ("" gives the root). Names the
  // scan found in another Unicode form, and folders it found in another
  // letter case, are given as they are spelled on the disk. A component that
  // is empty, ".", ".." or holds "/", "\" or NUL raises std::system_error
  // (EINVAL).
  std::filesystem::path abs(const std::string& rel) const;

  // Opens the regular file at `rel` for reading. The walk from the root
  // passes no link (ELOOP), and a link, folder, named pipe or device at
  // `rel` itself is refused without waiting on it (platform::Dir::open_read).
  platform::File open_file(const std::string& rel) const;

  // True when anything is at `rel`: a file, a folder, a link (even a broken
  // one), or, where one of its folders should be, a link or something that
  // is not a folder. False only when `rel` or one of its folders is absent.
  // Asked before a deletion elsewhere, so that what this side holds but its
  // scan did not list is never taken for deleted.
  bool occupied(const std::string& rel) const;
  // What stands at `rel`, walked from the root without passing links: its
  // kind (a link is Symlink), Other when something that is not a folder (a
  // file, a link) stands where one of its folders should be, nullopt when
  // `rel` or one of its folders is absent.
  std::optional<platform::FileKind> kind_at(const std::string& rel) const;

  // Whether the file at `rel` is still as the scan saw it: with no entry,
  // whether nothing is there.
  bool unchanged_since_scan(const std::string& rel, const std::optional<FileEntry>& entry) const;
  bool unchanged_since_scan(const std::string& rel, const FileEntry* entry) const;

  // The folders a write at `rel` changed or may have made, as this run
  // holds them open: the one that holds `rel` first, then each above it,
  // the root last. The engine fsyncs them through these handles before it
  // records the write, so none is opened by its path again. Empty when the
  // root is not held or the way to `rel` cannot be walked now (nothing is
  // made); the caller then goes by path.
  std::vector<std::shared_ptr<const platform::Dir>> folders_up(const std::string& rel) const;

  // Makes the folder `rel` and its missing parents; an existing folder is
  // no error.
  void make_dir(const std::string& rel);

  // Makes the parent folders of `rel` and returns the path of its
  // temporary file: ".qvndl-" + the first 80 characters of the name, cut to
  // 255 bytes. Creates no file. `folder`, when given, receives the opened
  // folder of the file (while the root is held, the side's own handle, kept
  // open as long as the caller holds it).
  std::filesystem::path tmp_for(const std::string& rel,
                                std::shared_ptr<const platform::Dir>* folder = nullptr);
  // The same without the "tmp_for" seam, with `tag` (no "/", "\" or NUL)
  // put before the name, so that transfers running at the same time never
  // share a temporary file: ".qvndl-" + tag + the first 80 characters.
  // Several threads may call it (and open_file) at once, and make_dir
  // beside them, while no scan of this side runs: they read the scan's
  // spellings, which make_dir adds to under a lock.
  // `folder`, when given, receives the opened folder of the file, as
  // tmp_for's.
  std::filesystem::path tmp_path(const std::string& rel, std::string_view tag = {},
                                 std::shared_ptr<const platform::Dir>* folder = nullptr) const;

  // Puts the finished temporary file `tmp` at `rel` (fsync, then one atomic
  // rename as `cond` allows, then an fsync of the folder; `how` drops what
  // the caller does itself) and records `sha` in the checksum cache for
  // the file renamed: with `how` giving both its status and its folder, as
  // that status says (the file was moved by its name in the folder it was
  // written in); otherwise when the target is afterwards still that file.
  // On any failure `tmp` is removed and the target left as it was.
  void place(const std::filesystem::path& tmp, const std::string& rel, const std::string& sha,
             const PlaceIf& cond = PlaceIf::any(), const PlaceDurably& how = {});

  // Deletes the file (or link) at `rel` into the Trash, or, when that fails
  // or `keep_folder` is given, into today's folder of the keep folder
  // (default: ".qvnsync-deleted" in the root). Nothing there is no error;
  // anything that is not a file or link is refused. Nothing kept is ever
  // replaced: a taken name gets " (<Unix seconds>)" before its extension,
  // and a folder of the path that is taken by a kept file or link gets the
  // same suffix ("x (1700000000)/y"), so that a file "x" kept earlier the
  // same day never blocks keeping "x/y". Returns where the file went.
  virtual Removed remove_file(const std::string& rel,
                              const std::optional<std::filesystem::path>& keep_folder = std::nullopt);

  // Removes the folder when it is empty; false on any failure.
  bool remove_dir_if_empty(const std::string& rel);
  // The same for a folder the user emptied: when it holds nothing but the
  // system's clutter (clutter(): Thumbs.db, .DS_Store, ... as regular
  // files), those go first the way remove_file sends files (the Trash or
  // the keep folder, never away for good), then the folder. Anything else
  // in it (a file or folder of any other name, a link) keeps the folder and
  // all it holds. False on any failure; what was put away stays put away.
  bool remove_dir_if_emptied(const std::string& rel);

  // Moves the file at `rel` to `new_rel` by one atomic rename. The target's
  // folder must exist. With `replace` a file at `new_rel` is replaced;
  // without it anything there is kept and the call raises std::system_error
  // with errc::file_exists.
  void rename(const std::string& rel, const std::string& new_rel, bool replace = true);

  // The clock of the side's dates and busy test; the engine names conflict
  // copies by it.
  Clock& clock() const { return clock_; }

  // Test seam, called with an operation's name and its relative path
  // before the operation touches anything. It may raise what the system
  // would (std::system_error, or ApiError where the operation raises one),
  // and the operation fails as it would then. Scan: "list" (a folder is
  // listed; "" for the root), "stat" (a file's status), "open" (a file is
  // opened to hash it). Writes: "make_dir", "tmp_for", "place", "rename",
  // "remove" (remove_file), "trash" (the move to the Trash: a failure sends
  // the file to the keep folder, as a real one would), "keep" (the move
  // into the keep folder), "rmdir" (remove_dir_if_empty: any failure gives
  // false); NasSide adds "upload" and "copy". Writes the engine does with a
  // side's help (a download into tmp_for, a NAS copy by _copy) announce
  // themselves through _seam as "download" and "copy".
  std::function<void(std::string_view op, const std::string& rel)> _fault;
  void _seam(std::string_view op, const std::string& rel) const {
    if (_fault) _fault(op, rel);
  }
  // Test and benchmark seam: how many folders the file operations (not
  // the scan) have opened so far, the root included.
  std::uint64_t _folder_opens() const { return folder_opens_.load(); }

 protected:
  // The absolute path text of a file, as the checksum cache knows it.
  std::string cache_text(const std::string& disk_rel) const;
  // The same for a path given by its names as spelled on the disk.
  std::string cache_text(const std::vector<std::string>& names) const;
  // The opened folder that holds `rel`, walked from the root without
  // passing links (the folders on the way made when `make`); `name`
  // receives the last name as spelled on the disk.
  std::shared_ptr<const platform::Dir> open_parent(const std::string& rel, bool make,
                                                   std::string* name) const;
  // The opened folder of the first `n` names of `names` (as spelled on the
  // disk), walked as open_parent does. With the root held, the walk starts
  // at the deepest of those folders kept open, and keeps what it opens.
  std::shared_ptr<const platform::Dir> open_folder(const std::vector<std::string>& names,
                                                   std::size_t n, bool make) const;
  // Closes the folders kept open: after this side removed a folder, and
  // after any failure (which may come from a folder changed meanwhile).
  void forget_folders() const;
  void move_to_keep(const platform::Dir& parent, const std::string& name, const std::string& rel,
                    const std::filesystem::path& keep_folder);

  Clock& clock_;
  platform::Trash* trash_;

 private:
  struct Walk;
  struct ForgetOnError;
  std::vector<std::string> disk_names(const std::string& rel, bool last_is_dir) const;
  // The names of the file `rel` as spelled on the disk (open_parent's
  // walk); refuses a path with none.
  std::vector<std::string> file_names(const std::string& rel) const;

  std::string root_text_;  // root's text followed by the separator
  // A folder opened while the root is held, and the folder above it (none
  // for the root), which it keeps open: whoever holds a folder holds the
  // way to it, so a walk into its neighbours finds its parents still open.
  struct Kept {
    platform::Dir dir;
    std::shared_ptr<const Kept> parent;
    std::atomic<std::size_t>* alive;  // the count of Kept folders, this one included
    Kept(platform::Dir d, std::shared_ptr<const Kept> up, std::atomic<std::size_t>& n)
        : dir(std::move(d)), parent(std::move(up)), alive(&n) {
      ++n;
    }
    ~Kept() { --*alive; }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
  };
  // The root as hold_root opened it, and its identity.
  std::shared_ptr<const Kept> held_root_;
  std::optional<platform::FileStatus> held_id_;
  std::string missing_text_;
  // The folders kept open while the root is held, by their path as spelled
  // on the disk. The list keeps the KEPT most recently used ones (with the
  // folders above them), and fewer while more than HELD descriptors are
  // open, so a run holds a few descriptors however many folders it walks.
  // Any folder still open (held by the list, by a folder below it, by an
  // operation or the engine) is found by its path and never opened again.
  // Transfers run ahead walk on worker threads: the mutex guards the list;
  // folders are opened one walk at a time (`opening`), so two workers
  // entering a new folder at once open it once.
  struct OpenFolders {
    static constexpr std::size_t KEPT = 32;
    static constexpr std::size_t HELD = 128;
    using Recent = std::list<std::pair<std::string, std::shared_ptr<const Kept>>>;
    struct Known {
      std::weak_ptr<const Kept> folder;
      std::optional<Recent::iterator> recent;  // its place in `lru`, while there
    };
    std::mutex m;
    Recent lru;
    TextMap<Known> by_path;
    std::size_t sweep_at = 4 * HELD;  // by_path's size that drops folders closed since
    std::atomic<std::size_t> alive{0};
    std::mutex opening;
  };
  mutable OpenFolders open_;
  // The kept folder of `path` when one is open (under open_.m).
  std::shared_ptr<const Kept> kept_at(std::string_view path) const;
  // Puts `folder` at the front of the list of recent folders (under open_.m);
  // drops the least recent ones beyond the bounds, into `gone` (closed by
  // the caller outside the lock).
  void keep_recent(std::string_view path, std::shared_ptr<const Kept> folder,
                   OpenFolders::Recent& gone) const;
  // open_folder's walk while the root is held: the Kept folder of the first
  // `n` names.
  std::shared_ptr<const Kept> open_kept(const std::vector<std::string>& names, std::size_t n,
                                        bool make) const;
  // Opens the folder `name` in `d`; with `make`, makes it when it is missing.
  platform::Dir open_sub(const platform::Dir& d, const std::string& name, bool make) const;
  mutable std::atomic<std::uint64_t> folder_opens_{0};
  // Spellings found by the last scan: folders by path key, files whose name
  // is not in NFC by relative path. Both map to the name on the disk. The
  // folders' keys and names lie in dir_names_text_: a scan notes one for
  // every folder.
  std::unordered_map<std::string_view, std::string_view, TextHash> dir_names_;
  TextStore dir_names_text_;
  std::unordered_map<std::string, std::string> file_names_;
  // Guards dir_names_ against make_dir while transfers read it (a scan,
  // which runs alone, fills both maps without it).
  mutable std::shared_mutex names_m_;
};

// The lock that the writers of new names into the folder `dir` (a
// transfer's temporary file, a place's rename) take around that one call:
// they take turns here, asleep, rather than in the system, where a writer
// waiting for the folder spins on a CPU while another allocates its file.
// One of a few locks shared by all folders; never held across another.
std::mutex& folder_write_lock(const platform::Dir& dir);

// True when `p` is a directory junction; false otherwise and on any error.
bool _is_junction(const std::filesystem::path& p);

}  // namespace qvn
