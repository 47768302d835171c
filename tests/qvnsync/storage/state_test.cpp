#include "qvnsync/storage/state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "qvnsync/core/errors.h"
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
  explicit RawDb(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK); }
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

TEST_F(StateTest, OpensInWalModeWithTheFourTables) {
  RawDb raw(db);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM "
                     "(SELECT name FROM sqlite_master WHERE type='table' "
                     "AND name NOT LIKE 'sqlite_%' ORDER BY rowid)"),
            "base,base_dirs,hcache,activity");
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
      EXPECT_EQ(files[k], (BaseRow{"L:cloud", k, "P" + std::to_string(i), SHA_A, 10, rids[i]}))
          << i;
      EXPECT_EQ(folders[k], (DirRow{"L:cloud", k, "D" + std::to_string(i), rids[i]})) << i;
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
  EXPECT_EQ(cloud["a.txt"], (BaseRow{"L:cloud", "a.txt", "A.TXT", SHA_B, 2, std::nullopt}));
  EXPECT_EQ(st.base("L:nas")["a.txt"].sha, SHA_A);

  st.drop_base("L:cloud", "missing");  // nothing to drop: silent
  st.drop_base("L:cloud", "a.txt");
  EXPECT_TRUE(st.base("L:cloud").empty());
  EXPECT_EQ(st.base("L:nas").size(), 1u);
}

TEST_F(StateTest, SetDirsReplacesThePairsFoldersOrChangesNothing) {
  st.set_dirs("L:cloud", {{"a", {"A", Id(1)}}, {"b", {"b", Id("x")}}});
  st.set_dirs("L:nas", {{"a", {"A", std::nullopt}}});

  st.set_dirs("L:cloud", {{"c", {"c", std::nullopt}}});
  auto dirs = st.base_dirs("L:cloud");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs["c"], (DirRow{"L:cloud", "c", "c", std::nullopt}));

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

TEST_F(StateTest, LogStampsWholeSecondsAndStoresEmptyTexts) {
  clock.set_wall_ns(1'700'000'001'999'999'999);
  st.log("L:cloud", "up");
  st.log(std::nullopt, "error", "a/b.txt", "disk full");
  auto rows = st.recent();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ActivityRow{2, 1'700'000'001, std::nullopt, "error", "a/b.txt",
                                  "disk full"}));
  EXPECT_EQ(rows[1], (ActivityRow{1, 1'700'000'001, "L:cloud", "up", "", ""}));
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
        ASSERT_EQ(row.key, k);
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

}  // namespace
}  // namespace qvn
