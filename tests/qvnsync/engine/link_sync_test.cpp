// Whole sync runs: this computer's folder against a NAS folder and against
// a folder of the file-service stand-in, with real files, a real state
// database and the sides' fault seams.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "qvnsync/api/sha256.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/engine/link_sync.h"
#include "qvnsync/platform/fs.h"
#include "qvnsync/sides/names.h"
#include "pair_fixture.h"
#include "support/side_kits.h"
#include "support/temp_dir.h"
#include "support/write_faults.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

template <class Map>
std::set<std::string> keys_of(const Map& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.emplace(k);
  return out;
}
using Keys = std::set<std::string>;

// Counts the commits other connections make to a database.
class CommitWatch {
 public:
  explicit CommitWatch(const fs::path& db) {
    if (sqlite3_open_v2(utf8_of(db).c_str(), &c_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + db.string());
    mark();
  }
  ~CommitWatch() { sqlite3_close(c_); }
  void mark() { last_ = version(); }
  bool changed() { return version() != last_; }

 private:
  long long version() {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c_, "PRAGMA data_version", -1, &s, nullptr);
    sqlite3_step(s);
    long long v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
  }
  sqlite3* c_ = nullptr;
  long long last_ = 0;
};

// This computer's folder against the other side of the test's parameter.
class RunTest : public PairTest {};

TEST_P(RunTest, AMissingFolderEndsTheRunBeforeAnythingIsScanned) {
  here.put("a.txt", "a");
  there->put("b.txt", "b");
  WriteFaults scans;
  here.fault = scans.seam();

  there->vanish();
  try {
    run();
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, "missing");
    EXPECT_EQ(e.status, 0);
    EXPECT_STREQ(e.what(), (label + " folder for this link is not there any more.").c_str());
  }
  EXPECT_EQ(scans.calls("list"), 0);

  here.vanish();  // this computer's folder is asked first
  try {
    run();
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, "missing");
    EXPECT_STREQ(e.what(), ("The folder " + (tmp / "local").string() +
                            " is not there (unplugged drive or renamed?).")
                               .c_str());
  }
  EXPECT_TRUE(state.base(pair).empty());
  EXPECT_TRUE(state.recent(-1).empty());
  EXPECT_THROW(make("mirror"), std::invalid_argument);
}

TEST_P(RunTest, FilesOnBothSidesAreRecordedOnceAndASteadyRunWritesNothing) {
  both("Docs/a.txt", "alpha");
  both("b.txt", "beta");
  here.make_folder("Docs/Sub");
  there->make_folder("Docs/Sub");

  Report first = run();
  EXPECT_EQ(first.changes(), 0);
  EXPECT_TRUE(first.errors.empty());
  BaseMap B = state.base(pair);
  ASSERT_EQ(keys_of(B), (Keys{"b.txt", "docs/a.txt"}));
  const BaseRow& a = B.at("docs/a.txt");
  EXPECT_EQ(a.path, "Docs/a.txt");
  EXPECT_EQ(a.sha, sha256_hex("alpha"));
  EXPECT_EQ(a.size, 5);
  if (auto* cloud = dynamic_cast<CloudKit*>(there.get()))
    EXPECT_EQ(a.rid, cloud->file_id("Docs/a.txt"));
  else
    EXPECT_EQ(a.rid, std::nullopt);
  EXPECT_EQ(keys_of(state.base_dirs(pair)), (Keys{"docs", "docs/sub"}));
  EXPECT_TRUE(state.recent(-1).empty());  // recording is no activity

  // Nothing changed: no base row, no folder row, no activity, no cache row.
  CommitWatch db(tmp / "state.db");
  auto steady = make();
  int base_writes = 0;
  steady->_between = [&](Action, const std::string&) { ++base_writes; };
  Report again = steady->run();
  EXPECT_EQ(again.changes(), 0);
  EXPECT_EQ(base_writes, 0);
  EXPECT_FALSE(db.changed());

  // Gone from both sides: the base row goes too.
  here.remove("b.txt");
  there->remove("b.txt");
  run();
  EXPECT_EQ(keys_of(state.base(pair)), Keys{"docs/a.txt"});
}

TEST_P(RunTest, MissingFoldersAreMadeParentsFirstOnBothSides) {
  here.make_folder("a/b/c");
  here.make_folder("z");
  there->make_folder("q/r");
  WriteFaults made_here, made_there;
  here.fault = made_here.seam();
  there->fault = made_there.seam();
  auto made = [](const WriteFaults& f) {
    Strings out;
    for (const auto& [op, rel] : f.log)
      if (op == "make_dir") out.push_back(rel);
    return out;
  };

  run();
  // Into the cloud shallowest first; between two disks in key order, as the
  // loop over the items reaches them: a parent before its subfolders both ways.
  EXPECT_EQ(made(made_there),
            nas() ? (Strings{"a", "a/b", "a/b/c", "z"}) : (Strings{"a", "z", "a/b", "a/b/c"}));
  EXPECT_EQ(made(made_here), (Strings{"q", "q/r"}));
  EXPECT_TRUE(there->folder_exists("a/b/c"));
  EXPECT_TRUE(here.folder_exists("q/r"));
  // Made here from the other side's scan, so both sides have them now; the
  // ones made there come after that scan and wait for the next run.
  EXPECT_EQ(keys_of(state.base_dirs(pair)), (Keys{"q", "q/r"}));

  run();
  EXPECT_EQ(keys_of(state.base_dirs(pair)), (Keys{"a", "a/b", "a/b/c", "q", "q/r", "z"}));
  EXPECT_EQ(made(made_there).size() + made(made_here).size(), 6u);  // nothing made twice
}

TEST_P(RunTest, BackupMakesNoFolderHere) {
  here.make_folder("a/b");
  there->make_folder("q/r");
  WriteFaults made_here;
  here.fault = made_here.seam();
  run("backup");
  EXPECT_TRUE(there->folder_exists("a/b"));
  EXPECT_FALSE(here.folder_exists("q"));
  EXPECT_EQ(made_here.calls("make_dir"), 0);
  EXPECT_TRUE(state.base_dirs(pair).empty());
}

TEST_P(RunTest, BackupMakesAgainThereAFolderTheOtherSideLost) {
  here.make_folder("Keep");
  there->make_folder("Keep");
  run("backup");
  ASSERT_EQ(keys_of(state.base_dirs(pair)), Keys{"keep"});
  there->remove("Keep");
  run("backup");
  EXPECT_TRUE(there->folder_exists("Keep"));
}

TEST_P(RunTest, AFolderThatCannotBeMadeIsRecordedAndTheRunGoesOn) {
  here.make_folder("bad");
  here.make_folder("good");
  WriteFaults faults;
  faults.at("make_dir", 1, WriteFaults::os_error(EACCES));
  there->fault = faults.seam();

  Report rep = run();
  EXPECT_EQ(rep.errors, Strings{"bad: Permission denied"});
  auto log = state.recent(-1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "error");
  EXPECT_EQ(log[0].link, pair);
  EXPECT_EQ(log[0].path, "bad");
  EXPECT_EQ(log[0].detail, "injected failure at bad: Permission denied");
  EXPECT_TRUE(there->folder_exists("good"));
  EXPECT_FALSE(there->folder_exists("bad"));
}

TEST_P(RunTest, FailuresThatEndTheRunKeepWhatEarlierItemsDid) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::function<bool(const std::exception&)> is;
  } cases[] = {
      {"quota", [] { throw ApiError(507, ErrorKind::Quota, "Your storage is full."); },
       [](const std::exception& e) { return kind_of(dynamic_cast<const ApiError&>(e)) == ErrorKind::Quota; }},
      {"refused token", [] { throw AuthError(401, ErrorKind::Error, "Please sign in again."); },
       [](const std::exception& e) { return dynamic_cast<const AuthError*>(&e) != nullptr; }},
      {"stop inside an item", [] { throw Interrupted(); },
       [](const std::exception& e) { return is_interrupted(e); }},
      {"database", [] { throw DbError("disk I/O error"); },
       [](const std::exception& e) { return dynamic_cast<const DbError*>(&e) != nullptr; }},
  };
  for (int i = 1; i <= 6; ++i) both("f" + std::to_string(i) + ".txt", "same " + std::to_string(i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state.forget_link(pair);
    state.set_dirs(pair, {{"old", DirEntry{"old", std::nullopt}}});
    auto sync = make();
    int calls = 0;
    sync->_between = [&](Action a, const std::string&) {
      EXPECT_EQ(a, Action::Record);
      if (++calls == 5) c.raise();
    };
    try {
      sync->run();
      ADD_FAILURE() << "the run went on";
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.is(e)) << e.what();
    }
    EXPECT_EQ(keys_of(state.base(pair)), (Keys{"f1.txt", "f2.txt", "f3.txt", "f4.txt"}));
    EXPECT_EQ(keys_of(state.base_dirs(pair)), Keys{"old"});  // never reached
    EXPECT_TRUE(sync->r.errors.empty());
  }
}

// (Between two disks the folders are made as the items' loop reaches their
// keys: these come before the item's.)
TEST_P(RunTest, AStopDuringTheFolderPassesEndsBeforeTheFirstItem) {
  both("f.txt", "f");
  here.make_folder("e1");
  here.make_folder("e2");
  bool stop = false;
  WriteFaults faults;
  faults.at("make_dir", 1, [&](const std::string&) { stop = true; });
  there->fault = faults.seam();
  EXPECT_THROW(run("sync", [&] { return stop; }), Interrupted);
  EXPECT_TRUE(there->folder_exists("e1"));
  EXPECT_TRUE(there->folder_exists("e2"));  // the passes are not cut short
  EXPECT_TRUE(state.base(pair).empty());

  // A stop asked for before the run: the first scan ends it.
  there->fault = nullptr;
  here.make_folder("n3");
  EXPECT_THROW(run("sync", [] { return true; }), Interrupted);
  EXPECT_FALSE(there->folder_exists("n3"));
}

TEST_P(RunTest, WhatThisComputerCannotSeeIsLeftAlone) {
  both("locked/a.txt", "a");
  here.make_folder("locked/sub");
  there->make_folder("locked/sub");
  run();
  ASSERT_EQ(keys_of(state.base_dirs(pair)), (Keys{"locked", "locked/sub"}));

  // Now "locked" cannot be listed here, and the other side changed below it.
  there->make_folder("locked/new");
  there->remove("locked/sub");
  WriteFaults faults;
  faults.at("list", 0, [](const std::string& rel) {
    if (rel == "locked") throw_os_error(EACCES, "cannot list locked");
  });
  here.fault = faults.seam();
  Report rep = run();  // no deletion planned, nothing made, nothing forgotten
  EXPECT_EQ(rep.busy, 1);
  EXPECT_EQ(rep.changes(), 0);
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_FALSE(here.folder_exists("locked/new"));
  EXPECT_EQ(keys_of(state.base(pair)), Keys{"locked/a.txt"});
  EXPECT_EQ(keys_of(state.base_dirs(pair)), (Keys{"locked", "locked/sub"}));
  EXPECT_EQ(there->read("locked/a.txt"), "a");
}

TEST_P(RunTest, WarningsOfBothScansGoToTheReportThisComputersFirst) {
  here.put("a:b.txt", "x");
  there->put("c:d.txt", "y");
  auto sync = make();
  Report rep = sync->run();
  ASSERT_EQ(rep.warnings.size(), 2u);
  EXPECT_NE(rep.warnings[0].find("a:b.txt"), std::string::npos);
  EXPECT_NE(rep.warnings[1].find("c:d.txt"), std::string::npos);
  EXPECT_TRUE(sync->local.warnings.empty());
  EXPECT_TRUE(sync->other.warnings().empty());
}

TEST_P(RunTest, AHeldRunTouchesNothing) {
  for (int i = 0; i < 20; ++i) both("Old/File" + std::to_string(i) + ".txt", "x" + std::to_string(i));
  run();
  ASSERT_EQ(state.base(pair).size(), 20u);
  here.remove("Old");
  here.make_folder("Fresh");
  try {
    run();
    FAIL() << "not held";
  } catch (const MassDelete& held) {
    EXPECT_TRUE(held.here.empty());
    ASSERT_EQ(held.there.size(), 20u);
    EXPECT_EQ(held.there[0], "Old/File0.txt");
  }
  EXPECT_FALSE(there->folder_exists("Fresh"));
  EXPECT_EQ(state.base(pair).size(), 20u);
  EXPECT_EQ(there->read("Old/File3.txt"), "x3");
  EXPECT_TRUE(state.recent(-1).empty());
}

// A side that lists no file at all while the base knows some (an empty
// mount point, a folder emptied by mistake) is held whatever the count; a
// "yes" lets the run go on. Both sides empty plans no deletion.
TEST_P(RunTest, AnEmptiedSideIsHeldWhateverTheCount) {
  struct Case {
    const char* emptied;  // "here", "there" or "both"
    int files;
  } cases[] = {{"here", 1}, {"here", 5}, {"here", 19}, {"there", 1},
               {"there", 5}, {"there", 19}, {"both", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.emptied) + " " + std::to_string(c.files));
    state.forget_link(pair);
    here.remove("D");
    there->remove("D");
    for (int i = 0; i < c.files; ++i) both("D/f" + std::to_string(i) + ".txt", "x" + std::to_string(i));
    run();
    ASSERT_EQ(state.base(pair).size(), static_cast<std::size_t>(c.files));
    const std::string e = c.emptied;
    for (int i = 0; i < c.files; ++i) {
      if (e != "there") here.remove("D/f" + std::to_string(i) + ".txt");
      if (e != "here") there->remove("D/f" + std::to_string(i) + ".txt");
    }
    if (e == "both") {
      EXPECT_EQ(run().changes(), 0);
      EXPECT_TRUE(state.base(pair).empty());
      continue;
    }
    std::optional<MassDelete> held;
    try {
      run();
    } catch (const MassDelete& m) {
      held = m;
    }
    ASSERT_TRUE(held);
    EXPECT_EQ((e == "here" ? held->there : held->here).size(), static_cast<std::size_t>(c.files));
    SideKit& full = e == "here" ? *there : static_cast<SideKit&>(here);
    EXPECT_EQ(full.read("D/f0.txt"), "x0");  // nothing touched
    EXPECT_EQ(state.base(pair).size(), static_cast<std::size_t>(c.files));

    Report yes = make("sync", {}, {}, Approval{true, {held->keys.begin(), held->keys.end()}})->run();
    EXPECT_EQ(yes.deleted_here + yes.deleted_there, c.files);
    EXPECT_FALSE(full.read("D/f0.txt"));
  }
}

// A folder on a disk that goes away during a run (a share unmounted, a
// drive unplugged: a bare mount point stands at its path, here an empty
// folder put where the folder was renamed away) ends the run as "missing"
// before anything more is written there and before any row records what
// went in; with the folder back, the next runs settle with nothing lost.
TEST_P(RunTest, AFolderSwappedDuringARunEndsItAsMissingAndNothingIsLost) {
  const bool on_nas = GetParam() == SideKind::Nas;
  struct Case {
    const char* what;
    bool nas_root;     // the NAS folder goes (else this computer's)
    std::string op;    // at the first call of this seam of the side; empty: at the first commit
  } cases[] = {
      {"NAS folder, during an upload", true, "upload"},
      {"NAS folder, during a deletion there", true, "remove"},
      {"NAS folder, before a commit", true, ""},
      {"this computer's folder, during a pull", false, on_nas ? "copy" : "download"},
      {"this computer's folder, during a deletion here", false, "remove"},
      {"this computer's folder, before a commit", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.nas_root && !on_nas) continue;
    SCOPED_TRACE(c.what);
    const std::string p = "c" + std::to_string(++n) + "/";
    for (const char* f : {"keep.txt", "gone-here.txt", "gone-there.txt"}) both(p + f, f);
    run();
    here.put(p + "up1.txt", "up 1");
    here.put(p + "up2.txt", "up 2");
    there->put(p + "down1.txt", "down 1");
    there->put(p + "down2.txt", "down 2");
    here.remove(p + "gone-here.txt");
    there->remove(p + "gone-there.txt");
    const auto rows_before = keys_of(state.base(pair));

    const fs::path root = c.nas_root ? nas()->root : here.root;
    const fs::path away = root.string() + ".away";
    bool swapped = false;
    auto swap = [&] {
      if (swapped) return;
      swapped = true;
      fs::rename(root, away);
      fs::create_directory(root);
    };
    WriteFaults faults;
    if (!c.op.empty()) {
      faults.at(c.op, 1, [&](const std::string&) { swap(); });
      (c.nas_root ? there->fault : here.fault) = faults.seam();
    }
    auto sync = make();
    sync->_fsync_dir = [&](const fs::path& d) {
      if (c.op.empty()) swap();
      platform::fsync_dir_checked(d);
    };
    try {
      sync->run();
      ADD_FAILURE() << "the run went on";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind, "missing");
    }
    ASSERT_TRUE(swapped);
    sync.reset();
    here.fault = there->fault = nullptr;
    EXPECT_EQ(keys_of(state.base(pair)), rows_before);  // no row since the last commit

    fs::remove_all(root);  // the mount point, and what went into it
    fs::rename(away, root);
    for (int i = 0; i < 4 && run().changes() > 0; ++i) {
    }
    EXPECT_EQ(run().changes(), 0);
    for (const char* f : {"keep.txt", "up1.txt", "up2.txt", "down1.txt", "down2.txt"}) {
      EXPECT_TRUE(here.read(p + f)) << f;
      EXPECT_TRUE(there->read(p + f)) << f;
    }
    for (const char* f : {"gone-here.txt", "gone-there.txt"}) {
      EXPECT_FALSE(here.read(p + f)) << f;
      EXPECT_FALSE(there->read(p + f)) << f;
    }
  }
}

// A file's folder is fsynced before the row that records the file commits,
// and a folder that fails to sync keeps its batch's rows out of the
// database: the run fails, and the next one records the files again.
TEST_P(RunTest, RowsCommitOnlyAfterTheFoldersOfTheirFilesAreSynced) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(utf8_of(tmp / "state.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  auto committed = [&](const std::string& path) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "SELECT count(*) FROM base WHERE path = ?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    bool yes = sqlite3_column_int(s, 0) > 0;
    sqlite3_finalize(s);
    return yes;
  };
  // Where each file arrives (a folder of this computer, or of the NAS).
  std::map<fs::path, Strings> arriving;
  auto send_up = [&](const std::string& rel, const std::string& content) {
    here.put(rel, content);
    if (nas()) arriving[(nas()->root / rel).parent_path()].push_back(rel);
  };
  auto send_down = [&](const std::string& rel, const std::string& content) {
    there->put(rel, content);
    arriving[(here.root / rel).parent_path()].push_back(rel);
  };
  std::set<fs::path> synced;
  bool fail = false;
  auto run_synced = [&] {
    synced.clear();
    auto sync = make();
    sync->_fsync_dir = [&](const fs::path& d) {
      for (const auto& rel : arriving[d])
        EXPECT_FALSE(committed(rel)) << rel << " committed before its folder was synced";
      if (fail) throw_os_error(EIO, "cannot sync " + d.string());
      synced.insert(d);
    };
    return sync->run();
  };

  send_up("a/1.txt", "one");
  send_down("c/3.txt", "three");
  run_synced();
  for (const auto& [d, files] : arriving) EXPECT_TRUE(synced.count(d)) << d;
  EXPECT_TRUE(committed("a/1.txt") && committed("c/3.txt"));

  arriving.clear();
  send_up("a/4.txt", "four");
  send_down("d/5.txt", "five");
  fail = true;
  EXPECT_THROW(run_synced(), std::system_error);
  EXPECT_EQ(keys_of(state.base(pair)), (Keys{"a/1.txt", "c/3.txt"}));
  EXPECT_EQ(here.read("d/5.txt"), "five");  // the files stay where they went
  EXPECT_EQ(there->read("a/4.txt"), "four");

  fail = false;
  Report r = run_synced();
  EXPECT_EQ(r.uploaded + r.downloaded, 0);  // equal on both sides: recorded
  EXPECT_EQ(keys_of(state.base(pair)), (Keys{"a/1.txt", "a/4.txt", "c/3.txt", "d/5.txt"}));
  sqlite3_close(raw);
}

INSTANTIATE_TEST_SUITE_P(LocalAnd, RunTest, PAIR_SIDES, PAIR_NAMES);

// ------------------------------------------------------------------ folders opened in a first sync

// A first sync between two disks, either way, opens each folder of either
// side at most once: the folders it makes, the places and looks of the
// items, and the fsyncs before each commit all share the folders a side
// holds open. The tree has more folders than a side keeps open at once,
// more than the touched folders one batch holds, and names that sort
// between a folder and its own subfolders ("Alpha 2" and "Alpha.old" come
// between "Alpha" and "Alpha/..."). The count is exact with the items done
// in turn; transfers run ahead on workers reach folders in whatever order
// the threads go, and a folder dropped from those kept meanwhile is opened
// again, so with them the count depends on the scheduling.
TEST(FirstSyncOpens, EachFolderIsOpenedAtMostOncePerSide) {
  for (const bool push : {true, false}) {
    SCOPED_TRACE(push ? "this computer full, the NAS empty" : "the NAS full, this computer empty");
    TempDir tmp;
    const fs::path full = tmp / (push ? "l" : "n");
    fs::create_directories(tmp / "l");
    fs::create_directories(tmp / "n");
    std::vector<std::string> folders;
    int files = 0;
    auto fill = [&](const std::string& rel) {
      folders.push_back(rel);
      for (const char* f : {"a.txt", "m.txt"}) {
        write_file(full / rel / f, rel + f);
        // Written long ago: not taken for a file being written.
        fs::last_write_time(full / rel / f, fs::file_time_type::clock::now() - std::chrono::hours(24));
        ++files;
      }
    };
    for (const char* top : {"Alpha", "Alpha 2", "Alpha.old", "Beta"}) {
      fill(top);
      for (int i = 0; i < 4; ++i) {
        const std::string mid = std::string(top) + "/S" + std::to_string(i);
        fill(mid);
        for (const char* leaf : {"x", "x y", "y"}) fill(mid + "/" + leaf);
      }
    }
    State state{tmp / "state.db"};
    DiskSide local{(tmp / "l").string(), state, "This computer"};
    NasSide nas{(tmp / "n").string(), state, "NAS"};
    LinkSync sync{"p:nas", local, nas, "sync", state};
    sync._workers = 0;
    Report r = sync.run();
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(push ? r.uploaded : r.downloaded, files);
    EXPECT_LE(local._folder_opens(), folders.size());
    EXPECT_LE(nas._folder_opens(), folders.size());
    EXPECT_EQ(read_file(tmp / (push ? "n" : "l") / "Alpha.old/S3/x y/m.txt"), "Alpha.old/S3/x ym.txt");
  }
}

// ------------------------------------------------------------------ one item's failure

class ItemErrors : public ::testing::Test {
 protected:
  TempDir tmp;
  State state{tmp / "state.db"};
  DiskSide local{(tmp / "l").string(), state, "This computer"};
  NasSide nas{(tmp / "n").string(), state, "NAS"};
  LinkSync sync{"p:nas", local, nas, "sync", state};
};

// An OS error whose category has no message for its code.
class SilentCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "silent"; }
  std::string message(int) const override { return ""; }
};

TEST_F(ItemErrors, EachFailureIsRecordedOrEndsTheRunByItsType) {
  static SilentCategory silent;
  const fs::filesystem_error gone("rename", "/x/a", "/x/b",
                                  std::make_error_code(std::errc::no_such_file_or_directory));
  const std::system_error wordless(std::error_code(5, silent), "copy of /x/a failed");
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::string error;   // the report's entry; empty: the failure ends the run
    std::string detail;  // the activity row's detail
  } cases[] = {
      {"service refusal", [] { throw ApiError(409, ErrorKind::Conflict, "changed on the server"); },
       "f.txt: changed on the server", "changed on the server"},
      {"a kind of the server's own", [] { throw ApiError(403, "forbidden", "Not allowed."); },
       "f.txt: Not allowed.", "Not allowed."},
      {"OS error", [] { throw_os_error(EACCES, "cannot open /x/f.txt"); },
       "f.txt: Permission denied", "cannot open /x/f.txt: Permission denied"},
      {"file-system error", [&] { throw gone; }, "f.txt: No such file or directory", gone.what()},
      {"OS error without a message", [&] { throw wordless; }, std::string("f.txt: ") + wordless.what(),
       wordless.what()},
      {"body cut short", [] { throw BodyCutShort("transfer closed"); },
       "f.txt: The connection to the server broke off (BodyCutShort); will retry.",
       "The connection to the server broke off (BodyCutShort); will retry."},
      {"too many redirects", [] { throw TooManyRedirects("31 redirects"); },
       "f.txt: The server's answer could not be used (TooManyRedirects); will retry.",
       "The server's answer could not be used (TooManyRedirects); will retry."},
      {"malformed answer", [] { Json j = Json::parse("{\"ok\": "); },
       "f.txt: The server sent an answer that could not be read; will retry.",
       "The server sent an answer that could not be read; will retry."},
      {"stop", [] { throw Interrupted(); }, "", ""},
      {"refused token, even of kind quota", [] { throw AuthError(401, ErrorKind::Quota, "Sign in."); },
       "", ""},
      {"quota", [] { throw ApiError(507, ErrorKind::Quota, "Your storage is full."); }, "", ""},
      {"database", [] { throw DbError("database is locked"); }, "", ""},
      {"programming error", [] { throw std::logic_error("not built yet"); }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sync.r.errors.clear();
    const auto logged = state.recent(-1).size();
    bool thrown = false;
    try {
      sync._try(c.raise, "f.txt");
    } catch (...) {
      thrown = true;
    }
    EXPECT_EQ(thrown, c.error.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(sync.r.errors.empty());
      EXPECT_EQ(state.recent(-1).size(), logged);
      continue;
    }
    EXPECT_EQ(sync.r.errors, Strings{c.error});
    auto rows = state.recent(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "error");
    EXPECT_EQ(rows[0].path, "f.txt");
    EXPECT_EQ(rows[0].detail, c.detail);
  }
  // What ends the run passes on as it was raised.
  EXPECT_THROW(sync._try([] { throw AuthError(401, ErrorKind::Error, "x"); }, "f"), AuthError);
  EXPECT_THROW(sync._try([] { throw Interrupted(); }, "f"), Interrupted);
}

TEST(DirsNow, ListsEveryFolderButNeverALinkOrWhatLiesBeyondIt) {
  TempDir tmp;
  State state(tmp / "state.db");
  fs::create_directories(tmp / "root/A/b/C");
  fs::create_directories(tmp / "root/Z");
  fs::create_directories(tmp / "outside/inner");
  write_file(tmp / "root/A/file.txt", "x");
  fs::create_directory_symlink(tmp / "outside", tmp / "root/A/link");
  DiskSide side((tmp / "root").string(), state, "This computer");
  auto got = LinkSync::_dirs_now(side);
  std::set<std::pair<std::string, std::string>> dirs(got.begin(), got.end());
  EXPECT_EQ(dirs, (std::set<std::pair<std::string, std::string>>{
                      {"a", "A"}, {"a/b", "A/b"}, {"a/b/c", "A/b/C"}, {"z", "Z"}}));
  EXPECT_EQ(got.size(), 4u);
  EXPECT_TRUE(LinkSync::_dirs_now(DiskSide((tmp / "none").string(), state, "x")).empty());
}

}  // namespace
}  // namespace qvn::test
