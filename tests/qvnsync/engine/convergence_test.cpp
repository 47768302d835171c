// Runs after runs: this computer's folder linked to the file-service
// stand-in, to a NAS folder, or to both (two pairs over one folder, run one
// after the other as a round of the sync service runs them). Each scenario
// runs rounds until one changes nothing (the fixed point), then checks by
// content hashes that every side holds the same files, that no content was
// lost (the Trash, the keep folders and the service's trash count as kept),
// and that no temporary file was left behind. Faults are injected at every
// write step in turn, and a crash between every file operation and its
// base row.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qvnsync/api/sha256.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/engine/link_sync.h"
#include "qvnsync/sides/names.h"
#include "support/child.h"
#include "support/side_kits.h"
#include "support/temp_dir.h"
#include "support/write_faults.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

enum class Target { Cloud, Nas, Both };

std::string target_name(Target t) {
  switch (t) {
    case Target::Cloud: return "Cloud";
    case Target::Nas: return "Nas";
    case Target::Both: return "Both";
  }
  return "?";
}

// What a crash looks like to the code: nothing it catches.
struct Crash {};

// One side's files and folders by path key (content by SHA-256).
struct Tree {
  std::map<std::string, std::string> files;  // key -> sha
  std::set<std::string> dirs;
  Strings twins;  // keys found twice
  friend bool operator==(const Tree& a, const Tree& b) { return a.files == b.files && a.dirs == b.dirs; }
};

// A local folder with its pairs, the state and the clock.
class World {
 public:
  explicit World(Target t) : target(t) {
    if (t != Target::Nas) cloud = std::make_unique<CloudKit>(clock);
    if (t != Target::Cloud) nas = std::make_unique<DiskKit>(SideKind::Nas, tmp / "nas", state, clock);
  }

  // The other sides, in the order a round runs them.
  std::vector<SideKit*> others() {
    std::vector<SideKit*> out;
    if (cloud) out.push_back(cloud.get());
    if (nas) out.push_back(nas.get());
    return out;
  }
  static std::string pair_of(const SideKit& other) {
    return other.kind() == SideKind::Cloud ? "0123456789ab:cloud" : "0123456789ab:nas";
  }

  // Installed on every side (and between each action's file operation and
  // its base row) for the next runs.
  void install(std::function<void(std::string_view, const std::string&)> fault,
               std::function<void(Action, const std::string&)> between = {}) {
    here.fault = fault;
    for (SideKit* o : others()) o->fault = fault;
    between_ = std::move(between);
  }

  Report run(SideKit& other, const std::string& mode, Approval approval = {}) {
    DiskSide& l = *here.side().disk();
    SideRef o = other.side();
    OtherSide os = o.cloud() ? OtherSide(*o.cloud()) : OtherSide(*dynamic_cast<NasSide*>(o.disk()));
    LinkSync sync(pair_of(other), l, os, mode, state, {}, {}, std::move(approval));
    sync._between = between_;
    return sync.run();
  }

  // One round: every pair once. A crash ends the round.
  struct Round {
    std::int64_t changes = 0, busy = 0;
    Strings errors;
    bool crashed = false;
  };
  Round round(const std::string& mode) {
    Round out;
    for (SideKit* o : others()) {
      try {
        Report r = run(*o, mode);
        out.changes += r.changes();
        out.busy += r.busy;
        out.errors.insert(out.errors.end(), r.errors.begin(), r.errors.end());
      } catch (const Crash&) {
        out.crashed = true;
        break;
      }
    }
    return out;
  }

  // Rounds until one changes nothing: no file, no error, no base row. The
  // number of rounds that changed something; fails the test when there is
  // no fixed point within `limit` rounds.
  int settle(const std::string& mode = "sync", int limit = 6) {
    for (int n = 0; n < limit; ++n) {
      auto before = rows();
      Round r = round(mode);
      if (!r.crashed && r.changes == 0 && r.errors.empty() && r.busy == 0 && rows() == before)
        return n;
    }
    ADD_FAILURE() << "no fixed point after " << limit << " rounds";
    return limit;
  }

  // Every pair's base rows and folder rows, comparable.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (SideKit* o : others()) {
      for (const auto& [k, b] : state.base(pair_of(*o)))
        out.push_back(pair_of(*o) + " " + std::string(k) + " " + b.path + " " + b.sha->hex() + " " +
                      (b.rid ? b.rid->to_json().dump() : "-"));
      for (const auto& [k, d] : state.base_dirs(pair_of(*o)))
        out.push_back(pair_of(*o) + " dir " + std::string(k) + " " + d.path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The live files and folders of a side.
  Tree tree(SideKit& side) {
    Tree t;
    auto add_file = [&](const std::string& rel, const std::string& sha) {
      if (!t.files.emplace(key(nfc(rel)), sha).second) t.twins.push_back(rel);
    };
    if (auto* c = dynamic_cast<CloudKit*>(&side)) {
      std::map<std::string, std::string> dir_path;  // folder id (as JSON) -> relative path
      const std::string root = c->root_id.to_json().dump();
      dir_path[root] = "";
      std::vector<FakeFiles::FolderInfo> folders = c->files.folders();
      for (bool grew = true; grew;) {
        grew = false;
        for (const auto& f : folders) {
          const std::string id = f.id.to_json().dump();
          if (f.trashed || dir_path.count(id) || !f.parent_id) continue;
          auto p = dir_path.find(f.parent_id->to_json().dump());
          if (p == dir_path.end()) continue;
          dir_path[id] = p->second.empty() ? f.name : p->second + "/" + f.name;
          t.dirs.insert(key(nfc(dir_path[id])));
          grew = true;
        }
      }
      for (const auto& f : c->files.files()) {
        if (f.trashed || !f.folder_id) continue;
        auto p = dir_path.find(f.folder_id->to_json().dump());
        if (p != dir_path.end()) add_file(p->second.empty() ? f.name : p->second + "/" + f.name, f.sha256);
      }
      return t;
    }
    const fs::path root = dynamic_cast<DiskKit&>(side).root;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (ignored(name)) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      const std::string rel = fs::relative(it->path(), root).generic_string();
      if (fs::is_directory(it->symlink_status())) t.dirs.insert(key(nfc(rel)));
      else if (fs::is_regular_file(it->symlink_status())) add_file(rel, sha256_hex(read_file(it->path())));
    }
    return t;
  }

  // Every content kept anywhere: the sides (keep folders included), this
  // computer's Trash, the service's trash.
  std::multiset<std::string> kept() {
    std::multiset<std::string> out;
    auto walk = [&](const fs::path& root) {
      if (!fs::exists(root)) return;
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (fs::is_regular_file(e.symlink_status())) out.insert(sha256_hex(read_file(e.path())));
    };
    walk(here.root);
    walk(tmp / "local-trash");
    if (nas) walk(nas->root);
    if (cloud)
      for (const auto& f : cloud->files.files()) out.insert(f.sha256);
    return out;
  }
  // What went to a Trash, a keep folder or the service's trash.
  int deleted_anywhere() {
    int n = 0;
    auto count = [&](const fs::path& root) {
      if (!fs::exists(root)) return;
      for (const auto& e : fs::recursive_directory_iterator(root)) n += fs::is_regular_file(e.symlink_status());
    };
    count(tmp / "local-trash");
    count(here.root / ".qvnsync-deleted");
    if (nas) count(nas->root / ".qvnsync-deleted");
    if (cloud)
      for (const auto& f : cloud->files.files()) n += f.trashed;
    return n;
  }

  // The contents that must survive the runs to come: for each key, what
  // the sides hold that is not a version both sides of a pair last agreed
  // on (an edit replaces that one), or, when nothing else is there, that
  // version itself (a deletion sends it to a Trash, never away).
  std::set<std::string> must_keep() {
    std::map<std::string, std::set<std::string>> held, agreed;
    for (SideKit* s : sides())
      for (const auto& [k, sha] : tree(*s).files) held[k].insert(sha);
    for (SideKit* o : others())
      for (const auto& [k, b] : state.base(pair_of(*o))) agreed[std::string(k)].insert(b.sha->hex());
    std::set<std::string> out;
    for (const auto& [k, shas] : held) {
      std::set<std::string> news;
      for (const auto& s : shas)
        if (!agreed[k].count(s)) news.insert(s);
      out.insert((news.empty() ? shas : news).begin(), (news.empty() ? shas : news).end());
    }
    return out;
  }

  std::vector<SideKit*> sides() {
    std::vector<SideKit*> out{&here};
    for (SideKit* o : others()) out.push_back(o);
    return out;
  }

  // The checks of a fixed point.
  void check(const std::set<std::string>& keep, const std::string& mode = "sync") {
    Tree mine = tree(here);
    EXPECT_TRUE(mine.twins.empty()) << "twins here: " << mine.twins[0];
    for (SideKit* o : others()) {
      SCOPED_TRACE(kind_name(o->kind()));
      Tree theirs = tree(*o);
      EXPECT_TRUE(theirs.twins.empty()) << "twins there: " << theirs.twins[0];
      if (mode == "sync") {
        EXPECT_EQ(theirs.files, mine.files);
        EXPECT_EQ(theirs.dirs, mine.dirs);
      } else {
        // A backup holds this computer's every file, except where only the
        // other side changed it since both agreed (it keeps its own).
        BaseMap B = state.base(pair_of(*o));
        for (const auto& [k, sha] : mine.files)
          EXPECT_TRUE(theirs.files[k] == sha || (B.count(k) && B.at(k).sha == sha)) << k;
      }
    }
    std::multiset<std::string> have = kept();
    for (const auto& sha : keep) EXPECT_TRUE(have.count(sha)) << "lost: content " << sha;
    for (const fs::path& root : {here.root, nas ? nas->root : here.root})
      for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_NE(e.path().filename().string().rfind(".qvndl-", 0), 0u) << "left: " << e.path();
  }

  SideKit& first_other() { return *others().front(); }

  const Target target;
  TempDir tmp{memory_temp_base()};
  FakeClock clock;
  State state{tmp / "state.db"};
  DiskKit here{SideKind::Local, tmp / "local", state, clock};
  std::unique_ptr<CloudKit> cloud;
  std::unique_ptr<DiskKit> nas;

 private:
  std::function<void(Action, const std::string&)> between_;
};

class Converge : public ::testing::TestWithParam<Target> {
 protected:
  World w{GetParam()};
};

// ------------------------------------------------------------------ scenarios

TEST_P(Converge, ASyncConflictSettlesInTwoRuns) {
  w.here.put("notes/plan.txt", "base");
  for (SideKit* o : w.others()) o->put("notes/plan.txt", "base");
  w.settle();  // recorded, nothing copied

  w.here.put("notes/plan.txt", "mine, edited here");
  w.first_other().put("notes/plan.txt", "theirs, edited there");
  auto keep = w.must_keep();
  EXPECT_EQ(w.settle(), 2);
  w.check(keep);
  EXPECT_EQ(w.here.read("notes/plan.txt"), "theirs, edited there");
  EXPECT_EQ(w.here.read("notes/plan (conflict TESTPC 2023-11-14 2213).txt"), "mine, edited here");
}

TEST_P(Converge, AConflictCopyNamedAfterAComputerWithOddBlanksSettles) {
  ScopedEnv pc("COMPUTERNAME", " My  PC ");
  for (const std::string mode : {"sync", "backup"}) {
    SCOPED_TRACE(mode);
    World v(GetParam());
    v.here.put("plan.txt", "base");
    for (SideKit* o : v.others()) o->put("plan.txt", "base");
    v.settle(mode);
    v.here.put("plan.txt", "mine, edited here");
    v.first_other().put("plan.txt", "theirs, edited there");
    auto keep = v.must_keep();
    v.settle(mode);
    v.check(keep, mode);
    const std::string copy = "plan (conflict My PC 2023-11-14 2213).txt";
    EXPECT_EQ((mode == "sync" ? static_cast<SideKit&>(v.here) : v.first_other()).read(copy),
              "mine, edited here");
  }
}

#ifndef _WIN32  // Windows has no named pipes in a folder
TEST_P(Converge, APipeAtAPullsTemporaryNameSettlesWithoutLoss) {
  for (SideKit* o : w.others()) o->put("in/theirs.txt", "theirs");
  w.here.make_folder("in");
  // Where the pull, run ahead of the loop, writes its download or copy.
  ASSERT_EQ(::mkfifo((w.here.root / "in/.qvndl-~$theirs.txt").c_str(), 0600), 0);
  auto keep = w.must_keep();
  w.settle();  // a blocking open would hang the first run
  w.check(keep);
  EXPECT_EQ(w.here.read("in/theirs.txt"), "theirs");
}
#endif

// The system's Trash, not there yet, with the program's working folder
// inside the linked folder: deletions here settle, and nothing of the Trash
// comes back from this computer as new files.
TEST_P(Converge, DeletionsIntoAMissingSystemTrashSettleWithoutLoss) {
  ScopedEnv home("HOME", w.tmp / "home");
  fs::create_directories(w.tmp / "home");
  // Below the folder whose files count as kept.
  ScopedEnv data("XDG_DATA_HOME", w.tmp / "local-trash/share");
  w.here.trash_instead = &platform::system_trash();
  const fs::path was = fs::current_path();
  fs::current_path(w.here.root);
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{was};
  for (const char* f : {"a.txt", "d/b.txt", "c.txt"}) w.here.put(f, std::string("v1 ") + f);
  w.settle();
  for (SideKit* o : w.others()) {
    o->remove("a.txt");
    o->remove("d/b.txt");
  }
  auto keep = w.must_keep();
  w.settle();
  w.check(keep);
  EXPECT_EQ(w.tree(w.here).files.size(), 1u);
  EXPECT_EQ(read_file(w.tmp / "local-trash/share/Trash/files/a.txt"), "v1 a.txt");
}

TEST_P(Converge, BackupStaysStable) {
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d/e.txt"}) w.here.put(f, std::string("v1 ") + f);
  w.settle("backup");
  // The other side edits, adds and deletes; this computer edits one of the
  // edited files too.
  for (SideKit* o : w.others()) {
    o->put("a.txt", "edited there");
    o->put("theirs.txt", "only there");
    o->remove("b.txt");
    o->put("c.txt", "edited there too");
  }
  w.here.put("c.txt", "edited here, longer");
  auto keep = w.must_keep();
  EXPECT_EQ(w.settle("backup"), 1);
  w.check(keep, "backup");
  for (SideKit* o : w.others()) {
    EXPECT_EQ(o->read("a.txt"), "edited there");  // a backup never takes theirs
    EXPECT_EQ(o->read("b.txt"), "v1 b.txt");      // ... but restores what it lost
    EXPECT_EQ(o->read("c (conflict TESTPC 2023-11-14 2213).txt"), "edited here, longer");
  }
  EXPECT_EQ(w.here.read("a.txt"), "v1 a.txt");
  EXPECT_FALSE(w.here.read("theirs.txt"));
  // More changes there change nothing.
  for (SideKit* o : w.others()) o->put("c.txt", "edited there again");
  EXPECT_EQ(w.settle("backup"), 0);
}

TEST_P(Converge, TheFirstRunMergesBothSidesAndDeletesNothing) {
  w.here.put("mine.txt", "only here");
  w.here.put("same.txt", "the same");
  w.here.put("differs.txt", "this computer's");
  w.here.put("Here/deep/x.txt", "x");
  for (SideKit* o : w.others()) {
    o->put("theirs-" + kind_name(o->kind()) + ".txt", "only on " + kind_name(o->kind()));
    o->put("same.txt", "the same");
    o->put("There/y.txt", "y");
    o->make_folder("Empty");
  }
  w.first_other().put("differs.txt", "the other side's");
  auto keep = w.must_keep();
  w.settle();
  w.check(keep);
  EXPECT_EQ(w.deleted_anywhere(), 0);
  EXPECT_EQ(w.here.read("differs.txt"), "the other side's");
  EXPECT_EQ(w.here.read("differs (conflict TESTPC 2023-11-14 2213).txt"), "this computer's");
  EXPECT_TRUE(w.here.folder_exists("Empty"));
}

TEST_P(Converge, NamesThatDifferOnlyInLetterCaseOrUnicodeFormSettleAsOne) {
  const std::string nfd = "Cafe\xCC\x81.txt", nfc_name = "Caf\xC3\xA9.txt";
  w.here.put("Docs/Report.txt", "report");
  w.here.put(nfd, "coffee");
  w.here.put("Notes.TXT", "my notes");
  for (SideKit* o : w.others()) {
    o->put("docs/REPORT.txt", "report");
    o->put(nfc_name, "coffee");
  }
  w.first_other().put("notes.txt", "their notes");
  auto keep = w.must_keep();
  w.settle();
  w.check(keep);
  EXPECT_EQ(w.deleted_anywhere(), 0);
  EXPECT_EQ(w.tree(w.here).files.size(), 4u);  // the three, and one conflict copy

  // A change there under its own spelling comes here under that spelling;
  // this computer's old spelling goes to the Trash.
  w.first_other().put("docs/REPORT.txt", "report, edited there");
  keep = w.must_keep();
  w.settle();
  w.check(keep);
  EXPECT_EQ(w.here.read("Docs/REPORT.txt"), "report, edited there");  // its folder as spelt here
  // Listed, not read: a disk blind to letter case reads either spelling.
  std::set<std::string> in_docs;
  for (const auto& e : fs::directory_iterator(w.here.root / "Docs"))
    in_docs.insert(utf8_of(e.path().filename()));
  EXPECT_EQ(in_docs, std::set<std::string>{"REPORT.txt"});
}

TEST_P(Converge, FilesTurnedIntoFoldersAndFoldersIntoFilesSettleWithoutLoss) {
  for (const char* f : {"to-folder-here", "to-file-here/x.txt", "to-folder-there", "to-file-there/x.txt"})
    w.here.put(f, std::string("old ") + f);
  w.settle();
  SideKit& o = w.first_other();
  w.here.remove("to-folder-here");
  w.here.put("to-folder-here/sub/new.txt", "new here");
  w.here.remove("to-file-here");
  w.here.put("to-file-here", "a file here now");
  o.remove("to-folder-there");
  o.put("to-folder-there/new.txt", "new there");
  o.remove("to-file-there");
  o.put("to-file-there", "a file there now");
  auto keep = w.must_keep();
  w.settle();
  w.check(keep);
  for (SideKit* s : w.sides()) {
    SCOPED_TRACE(kind_name(s->kind()));
    EXPECT_EQ(s->read("to-folder-here/sub/new.txt"), "new here");
    EXPECT_EQ(s->read("to-file-here"), "a file here now");
    EXPECT_EQ(s->read("to-folder-there/new.txt"), "new there");
    EXPECT_EQ(s->read("to-file-there"), "a file there now");
  }
}

TEST_P(Converge, AFolderDeletedWhileItsCopiesHoldClutterStaysDeleted) {
  for (const char* f : {"Gone here/a.txt", "Gone there/b.txt", "Kept/c.txt"}) w.here.put(f, f);
  w.settle();
  for (SideKit* o : w.others()) o->put("Gone here/Thumbs.db", "thumbs of " + kind_name(o->kind()));
  w.here.put("Gone there/.DS_Store", "ds here");
  w.here.remove("Gone here");
  w.first_other().remove("Gone there");
  auto keep = w.must_keep();
  w.settle();
  w.check(keep);
  for (SideKit* s : w.sides()) {
    SCOPED_TRACE(kind_name(s->kind()));
    EXPECT_FALSE(s->folder_exists("Gone here"));
    EXPECT_FALSE(s->folder_exists("Gone there"));
    EXPECT_EQ(s->read("Kept/c.txt"), "Kept/c.txt");
  }
  std::multiset<std::string> kept = w.kept();
  EXPECT_TRUE(kept.count(sha256_hex("ds here")));  // clutter too is put away, never destroyed
  for (SideKit* o : w.others()) EXPECT_TRUE(kept.count(sha256_hex("thumbs of " + kind_name(o->kind()))));
}

TEST_P(Converge, ALinkWhereASyncedFolderWasIsLeftAloneUntilTheFolderIsBack) {
  for (const char* f : {"Photos/a.jpg", "Photos/b.jpg", "Other/c.txt"}) w.here.put(f, f);
  w.settle();
  // The folder moves elsewhere, and a link to it takes its place.
  fs::rename(w.here.root / "Photos", w.tmp / "moved");
  fs::create_directory_symlink(w.tmp / "moved", w.here.root / "Photos");
  // Meanwhile a new folder comes below it on the other side.
  w.first_other().put("Photos/New/d.jpg", "d");
  auto keep = w.must_keep();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("round " + std::to_string(i + 1));
    World::Round r = w.round("sync");
    EXPECT_EQ(r.errors, Strings{});
    EXPECT_EQ(r.changes, 0);
  }
  for (const auto& row : w.state.recent(-1)) EXPECT_NE(row.kind, "error") << row.detail.value_or("");
  EXPECT_EQ(w.deleted_anywhere(), 0);
  // The folder comes back: the pairs settle as before, nothing lost.
  fs::remove(w.here.root / "Photos");
  fs::rename(w.tmp / "moved", w.here.root / "Photos");
  w.settle();
  w.check(keep);
  EXPECT_EQ(w.deleted_anywhere(), 0);
  EXPECT_EQ(w.here.read("Photos/New/d.jpg"), "d");
}

// One pair is enough for the guard: each pair is held on its own.
class ConvergeOnePair : public ::testing::TestWithParam<Target> {};

TEST_P(ConvergeOnePair, AHeldFolderRenameConvergesOnEitherAnswer) {
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    World v(GetParam());
    SideKit& other = v.first_other();
    for (int i = 0; i < 70; ++i) v.here.put("Rest/f" + std::to_string(i) + ".txt", "rest " + std::to_string(i));
    for (int i = 0; i < 30; ++i) v.here.put("Old/f" + std::to_string(i) + ".txt", "moved " + std::to_string(i));
    v.settle();
    fs::rename(v.here.root / "Old", v.here.root / "New");
    auto keep = v.must_keep();

    std::optional<MassDelete> held;
    try {
      v.run(other, "sync");
    } catch (const MassDelete& e) {
      held = e;
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(held->there.size(), 30u);
    EXPECT_TRUE(other.read("Old/f0.txt"));  // nothing touched
    if (yes) {
      v.run(other, "sync", Approval{true, {held->keys.begin(), held->keys.end()}});
    } else {
      v.state.drop_bases(World::pair_of(other), held->keys);  // as the service answers "no"
    }
    v.settle();
    v.check(keep);
    EXPECT_TRUE(other.read("New/f29.txt"));
    EXPECT_EQ(other.read("Old/f29.txt").has_value(), !yes);
    EXPECT_EQ(v.here.read("Old/f29.txt").has_value(), !yes);  // a "no" brings them back here
  }
}

// A side emptied of every file (an empty mount point) is held however few
// files the pair has; either answer then settles with nothing lost.
TEST_P(ConvergeOnePair, AnEmptiedSideIsHeldAndConvergesOnEitherAnswer) {
  for (bool here_emptied : {true, false}) {
    for (bool yes : {true, false}) {
      SCOPED_TRACE(std::string(here_emptied ? "emptied here" : "emptied there") + (yes ? ", yes" : ", no"));
      World v(GetParam());
      SideKit& other = v.first_other();
      for (int i = 0; i < 19; ++i) v.here.put("Docs/f" + std::to_string(i) + ".txt", "doc " + std::to_string(i));
      v.settle();
      SideKit& emptied = here_emptied ? static_cast<SideKit&>(v.here) : other;
      SideKit& full = here_emptied ? other : static_cast<SideKit&>(v.here);
      emptied.remove("Docs");
      auto keep = v.must_keep();

      std::optional<MassDelete> held;
      try {
        v.run(other, "sync");
      } catch (const MassDelete& e) {
        held = e;
      }
      ASSERT_TRUE(held);
      EXPECT_EQ((here_emptied ? held->there : held->here).size(), 19u);
      EXPECT_TRUE(full.read("Docs/f18.txt"));  // nothing touched
      if (yes)
        v.run(other, "sync", Approval{true, {held->keys.begin(), held->keys.end()}});
      else
        v.state.drop_bases(World::pair_of(other), held->keys);  // as the service answers "no"
      v.settle();
      v.check(keep);
      EXPECT_EQ(full.read("Docs/f18.txt").has_value(), !yes);
      EXPECT_EQ(emptied.read("Docs/f18.txt").has_value(), !yes);  // a "no" brings them back
    }
  }
}

// ------------------------------------------------------------------ faults

// Every action once: a synced base, then changes on both sides.
void prepare(World& w) {
  for (const char* f : {"keep.txt", "edit-here.txt", "edit-there.txt", "del-here.txt",
                        "del-there.txt", "both.txt", "Gone/a.txt", "Gone/b.txt", "Stay/s.txt"})
    w.here.put(f, std::string("base ") + f);
  w.settle();
  SideKit& o = w.first_other();
  w.here.put("new-here.txt", "new here");
  o.put("new-there.txt", "new there");
  w.here.put("edit-here.txt", "edited here");
  o.put("edit-there.txt", "edited there");
  w.here.remove("del-here.txt");
  o.remove("del-there.txt");
  w.here.put("both.txt", "both: here");
  o.put("both.txt", "both: there, longer");
  w.here.remove("Gone");
  o.put("Made/m.txt", "made there");
}

// Changes of type on both sides, and a folder deleted while its copies
// hold clutter: a synced base, then the changes.
void prepare_edges(World& w) {
  for (const char* f : {"to-folder-here", "to-file-here/x.txt", "to-folder-there",
                        "to-file-there/x.txt", "Cluttered/c.txt"})
    w.here.put(f, std::string("base ") + f);
  w.settle();
  SideKit& o = w.first_other();
  w.here.remove("to-folder-here");
  w.here.put("to-folder-here/new.txt", "new here");
  w.here.remove("to-file-here");
  w.here.put("to-file-here", "a file here now");
  o.remove("to-folder-there");
  o.put("to-folder-there/new.txt", "new there");
  o.remove("to-file-there");
  o.put("to-file-there", "a file there now");
  for (SideKit* s : w.others()) s->put("Cluttered/Thumbs.db", "thumbs");
  w.here.remove("Cluttered");
}

// The write steps of the rounds after `prep`, in order, as (operation,
// n-th call of it).
std::vector<std::pair<std::string, int>> write_steps(Target t, void (*prep)(World&) = prepare) {
  static const std::set<std::string> writes = {"make_dir", "tmp_for", "place", "rename", "remove",
                                               "trash", "keep", "rmdir", "upload", "copy", "download"};
  World w(t);
  prep(w);
  WriteFaults log;
  w.install(log.seam());
  w.settle();
  std::vector<std::pair<std::string, int>> out;
  std::map<std::string, int> n;
  for (const auto& [op, rel] : log.log)
    if (writes.count(op)) out.emplace_back(op, ++n[op]);
  return out;
}

// Fails each write step of what `prep` sets up in turn, once as a failure
// the run records and once as a crash that ends it there, and checks after
// each that the rounds converge with nothing lost (plus `also`). Both
// targets together repeat the writes of the two alone: failures only, at
// every other step (each kind of write still fails several times).
void fail_every_write_step(Target target, void (*prep)(World&), std::size_t at_least,
                           const std::function<void(World&)>& also = {}) {
  const auto steps = write_steps(target, prep);
  ASSERT_GT(steps.size(), at_least);
  const bool both = target == Target::Both;
  for (bool crash : {false, true}) {
    if (crash && both) break;
    for (std::size_t i = 0; i < steps.size(); i += both ? 2 : 1) {
      const auto& [op, nth] = steps[i];
      SCOPED_TRACE(op + " #" + std::to_string(nth) + (crash ? " (crash)" : " (failure)"));
      World v(target);
      prep(v);
      auto keep = v.must_keep();
      WriteFaults faults;
      bool hit = false;
      faults.at(op, nth, [&, crash = crash](const std::string& rel) {
        hit = true;
        if (crash) throw Crash{};
        throw_os_error(EIO, "injected at " + rel);
      });
      v.install(faults.seam());
      v.settle();
      ASSERT_TRUE(hit);
      v.check(keep);
      if (also) also(v);
    }
  }
}

TEST_P(Converge, AFailureAtEveryWriteStepConvergesWithoutLoss) {
  fail_every_write_step(GetParam(), prepare, 20);
}

TEST_P(Converge, AFailureAtEveryWriteStepOfAChangeOfTypeConvergesWithoutLoss) {
  fail_every_write_step(GetParam(), prepare_edges, 8, [](World& v) {
    for (SideKit* s : v.sides()) EXPECT_FALSE(s->folder_exists("Cluttered")) << kind_name(s->kind());
  });
}

TEST_P(Converge, ACrashBetweenAFileOperationAndItsBaseRowConverges) {
  int actions = 0;
  {
    World w(GetParam());
    prepare(w);
    w.install(nullptr, [&](Action, const std::string&) { ++actions; });
    w.settle();
  }
  ASSERT_GT(actions, 8);
  for (int i = 1; i <= actions; ++i) {
    SCOPED_TRACE("crash after file operation #" + std::to_string(i));
    World v(GetParam());
    prepare(v);
    auto keep = v.must_keep();
    int n = 0;
    v.install(nullptr, [&](Action, const std::string&) {
      if (++n == i) throw Crash{};
    });
    v.settle();
    ASSERT_GE(n, i);
    v.check(keep);
  }
}

// A backup conflict's run that ends at any of its steps (before the copy is
// sent, while it is written, once it is sent and before its row) leaves one
// copy in the end: the next run, an hour later, finds the copy it sent.
TEST_P(Converge, ABackupConflictCutShortAtAnyStepSendsOneCopy) {
  // One in a folder, one at the top with a name so long that its copy's
  // name is cut.
  const Strings files = {"d/c.txt", std::string(200, 'L') + ".txt"};
  auto conflict = [&files](World& v) {
    for (const auto& f : files) v.here.put(f, "base");
    v.settle("backup");
    for (const auto& f : files) {
      v.here.put(f, "mine: " + f);
      for (SideKit* o : v.others()) o->put(f, "theirs, edited there");
    }
  };
  std::vector<std::pair<std::string, int>> steps;  // (write or "between", n-th)
  {
    World v(GetParam());
    conflict(v);
    WriteFaults log;
    int between = 0;
    v.install(log.seam(), [&](Action, const std::string&) { ++between; });
    v.settle("backup");
    std::map<std::string, int> n;
    for (const auto& [op, rel] : log.log)
      if (op == "upload" || op == "tmp_for" || op == "place") steps.emplace_back(op, ++n[op]);
    for (int i = 1; i <= between; ++i) steps.emplace_back("between", i);
  }
  ASSERT_GE(steps.size(), 4u);
  for (const auto& [op, nth] : steps) {
    SCOPED_TRACE("cut short at " + op + " #" + std::to_string(nth));
    World v(GetParam());
    conflict(v);
    auto keep = v.must_keep();
    auto crash = [&v](const std::string&) {
      v.clock.advance(3600);
      throw Crash{};
    };
    WriteFaults faults;
    if (op != "between") faults.at(op, nth, crash);
    int between = 0;
    v.install(faults.seam(), [&, op = op, nth = nth](Action, const std::string& k) {
      if (op == "between" && ++between == nth) crash(k);
    });
    v.settle("backup");
    v.check(keep, "backup");
    for (SideKit* o : v.others()) {
      for (const auto& f : files) {
        SCOPED_TRACE(kind_name(o->kind()) + " " + f.substr(0, 8));
        const std::string mine = sha256_hex("mine: " + f);
        Strings copies;
        for (const auto& [k, sha] : v.tree(*o).files)
          if (k.find("(conflict") != std::string::npos && sha == mine) copies.push_back(k);
        EXPECT_EQ(copies.size(), 1u) << (copies.empty() ? "none" : copies.back());
      }
    }
  }
}

// A folder unmounted during a round (an empty folder put in its place) ends
// the run that writes there as "missing"; the round's next pair meets the
// empty folder and is held. With the folder back, the rounds settle with
// nothing lost and nothing deleted because of it.
TEST_P(Converge, AFolderUnmountedDuringARoundLosesNothingOnceItIsBack) {
  // What the rounds delete without the unmount: the user's own deletions.
  int deleted_by_user = 0;
  {
    World plain(GetParam());
    prepare(plain);
    plain.settle();
    deleted_by_user = plain.deleted_anywhere();
  }
  prepare(w);
  auto keep = w.must_keep();
  // The NAS alone: its folder goes during the upload; else this computer's
  // during the first download.
  const bool nas_goes = GetParam() == Target::Nas;
  const fs::path root = nas_goes ? w.nas->root : w.here.root;
  const fs::path away = path_from_utf8(utf8_of(root) + ".away");
  WriteFaults faults;
  faults.at(nas_goes ? "upload" : "download", 1, [&](const std::string&) {
    fs::rename(root, away);
    fs::create_directory(root);
  });
  w.install(faults.seam());
  int missing = 0;
  for (SideKit* o : w.others()) {
    try {
      w.run(*o, "sync");
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind, "missing");
      ++missing;
    } catch (const MassDelete&) {
      // the next pair found this computer's folder empty
    }
  }
  EXPECT_EQ(missing, 1);
  w.install(nullptr);
  fs::remove_all(root);
  fs::rename(away, root);
  w.settle();
  w.check(keep);
  EXPECT_EQ(w.deleted_anywhere(), deleted_by_user);
  EXPECT_EQ(w.here.read("new-here.txt"), "new here");
  EXPECT_EQ(w.here.read("new-there.txt"), "new there");
}

// A run killed outright (no unwinding, so its open batch of rows is lost
// and nothing of it is committed but whole earlier batches) leaves files
// that the next run records or acts on again without losing any. The run
// runs in a second start of this program (the same test, told so by
// kKilledRunJob) with its own database connection; the NAS is a folder, so
// it needs nothing of this process but its files.
constexpr const char* kKilledRunJob = "QVN_KILLED_RUN_JOB";

// In the second start: the job's run between its folders, killed at its
// n-th file operation. Returns only when this is not that start.
void play_the_killed_run() {
  const char* job = std::getenv(kKilledRunJob);
  if (!job) return;
  std::istringstream in(job);
  int kill_at = 0;
  std::int64_t wall_ns = 0;
  std::string mode, here_root, nas_root, db;
  in >> kill_at >> wall_ns >> mode >> std::quoted(here_root) >> std::quoted(nas_root) >>
      std::quoted(db);
  try {
    // Time moves 0.4 s per action, so earlier batches commit whole before
    // the kill and the last one is open when it comes.
    FakeClock clock(FakeClock::Mode::Auto, wall_ns);
    State st(path_from_utf8(db), std::chrono::seconds(30), clock);
    DiskKit here(SideKind::Local, path_from_utf8(here_root), st, clock);
    DiskKit nas(SideKind::Nas, path_from_utf8(nas_root), st, clock);
    LinkSync sync(World::pair_of(nas), *here.side().disk(),
                  OtherSide(*dynamic_cast<NasSide*>(nas.side().disk())), mode, st);
    int n = 0;
    sync._between = [&](Action, const std::string&) {
      if (++n == kill_at) kill_this_process();
      clock.advance(0.4);
    };
    sync.run();
  } catch (const std::exception& e) {
    std::cerr << "the run failed: " << e.what() << std::endl;
    std::exit(1);
  }
  std::exit(2);  // the run ended before the kill
}

// Runs `mode` between v's folders in a second start of this program,
// killed at its `kill_at`-th file operation.
void run_killed(World& v, const std::string& mode, int kill_at) {
  std::ostringstream job;
  job << kill_at << ' ' << v.clock.wall_ns() << ' ' << mode << ' ' << std::quoted(utf8_of(v.here.root))
      << ' ' << std::quoted(utf8_of(v.nas->root)) << ' ' << std::quoted(utf8_of(v.tmp / "state.db"));
  const auto* self = ::testing::UnitTest::GetInstance()->current_test_info();
  // The second start runs this one test whole, even when this start is one
  // shard of the program's tests.
  Child run(this_program(),
            {std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name()},
            {{kKilledRunJob, job.str()}, {"GTEST_SHARD_INDEX", ""}, {"GTEST_TOTAL_SHARDS", ""}});
  ASSERT_EQ(run.wait(std::chrono::seconds(120)), kKilledStatus) << run.output();
}

TEST(KilledRun, TheNextRunCompletesItWithoutLoss) {
  play_the_killed_run();
  int actions = 0;  // of the first run after prepare(), the one killed
  {
    World w(Target::Nas);
    prepare(w);
    w.install(nullptr, [&](Action, const std::string&) { ++actions; });
    w.round("sync");
  }
  ASSERT_GT(actions, 5);
  for (int i = 1; i <= actions; ++i) {
    SCOPED_TRACE("killed after file operation #" + std::to_string(i));
    World v(Target::Nas);
    prepare(v);
    auto keep = v.must_keep();
    run_killed(v, "sync", i);
    v.settle();
    v.check(keep);
  }
}

// The same for a backup conflict: killed once its copy is on the share and
// before its row, the next run sends no second copy.
TEST(KilledRun, ABackupConflictKilledOnceItsCopyIsSentSendsNoSecond) {
  play_the_killed_run();
  World v(Target::Nas);
  v.here.put("c.txt", "base");
  v.settle("backup");
  v.here.put("c.txt", "mine, edited here");
  v.nas->put("c.txt", "theirs, edited there");
  auto keep = v.must_keep();
  run_killed(v, "backup", 1);
  ASSERT_TRUE(v.nas->read("c (conflict TESTPC 2023-11-14 2213).txt"));
  v.clock.advance(120);  // the next run comes minutes later
  v.settle("backup");
  v.check(keep, "backup");
  int copies = 0;
  for (const auto& [k, sha] : v.tree(*v.nas).files) copies += k.find("(conflict") != std::string::npos;
  EXPECT_EQ(copies, 1);
}

INSTANTIATE_TEST_SUITE_P(Targets, ConvergeOnePair, ::testing::Values(Target::Cloud, Target::Nas),
                         [](const auto& info) { return target_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Targets, Converge,
                         ::testing::Values(Target::Cloud, Target::Nas, Target::Both),
                         [](const auto& info) { return target_name(info.param); });

}  // namespace
}  // namespace qvn::test
