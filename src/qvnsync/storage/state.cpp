#include "qvnsync/storage/state.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/platform/huge_pages.h"

namespace qvn {

// The checksum cache keeps its rows in abspath order (WITHOUT ROWID): a
// scan reads each folder's rows as one range from neighbouring pages, not
// looked up row by row through a separate index. A database made before
// keeps its table as it is; the statements are the same for both. (The
// base gains little this way when read and loses on writes that come out
// of key order: it stays a plain table.)
const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS base ("
    "link TEXT NOT NULL, key TEXT NOT NULL, path TEXT NOT NULL, sha TEXT NOT NULL, "
    "size INTEGER NOT NULL, rid INTEGER, PRIMARY KEY (link, key));\n"
    "CREATE TABLE IF NOT EXISTS base_dirs ("
    "link TEXT NOT NULL, key TEXT NOT NULL, path TEXT NOT NULL, rid INTEGER, "
    "PRIMARY KEY (link, key));\n"
    "CREATE TABLE IF NOT EXISTS hcache ("
    "abspath TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
    "sha TEXT NOT NULL) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS activity ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, link TEXT, "
    "kind TEXT NOT NULL, path TEXT, detail TEXT);\n"
    "CREATE TABLE IF NOT EXISTS pair_folder ("
    "link TEXT PRIMARY KEY, folder TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS scan_size ("
    "root TEXT PRIMARY KEY, files INTEGER NOT NULL);\n";

namespace {

// SQLite's own size for copying the log into the database (its default
// automatic checkpoint), in pages.
constexpr int AUTO_CHECKPOINT_FRAMES = 1000;

// The page caches: 1 MiB for the main connection (see the constructor),
// 128 KiB for a reader, which walks index ranges in order.
constexpr const char* MAIN_CACHE = "PRAGMA cache_size=-1024";
constexpr const char* READER_CACHE = "PRAGMA cache_size=-128";

// Every statement, each prepared once and kept for the life of the State.
constexpr const char* Q_BASE =
    "SELECT path, sha, size, rid, key FROM base WHERE link = ?1 ORDER BY key";
constexpr const char* Q_BASE_BELOW =
    "SELECT path, sha, size, rid, key FROM base WHERE link = ?1 AND key < ?2 ORDER BY key";
constexpr const char* Q_BASE_FROM =
    "SELECT path, sha, size, rid, key FROM base WHERE link = ?1 AND key >= ?2 ORDER BY key";
constexpr const char* Q_BASE_NTH = "SELECT key FROM base WHERE link = ?1 ORDER BY key LIMIT 1 OFFSET ?2";
constexpr const char* Q_BASE_COUNT = "SELECT count(*) FROM base WHERE link = ?1";
constexpr const char* Q_BASE_ROW =
    "SELECT path, sha, size, rid FROM base WHERE link = ?1 AND key = ?2";
constexpr const char* Q_SET_BASE =
    "INSERT OR REPLACE INTO base (link, key, path, sha, size, rid) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* Q_DROP_BASE = "DELETE FROM base WHERE link = ?1 AND key = ?2";
constexpr const char* Q_DIRS = "SELECT key, path, rid FROM base_dirs WHERE link = ?1 ORDER BY key";
constexpr const char* Q_DIRS_COUNT = "SELECT count(*) FROM base_dirs WHERE link = ?1";
constexpr const char* Q_DIRS_CLEAR = "DELETE FROM base_dirs WHERE link = ?1";
constexpr const char* Q_DIRS_ADD =
    "INSERT INTO base_dirs (link, key, path, rid) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* Q_FORGET_BASE = "DELETE FROM base WHERE link = ?1";
constexpr const char* Q_FOLDER = "SELECT folder FROM pair_folder WHERE link = ?1";
constexpr const char* Q_SET_FOLDER =
    "INSERT OR REPLACE INTO pair_folder (link, folder) VALUES (?1, ?2)";
constexpr const char* Q_CACHED =
    "SELECT sha FROM hcache WHERE abspath = ?1 AND size = ?2 AND mtime_ns = ?3";
constexpr const char* Q_PUT_SHA =
    "INSERT OR REPLACE INTO hcache (abspath, size, mtime_ns, sha) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* Q_UNDER =
    "SELECT abspath, size, mtime_ns, sha FROM hcache WHERE abspath >= ?1 ORDER BY abspath";
constexpr const char* Q_UNDER_BOUNDED =
    "SELECT abspath, size, mtime_ns, sha FROM hcache "
    "WHERE abspath >= ?1 AND abspath < ?2 ORDER BY abspath";
constexpr const char* Q_COUNT_UNDER = "SELECT count(*) FROM hcache WHERE abspath >= ?1";
constexpr const char* Q_COUNT_UNDER_BOUNDED =
    "SELECT count(*) FROM hcache WHERE abspath >= ?1 AND abspath < ?2";
constexpr const char* Q_SCAN_SIZE = "SELECT files FROM scan_size WHERE root = ?1";
constexpr const char* Q_SET_SCAN_SIZE =
    "INSERT OR REPLACE INTO scan_size (root, files) VALUES (?1, ?2)";
constexpr const char* Q_LOG =
    "INSERT INTO activity (ts, link, kind, path, detail) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* Q_TRIM =
    "DELETE FROM activity WHERE id < (SELECT MAX(id) FROM activity) - 2000";
// The rows a trim keeps, whether or not it has run yet.
constexpr const char* Q_RECENT =
    "SELECT id, ts, link, kind, path, detail FROM activity "
    "WHERE id >= (SELECT MAX(id) FROM activity) - 2000 ORDER BY id DESC LIMIT ?1";
constexpr const char* Q_SAVEPOINT = "SAVEPOINT op";
constexpr const char* Q_RELEASE = "RELEASE op";

// drop_sha removes this many paths per statement.
constexpr int DROP_BATCH = 256;
// "DELETE FROM hcache WHERE abspath IN (?1, ..., ?256)"; the pointer stays
// the same for the life of the process, so it keys the statement cache.
const char* q_drop_sha() {
  static const std::string sql = [] {
    std::string s = "DELETE FROM hcache WHERE abspath IN (";
    for (int i = 1; i <= DROP_BATCH; ++i) s += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return s + ")";
  }();
  return sql.c_str();
}

// The column's bytes, valid until the statement steps on.
std::string_view col_view(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  int n = sqlite3_column_bytes(st, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::string col_text(sqlite3_stmt* st, int i) { return std::string(col_view(st, i)); }

std::optional<std::string> col_opt_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return col_text(st, i);
}

// Integers come back as integer ids; text ids were stored as BLOB (older
// rows may hold TEXT) and come back as text ids.
std::optional<Id> col_rid(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return Id(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: {  // never written by us; keep the whole number
      // Outside the 64-bit range (or NaN) the conversion would be
      // undefined: such a value is no id we could have stored.
      const double d = sqlite3_column_double(st, i);
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
      return Id(static_cast<std::int64_t>(d));
    }
    default:
      return Id(col_text(st, i));
  }
}

// A row of Q_BASE or Q_BASE_ROW. `path` as EntryPath::unowned(...) gives a
// row whose path is the statement's column, valid until its next step.
BaseRow base_row_of(sqlite3_stmt* st, EntryPath path, EntrySha sha) {
  return BaseRow{std::move(path), std::move(sha), sqlite3_column_int64(st, 2), col_rid(st, 3)};
}
BaseRow base_row_of(sqlite3_stmt* st, EntryPath path) {
  return base_row_of(st, std::move(path), Sha(col_view(st, 1)));
}
BaseRow base_row_of(sqlite3_stmt* st) { return base_row_of(st, EntryPath(col_view(st, 0))); }

// The smallest text above every text that starts with `prefix`, in byte
// order; nullopt when there is none (empty prefix, or only 0xFF bytes).
std::optional<std::string> prefix_end(std::string prefix) {
  while (!prefix.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(prefix.back());
    if (last != 0xFF) {
      ++last;
      return prefix;
    }
    prefix.pop_back();
  }
  return std::nullopt;
}

}  // namespace

// A prepared statement in use: bound, stepped, and reset (bindings cleared)
// when it goes out of scope, whatever happened.
class State::Stmt {
 public:
  Stmt(State& s, const char* sql) : c_(s.c_), st_(s.prepare(sql)) {}
  Stmt(Reader& r, const char* sql);
  ~Stmt() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& text(int i, std::string_view v) {
    // The bound text outlives the statement's use: every Stmt lives inside
    // one call, and its bindings are cleared when it goes.
    check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
    return *this;
  }
  Stmt& opt_text(int i, const std::optional<std::string>& v) {
    return v ? text(i, *v) : null(i);
  }
  Stmt& int64(int i, std::int64_t v) {
    check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  Stmt& null(int i) {
    check(sqlite3_bind_null(st_, i));
    return *this;
  }
  Stmt& rid(int i, const std::optional<Id>& v) {
    if (!v) return null(i);
    if (v->is_int()) return int64(i, v->as_int());
    const std::string& t = v->as_text();
    // A zero-length blob must not be bound as a null pointer (that is NULL).
    check(sqlite3_bind_blob(st_, i, t.empty() ? "" : t.data(), static_cast<int>(t.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // True while there is a row; raises on failure.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
  }
  void run() {
    while (step()) {
    }
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail();
  }
  [[noreturn]] void fail() { throw DbError(sqlite3_errmsg(c_)); }
  sqlite3* c_;
  sqlite3_stmt* st_;
};

namespace {

// Opens the database file with `flags`; the connection is used by one
// thread at a time (our own locks see to that).
sqlite3* open_connection(const std::string& file, int flags, std::chrono::milliseconds busy_timeout) {
  sqlite3* c = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &c, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
    sqlite3_close_v2(c);
    throw DbError(file + ": " + msg);
  }
  sqlite3_extended_result_codes(c, 1);
  sqlite3_busy_timeout(c, static_cast<int>(busy_timeout.count()));
  return c;
}

using Statements = std::unordered_map<const char*, sqlite3_stmt*>;  // by SQL text literal

// The statement for `sql` on `c`, prepared on its first use and kept in
// `kept` for the life of the connection.
sqlite3_stmt* prepared(sqlite3* c, Statements& kept, const char* sql) {
  auto it = kept.find(sql);
  if (it != kept.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(c, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    throw DbError(sqlite3_errmsg(c));
  kept.emplace(sql, st);
  return st;
}

// Finalizes the kept statements, then closes `c`.
void close_connection(sqlite3* c, Statements& kept) {
  for (auto& [sql, st] : kept) sqlite3_finalize(st);
  kept.clear();
  sqlite3_close_v2(c);
}

void exec_on(sqlite3* c, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(c, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(c);
    sqlite3_free(err);
    throw DbError(msg);
  }
}

}  // namespace

// A read-only connection with its statements, each prepared once. It
// serves one caller at a time and goes back to the idle ones after.
struct State::Reader {
  sqlite3* c = nullptr;
  Statements stmts;
  ~Reader() { close_connection(c, stmts); }
  sqlite3_stmt* prepare(const char* sql) { return prepared(c, stmts, sql); }
};

State::Stmt::Stmt(Reader& r, const char* sql) : c_(r.c), st_(r.prepare(sql)) {}

// At most this many readers are open: the walks of both scans of a run
// share them (more cost more than they give: each opens the database and
// reads its schema, and they contend inside SQLite).
constexpr std::size_t MAX_READERS = 4;

// An idle reader (or a new one, while fewer than MAX_READERS are open) for
// the life of this object; waits for one when all are in use.
class State::Borrowed {
 public:
  explicit Borrowed(State& s) : s_(s) {
    std::unique_lock lk(s.readers_m_);
    s.readers_cv_.wait(lk, [&] { return !s.readers_.empty() || s.readers_open_ < MAX_READERS; });
    if (!s.readers_.empty()) {
      r_ = std::move(s.readers_.back());
      s.readers_.pop_back();
      return;
    }
    ++s.readers_open_;  // `readers_` has room for every reader open
    lk.unlock();
    try {
      r_ = s.open_reader();
    } catch (...) {
      lk.lock();
      --s.readers_open_;
      s.readers_cv_.notify_one();
      throw;
    }
  }
  ~Borrowed() {
    {
      std::lock_guard g(s_.readers_m_);
      s_.readers_.push_back(std::move(r_));  // within its reserved room: no allocation
    }
    s_.readers_cv_.notify_one();
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  Reader& operator*() { return *r_; }

 private:
  State& s_;
  std::unique_ptr<Reader> r_;
};

std::unique_ptr<State::Reader> State::open_reader() {
  auto r = std::make_unique<Reader>();
  r->c = open_connection(file_, SQLITE_OPEN_READONLY, busy_timeout_);
  // Each reader walks index ranges in order: a small page cache serves it.
  exec_on(r->c, READER_CACHE);
  return r;
}

State::State(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout,
             Clock& clock)
    : file_(utf8_of(path)),  // SQLite takes UTF-8 names everywhere
      busy_timeout_(busy_timeout),
      clock_(clock) {
  // SQLite's count of its own heap takes one process-wide mutex on every
  // allocation, which the walk's threads would queue for. It must be set
  // before SQLite's first use; if something came first, the call changes
  // nothing and is harmless.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  readers_.reserve(MAX_READERS);  // so a reader given back never allocates
  // One connection for every thread: our own lock keeps calls apart.
  c_ = open_connection(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout);
  try {
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // The log is copied into the database as it grows (SQLite's automatic
    // checkpoint, every 1000 pages), not again at every close: a process
    // that makes one run (sync_pair) would otherwise pay two or four
    // fsyncs at its exit for a few rows. What a commit wrote is then as
    // durable after the close as before it: a power cut may take the last
    // commits back, and every row records what the next run finds again.
    // A long log is the exception (see ~State): it is counted here, in
    // place of SQLite's own hook, which does the same checkpoint.
    if (sqlite3_db_config(c_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
      fail("configure");
    sqlite3_wal_hook(c_, &State::after_commit, this);
    // 1 MiB of page cache (a reader's while the base is read whole, see
    // ReadingAll): scans and runs read the cache and the base in
    // range queries and keep what they need themselves, and a batch's
    // writes land in key order, so more pages only raise the peak memory
    // (64 MiB cost a 100,000-file run 60 MiB more, and no speed; 8 MiB
    // cost it 6 MiB; batched writes kept their pace at 2 and at 1).
    exec(MAIN_CACHE);
    exec(SCHEMA);
  } catch (const DbError& e) {
    sqlite3_close_v2(c_);
    c_ = nullptr;
    throw DbError(file_ + ": " + e.what());
  }
}

State::~State() {
  readers_.clear();
  // A log of many frames (a first sync's, 37 MB for 100,000 files) would
  // be read whole again by the next process that opens the file, before
  // its first read: past the size at which SQLite copies it into the
  // database anyway, that copy is made now, and the log is removed.
  if (log_frames_ >= AUTO_CHECKPOINT_FRAMES)
    sqlite3_db_config(c_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  close_connection(c_, stmts_);
}

int State::after_commit(void* self, sqlite3* c, const char* db, int frames) {
  static_cast<State*>(self)->log_frames_ = frames;
  // SQLite's own hook, which this one replaces: a passive checkpoint.
  if (frames >= AUTO_CHECKPOINT_FRAMES) sqlite3_wal_checkpoint(c, db);
  return SQLITE_OK;
}

void State::fail(const char*) { throw DbError(sqlite3_errmsg(c_)); }

void State::exec(const char* sql) { exec_on(c_, sql); }

sqlite3_stmt* State::prepare(const char* sql) { return prepared(c_, stmts_, sql); }

// Runs `body` as one deferred transaction: committed when it returns,
// rolled back when it or the commit fails, the failure passed on.
template <class F>
void State::write_txn(F&& body) {
  exec("BEGIN");
  try {
    body();
    exec("COMMIT");
  } catch (...) {
    if (!sqlite3_get_autocommit(c_)) sqlite3_exec(c_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// ------------------------------------------------------------ write scope

WriteScope::WriteScope(State& state, BeforeCommit before_commit)
    : st_(state), hook_(std::move(before_commit)), owner_(std::this_thread::get_id()) {
  std::lock_guard gate(st_.gate_);
  if (st_.scope_) throw std::logic_error("a write scope is already open on this state");
  timer_ = std::thread([this] { run_timer(); });
  st_.scope_ = this;
}

WriteScope::~WriteScope() {
  try {
    close();
  } catch (...) {
    // The batch was rolled back; whoever wanted to hear of it calls close().
  }
}

void WriteScope::commit() {
  std::lock_guard gate(st_.gate_);
  commit_keeping_failure();
  rethrow_kept_failure();
}

void WriteScope::close() {
  {
    std::lock_guard gate(st_.gate_);
    if (closed_) return;
    closed_ = true;
  }
  {
    std::lock_guard t(timer_m_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();  // outside the gate: the timer takes it
  std::lock_guard gate(st_.gate_);
  commit_keeping_failure();
  st_.scope_ = nullptr;
  rethrow_kept_failure();
}

WriteScope::Joined::Joined(WriteScope& scope) : scope_(&scope) {
  std::lock_guard gate(scope_->st_.gate_);
  scope_->joined_.push_back(std::this_thread::get_id());
}

WriteScope::Joined::Joined(State& state) {
  std::lock_guard gate(state.gate_);
  scope_ = state.scope_;
  if (scope_) scope_->joined_.push_back(std::this_thread::get_id());
}

WriteScope::Joined::~Joined() {
  if (!scope_) return;
  std::lock_guard gate(scope_->st_.gate_);
  auto& ids = scope_->joined_;
  ids.erase(std::find(ids.begin(), ids.end(), std::this_thread::get_id()));
}

bool WriteScope::writes_here() const {
  const auto me = std::this_thread::get_id();
  return owner_ == me || std::find(joined_.begin(), joined_.end(), me) != joined_.end();
}

template <class F>
void WriteScope::write(bool several, F& body) {
  if (owner_ == std::this_thread::get_id()) rethrow_kept_failure();
  if (open_ && st_.clock_.steady() >= due_at_) commit_batch();
  std::lock_guard g(st_.lock_);
  if (!open_) {
    st_.exec("BEGIN");
    open_ = true;
    due_at_ = st_.clock_.steady() + INTERVAL;
    {
      std::lock_guard t(timer_m_);
      due_ = due_at_;
    }
    timer_cv_.notify_one();
  }
  if (several) State::Stmt(st_, Q_SAVEPOINT).run();
  try {
    body();
    if (several) State::Stmt(st_, Q_RELEASE).run();
  } catch (...) {
    // Undo this write alone. Some failures (a full disk, I/O) make SQLite
    // roll back the whole transaction: then the batch is gone.
    if (several && !sqlite3_get_autocommit(st_.c_))
      sqlite3_exec(st_.c_, "ROLLBACK TO op; RELEASE op", nullptr, nullptr, nullptr);
    if (sqlite3_get_autocommit(st_.c_)) batch_lost();
    throw;
  }
}

// Hook, then COMMIT; on any failure the batch is rolled back and the
// failure raised.
void WriteScope::commit_batch() {
  if (!open_) return;
  {
    std::lock_guard t(timer_m_);
    due_.reset();
  }
  try {
    if (hook_) hook_();  // no write can join the batch meanwhile: we hold the gate
  } catch (...) {
    std::lock_guard g(st_.lock_);
    if (!sqlite3_get_autocommit(st_.c_))
      sqlite3_exec(st_.c_, "ROLLBACK", nullptr, nullptr, nullptr);
    open_ = false;
    throw;
  }
  std::lock_guard g(st_.lock_);
  open_ = false;
  try {
    // The activity rows of the batch are trimmed once, with it.
    if (std::exchange(st_.trim_due_, false)) State::Stmt(st_, Q_TRIM).run();
    st_.exec("COMMIT");
  } catch (...) {
    if (!sqlite3_get_autocommit(st_.c_))
      sqlite3_exec(st_.c_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Commits for the timer or another thread, or before close() reports: a
// failure is kept for the owner (the first one, until it has heard of it).
void WriteScope::commit_keeping_failure() {
  try {
    commit_batch();
  } catch (...) {
    if (!failure_) failure_ = std::current_exception();
  }
}

void WriteScope::rethrow_kept_failure() {
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void WriteScope::batch_lost() {
  open_ = false;
  std::lock_guard t(timer_m_);
  due_.reset();
}

void WriteScope::run_timer() {
  std::unique_lock lk(timer_m_);
  while (!stopping_) {
    if (!due_) {
      timer_cv_.wait(lk);
      continue;
    }
    const double left = *due_ - st_.clock_.steady();
    if (left > 0) {
      // The clock may be virtual: look again soon rather than trust one wait.
      timer_cv_.wait_for(lk, std::chrono::duration<double>(std::min(left, 0.05)));
      continue;
    }
    lk.unlock();
    {
      std::lock_guard gate(st_.gate_);
      if (open_ && st_.clock_.steady() >= due_at_) commit_keeping_failure();
    }
    lk.lock();
  }
}

template <class F>
void State::write(bool several, F&& body) {
  std::lock_guard gate(gate_);
  if (scope_) {
    if (scope_->writes_here()) {
      scope_->write(several, body);
      return;
    }
    // Another thread's write: the batch goes first, so that this write is
    // durable when it returns and never rolled back with a later batch.
    scope_->commit_keeping_failure();
  }
  std::lock_guard g(lock_);
  write_txn(body);
}

// ---------------------------------------------------------------- base rows

namespace {

// A base large enough to be read in two key ranges at once, on two
// connections: a run's scans wait for the base before they walk on more
// than one thread each.
constexpr std::int64_t BASE_SPLIT_FROM = 20000;

// Appends the rows `q` reads to `rows`, their keys, paths and checksums
// into `keys`.
void read_base_rows(sqlite3_stmt* q, std::vector<BaseMap::value_type>& rows, TextStore& keys) {
  while (true) {
    const int rc = sqlite3_step(q);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw DbError(sqlite3_errmsg(sqlite3_db_handle(q)));
    // The path and checksum go straight from the columns into the map's store.
    auto& row = rows.emplace_back(keys.add_ref(col_view(q, 4)),
                                  base_row_of(q, EntryPath::unowned(col_view(q, 0)),
                                              EntrySha::in(keys, Sha(col_view(q, 1)))));
    row.second.path.keep_in(keys, row.first);
  }
}

}  // namespace

// Reads of every row of a pair pass each page once: while one runs, this
// connection's page cache is held to a reader's size, so that it does not
// fill with pages that serve nothing afterwards (a run's peak holds the
// rows themselves). With lock_ held.
class State::ReadingAll {
 public:
  explicit ReadingAll(State& s) : s_(s) { set(READER_CACHE); }
  ~ReadingAll() { set(MAIN_CACHE); }
  ReadingAll(const ReadingAll&) = delete;
  ReadingAll& operator=(const ReadingAll&) = delete;

 private:
  State& s_;
  void set(const char* pragma) noexcept {
    try {
      s_.exec(pragma);
    } catch (...) {  // another cache size is slower or larger, never wrong
    }
  }
};

BaseMap State::base(const std::string& link) {
  std::lock_guard g(lock_);
  ReadingAll reading(*this);
  std::vector<BaseMap::value_type> rows;
  TextStore keys;
  std::int64_t n = 0;
  {
    // Room for all rows at once: a growing vector would hold its rows
    // twice while it moves them.
    Stmt count(*this, Q_BASE_COUNT);
    count.text(1, link);
    if (count.step()) n = sqlite3_column_int64(count.get(), 0);
    rows.reserve(static_cast<std::size_t>(n));
    platform::prefer_huge_pages(rows);
  }
  // Two ranges only while no transaction is open here: both connections
  // then read the same committed rows (no write can commit while lock_ is
  // held), where this one would otherwise see its own batch's rows too.
  std::optional<std::string> split;
  if (n >= BASE_SPLIT_FROM && sqlite3_get_autocommit(c_)) {
    Stmt nth(*this, Q_BASE_NTH);
    nth.text(1, link).int64(2, n / 2);
    if (nth.step()) split = col_text(nth.get(), 0);
  }
  if (!split) {
    Stmt q(*this, Q_BASE);
    q.text(1, link);
    read_base_rows(q.get(), rows, keys);
    return BaseMap::from(std::move(rows), std::move(keys));
  }
  // The upper range on a reader of its own thread, the lower one here.
  std::vector<BaseMap::value_type> upper;
  auto upper_keys = std::make_shared<TextStore>();
  std::exception_ptr upper_failed;
  std::thread beside([&] {
    try {
      upper.reserve(static_cast<std::size_t>(n - n / 2));
      Borrowed r(*this);
      Stmt q(*r, Q_BASE_FROM);
      q.text(1, link).text(2, *split);
      read_base_rows(q.get(), upper, *upper_keys);
    } catch (...) {
      upper_failed = std::current_exception();
    }
  });
  try {
    Stmt q(*this, Q_BASE_BELOW);
    q.text(1, link).text(2, *split);
    read_base_rows(q.get(), rows, keys);
  } catch (...) {
    beside.join();
    throw;
  }
  beside.join();
  if (upper_failed) std::rethrow_exception(upper_failed);
  std::move(upper.begin(), upper.end(), std::back_inserter(rows));
  return BaseMap::from(std::move(rows), std::move(keys), {std::move(upper_keys)});
}

std::optional<BaseRow> State::base_row(const std::string& link, const std::string& key) {
  std::lock_guard g(lock_);
  Stmt q(*this, Q_BASE_ROW);
  q.text(1, link).text(2, key);
  if (!q.step()) return std::nullopt;
  return base_row_of(q.get());
}

void State::set_base(const std::string& link, const std::string& key, const std::string& path,
                     const std::string& sha, std::int64_t size, const std::optional<Id>& rid) {
  write(false, [&] {
    Stmt(*this, Q_SET_BASE).text(1, link).text(2, key).text(3, path).text(4, sha)
        .int64(5, size).rid(6, rid).run();
  });
}

void State::drop_base(const std::string& link, const std::string& key) {
  write(false, [&] { Stmt(*this, Q_DROP_BASE).text(1, link).text(2, key).run(); });
}

void State::drop_bases(const std::string& link, std::span<const std::string> keys) {
  write(true, [&] {
    for (const std::string& key : keys) Stmt(*this, Q_DROP_BASE).text(1, link).text(2, key).run();
  });
}

DirMap State::base_dirs(const std::string& link) {
  std::lock_guard g(lock_);
  ReadingAll reading(*this);
  std::vector<DirMap::value_type> rows;
  {
    Stmt count(*this, Q_DIRS_COUNT);
    count.text(1, link);
    if (count.step()) rows.reserve(static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0)));
  }
  // As the base's rows: keys and paths go from the columns into the map's
  // store, and the primary key hands them over in key order (`from` sorts
  // only rows that come otherwise).
  TextStore keys;
  Stmt q(*this, Q_DIRS);
  q.text(1, link);
  while (q.step()) {
    sqlite3_stmt* st = q.get();
    auto& row = rows.emplace_back(keys.add_ref(col_view(st, 0)),
                                  DirRow{EntryPath::unowned(col_view(st, 1)), col_rid(st, 2)});
    row.second.path.keep_in(keys, row.first);
  }
  return DirMap::from(std::move(rows), std::move(keys));
}

void State::set_dirs(const std::string& link, const DirEntries& dirs) {
  write(true, [&] {
    Stmt(*this, Q_DIRS_CLEAR).text(1, link).run();
    for (const auto& [key, entry] : dirs) {
      // A missing path binds NULL, which the NOT NULL column refuses: the
      // whole call then rolls back.
      Stmt(*this, Q_DIRS_ADD).text(1, link).text(2, key).opt_text(3, entry.path)
          .rid(4, entry.rid).run();
    }
  });
}

void State::forget_link(const std::string& link) {
  write(true, [&] {
    Stmt(*this, Q_FORGET_BASE).text(1, link).run();
    Stmt(*this, Q_DIRS_CLEAR).text(1, link).run();
  });
}

bool State::follow_folder(const std::string& link, const std::string& folder) {
  bool forgot = false;
  write(true, [&] {
    std::optional<std::string> was;
    {
      Stmt q(*this, Q_FOLDER);
      q.text(1, link);
      if (q.step()) was = col_text(q.get(), 0);
    }
    if (was == folder) return;
    if (was) {
      Stmt(*this, Q_FORGET_BASE).text(1, link).run();
      Stmt(*this, Q_DIRS_CLEAR).text(1, link).run();
      forgot = true;
    }
    Stmt(*this, Q_SET_FOLDER).text(1, link).text(2, folder).run();
  });
  return forgot;
}

// ----------------------------------------------------------- checksum cache

std::optional<std::string> State::cached_sha(const std::string& abspath, std::int64_t size,
                                             std::int64_t mtime_ns) {
  std::lock_guard g(lock_);
  Stmt q(*this, Q_CACHED);
  q.text(1, abspath).int64(2, size).int64(3, mtime_ns);
  if (!q.step()) return std::nullopt;
  return col_text(q.get(), 0);
}

void State::put_sha(const std::string& abspath, std::int64_t size, std::int64_t mtime_ns,
                    const std::string& sha) {
  write(false, [&] {
    Stmt(*this, Q_PUT_SHA).text(1, abspath).int64(2, size).int64(3, mtime_ns).text(4, sha).run();
  });
}

std::vector<HashRow> State::cached_under(const std::string& abspath_prefix) {
  std::vector<HashRow> out;
  cached_under(abspath_prefix, [&](std::string_view p, std::int64_t size, std::int64_t mtime,
                                   std::string_view sha) {
    out.push_back({std::string(p), size, mtime, std::string(sha)});
  });
  return out;
}

void State::cached_under(const std::string& abspath_prefix, const HashRowFn& fn) {
  std::lock_guard g(lock_);
  auto end = prefix_end(abspath_prefix);
  Stmt q(*this, end ? Q_UNDER_BOUNDED : Q_UNDER);
  q.text(1, abspath_prefix);
  if (end) q.text(2, *end);
  auto view = [](sqlite3_stmt* st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
             : std::string_view();
  };
  while (q.step()) {
    sqlite3_stmt* st = q.get();
    fn(view(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2), view(st, 3));
  }
}

void State::cached_in(const std::string& folder, char sep, const FolderRowFn& file,
                      const std::function<void(std::string_view sub)>& below) {
  cached_in(folder, sep, file, below, nullptr);
}

void State::cached_in(const std::string& folder, char sep, const FolderRowFn& file,
                      const std::function<void(std::string_view sub)>& below,
                      const DeeperRowFn& deeper) {
  Borrowed r(*this);
  const auto end = prefix_end(folder);
  std::string from = folder;
  std::string sub;  // the subfolder whose rows are being read, when in_sub
  bool in_sub = false;
  for (;;) {
    std::optional<std::string> next;  // where to go on past a subfolder's rows
    {
      Stmt q(*r, end ? Q_UNDER_BOUNDED : Q_UNDER);
      q.text(1, from);
      if (end) q.text(2, *end);
      while (!next && q.step()) {
        sqlite3_stmt* st = q.get();
        const std::string_view rest = col_view(st, 0).substr(folder.size());
        const auto cut = rest.find(sep);
        if (cut == std::string_view::npos) {
          in_sub = false;
          file(rest, sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2), col_view(st, 3));
          continue;
        }
        // A subfolder's rows are all together: they share its prefix.
        const std::string_view name = rest.substr(0, cut);
        if (!in_sub || name != sub) {
          below(name);
          sub.assign(name);
          in_sub = true;
        }
        if (deeper && deeper(rest, sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                             col_view(st, 3)))
          continue;
        next = folder + sub + static_cast<char>(sep + 1);
      }
    }
    if (!next) return;
    from = std::move(*next);
    in_sub = false;
  }
}

std::size_t State::count_cached_under(const std::string& abspath_prefix) {
  Borrowed r(*this);
  auto end = prefix_end(abspath_prefix);
  Stmt q(*r, end ? Q_COUNT_UNDER_BOUNDED : Q_COUNT_UNDER);
  q.text(1, abspath_prefix);
  if (end) q.text(2, *end);
  return q.step() ? static_cast<std::size_t>(sqlite3_column_int64(q.get(), 0)) : 0;
}

std::optional<std::size_t> State::scan_size(const std::string& root) {
  Borrowed r(*this);  // not the shared connection: a run reads its base there meanwhile
  Stmt q(*r, Q_SCAN_SIZE);
  q.text(1, root);
  if (!q.step()) return std::nullopt;
  const std::int64_t n = sqlite3_column_int64(q.get(), 0);
  return n >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(n)) : std::nullopt;
}

void State::note_scan_size(const std::string& root, std::size_t files) {
  write(false, [&] {
    Stmt(*this, Q_SET_SCAN_SIZE).text(1, root).int64(2, static_cast<std::int64_t>(files)).run();
  });
}

bool State::scope_open() {
  std::lock_guard gate(gate_);
  return scope_ != nullptr;
}

void State::drop_sha(std::span<const std::string_view> abspaths) {
  if (abspaths.empty()) return;
  write(true, [&] {
    for (std::size_t i = 0; i < abspaths.size(); i += DROP_BATCH) {
      Stmt q(*this, q_drop_sha());
      const std::size_t n = std::min<std::size_t>(DROP_BATCH, abspaths.size() - i);
      // The parameters left unbound are NULL, which matches no row.
      for (std::size_t j = 0; j < n; ++j) q.text(static_cast<int>(j + 1), abspaths[i + j]);
      q.run();
    }
  });
}

// ------------------------------------------------------------- activity log

void State::log(const std::optional<std::string>& link, const std::string& kind,
                const std::string& path, const std::string& detail) {
  const std::int64_t ts = clock_.wall_ns() / 1'000'000'000;  // truncated toward zero
  // Paths and messages may carry bytes of local names that are not UTF-8;
  // the log is read by windows and JSON, which need UTF-8.
  const std::string p = utf8_repair(path), d = utf8_repair(detail);
  // Alone, the row and the trim are one transaction; in a batch the row is
  // one statement and the trim runs once before the batch commits.
  write(false, [&] {
    Stmt(*this, Q_LOG).int64(1, ts).opt_text(2, link).text(3, kind).text(4, p)
        .text(5, d).run();
    if (scope_ && scope_->writes_here()) trim_due_ = true;  // the body runs in the batch
    else Stmt(*this, Q_TRIM).run();
  });
}

std::vector<ActivityRow> State::recent(std::int64_t n) {
  std::lock_guard g(lock_);
  std::vector<ActivityRow> out;
  Stmt q(*this, Q_RECENT);
  q.int64(1, n);  // SQLite reads a negative LIMIT as no limit
  while (q.step()) {
    sqlite3_stmt* st = q.get();
    out.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                   col_opt_text(st, 2), col_text(st, 3), col_opt_text(st, 4),
                   col_opt_text(st, 5)});
  }
  return out;
}

}  // namespace qvn
