#pragma once
// The sync state: one SQLite database (state.db in the data folder) with
// the base of every sync pair (the files and folders both sides last agreed
// on), the checksum cache and the activity log.
//
// One connection serves every thread; a re-entrant lock is held while each
// call runs its SQL, reads included. The exceptions are the reads a scan
// makes as it walks (cached_in, count_cached_under, scan_size): they run on
// up to four read-only connections of their own, each serving one caller
// at a time, so a scan's threads read at once and never wait for a base
// being read. They see what is committed, not a batch still open; a cache
// row read late or not at all costs one more hashing, nothing worse.
// Database failures reach the caller as DbError; nothing is caught here.
//
// Writes. Outside a write scope every write is one transaction, committed
// before the call returns and rolled back when a statement fails. Inside a
// WriteScope (below) the writes of the scope's thread share one transaction,
// the batch, committed at least once a second and when the scope ends; a
// write that fails inside a batch is undone alone and the batch goes on.
//
// Locks, in this order: the write gate (every write, and every commit of a
// batch including its before-commit hook), then the re-entrant lock (every
// call, for its SQL only). So:
// - a reader on any thread waits at most for one write or one COMMIT, never
//   for a whole batch nor for the hook's fsyncs; it sees every write whole,
//   including the writes of a batch not yet committed (if that batch then
//   fails to commit, they are gone again);
// - a write from another thread than the scope's owner (or a thread joined
//   to it) commits the open batch (hook included), then runs as its own
//   transaction: it is durable when it returns and never lost with a later
//   batch. It waits as long as one commit takes.
//
// Service ids (`rid`) are kept exactly: integers are stored as INTEGER and
// texts as BLOB, so the column's INTEGER affinity never turns "007" into 7.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qvnsync/core/clock.h"
#include "qvnsync/core/entry_path.h"
#include "qvnsync/core/id.h"
#include "qvnsync/core/entry_sha.h"
#include "qvnsync/core/sha.h"
#include "qvnsync/core/sorted_map.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qvn {

// The tables, created at every open when missing: a database from before a
// table was added gains it at its next open. No table's columns change.
extern const char* const SCHEMA;

// A file both sides of a pair last agreed on, as read back for the pair
// (sync-pair key "<link id>:cloud" or "<link id>:nas") under its path key.
// A run holds one for every file, so neither of those is repeated here.
struct BaseRow {
  EntryPath path;    // relative path, "/" between names; in a BaseMap, kept by the map
  EntrySha sha;      // SHA-256 (read and written as lower-case hex); in a BaseMap, kept by the map
  std::int64_t size = 0;
  OptionalId rid;    // the file's id in the cloud; none in a NAS pair
  friend bool operator==(const BaseRow&, const BaseRow&) = default;
};
static_assert(sizeof(void*) != 8 || sizeof(BaseRow) == 40);  // one for every file of a run

// A folder that existed on both sides after the pair's last run, as read
// back for the pair under its path key. A run holds one for every folder,
// so, as in a BaseRow, neither the pair nor the key is repeated here.
struct DirRow {
  EntryPath path;  // relative path, "/" between names; in a DirMap, kept by the map
  OptionalId rid;  // the folder's id in the cloud; none in a NAS pair
  friend bool operator==(const DirRow&, const DirRow&) = default;
};
static_assert(sizeof(void*) != 8 || sizeof(DirRow) == 24);

// What set_dirs reads of a folder entry. An entry without a path is
// refused (the whole call fails and changes nothing).
struct DirEntry {
  std::optional<std::string> path;
  std::optional<Id> rid;
};

// A row of the checksum cache.
struct HashRow {
  std::string abspath;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha;
  friend bool operator==(const HashRow&, const HashRow&) = default;
};

// One action of the sync engine.
struct ActivityRow {
  std::int64_t id = 0;
  std::int64_t ts = 0;  // whole seconds since 1970 UTC
  std::optional<std::string> link;
  std::string kind;  // "up", "down", "deleted_here", "deleted_there", "conflict", "error"
  std::optional<std::string> path;
  std::optional<std::string> detail;
  friend bool operator==(const ActivityRow&, const ActivityRow&) = default;
};

using BaseMap = SortedMap<BaseRow>;                         // by path key
static_assert(sizeof(void*) != 8 || sizeof(BaseMap::value_type) == 48);  // a row with its key
using DirMap = SortedMap<DirRow>;                            // by path key
using DirEntries = std::unordered_map<std::string, DirEntry>;  // by path key

class WriteScope;

class State {
 public:
  // Opens or creates the database at `path` (its folder must exist). Raises
  // DbError when the file cannot be opened, is not a database, or the
  // schema cannot be created. `busy_timeout`: how long a statement keeps
  // retrying while another connection holds the database locked.
  explicit State(const std::filesystem::path& path,
                 std::chrono::milliseconds busy_timeout = std::chrono::seconds(30),
                 Clock& clock = real_clock());
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // --- base rows
  // Every base row of the pair, in key order. A large base is read in two
  // key ranges at once (a second thread on a read-only connection) while
  // no transaction is open; inside a batch it is read on the shared
  // connection, which also sees the batch's rows.
  BaseMap base(const std::string& link);
  // The one row of pair `link` under path key `key`, or nullopt: a single
  // look-up on the primary key, cheap enough for the GUI thread.
  std::optional<BaseRow> base_row(const std::string& link, const std::string& key);
  void set_base(const std::string& link, const std::string& key, const std::string& path,
                const std::string& sha, std::int64_t size,
                const std::optional<Id>& rid = std::nullopt);
  void drop_base(const std::string& link, const std::string& key);
  // Drops the pair's rows under every key of `keys` in one transaction
  // (or in the open batch): all of them or, on a failure, none.
  void drop_bases(const std::string& link, std::span<const std::string> keys);
  // Every folder row of the pair, in key order.
  DirMap base_dirs(const std::string& link);
  // Afterwards the pair's folder rows are exactly the entries of `dirs`.
  void set_dirs(const std::string& link, const DirEntries& dirs);
  // Removes the pair's file and folder rows; the cache and log stay (and
  // so does the folder follow_folder recorded).
  void forget_link(const std::string& link);
  // Records `folder` as the one the pair's rows describe (a NAS pair's NAS
  // folder). When another folder was recorded, the pair's file and folder
  // rows go in the same transaction and it returns true: rows of one
  // folder would read as deletions made in another. A pair with no folder
  // recorded yet (a database from before the record) keeps its rows.
  bool follow_folder(const std::string& link, const std::string& folder);

  // --- checksum cache
  // The cached digest of the file at `abspath` when its size and time are
  // still those it had when it was hashed; nullopt otherwise.
  std::optional<std::string> cached_sha(const std::string& abspath, std::int64_t size,
                                        std::int64_t mtime_ns);
  void put_sha(const std::string& abspath, std::int64_t size, std::int64_t mtime_ns,
               const std::string& sha);
  // Every cache row whose abspath begins with `abspath_prefix` (byte for
  // byte), in abspath order: one range query (a scan drops the rows below
  // a folder it found gone this way).
  std::vector<HashRow> cached_under(const std::string& abspath_prefix);
  // The same rows handed to `fn` one by one as they are read, so a caller
  // that keeps them in a form of its own never holds them twice. The views
  // last until `fn` returns; `fn` must not call the State.
  using HashRowFn = std::function<void(std::string_view abspath, std::int64_t size,
                                       std::int64_t mtime_ns, std::string_view sha)>;
  void cached_under(const std::string& abspath_prefix, const HashRowFn& fn);
  // The cache rows of the files right in one folder, `folder` being its
  // abspath followed by the separator `sep`: each goes to `file` with its
  // name, in name order. Of the rows further below, `below` hears once per
  // subfolder name, and none of them is read: the query jumps past them.
  // So a scan reads the rows of each folder as it walks it. The views last
  // until the callback returns; the callbacks must not call the State.
  using FolderRowFn = std::function<void(std::string_view name, std::int64_t size,
                                         std::int64_t mtime_ns, std::string_view sha)>;
  void cached_in(const std::string& folder, char sep, const FolderRowFn& file,
                 const std::function<void(std::string_view sub)>& below);
  // The same, but the rows below a subfolder are read rather than jumped
  // over for as long as `deeper` returns true: it hears each of them, with
  // its path from `folder` on ("sub/x/a.txt"), after `below` heard its
  // subfolder. When it returns false the query jumps past the rest of that
  // subfolder's rows. So a scan reads a small subtree in one query, and a
  // large one folder by folder.
  using DeeperRowFn = std::function<bool(std::string_view path, std::int64_t size,
                                         std::int64_t mtime_ns, std::string_view sha)>;
  void cached_in(const std::string& folder, char sep, const FolderRowFn& file,
                 const std::function<void(std::string_view sub)>& below, const DeeperRowFn& deeper);
  // How many cache rows begin with `abspath_prefix` (committed ones, as
  // cached_in reads).
  std::size_t count_cached_under(const std::string& abspath_prefix);
  // How many files the last scan of the folder `root` found, as noted with
  // note_scan_size (committed, as cached_in reads); nullopt when none was
  // noted. A scan sizes its rows by it: one look-up where counting the
  // cache rows under the folder steps through all of them.
  std::optional<std::size_t> scan_size(const std::string& root);
  void note_scan_size(const std::string& root, std::size_t files);
  // Removes the cache rows of these paths (files a scan found gone), so the
  // cache follows the tree rather than its history: one statement per 256
  // paths, all in one transaction (or in the open batch). Paths without a
  // row are no error. Pass only files seen to be gone: a row dropped for a
  // file that is still there costs one more hashing, nothing worse.
  void drop_sha(std::span<const std::string_view> abspaths);

  // Whether a WriteScope is open on this State (on any thread): code that
  // batches its own writes opens a scope only when this is false.
  bool scope_open();

  // --- activity log
  // Adds one row stamped with the clock's current second, then trims the
  // table to the newest row and the 2000 before it (a row written into a
  // write scope's batch: once, when the batch commits; recent never returns
  // the older rows meanwhile). Bytes of `path` and `detail` that are not
  // UTF-8 are stored as U+FFFD.
  void log(const std::optional<std::string>& link, const std::string& kind,
           const std::string& path = "", const std::string& detail = "");
  // The newest `n` rows, newest first; a negative `n` means all of them.
  std::vector<ActivityRow> recent(std::int64_t n = 200);

 private:
  class Stmt;
  friend class Stmt;
  friend class WriteScope;
  sqlite3_stmt* prepare(const char* sql);
  void exec(const char* sql);
  [[noreturn]] void fail(const char* what);
  class ReadingAll;
  // Runs `body` as a write: in the open batch when the calling thread owns
  // the scope, else as one transaction of its own. `several`: the body runs
  // more than one statement, so inside a batch it needs a savepoint to be
  // undone alone.
  template <class F>
  void write(bool several, F&& body);
  template <class F>
  void write_txn(F&& body);

  // A read-only connection for the cache reads above, with its statements.
  struct Reader;
  class Borrowed;
  std::unique_ptr<Reader> open_reader();

  std::string file_;  // as SQLite takes it
  std::chrono::milliseconds busy_timeout_;
  sqlite3* c_ = nullptr;
  // Frames in the log after the last commit (under lock_, written by the
  // commit's own call): a long log is folded into the database at close.
  int log_frames_ = 0;
  static int after_commit(void* self, sqlite3* c, const char* db, int frames);
  Clock& clock_;
  std::mutex readers_m_;
  std::condition_variable readers_cv_;
  std::vector<std::unique_ptr<Reader>> readers_;  // idle ones
  std::size_t readers_open_ = 0;                  // idle or borrowed
  std::mutex gate_;              // writes and batch commits; taken before lock_
  bool trim_due_ = false;        // the batch holds activity rows not yet trimmed (under gate_)
  WriteScope* scope_ = nullptr;  // the open scope, under gate_
  std::recursive_mutex lock_;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;  // by SQL text literal
};

// A write scope: from its construction to close(), every write that its
// thread makes on the State (set_base, drop_base, set_dirs, forget_link,
// put_sha, drop_sha, log; also those made by the sides on that thread) goes
// into one shared transaction, the batch. A batch begins with its first
// write and is committed
// - as soon as it is a second old (by the State's clock): by the scope's
//   own timer thread, or by the owner's next write before it writes,
//   whichever comes first;
// - when commit() or close() is called, or the scope is destroyed;
// - when another thread writes to the State (see the State's header).
// A crash loses at most the batch not yet committed; every row in it
// records something that the next run finds again.
//
// Durability order: `before_commit` runs before every commit, while no
// write can join the batch. The caller makes durable there what the
// batch's rows record (fsync of the folders its file operations touched
// since the last commit). When it raises, the batch is rolled back, none
// of its rows is stored, and the failure reaches the owner: at once when
// the owner's own call was committing, otherwise from the owner's next
// write (which then writes nothing), commit() or close() (which commit
// their batch first). A write that raises has written nothing. The scope
// stays usable: the next write opens a new batch.
//
// The hook may run on the owner's thread, the timer thread, or another
// thread whose write made the batch commit; never two at once. It must not
// write to the State (reads are fine). So registering a touched folder is a
// short critical section of the caller's own: take a small mutex, add the
// folder to a set, before writing the row that records the operation; the
// hook swaps the set out under that mutex and syncs what it took.
//
//   WriteScope scope(state, [&] { touched.sync_all(); });
//   for (...) { place(...); touched.add(parent); state.set_base(...); }
//   scope.close();  // the last batch; raises a failure the run must hear of
//
// One scope per State at a time; opening a second raises std::logic_error.
// commit() and close() belong to the owner's thread.
//
// A thread that does part of the owner's work (a scan of the other side,
// run beside the owner's own) can write into the batch too, while a
// WriteScope::Joined of it lives:
//
//   WriteScope scope(state);
//   std::thread t([&] { WriteScope::Joined j(scope); other.scan(stop); });
//   local.scan(stop);
//   t.join();
//   scope.close();
//
// Its writes then behave as the owner's, with one difference: a failed
// commit is kept for the owner alone, so a joined thread's next write goes
// into a new batch. End every Joined before close().
class WriteScope {
 public:
  using BeforeCommit = std::function<void()>;

  class Joined {
   public:
    explicit Joined(WriteScope& scope);
    // Joins the scope open on `state`, if there is one (a helper of code
    // that writes into whatever batch its caller opened).
    explicit Joined(State& state);
    ~Joined();
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;

   private:
    WriteScope* scope_ = nullptr;
  };

  // The longest a batch stays open, in seconds of the State's clock.
  static constexpr double INTERVAL = 1.0;

  explicit WriteScope(State& state, BeforeCommit before_commit = {});
  // Commits what is left as close() does, but swallows its failure (the
  // batch is then rolled back): call close() to hear of it.
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  // Commits the open batch now (hook first). Raises the failure of this
  // commit, or one kept from an earlier batch.
  void commit();
  // The final commit; afterwards the State's writes are single transactions
  // again. Raises as commit() does. A second call does nothing.
  void close();

 private:
  friend class State;
  // Whether the calling thread writes into the batch (gate_ held).
  bool writes_here() const;
  template <class F>
  void write(bool several, F& body);  // gate_ held, on the owner's or a joined thread
  void commit_batch();                // gate_ held
  void commit_keeping_failure();      // gate_ held
  void rethrow_kept_failure();        // gate_ held
  void batch_lost();                  // lock_ held
  void run_timer();

  State& st_;
  const BeforeCommit hook_;
  const std::thread::id owner_;
  // Under st_.gate_:
  std::vector<std::thread::id> joined_;  // threads writing into the batch besides the owner
  bool open_ = false;   // a batch transaction is open
  double due_at_ = 0;   // when it must be committed (the clock's steady time)
  std::exception_ptr failure_;  // a failed commit the owner has not heard of
  bool closed_ = false;
  // The timer: sleeps while no batch is open, then looks at the clock at
  // least every 50 ms (the clock may be virtual) until the batch is due.
  std::mutex timer_m_;  // innermost
  std::condition_variable timer_cv_;
  std::optional<double> due_;  // a copy of due_at_ while a batch is open
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace qvn
