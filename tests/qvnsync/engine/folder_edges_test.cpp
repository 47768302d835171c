// Whole runs where a folder's path holds something else than the last run
// left there: a file that became a folder (or the reverse), a folder the
// user deleted whose copy on the other side still holds clutter, and a
// symbolic link put where a synced folder was. Against a NAS folder and a
// folder of the file-service stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pair_fixture.h"
#include "qvnsync/api/sha256.h"
#include "qvnsync/sides/names.h"
#include "support/side_kits.h"
#include "support/temp_dir.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class FolderEdges : public PairTest {
 protected:
  // The contents the sides moved away instead of deleting them: this
  // computer's Trash, the keep folders, the service's trash.
  std::multiset<std::string> put_away() {
    std::multiset<std::string> out;
    auto walk = [&](const fs::path& dir) {
      if (!fs::exists(dir)) return;
      for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.insert(read_file(e.path()));
    };
    walk(tmp / "local-trash");
    walk(here.root / ".qvnsync-deleted");
    if (DiskKit* n = nas()) walk(n->root / ".qvnsync-deleted");
    if (CloudKit* c = cloud())
      for (const auto& f : c->files.files())
        if (f.trashed) out.insert(c->files.content(f.id));
    return out;
  }
  SideKit& side(bool this_computer) { return this_computer ? static_cast<SideKit&>(here) : *there; }
};

TEST_P(FolderEdges, AFileThatBecameAFolderOrTheReverseSettlesInTwoRunsAndLosesNothing) {
  struct Case {
    const char* name;
    bool changed_here;  // the change is made on this computer
    bool to_folder;     // a file became a folder (else a folder became a file)
  } cases[] = {
      {"here-to-folder", true, true},
      {"here-to-file", true, false},
      {"there-to-folder", false, true},
      {"there-to-file", false, false},
  };
  // Transfers run ahead as in the service: none may meet the old file.
  workers = LinkSync::DEFAULT_WORKERS;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = c.name;
    const std::string inner = n + "/inner.txt";
    if (c.to_folder) both(n, "old file " + n);
    else both(inner, "old inner " + n);
    run();
    ASSERT_TRUE(run().errors.empty());

    SideKit& changed = side(c.changed_here);
    SideKit& other = side(!c.changed_here);
    changed.remove(n);
    if (c.to_folder) changed.put(inner, "new inner " + n);
    else changed.put(n, "new file " + n);
    // The old content, which the run must put away where the change was
    // not made (the test's own removal in the cloud went to its trash).
    const std::string old = (c.to_folder ? "old file " : "old inner ") + n;
    const auto away = put_away().count(old);

    Strings errors;
    for (int i = 0; i < 2; ++i) {
      Report rep = run();
      errors.insert(errors.end(), rep.errors.begin(), rep.errors.end());
    }
    EXPECT_EQ(errors, Strings{});
    Report steady = run();
    EXPECT_EQ(steady.changes(), 0);
    EXPECT_TRUE(steady.errors.empty());
    EXPECT_EQ(steady.busy, 0);

    if (c.to_folder) {
      EXPECT_EQ(other.read(inner), "new inner " + n);
      EXPECT_FALSE(other.read(n));
      EXPECT_EQ(put_away().count(old), away + 1);
    } else {
      EXPECT_EQ(other.read(n), "new file " + n);
      EXPECT_FALSE(other.folder_exists(n));
      EXPECT_EQ(put_away().count(old), away + 1);
    }
    EXPECT_EQ(changed.read(c.to_folder ? inner : n), "new " + std::string(c.to_folder ? "inner " : "file ") + n);
    EXPECT_EQ(state.base_dirs(pair).count(n), c.to_folder ? 1u : 0u);
  }
}

TEST_P(FolderEdges, AnEditRacingAChangeOfTypeKeepsBothVersions) {
  // Edited here while the other side made it a folder: this computer's
  // version moves aside as a conflict copy and goes there too.
  both("edited-here", "old");
  run();
  here.put("edited-here", "edited here");
  there->remove("edited-here");
  there->put("edited-here/x.txt", "x there");
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(run().errors.empty());
  EXPECT_EQ(run().changes(), 0);
  const std::string copy = "edited-here (conflict TESTPC 2023-11-14 2213)";
  for (SideKit* s : {static_cast<SideKit*>(&here), there.get()}) {
    EXPECT_EQ(s->read("edited-here/x.txt"), "x there");
    EXPECT_EQ(s->read(copy), "edited here");
  }

  // Edited there while this computer made it a folder: neither goes where
  // the other stands; both wait, untouched, for the user.
  both("edited-there", "old");
  run();
  there->put("edited-there", "edited there");
  here.remove("edited-there");
  here.put("edited-there/x.txt", "x here");
  for (int i = 0; i < 3; ++i) {
    Report rep = run();
    EXPECT_TRUE(rep.errors.empty());
    EXPECT_EQ(rep.changes(), 0);
    EXPECT_EQ(rep.busy, 2);
  }
  EXPECT_EQ(there->read("edited-there"), "edited there");
  EXPECT_FALSE(there->folder_exists("edited-there"));
  EXPECT_EQ(here.read("edited-there/x.txt"), "x here");
}

TEST_P(FolderEdges, ADeletedFolderIsNeverMadeAgainWhereTheUserDeletedIt) {
  struct Case {
    const char* name;
    bool deleted_here;  // the user deleted the folder on this computer
    const char* left;   // what the other side's copy of the folder still holds
    bool clutter;       // ... the system's clutter (else a file of the user's the scans skip)
  } cases[] = {
      {"here-thumbs", true, "Thumbs.db", true},
      {"there-ds-store", false, ".DS_Store", true},
      {"here-unsyncable", true, "a:b.txt", false},
      {"there-unsyncable", false, "a:b.txt", false},
  };
  // A file that stays, so no side is an emptied one.
  both("stays.txt", "stays");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = c.name;
    both(n + "/photo.jpg", "photo " + n);
    run();
    ASSERT_EQ(state.base_dirs(pair).count(n), 1u);
    SideKit& deleter = side(c.deleted_here);
    SideKit& keeper = side(!c.deleted_here);
    keeper.put(n + "/" + c.left, "left " + n);
    deleter.remove(n);
    const auto away = put_away();

    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("run " + std::to_string(i + 1));
      Report rep = run();
      EXPECT_TRUE(rep.errors.empty()) << rep.errors[0];
      EXPECT_FALSE(deleter.folder_exists(n));
      EXPECT_FALSE(deleter.read(n + "/photo.jpg"));
      if (c.clutter) {
        EXPECT_FALSE(keeper.folder_exists(n));  // from the first run on
      }
    }
    EXPECT_EQ(put_away().count("photo " + n), away.count("photo " + n) + 1);
    if (c.clutter) {
      // Nothing of the user's was left in it: the folder goes, its clutter
      // put away like any deleted file, and so does its row.
      EXPECT_FALSE(keeper.folder_exists(n));
      EXPECT_EQ(put_away().count("left " + n), 1u);
      EXPECT_EQ(state.base_dirs(pair).count(n), 0u);
    } else {
      // The user's file keeps the folder, and the row stays for the next
      // run to try again.
      EXPECT_EQ(keeper.read(n + "/" + c.left), "left " + n);
      EXPECT_EQ(state.base_dirs(pair).count(n), 1u);
    }
  }
}

TEST_P(FolderEdges, ALinkAtAFoldersPathIsAQuietBlindSpot) {
  struct Case {
    const char* name;
    bool link_here;  // the link stands on this computer (else on the NAS)
    bool synced;     // the folder was synced before the link took its place
  } cases[] = {
      {"replaced-here", true, true},
      {"new-there", true, false},
      {"replaced-on-nas", false, true},
  };
  // A file that stays, so no side is an emptied one.
  both("stays.txt", "stays");
  for (const auto& c : cases) {
    if (!c.link_here && !nas()) continue;
    SCOPED_TRACE(c.name);
    const std::string n = c.name;
    SideKit& linked = side(c.link_here);
    SideKit& plain = side(!c.link_here);
    const fs::path linked_root = c.link_here ? here.root : nas()->root;
    // The same files elsewhere, reached through the link.
    const fs::path elsewhere = tmp / ("elsewhere-" + n);
    write_file(elsewhere / "a.txt", "a " + n);
    if (c.synced) {
      both(n + "/a.txt", "a " + n);
      run();
      linked.remove(n);
    } else {
      plain.put(n + "/a.txt", "a " + n);
    }
    fs::create_directory_symlink(elsewhere, linked_root / n);
    const auto log_rows = state.recent(-1).size();

    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE("round " + std::to_string(i + 1));
      Report rep = run();
      EXPECT_TRUE(rep.errors.empty()) << rep.errors[0];
      EXPECT_EQ(rep.changes(), 0);
      EXPECT_EQ(rep.warnings, Strings{"Skipped folder " + n + ": " + std::string(REASON_LINK)});
    }
    EXPECT_EQ(state.recent(-1).size(), log_rows);  // no error row, nor any other
    EXPECT_TRUE(fs::is_symlink(linked_root / n));
    EXPECT_EQ(read_file(elsewhere / "a.txt"), "a " + n);
    EXPECT_EQ(plain.read(n + "/a.txt"), "a " + n);
    EXPECT_EQ(state.base_dirs(pair).count(n), c.synced ? 1u : 0u);
    EXPECT_EQ(state.base(pair).count(n + "/a.txt"), c.synced ? 1u : 0u);
    // Gone again, the folder's path is an ordinary one.
    fs::remove(linked_root / n);
    run();
    EXPECT_TRUE(run().warnings.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(LocalAnd, FolderEdges, PAIR_SIDES, PAIR_NAMES);

}  // namespace
}  // namespace qvn::test
