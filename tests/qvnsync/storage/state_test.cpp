#include "qvnsync/storage/state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvn {
namespace {

const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');

// A second, raw connection to the same file, as another process would have.
class RawDb {
 public:
  explicit RawDb(const fs::path& p) { EXPECT_EQ(sqlite3_open(utf8_of(p).c_str(), &db_), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  int count(const std::string& table) { return std::stoi(text("SELECT count(*) FROM " + table)); }

 private:
  sqlite3* db_ = nullptr;
};

class StateTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path db = tmp / "state.db";
  test::FakeClock clock;
  State st{db, std::chrono::seconds(30), clock};
};

TEST_F(StateTest, OpensInWalModeWithItsTables) {
  RawDb raw(db);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM "
                     "(SELECT name FROM sqlite_master WHERE type='table' "
                     "AND name NOT LIKE 'sqlite_%' ORDER BY rowid)"),
            "base,base_dirs,hcache,activity,pair_folder,scan_size");
}

// A state file made before the checksum cache kept its rows in key order
// (a plain table with an index for the primary key) is used as it is: the
// same reads and writes work on it, and it is not rebuilt.
TEST(StateLayout, ADatabaseOfTheOlderTableLayoutIsUsedAsItIs) {
  test::TempDir tmp;
  const fs::path db = tmp / "state.db";
  {
    RawDb raw(db);
    raw.exec(
        "CREATE TABLE base (link TEXT NOT NULL, key TEXT NOT NULL, path TEXT NOT NULL, "
        "sha TEXT NOT NULL, size INTEGER NOT NULL, rid INTEGER, PRIMARY KEY (link, key));"
        "CREATE TABLE base_dirs (link TEXT NOT NULL, key TEXT NOT NULL, path TEXT NOT NULL, "
        "rid INTEGER, PRIMARY KEY (link, key));"
        "CREATE TABLE hcache (abspath TEXT PRIMARY KEY, size INTEGER NOT NULL, "
        "mtime_ns INTEGER NOT NULL, sha TEXT NOT NULL);");
    raw.exec("INSERT INTO base VALUES ('L:nas', 'b', 'B', '" + SHA_A + "', 3, NULL)");
    raw.exec("INSERT INTO hcache VALUES ('/r/b', 3, 9, '" + SHA_A + "')");
  }
  State st(db);
  st.set_base("L:nas", "a", "A", SHA_B, 1);
  st.put_sha("/r/a", 1, 8, SHA_B);
  st.set_dirs("L:nas", {{"d", DirEntry{"D", std::nullopt}}});
  const BaseMap base = st.base("L:nas");
  ASSERT_EQ(base.size(), 2u);
  EXPECT_EQ(base.begin()->first, "a");
  EXPECT_EQ(base.at("b"), (BaseRow{"B", Sha(SHA_A), 3, std::nullopt}));
  std::vector<std::string> names;
  st.cached_in(
      "/r/", '/', [&](std::string_view n, std::int64_t, std::int64_t, std::string_view) { names.emplace_back(n); },
      [](std::string_view) {});
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(st.base_dirs("L:nas").size(), 1u);
  RawDb raw(db);
  EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%WITHOUT ROWID%'"), "0");
}

TEST_F(StateTest, RidKeepsItsKindAndValueThroughFileAndFolderRows) {
  const std::vector<std::optional<Id>> rids = {Id(7),     Id("abc"), Id("007"), Id("12"),
                                               Id(""),    Id(-5),    Id(INT64_MAX),
                                               std::nullopt};
  DirEntries dirs;
  for (std::size_t i = 0; i < rids.size(); ++i) {
    std::string k = "k" + std::to_string(i);
    st.set_base("L:cloud", k, "P" + std::to_string(i), SHA_A, 10, rids[i]);
    dirs[k] = DirEntry{"D" + std::to_string(i), rids[i]};
  }
  st.set_dirs("L:cloud", dirs);

  State again(db);  // and they survive a reopen
  for (State* s : {&st, &again}) {
    auto files = s->base("L:cloud");
    auto folders = s->base_dirs("L:cloud");
    ASSERT_EQ(files.size(), rids.size());
    ASSERT_EQ(folders.size(), rids.size());
    for (std::size_t i = 0; i < rids.size(); ++i) {
      std::string k = "k" + std::to_string(i);
      const BaseRow want{"P" + std::to_string(i), SHA_A, 10, rids[i]};
      EXPECT_EQ(files[k], want) << i;
      EXPECT_EQ(s->base_row("L:cloud", k), want) << i;  // the single-row read agrees
      EXPECT_EQ(folders[k], (DirRow{"D" + std::to_string(i), rids[i]})) << i;
    }
  }
}

TEST_F(StateTest, RidStoredAsARealNumberReadsAsTheWholeNumberOrNone) {
  const std::vector<std::pair<std::string, std::optional<Id>>> cases = {
      {"42.5", Id(42)},  // (INTEGER affinity keeps only non-whole numbers real)
      {"-7.5", Id(-7)},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"9223372036854775808.0", std::nullopt},  // 2^63: just past the range
  };
  RawDb raw(db);
  for (const auto& [real, want] : cases) {
    SCOPED_TRACE(real);
    st.set_base("L:cloud", "a", "a", SHA_A, 1, Id(1));
    st.set_dirs("L:cloud", {{"d", {"d", Id(1)}}});
    raw.exec("UPDATE base SET rid = " + real);
    raw.exec("UPDATE base_dirs SET rid = " + real);
    ASSERT_EQ(raw.text("SELECT typeof(rid) FROM base"), "real");
    EXPECT_EQ(st.base("L:cloud").at("a").rid, want);
    EXPECT_EQ(st.base_dirs("L:cloud").at("d").rid, want);
  }
}

TEST_F(StateTest, SetBaseReplacesTheWholeRowAndKeepsPairsApart) {
  EXPECT_TRUE(st.base("L:cloud").empty());
  EXPECT_TRUE(st.base_dirs("L:cloud").empty());

  st.set_base("L:cloud", "a.txt", "a.txt", SHA_A, 1, Id(41));
  st.set_base("L:nas", "a.txt", "a.txt", SHA_A, 1);
  // Same key in another letter case: the row now holds the new path, and
  // no rid is left over from the old row.
  st.set_base("L:cloud", "a.txt", "A.TXT", SHA_B, 2);

  auto cloud = st.base("L:cloud");
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud["a.txt"], (BaseRow{"A.TXT", SHA_B, 2, std::nullopt}));
  EXPECT_EQ(st.base("L:nas")["a.txt"].sha, SHA_A);
  EXPECT_EQ(st.base_row("L:nas", "a.txt")->sha, SHA_A);
  EXPECT_EQ(st.base_row("L:cloud", "a.txt")->path, "A.TXT");
  EXPECT_EQ(st.base_row("L:cloud", "A.TXT"), std::nullopt);  // keys, not paths
  EXPECT_EQ(st.base_row("L:other", "a.txt"), std::nullopt);

  st.drop_base("L:cloud", "missing");  // nothing to drop: silent
  st.drop_base("L:cloud", "a.txt");
  EXPECT_TRUE(st.base("L:cloud").empty());
  EXPECT_EQ(st.base_row("L:cloud", "a.txt"), std::nullopt);
  EXPECT_EQ(st.base("L:nas").size(), 1u);
}

// A large base is read in two key ranges at once; the map holds every row
// of the pair once, in key order, with its own path (capitals, non-ASCII),
// whether read so or, inside an open batch, on the one connection that
// also sees the batch's rows.
TEST_F(StateTest, ALargeBaseReadsWholeAndInKeyOrderAlsoInsideABatch) {
  constexpr int ROWS = 40000;  // past the size read in two ranges
  auto path_of = [](int i) {
    return "Dir " + std::to_string(i % 97) + "/F\u00e9" + std::to_string(i) + (i % 2 ? ".TXT" : ".txt");
  };
  auto key_of = [](int i) {
    return "dir " + std::to_string(i % 97) + "/f\u00e9" + std::to_string(i) + ".txt";
  };
  {
    WriteScope scope(st);
    for (int i = 0; i < ROWS; ++i) st.set_base("L:nas", key_of(i), path_of(i), i % 3 ? SHA_A : SHA_B, i);
    st.set_base("L:cloud", key_of(7), "other pair", SHA_A, 1, Id(9));
    scope.close();
  }
  auto check = [&](const BaseMap& base, int rows) {
    ASSERT_EQ(base.size(), static_cast<std::size_t>(rows));
    std::string_view last;
    int seen = 0;
    for (const auto& [k, row] : base) {
      EXPECT_LT(last, k);
      last = k;
      const int i = static_cast<int>(row.size);
      if (i >= ROWS) continue;
      ++seen;
      EXPECT_EQ(k, key_of(i));
      EXPECT_EQ(row.path, path_of(i));
      EXPECT_EQ(row.sha, i % 3 ? SHA_A : SHA_B);
      EXPECT_EQ(row.rid, std::nullopt);
    }
    EXPECT_EQ(seen, ROWS);
  };
  check(st.base("L:nas"), ROWS);

  WriteScope scope(st);
  st.set_base("L:nas", "zz in the batch", "ZZ in the batch", SHA_A, ROWS);
  const BaseMap in_batch = st.base("L:nas");
  check(in_batch, ROWS + 1);
  EXPECT_EQ(in_batch.at("zz in the batch").path, "ZZ in the batch");
  scope.close();
}

TEST_F(StateTest, SetDirsReplacesThePairsFoldersOrChangesNothing) {
  st.set_dirs("L:cloud", {{"a", {"A", Id(1)}}, {"b", {"b", Id("x")}}});
  st.set_dirs("L:nas", {{"a", {"A", std::nullopt}}});

  st.set_dirs("L:cloud", {{"c", {"c", std::nullopt}}});
  auto dirs = st.base_dirs("L:cloud");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs["c"], (DirRow{"c", std::nullopt}));

  // One entry without a path: the call fails and the old rows all stay.
  DirEntries bad{{"d", {"d", Id(4)}}, {"e", {std::nullopt, Id(5)}}, {"f", {"f", Id(6)}}};
  EXPECT_THROW(st.set_dirs("L:cloud", bad), DbError);
  dirs = st.base_dirs("L:cloud");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs.contains("c"));

  st.set_dirs("L:cloud", {});
  EXPECT_TRUE(st.base_dirs("L:cloud").empty());
  EXPECT_EQ(st.base_dirs("L:nas").size(), 1u);
}

// The folder rows of a pair come back whole and in key order (the map
// finds by bisection), each with its own path, none of another pair's;
// also a row whose key SQLite orders apart from the texts (a blob, which
// sorts after every text).
TEST_F(StateTest, FolderRowsReadWholeAndInKeyOrder) {
  constexpr int DIRS = 3000;
  auto key_of = [](int i) {
    const char* tail[] = {"", " b", ".b", "/b", "/\u00e9"};
    return "d" + std::to_string(i % 61) + tail[i % 5] + "/" + std::to_string(i);
  };
  auto path_of = [&](int i) { return i % 2 ? "D" + key_of(i) : key_of(i); };
  DirEntries mine, theirs;
  for (int i = 0; i < DIRS; ++i) {
    mine[key_of(i)] = DirEntry{path_of(i), Id(i)};
    if (i % 3 == 0) theirs[key_of(i) + "x"] = DirEntry{"other pair", std::nullopt};
  }
  st.set_dirs("L:nas", theirs);
  st.set_dirs("L:cloud", mine);
  st.set_dirs("L:other", theirs);
  RawDb(db).exec("INSERT INTO base_dirs VALUES ('L:cloud', CAST('0 blob' AS BLOB), 'Blob', NULL)");

  const DirMap dirs = st.base_dirs("L:cloud");
  ASSERT_EQ(dirs.size(), static_cast<std::size_t>(DIRS + 1));
  std::string_view last;
  for (const auto& [k, row] : dirs) {
    EXPECT_LT(last, k);
    last = k;
  }
  for (int i = 0; i < DIRS; ++i) {
    const DirRow* row = dirs.get(key_of(i));
    ASSERT_NE(row, nullptr) << key_of(i);
    EXPECT_EQ(*row, (DirRow{path_of(i), Id(i)})) << key_of(i);
  }
  ASSERT_TRUE(dirs.contains("0 blob"));
  EXPECT_EQ(dirs.at("0 blob"), (DirRow{"Blob", std::nullopt}));
}

TEST_F(StateTest, ForgetLinkLeavesCacheLogAndOtherPairs) {
  st.set_base("L:cloud", "a", "a", SHA_A, 1, Id(1));
  st.set_dirs("L:cloud", {{"d", {"d", Id(2)}}});
  st.set_base("L:nas", "a", "a", SHA_A, 1);
  st.set_dirs("L:nas", {{"d", {"d", std::nullopt}}});
  st.put_sha("/x/a", 1, 5, SHA_A);
  st.log("L:cloud", "up", "a");

  st.forget_link("L:cloud");
  EXPECT_TRUE(st.base("L:cloud").empty());
  EXPECT_TRUE(st.base_dirs("L:cloud").empty());
  EXPECT_EQ(st.base("L:nas").size(), 1u);
  EXPECT_EQ(st.base_dirs("L:nas").size(), 1u);
  EXPECT_EQ(st.cached_sha("/x/a", 1, 5), SHA_A);
  EXPECT_EQ(st.recent().size(), 1u);
}

TEST_F(StateTest, CachedShaHitsOnlyOnTheExactPathSizeAndTime) {
  st.put_sha("/home/u/Docs/a.txt", 100, 1'700'000'000'123'456'789, SHA_A);
  struct Case {
    const char* path;
    std::int64_t size, mtime;
    bool hit;
  };
  for (const Case& c : {Case{"/home/u/Docs/a.txt", 100, 1'700'000'000'123'456'789, true},
                        Case{"/home/u/Docs/a.txt", 101, 1'700'000'000'123'456'789, false},
                        Case{"/home/u/Docs/a.txt", 100, 1'700'000'000'123'456'788, false},
                        Case{"/home/u/Docs/A.txt", 100, 1'700'000'000'123'456'789, false},
                        Case{"/home/u/Docs/b.txt", 100, 1'700'000'000'123'456'789, false}}) {
    auto got = st.cached_sha(c.path, c.size, c.mtime);
    EXPECT_EQ(got.has_value(), c.hit) << c.path << " " << c.size << " " << c.mtime;
    if (c.hit) {
      EXPECT_EQ(*got, SHA_A);
    }
  }

  st.put_sha("/home/u/Docs/a.txt", 200, 9, SHA_B);
  EXPECT_EQ(st.cached_sha("/home/u/Docs/a.txt", 100, 1'700'000'000'123'456'789), std::nullopt);
  EXPECT_EQ(st.cached_sha("/home/u/Docs/a.txt", 200, 9), SHA_B);
  RawDb raw(db);
  EXPECT_EQ(raw.text("SELECT count(*) FROM hcache"), "1");
}

TEST_F(StateTest, CachedUnderReturnsExactlyThePrefixRange) {
  for (const char* p : {"/r/a", "/r/a/1", "/r/a/sub/2", "/r/a0", "/r/a.txt", "/r/b/1", "/r/",
                        "/q/a/1"})
    st.put_sha(p, 1, 2, SHA_A);
  std::vector<std::string> got;
  for (const auto& r : st.cached_under("/r/a/")) got.push_back(r.abspath);
  EXPECT_EQ(got, (std::vector<std::string>{"/r/a/1", "/r/a/sub/2"}));
  EXPECT_EQ(st.cached_under("/r/").size(), 7u);  // "/r/" itself too
  EXPECT_EQ(st.cached_under("").size(), 8u);
  EXPECT_TRUE(st.cached_under("/zzz").empty());
  auto one = st.cached_under("/q/");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (HashRow{"/q/a/1", 1, 2, SHA_A}));
}

// A scan reads one folder's rows at a time: the files right in it, and
// each subfolder with rows below it named once, whatever sorts around it.
TEST_F(StateTest, CachedInReadsOneFolderAndNamesEachSubfolderOnce) {
  for (const char* p : {"/r/a", "/r/a/1", "/r/a/2", "/r/a/sub/2", "/r/a/sub/deeper/3", "/r/a/sub.txt",
                        "/r/a/sub0/4", "/r/a/sub 2/5", "/r/a0", "/r/a.txt", "/r/b/1"})
    st.put_sha(p, 1, 2, SHA_A);
  std::vector<std::string> files, below;
  st.cached_in(
      "/r/a/", '/',
      [&](std::string_view name, std::int64_t size, std::int64_t mtime_ns, std::string_view sha) {
        files.emplace_back(name);
        EXPECT_EQ(size, 1);
        EXPECT_EQ(mtime_ns, 2);
        EXPECT_EQ(sha, SHA_A);
      },
      [&](std::string_view sub) { below.emplace_back(sub); });
  EXPECT_EQ(files, (std::vector<std::string>{"1", "2", "sub.txt"}));
  EXPECT_EQ(below, (std::vector<std::string>{"sub 2", "sub", "sub0"}));

  // Rows below a subfolder are read while `deeper` wants them; the rest of
  // a subfolder it refuses is jumped over.
  files.clear();
  below.clear();
  std::vector<std::string> deeper;
  st.cached_in(
      "/r/a/", '/',
      [&](std::string_view name, std::int64_t, std::int64_t, std::string_view) { files.emplace_back(name); },
      [&](std::string_view sub) { below.emplace_back(sub); },
      [&](std::string_view path, std::int64_t size, std::int64_t, std::string_view sha) {
        EXPECT_EQ(size, 1);
        EXPECT_EQ(sha, SHA_A);
        deeper.emplace_back(path);
        return path.substr(0, 4) != "sub/";  // the first row of "sub" only
      });
  EXPECT_EQ(files, (std::vector<std::string>{"1", "2", "sub.txt"}));
  EXPECT_EQ(below, (std::vector<std::string>{"sub 2", "sub", "sub0"}));
  EXPECT_EQ(deeper, (std::vector<std::string>{"sub 2/5", "sub/2", "sub0/4"}));
  EXPECT_EQ(st.count_cached_under("/r/a/"), 7u);
  EXPECT_EQ(st.count_cached_under("/r/"), 11u);
}

// A scan's threads read the cache at once, each on a connection of its
// own, beside a batch another thread has open: they see what is committed.
TEST_F(StateTest, CacheReadsOfSeveralThreadsRunAtOnceAndSeeWhatIsCommitted) {
  constexpr int FOLDERS = 8, FILES = 50;
  {
    WriteScope fill(st);
    for (int f = 0; f < FOLDERS; ++f)
      for (int i = 0; i < FILES; ++i)
        st.put_sha("/r/d" + std::to_string(f) + "/" + std::to_string(i), i, 7, SHA_A);
    fill.close();
  }
  auto names_in = [&](int f) {
    std::vector<std::string> out;
    st.cached_in(
        "/r/d" + std::to_string(f) + "/", '/',
        [&](std::string_view name, std::int64_t size, std::int64_t, std::string_view sha) {
          if (name != "new") {
            EXPECT_EQ(std::to_string(size), name);
            EXPECT_EQ(sha, SHA_A);
          }
          out.emplace_back(name);
        },
        [](std::string_view) { ADD_FAILURE() << "no subfolders here"; });
    return out;
  };
  WriteScope batch(st);
  st.put_sha("/r/d0/new", 1, 2, SHA_B);  // not committed while the readers run
  std::vector<std::thread> readers;
  for (int f = 0; f < FOLDERS; ++f)
    readers.emplace_back([&, f] {
      for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(names_in(f).size(), static_cast<std::size_t>(FILES));
        EXPECT_EQ(st.count_cached_under("/r/"), static_cast<std::size_t>(FOLDERS * FILES));
      }
    });
  for (auto& t : readers) t.join();
  batch.close();
  EXPECT_EQ(names_in(0).size(), static_cast<std::size_t>(FILES + 1));
}

TEST_F(StateTest, LogStampsWholeSecondsAndStoresEmptyTexts) {
  clock.set_wall_ns(1'700'000'001'999'999'999);
  st.log("L:cloud", "up");
  st.log(std::nullopt, "error", "a/b.txt", "disk full");
  auto rows = st.recent();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ActivityRow{2, 1'700'000'001, std::nullopt, "error", "a/b.txt",
                                  "disk full"}));
  EXPECT_EQ(rows[1], (ActivityRow{1, 1'700'000'001, "L:cloud", "up", "", ""}));

  // A local name that is not UTF-8 reaches the log as U+FFFD, so windows
  // and JSON can always read the row.
  st.log("L:nas", "error", "bad\xff.txt", "cannot read /x/bad\xff.txt");
  auto bad = st.recent(1).at(0);
  EXPECT_EQ(bad.path, "bad\xef\xbf\xbd.txt");
  EXPECT_EQ(bad.detail, "cannot read /x/bad\xef\xbf\xbd.txt");
}

TEST_F(StateTest, ActivityKeeps2001RowsAndNeverReusesAnId) {
  EXPECT_TRUE(st.recent().empty());
  for (int i = 0; i < 2001; ++i) st.log("L:nas", "up", "f" + std::to_string(i));
  EXPECT_EQ(st.recent(-1).size(), 2001u);
  st.log("L:nas", "down", "last");
  auto all = st.recent(-1);
  ASSERT_EQ(all.size(), 2001u);
  EXPECT_EQ(all.front().id, 2002);
  EXPECT_EQ(all.back().id, 2);
  EXPECT_EQ(all.front().id - all.back().id, 2000);

  // Even with the table emptied by hand, numbers keep rising.
  RawDb(db).exec("DELETE FROM activity");
  st.log("L:nas", "up");
  EXPECT_EQ(st.recent(1).at(0).id, 2003);

  EXPECT_TRUE(st.recent(0).empty());
  for (int i = 0; i < 4; ++i) st.log("L:nas", "up", std::to_string(i));
  auto three = st.recent(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].id, 2007);
  EXPECT_EQ(three[2].id, 2005);
  EXPECT_EQ(st.recent(-1).size(), 5u);
}

// Rows logged into a run's batch are trimmed when it commits: meanwhile
// recent returns only the newest row and the 2000 before it, and what
// commits is just those.
TEST_F(StateTest, ActivityLoggedInABatchKeeps2001RowsSeenAndCommitted) {
  {
    WriteScope batch(st);
    for (int i = 0; i < 2100; ++i) st.log("L:nas", "up", "f" + std::to_string(i));
    auto seen = st.recent(-1);
    ASSERT_EQ(seen.size(), 2001u);
    EXPECT_EQ(seen.front().path, "f2099");
    EXPECT_EQ(seen.back().path, "f99");
    batch.commit();
    EXPECT_EQ(RawDb(db).count("activity"), 2001);
    st.log("L:nas", "down", "last");
  }  // closing commits the last batch, trimmed too
  EXPECT_EQ(RawDb(db).count("activity"), 2001);
  EXPECT_EQ(st.recent(-1).back().path, "f100");
}

TEST_F(StateTest, FailedTrimTakesTheNewRowBackWithIt) {
  for (int i = 0; i < 2001; ++i) st.log("L:nas", "up");
  RawDb(db).exec(
      "CREATE TRIGGER no_trim BEFORE DELETE ON activity "
      "BEGIN SELECT RAISE(ABORT, 'trim refused'); END");
  EXPECT_THROW(st.log("L:nas", "down"), DbError);
  auto rows = st.recent(-1);
  EXPECT_EQ(rows.size(), 2001u);
  EXPECT_EQ(rows.front().kind, "up");
  // The state still works afterwards (no transaction left open).
  st.put_sha("/a", 1, 1, SHA_A);
  EXPECT_EQ(st.cached_sha("/a", 1, 1), SHA_A);
}

TEST(State, ForeignTablesStayAndTheirMissingColumnsRaise) {
  test::TempDir tmp;
  RawDb(tmp / "state.db").exec("CREATE TABLE base (link TEXT, key TEXT, other TEXT)");
  State st(tmp / "state.db");
  EXPECT_THROW(st.set_base("L:nas", "a", "a", SHA_A, 1), DbError);
  EXPECT_THROW(st.base("L:nas"), DbError);
  // The other tables were created and work.
  st.put_sha("/a", 1, 1, SHA_A);
  EXPECT_EQ(st.cached_sha("/a", 1, 1), SHA_A);
}

// A state.db written before the folder record existed opens with its rows;
// its pairs keep them for the folder of their next run, and from then on
// rows of one folder never meet another, across closing and opening.
TEST(State, ThePairsFolderIsRecordedWithItsRowsAndAnOlderDatabaseOpens) {
  test::TempDir tmp;
  {
    RawDb raw(tmp / "state.db");
    raw.exec(
        "CREATE TABLE base (link TEXT NOT NULL, key TEXT NOT NULL, path TEXT NOT NULL, sha TEXT "
        "NOT NULL, size INTEGER NOT NULL, rid INTEGER, PRIMARY KEY (link, key));"
        "CREATE TABLE base_dirs (link TEXT NOT NULL, key TEXT NOT NULL, path TEXT NOT NULL, rid "
        "INTEGER, PRIMARY KEY (link, key));"
        "CREATE TABLE hcache (abspath TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER "
        "NOT NULL, sha TEXT NOT NULL);"
        "CREATE TABLE activity (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, link "
        "TEXT, kind TEXT NOT NULL, path TEXT, detail TEXT);"
        "INSERT INTO base VALUES ('L:nas', 'a', 'a', '" + SHA_A + "', 1, NULL);"
        "INSERT INTO base VALUES ('M:nas', 'a', 'a', '" + SHA_A + "', 1, NULL);"
        "INSERT INTO base_dirs VALUES ('L:nas', 'd', 'd', NULL);");
  }
  {
    State st(tmp / "state.db");
    EXPECT_FALSE(st.follow_folder("L:nas", "/mnt/one"));  // nothing recorded: the rows stay
    EXPECT_FALSE(st.follow_folder("L:nas", "/mnt/one"));
    EXPECT_EQ(st.base("L:nas").size(), 1u);
    EXPECT_TRUE(st.follow_folder("L:nas", "/mnt/two"));
    EXPECT_TRUE(st.base("L:nas").empty());
    EXPECT_TRUE(st.base_dirs("L:nas").empty());
    EXPECT_EQ(st.base("M:nas").size(), 1u);
    st.set_base("L:nas", "b", "b", SHA_A, 1);
  }
  {
    State st(tmp / "state.db");
    EXPECT_FALSE(st.follow_folder("L:nas", "/mnt/two"));
    EXPECT_EQ(st.base("L:nas").size(), 1u);
    // The window sets another folder and forgets the rows; a run of the
    // old one still going writes one back, and the program quits.
    st.forget_link("L:nas");
    st.set_base("L:nas", "c", "c", SHA_A, 1);
  }
  State st(tmp / "state.db");
  EXPECT_TRUE(st.follow_folder("L:nas", "/mnt/three"));
  EXPECT_TRUE(st.base("L:nas").empty());
  EXPECT_FALSE(st.follow_folder("L:nas", "/mnt/three"));
}

TEST(State, ConstructorRaisesOnWhatIsNoDatabase) {
  test::TempDir tmp;
  test::write_file(tmp / "state.db", std::string(4096, 'x'));
  EXPECT_THROW(State(tmp / "state.db"), DbError);
  EXPECT_EQ(test::read_file(tmp / "state.db"), std::string(4096, 'x'));
  EXPECT_THROW(State(tmp / "missing-folder/state.db"), DbError);
  fs::create_directory(tmp / "dir.db");
  EXPECT_THROW(State(tmp / "dir.db"), DbError);
}

TEST(State, LockedDatabaseFailsAfterTheBusyTimeoutAndRecovers) {
  test::TempDir tmp;
  State st(tmp / "state.db", std::chrono::milliseconds(50));
  st.put_sha("/a", 1, 1, SHA_A);
  {
    RawDb other(tmp / "state.db");
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO hcache VALUES ('/b', 2, 2, 'x')");
    EXPECT_THROW(st.put_sha("/c", 3, 3, SHA_B), DbError);
    EXPECT_EQ(st.cached_sha("/a", 1, 1), SHA_A);  // WAL readers are not blocked
    other.exec("ROLLBACK");
  }
  st.put_sha("/c", 3, 3, SHA_B);
  EXPECT_EQ(st.cached_sha("/c", 3, 3), SHA_B);
}

TEST(State, ThreadsShareOneStateAndEveryReadIsWhole) {
  test::TempDir tmp;
  State st(tmp / "state.db");
  constexpr int N = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < N; ++i) {
      std::string k = "f" + std::to_string(i);
      st.set_base("L:cloud", k, k, SHA_A, i, Id(i));
      st.put_sha("/r/" + k, i, i, SHA_B);
      st.log("L:cloud", "up", k, "");
    }
    done = true;
  });
  auto reader = [&] {
    while (!done) {
      for (const auto& r : st.recent(50)) {
        ASSERT_EQ(r.kind, "up");
        ASSERT_EQ(r.path, "f" + std::to_string(r.id - 1));
      }
      for (const auto& [k, row] : st.base("L:cloud")) {
        ASSERT_EQ(row.path, k);
        ASSERT_EQ(row.rid, Id(row.size));
      }
    }
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_EQ(st.base("L:cloud").size(), static_cast<std::size_t>(N));
  EXPECT_EQ(st.cached_under("/r/").size(), static_cast<std::size_t>(N));
  EXPECT_EQ(st.recent(-1).size(), static_cast<std::size_t>(N));
}

// ------------------------------------------------------------ write scope

// Waits (real time, bounded) until `done` holds; false if it never does.
bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(StateTest, ScopeCommitsItsWritesTogetherAfterTheHook) {
  st.set_dirs("L:nas", {{"old", {"old", std::nullopt}}});
  RawDb raw(db);
  int hooks = 0;
  int stored = 0;  // base rows committed so far
  {
    WriteScope scope(st, [&] {
      ++hooks;
      // Before the commit: another connection sees nothing of the batch.
      EXPECT_EQ(raw.count("base"), stored);
    });
    EXPECT_THROW(WriteScope{st}, std::logic_error);  // one scope at a time

    st.set_base("L:nas", "a", "a", SHA_A, 1);
    st.set_base("L:nas", "b", "b", SHA_A, 2);
    st.drop_base("L:nas", "b");
    st.put_sha("/r/a", 1, 5, SHA_A);
    st.log("L:nas", "down", "a");
    // A write that fails inside the batch is undone alone: the old folder
    // rows stay, and the rest of the batch commits.
    EXPECT_THROW(st.set_dirs("L:nas", {{"x", {std::nullopt, std::nullopt}}}), DbError);

    // This connection reads the batch whole; others see nothing of it yet.
    EXPECT_EQ(st.base("L:nas").size(), 1u);
    EXPECT_EQ(raw.count("base"), 0);
    EXPECT_EQ(raw.count("activity"), 0);

    scope.commit();
    stored = 1;
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(raw.text("SELECT group_concat(key) FROM base"), "a");
    EXPECT_EQ(raw.count("hcache"), 1);
    EXPECT_EQ(raw.count("activity"), 1);
    EXPECT_EQ(raw.text("SELECT group_concat(key) FROM base_dirs"), "old");

    scope.commit();  // nothing open: no hook, nothing to do
    EXPECT_EQ(hooks, 1);
    st.set_base("L:nas", "c", "c", SHA_B, 3);
  }  // the destructor commits the last batch, hook first
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(raw.count("base"), 2);

  // After the scope every write is its own transaction again.
  st.set_base("L:nas", "d", "d", SHA_B, 4);
  EXPECT_EQ(raw.count("base"), 3);
  WriteScope again(st);  // and a new scope may open
  again.close();
}

TEST(WriteScope, BatchIsCommittedOnceASecondOfTheStatesClock) {
  test::TempDir tmp;
  test::FakeClock clock(test::FakeClock::Mode::Manual);
  State st(tmp / "state.db", std::chrono::seconds(30), clock);
  RawDb raw(tmp / "state.db");
  std::atomic<int> hooks{0};
  WriteScope scope(st, [&] { ++hooks; });

  st.put_sha("/r/1", 1, 1, SHA_A);
  clock.advance(0.6);
  st.put_sha("/r/2", 2, 2, SHA_A);
  EXPECT_EQ(raw.count("hcache"), 0);  // the batch is 0.6 s old: open

  clock.advance(0.4);  // a second since its first write: the timer commits
  EXPECT_TRUE(eventually([&] { return raw.count("hcache") == 2; }));
  EXPECT_EQ(hooks, 1);

  // The owner's own next write commits a batch that is due, whatever the
  // timer thread has done by then.
  st.put_sha("/r/3", 3, 3, SHA_A);
  clock.advance(1.0);
  st.put_sha("/r/4", 4, 4, SHA_A);
  EXPECT_EQ(raw.count("hcache"), 3);
  EXPECT_EQ(hooks, 2);
  scope.close();
  EXPECT_EQ(raw.count("hcache"), 4);
  EXPECT_EQ(hooks, 3);
}

// A before-commit step that fails (a folder fsync, say) keeps the rows of
// its batch from ever being stored, whoever commits: the failure reaches
// the scope's owner, the batches before and after are unaffected.
TEST(WriteScope, FailedHookKeepsItsBatchFromCommitting) {
  enum class Trigger { Commit, Close, Timer, OtherThreadWrites };
  for (Trigger trigger :
       {Trigger::Commit, Trigger::Close, Trigger::Timer, Trigger::OtherThreadWrites}) {
    SCOPED_TRACE(static_cast<int>(trigger));
    test::TempDir tmp;
    test::FakeClock clock(test::FakeClock::Mode::Manual);
    State st(tmp / "state.db", std::chrono::seconds(30), clock);
    RawDb raw(tmp / "state.db");
    std::atomic<bool> fail{false};
    std::atomic<int> failed{0};
    auto scope = std::make_unique<WriteScope>(st, [&] {
      if (fail) {
        ++failed;
        throw std::system_error(EIO, std::generic_category(), "fsync of /r/folder");
      }
    });
    st.set_base("L:nas", "first", "first", SHA_A, 1);
    scope->commit();

    fail = true;
    st.set_base("L:nas", "lost", "lost", SHA_A, 2);
    st.put_sha("/r/lost", 2, 2, SHA_A);
    st.log("L:nas", "down", "lost");
    auto raises_eio = [](const std::function<void()>& f) {
      try {
        f();
      } catch (const std::system_error& e) {
        return e.code().value() == EIO;
      }
      return false;
    };
    switch (trigger) {
      case Trigger::Commit:
        EXPECT_TRUE(raises_eio([&] { scope->commit(); }));
        break;
      case Trigger::Close:
        EXPECT_TRUE(raises_eio([&] { scope->close(); }));
        break;
      case Trigger::Timer:
        clock.advance(1.0);
        // The batch is rolled back on the timer thread; this connection
        // then no longer sees its rows.
        EXPECT_TRUE(eventually([&] { return st.base("L:nas").size() == 1; }));
        // The owner hears of it from its next write, which writes nothing.
        EXPECT_TRUE(raises_eio([&] { st.set_base("L:nas", "skipped", "skipped", SHA_A, 3); }));
        break;
      case Trigger::OtherThreadWrites:
        // The other thread's own write is stored; the owner hears of the
        // batch's failure.
        std::thread([&] { st.set_base("L:cloud", "theirs", "theirs", SHA_B, 4); }).join();
        EXPECT_EQ(raw.text("SELECT group_concat(key) FROM base WHERE link = 'L:cloud'"),
                  "theirs");
        EXPECT_TRUE(raises_eio([&] { scope->commit(); }));
        break;
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(raw.text("SELECT group_concat(key) FROM base WHERE link = 'L:nas'"), "first");
    EXPECT_EQ(raw.count("hcache"), 0);
    EXPECT_EQ(raw.count("activity"), 0);
    EXPECT_EQ(st.base("L:nas").size(), 1u);  // rolled back, not merely unseen

    fail = false;  // the scope goes on with a fresh batch
    if (trigger == Trigger::Close) scope = std::make_unique<WriteScope>(st);
    st.set_base("L:nas", "next", "next", SHA_B, 5);
    scope->close();
    EXPECT_EQ(raw.text("SELECT group_concat(key, ',') FROM "
                       "(SELECT key FROM base WHERE link = 'L:nas' ORDER BY key)"),
              "first,next");
  }
}

TEST_F(StateTest, OtherThreadsAreNotHeldUpByAnOpenBatchOrItsHook) {
  RawDb raw(db);
  std::promise<void> reader_done;
  auto reader_done_f = reader_done.get_future();
  std::atomic<bool> wait_for_reader{false};
  std::atomic<std::thread::id> hook_thread;
  WriteScope scope(st, [&] {
    hook_thread = std::this_thread::get_id();
    // A slow fsync: a reader on another thread must get through meanwhile.
    if (wait_for_reader) {
      EXPECT_EQ(reader_done_f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
  });
  st.set_base("L:nas", "a", "a", SHA_A, 1);
  st.log("L:nas", "down", "a");

  // A write from another thread commits the batch first, on its own thread,
  // and is itself durable when it returns.
  std::thread other([&] {
    st.forget_link("L:cloud");
    st.log("L:cloud", "up", "b");
  });
  other.join();
  EXPECT_NE(hook_thread.load(), std::this_thread::get_id());
  EXPECT_EQ(raw.count("base"), 1);
  EXPECT_EQ(raw.count("activity"), 2);

  st.log("L:nas", "down", "c");
  wait_for_reader = true;
  std::thread reader([&] {
    EXPECT_EQ(st.recent().size(), 3u);  // sees the open batch's row whole
    EXPECT_EQ(st.base("L:nas").size(), 1u);
    reader_done.set_value();
  });
  scope.commit();  // the hook waits for the reader
  reader.join();
  EXPECT_EQ(raw.count("activity"), 3);
}

// A joined thread (a scan beside the owner's) writes into the batch as the
// owner does, and the batch's fate is theirs together.
TEST_F(StateTest, JoinedThreadWritesIntoTheOwnersBatch) {
  RawDb raw(db);
  std::atomic<bool> fail{false};
  WriteScope scope(st, [&] {
    if (fail) throw std::system_error(EIO, std::generic_category(), "fsync");
  });
  st.put_sha("/r/mine", 1, 1, SHA_A);
  std::thread([&] {
    WriteScope::Joined j(scope);
    st.put_sha("/r/theirs", 2, 2, SHA_B);
  }).join();
  EXPECT_EQ(raw.count("hcache"), 0);  // one batch, still open
  scope.commit();
  EXPECT_EQ(raw.count("hcache"), 2);

  fail = true;
  st.put_sha("/r/lost", 3, 3, SHA_A);
  std::thread([&] {
    WriteScope::Joined j(scope);
    st.put_sha("/r/lost too", 4, 4, SHA_B);
  }).join();
  EXPECT_THROW(scope.commit(), std::system_error);  // the whole batch is gone
  fail = false;
  std::thread([&] {
    WriteScope::Joined j(scope);
    st.put_sha("/r/next", 5, 5, SHA_B);  // a new batch
  }).join();
  scope.close();
  EXPECT_EQ(raw.text("SELECT group_concat(abspath, ',') FROM (SELECT abspath FROM hcache ORDER BY abspath)"),
            "/r/mine,/r/next,/r/theirs");
}

#ifndef _WIN32
// fork is POSIX only.
// A process killed while its scope is open leaves a database that opens,
// holds every batch it committed whole, and nothing of the one it was in.
TEST(WriteScope, KilledProcessLeavesExactlyTheCommittedBatches) {
  test::TempDir tmp;
  const fs::path db = tmp / "state.db";
  constexpr int ROWS = 300;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    try {
      test::FakeClock clock(test::FakeClock::Mode::Manual);  // only commit() commits
      State st(db, std::chrono::seconds(30), clock);
      WriteScope scope(st);
      for (unsigned char batch = 1;; ++batch) {
        for (int i = 0; i < ROWS; ++i) {
          std::string k = std::to_string(batch) + "/" + std::to_string(i);
          st.set_base("L:nas", k, k, SHA_A, batch);
          st.put_sha("/r/" + k, batch, i, SHA_B);
          if (i % 100 == 0) st.log("L:nas", "down", k, std::to_string(batch));
        }
        scope.commit();
        if (::write(pipefd[1], &batch, 1) != 1) ::_exit(2);
      }
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(pipefd[1]);
  unsigned char reported = 0;
  while (reported < 3) ASSERT_EQ(::read(pipefd[0], &reported, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  unsigned char b = 0;
  while (::read(pipefd[0], &b, 1) == 1) reported = b;  // those sent before the kill
  ::close(pipefd[0]);

  State st(db);
  RawDb raw(db);
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
  // Batches 1..n whole, where n is the last one reported, or the one after
  // when the kill came between its commit and its report.
  const int n = std::stoi(raw.text("SELECT max(size) FROM base"));
  EXPECT_TRUE(n == reported || n == reported + 1) << n << " " << int(reported);
  EXPECT_EQ(raw.count("base"), n * ROWS);
  EXPECT_EQ(raw.count("hcache"), n * ROWS);
  EXPECT_EQ(raw.count("activity"), n * ROWS / 100);
  for (int batch = 1; batch <= n; ++batch) {
    EXPECT_EQ(raw.text("SELECT count(*) FROM base WHERE size = " + std::to_string(batch)),
              std::to_string(ROWS));
    EXPECT_EQ(raw.text("SELECT count(*) FROM hcache WHERE size = " + std::to_string(batch)),
              std::to_string(ROWS));
  }
  // And the next run carries on writing.
  WriteScope scope(st);
  st.set_base("L:nas", "after", "after", SHA_A, 99);
  scope.close();
  EXPECT_EQ(st.base("L:nas").size(), static_cast<std::size_t>(n * ROWS + 1));
}
#endif

// The log of a large batch (a first sync's) is copied into the database
// when the state is closed, so the next process does not read it whole
// before its first read; a short log is left as it is, without the cost
// of a checkpoint at every close. Either way every committed row is there.
TEST(State, ALongLogIsFoldedIntoTheDatabaseAtCloseAndAShortOneIsLeft) {
  for (const int rows : {5, 3000}) {
    SCOPED_TRACE(rows);
    test::TempDir tmp;
    const fs::path db = tmp / "state.db";
    const std::string filler(2000, 'x');  // 3000 rows: about 1500 pages
    {
      test::FakeClock clock;
      State st(db, std::chrono::seconds(30), clock);
      WriteScope scope(st);
      for (int i = 0; i < rows; ++i)
        st.set_base("L:nas", "k" + std::to_string(i), filler + std::to_string(i), SHA_A, i);
      scope.close();
    }
    const fs::path wal = fs::path(db.string() + "-wal");
    const bool log_left = fs::exists(wal) && fs::file_size(wal) > 0;
    EXPECT_EQ(log_left, rows < 1000);
    RawDb raw(db);
    EXPECT_EQ(raw.count("base"), rows);
  }
}

TEST_F(StateTest, DropShaRemovesExactlyTheNamedRows) {
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) paths.push_back("/r/f" + std::to_string(i));
  for (const auto& p : paths) st.put_sha(p, 1, 1, SHA_A);
  st.put_sha("/r/F0", 1, 1, SHA_A);  // another path text: not named below

  // 520 named rows over three statements, some named twice, some absent.
  std::vector<std::string_view> gone(paths.begin(), paths.begin() + 500);
  gone.push_back("/r/f0");
  gone.push_back("/r/missing");
  for (int i = 0; i < 18; ++i) gone.push_back(paths[599]);
  st.drop_sha(gone);
  st.drop_sha({});

  std::vector<std::string> left;
  for (const auto& r : st.cached_under("/r/")) left.push_back(r.abspath);
  std::vector<std::string> want(paths.begin() + 500, paths.begin() + 599);
  want.push_back("/r/F0");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace qvn
