#pragma once
// The sync state: one SQLite database (state.db in the data folder) with
// the base of every sync pair (the files and folders both sides last agreed
// on), the checksum cache and the activity log.
//
// One connection serves every thread; a re-entrant lock is held for the
// whole of each call, reads included. Every write is one transaction,
// committed before the call returns and rolled back when a statement fails.
// Database failures reach the caller as DbError; nothing is caught here.
//
// Service ids (`rid`) are kept exactly: integers are stored as INTEGER and
// texts as BLOB, so the column's INTEGER affinity never turns "007" into 7.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qvnsync/core/clock.h"
#include "qvnsync/core/id.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qvn {

// The tables, created at every open when missing; never migrated.
extern const char* const SCHEMA;

// A file both sides of a pair last agreed on.
struct BaseRow {
  std::string link;  // sync-pair key: "<link id>:cloud" or "<link id>:nas"
  std::string key;   // path key of `path`
  std::string path;  // relative path, "/" between names
  std::string sha;   // lower-case hex SHA-256
  std::int64_t size = 0;
  std::optional<Id> rid;  // the file's id in the cloud; none in a NAS pair
  friend bool operator==(const BaseRow&, const BaseRow&) = default;
};

// A folder that existed on both sides after the pair's last run.
struct DirRow {
  std::string link;
  std::string key;
  std::string path;
  std::optional<Id> rid;
  friend bool operator==(const DirRow&, const DirRow&) = default;
};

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

using BaseMap = std::unordered_map<std::string, BaseRow>;    // by path key
using DirMap = std::unordered_map<std::string, DirRow>;      // by path key
using DirEntries = std::unordered_map<std::string, DirEntry>;  // by path key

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
  BaseMap base(const std::string& link);
  void set_base(const std::string& link, const std::string& key, const std::string& path,
                const std::string& sha, std::int64_t size,
                const std::optional<Id>& rid = std::nullopt);
  void drop_base(const std::string& link, const std::string& key);
  DirMap base_dirs(const std::string& link);
  // Afterwards the pair's folder rows are exactly the entries of `dirs`.
  void set_dirs(const std::string& link, const DirEntries& dirs);
  // Removes the pair's file and folder rows; the cache and log stay.
  void forget_link(const std::string& link);

  // --- checksum cache
  // The cached digest of the file at `abspath` when its size and time are
  // still those it had when it was hashed; nullopt otherwise.
  std::optional<std::string> cached_sha(const std::string& abspath, std::int64_t size,
                                        std::int64_t mtime_ns);
  void put_sha(const std::string& abspath, std::int64_t size, std::int64_t mtime_ns,
               const std::string& sha);
  // Every cache row whose abspath begins with `abspath_prefix` (byte for
  // byte), in abspath order: one range query, so a scan can preload the
  // cache of its whole folder instead of asking once per file.
  std::vector<HashRow> cached_under(const std::string& abspath_prefix);

  // --- activity log
  // Adds one row stamped with the clock's current second, then trims the
  // table to the newest row and the 2000 before it.
  void log(const std::optional<std::string>& link, const std::string& kind,
           const std::string& path = "", const std::string& detail = "");
  // The newest `n` rows, newest first; a negative `n` means all of them.
  std::vector<ActivityRow> recent(std::int64_t n = 200);

 private:
  class Stmt;
  friend class Stmt;
  sqlite3_stmt* prepare(const char* sql);
  void exec(const char* sql);
  [[noreturn]] void fail(const char* what);
  template <class F>
  void write_txn(F&& body);

  sqlite3* c_ = nullptr;
  Clock& clock_;
  std::recursive_mutex lock_;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;  // by SQL text literal
};

}  // namespace qvn
