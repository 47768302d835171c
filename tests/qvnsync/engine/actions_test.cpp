// The engine's file actions one at a time, against a NAS folder and a
// folder of the file-service stand-in: what each does and records, and what
// it leaves alone when a file changes under it (during a transfer through
// the progress callback, after the scan through a handler called alone, at
// the moment of a write through the sides' fault seams).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pair_fixture.h"
#include "qvnsync/api/sha256.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/engine/link_sync.h"
#include "qvnsync/sides/names.h"
#include "support/side_kits.h"
#include "support/temp_dir.h"
#include "support/write_faults.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The fake clock's minute (1,700,000,000 s: 2023-11-14 22:13 UTC) and the
// test computer's name.
const std::string TAG = " (conflict TESTPC 2023-11-14 2213";

// (kind, path, detail) of the activity rows, oldest first.
std::vector<Strings> activity(State& state) {
  std::vector<Strings> out;
  auto rows = state.recent(-1);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    out.push_back({it->kind, it->path.value_or(""), it->detail.value_or("")});
  return out;
}

// ------------------------------------------------------------------ names

// The minute the conflict-name cases are stamped with: 2024-05-01 13:30.
std::tm may_first_1330() {
  std::tm when{};
  when.tm_year = 124;
  when.tm_mon = 4;
  when.tm_mday = 1;
  when.tm_hour = 13;
  when.tm_min = 30;
  return when;
}

TEST(ConflictName, NamesTheCopyBesideTheFileByComputerAndMinute) {
  ScopedEnv pc("COMPUTERNAME", "PC");
  const std::tm when = may_first_1330();
  struct Case {
    std::string rel;
    int n;
    std::string name;
  } cases[] = {
      {"report.docx", 1, "report (conflict PC 2024-05-01 1330).docx"},
      {"a/c.tar.gz", 1, "a/c.tar (conflict PC 2024-05-01 1330).gz"},
      {"docs/Makefile", 1, "docs/Makefile (conflict PC 2024-05-01 1330)"},
      {".bashrc", 1, ".bashrc (conflict PC 2024-05-01 1330)"},
      {"cfg/.env.local", 1, "cfg/.env (conflict PC 2024-05-01 1330).local"},
      {"notes.", 1, "notes (conflict PC 2024-05-01 1330)"},
      {"report.docx", 3, "report (conflict PC 2024-05-01 1330 3).docx"},
      // Two blanks in a row the service would store as one.
      {"d/a .txt", 1, "d/a (conflict PC 2024-05-01 1330).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_name(c.rel, when, c.n), c.name) << c.rel;

  FakeClock clock(FakeClock::Mode::Auto, 1'714'570'200LL * 1'000'000'000);  // that minute, UTC
  EXPECT_EQ(conflict_name("report.docx", clock), "report (conflict PC 2024-05-01 1330).docx");

  ScopedEnv odd("COMPUTERNAME", "a/b\\c\x01" "d:e|f");
  EXPECT_EQ(conflict_name("x.txt", when, 1), "x (conflict a_b_c_d_e_f 2024-05-01 1330).txt");
}

TEST(ConflictName, ALongNameIsCutOnACharacterToWhatDisksAndTheServiceHold) {
  ScopedEnv pc("COMPUTERNAME", "PC");
  std::tm when{};
  when.tm_year = 124;
  when.tm_mday = 1;
  const std::string e_acute = "\xC3\xA9";
  std::string long_stem;
  for (int i = 0; i < 200; ++i) long_stem += e_acute;  // 200 code points, 400 bytes
  std::string long_ext(300, 'x');
  for (const std::string& rel : {"dir/" + long_stem + ".txt", "dir/a." + long_ext}) {
    SCOPED_TRACE(rel.substr(0, 12));
    std::string got = conflict_name(rel, when, 12);
    ASSERT_EQ(got.rfind("dir/", 0), 0u);
    std::string name = got.substr(4);
    EXPECT_LE(name.size(), 255u);
    EXPECT_LE(utf8_length(name), 255u);
    EXPECT_TRUE(valid_utf8(name));
    EXPECT_NE(name.find("(conflict PC 2024-01-01 0000 12)"), std::string::npos);
    EXPECT_FALSE(bad_for_server(name));
  }
  const std::string tail = " (conflict PC 2024-01-01 0000).txt";
  std::string got = conflict_name("dir/" + long_stem + ".txt", when, 1);
  ASSERT_GT(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  EXPECT_EQ(got.substr(4, 2), e_acute);
}

TEST(ConflictName, AComputerNameWithOddBlanksGivesANameBothSidesKeep) {
  const std::tm when = may_first_1330();
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  std::string smiles_then_blanks, blanks_then_smiles;
  for (int i = 0; i < 30; ++i) {
    smiles_then_blanks += smile + " ";
    blanks_then_smiles += " " + smile;
  }
  struct Case {
    std::string computer;
    std::string name;  // of "a/report.txt", n = 1; empty: only the rules are checked
  } cases[] = {
      {"My  PC", "report (conflict My PC 2024-05-01 1330).txt"},
      {"PC ", "report (conflict PC 2024-05-01 1330).txt"},
      {" PC", "report (conflict PC 2024-05-01 1330).txt"},
      {"My \t PC", "report (conflict My _ PC 2024-05-01 1330).txt"},
      {"My\xC2\xA0\xC2\xA0PC", "report (conflict My PC 2024-05-01 1330).txt"},  // no-break spaces
      {"   ", "report (conflict 2024-05-01 1330).txt"},
      {"PC\xE3\x80\x80", "report (conflict PC 2024-05-01 1330).txt"},  // ideographic space
      // So long that the name of the computer is cut, once after a blank.
      {smiles_then_blanks, ""},
      {blanks_then_smiles, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("computer \"" + c.computer + "\"");
    ScopedEnv pc("COMPUTERNAME", c.computer.c_str());
    for (int n : {1, 12}) {
      std::string got = conflict_name("a/report.txt", when, n);
      ASSERT_EQ(got.rfind("a/", 0), 0u) << got;
      const std::string name = got.substr(2);
      if (n == 1 && !c.name.empty()) {
        EXPECT_EQ(name, c.name);
      }
      EXPECT_FALSE(bad_for_server(name)) << name;
      EXPECT_FALSE(bad_for_disk(name)) << name;
      EXPECT_FALSE(ignored(name)) << name;
      EXPECT_EQ(server_name(name), name);
      EXPECT_LE(name.size(), 255u);
    }
  }
}

// ------------------------------------------------------------------ whole runs

class ActionTest : public PairTest {
 protected:
  // Where the other side keeps a file it deleted (its content), if anywhere.
  std::optional<std::string> deleted_there(const std::string& rel) {
    if (CloudKit* c = cloud()) {
      for (const auto& f : c->files.files())
        if (f.trashed && f.name == fs::path(rel).filename().string()) return c->files.content(f.id);
      return std::nullopt;
    }
    return there->read(".qvnsync-deleted/2023-11-14/" + rel);
  }
  Strings all_leftovers() {
    Strings out = leftovers(here.root);
    if (DiskKit* n = nas())
      for (auto& p : leftovers(n->root)) out.push_back(p);
    return out;
  }
};

TEST_P(ActionTest, EachActionDoesItsFileOperationThenItsRowCounterAndActivity) {
  for (const char* f : {"b.txt", "d.txt", "e.txt", "f.txt", "g.txt"}) both(f, std::string("base ") + f);
  run();
  here.put("a.txt", "new here");
  here.put("b.txt", "b changed here");
  there->put("c.txt", "new there");
  there->put("d.txt", "d changed there");
  there->remove("e.txt");
  here.remove("f.txt");
  here.put("g.txt", "g here");
  there->put("g.txt", "g there, longer");

  auto sync = make();
  BaseMap before = state.base(pair);
  Strings order;
  sync->_between = [&](Action a, const std::string& k) {
    order.push_back(std::string(action_name(a)) + " " + k);
    // The file operation is done and the base row not yet written.
    auto row = state.base(pair);
    EXPECT_EQ(row.count(k), before.count(k)) << k;
    if (row.count(k)) {
      EXPECT_EQ(row.at(k).sha, before.at(k).sha) << k;
    }
  };
  Report rep = sync->run();
  EXPECT_TRUE(rep.errors.empty()) << rep.errors[0];
  EXPECT_EQ(order, (Strings{"push_new a.txt", "push_replace b.txt", "pull c.txt", "pull d.txt",
                            "delete_here e.txt", "delete_there f.txt", "conflict g.txt"}));
  EXPECT_EQ(rep.uploaded, 2);
  EXPECT_EQ(rep.downloaded, 2);
  EXPECT_EQ(rep.deleted_here, 1);
  EXPECT_EQ(rep.deleted_there, 1);
  EXPECT_EQ(rep.conflicts, 1);

  const std::string copy = "g" + TAG + ").txt";
  const std::string gone_there = cloud() ? "moved to Trash in Quilvane Files"
                                         : "moved to .qvnsync-deleted on the NAS";
  EXPECT_EQ(activity(state), (std::vector<Strings>{
                                 {"up", "a.txt", ""},
                                 {"up", "b.txt", ""},
                                 {"down", "c.txt", ""},
                                 {"down", "d.txt", ""},
                                 {"deleted_here", "e.txt", "moved to the Recycle Bin / Trash"},
                                 {"deleted_there", "f.txt", gone_there},
                                 {"conflict", "g.txt", "this computer's copy kept as " + copy},
                             }));
  EXPECT_EQ(there->read("a.txt"), "new here");
  EXPECT_EQ(there->read("b.txt"), "b changed here");
  EXPECT_EQ(here.read("c.txt"), "new there");
  EXPECT_EQ(here.read("d.txt"), "d changed there");
  EXPECT_FALSE(here.read("e.txt"));
  ASSERT_EQ(here.trash.moved.size(), 1u);  // the Trash, never away for good
  EXPECT_EQ(here.trash.moved[0].filename(), "e.txt");
  EXPECT_FALSE(there->read("f.txt"));
  EXPECT_EQ(deleted_there("f.txt"), "base f.txt");
  EXPECT_FALSE(here.read("g.txt"));
  EXPECT_EQ(here.read(copy), "g here");
  EXPECT_EQ(there->read("g.txt"), "g there, longer");

  BaseMap B = state.base(pair);
  EXPECT_EQ(B.size(), 4u);
  EXPECT_EQ(B.at("a.txt").sha, sha256_hex("new here"));
  EXPECT_EQ(B.at("c.txt").size, 9);
  if (CloudKit* c = cloud()) {
    EXPECT_EQ(B.at("a.txt").rid, c->file_id("a.txt"));
    EXPECT_EQ(B.at("d.txt").rid, c->file_id("d.txt"));
  } else {
    EXPECT_EQ(B.at("a.txt").rid, std::nullopt);
  }

  // The next run sends the copy and fetches the other side's version; then
  // nothing is left to do.
  Report next = run();
  EXPECT_EQ(next.uploaded, 1);
  EXPECT_EQ(next.downloaded, 1);
  EXPECT_EQ(here.read("g.txt"), "g there, longer");
  EXPECT_EQ(there->read(copy), "g here");
  EXPECT_EQ(run().changes(), 0);
  EXPECT_TRUE(all_leftovers().empty());
}

TEST_P(ActionTest, AFileMadeOrChangedHereDuringADownloadIsKeptAndDecidedNextRun) {
  struct Case {
    const char* what;
    bool in_base;
  } cases[] = {{"created here during the download", false}, {"changed here during the download", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = c.in_base ? "changed.txt" : "created.txt";
    if (c.in_base) {
      both(rel, "base");
      run();
    }
    there->put(rel, "theirs, from the other side");
    bool once = false;
    Report rep = run("sync", {}, [&](std::int64_t) {
      if (!std::exchange(once, true)) here.put(rel, "mine, written meanwhile");
    });
    ASSERT_TRUE(once);
    EXPECT_EQ(rep.changes(), 0);
    EXPECT_TRUE(rep.errors.empty());
    EXPECT_EQ(here.read(rel), "mine, written meanwhile");
    EXPECT_EQ(state.base(pair).count(rel), c.in_base ? 1u : 0u);
    EXPECT_TRUE(all_leftovers().empty());

    // Both sides now hold their own version: a conflict, then both kept.
    EXPECT_EQ(run().conflicts, 1);
    run();
    EXPECT_EQ(here.read(rel), "theirs, from the other side");
    EXPECT_EQ(there->read(fs::path(rel).stem().string() + TAG + ").txt"), "mine, written meanwhile");
  }
}

TEST_P(ActionTest, TwoConflictsOfOnePathInOneMinuteKeepBothCopies) {
  both("g.txt", "base");
  run();
  here.put("g.txt", "mine 1");
  there->put("g.txt", "theirs 1");
  run();
  run();
  here.put("g.txt", "mine 2, longer");
  there->put("g.txt", "theirs 2, longer");
  Report second = run();  // the same minute: the first name is taken on both sides
  EXPECT_EQ(second.conflicts, 1);
  run();
  EXPECT_EQ(here.read("g" + TAG + ").txt"), "mine 1");
  EXPECT_EQ(here.read("g" + TAG + " 2).txt"), "mine 2, longer");
  EXPECT_EQ(there->read("g" + TAG + " 2).txt"), "mine 2, longer");
  EXPECT_EQ(there->read("g.txt"), "theirs 2, longer");

  // A name no scan listed but that is taken on the disk by the time of
  // the rename is passed over too.
  here.put("g.txt", "mine 3, longer still");
  there->put("g.txt", "theirs 3, longer still");
  auto s = scanned();
  here.put("g" + TAG + " 3).txt", "appeared after the scan");
  s.item(Action::Conflict, "g.txt");
  EXPECT_EQ(here.read("g" + TAG + " 3).txt"), "appeared after the scan");
  EXPECT_EQ(here.read("g" + TAG + " 4).txt"), "mine 3, longer still");
}

TEST_P(ActionTest, AStopDuringATransferLeavesNoTemporaryFileAndNoRow) {
  const std::string big(2 * 1048576 + 1, 'b');
  there->put("pulled.bin", big);
  bool stop = false;
  EXPECT_THROW(run("sync", [&] { return stop; }, [&](std::int64_t) { stop = true; }), Interrupted);
  EXPECT_TRUE(stop);
  EXPECT_FALSE(here.read("pulled.bin"));
  EXPECT_TRUE(all_leftovers().empty());
  EXPECT_TRUE(state.base(pair).empty());
  EXPECT_TRUE(state.recent(-1).empty());
  if (!nas()) return;
  there->remove("pulled.bin");
  here.put("pushed.bin", big);
  stop = false;
  EXPECT_THROW(run("sync", [&] { return stop; }, [&](std::int64_t) { stop = true; }), Interrupted);
  EXPECT_FALSE(there->read("pushed.bin"));
  EXPECT_TRUE(all_leftovers().empty());
  EXPECT_TRUE(state.base(pair).empty());
}

TEST_P(ActionTest, ADeletionWaitsWhileTheFileChangedOrSomethingStandsAtItsPath) {
  fs::path outside = tmp / "outside.txt";
  write_file(outside, "outside");
  struct Case {
    const char* what;
    Action action;
    std::function<void()> before_scan;  // after the deletion on the other side
    std::function<void()> after_scan;
    bool nas_only;
  } cases[] = {
      {"delete here: touched after the scan", Action::DeleteHere, [&] { there->remove("f.txt"); },
       [&] { here.put("f.txt", "base f", 30); }, false},
      {"delete there: a link stands here", Action::DeleteThere,
       [&] { here.remove("f.txt"); fs::create_symlink(outside, here.root / "f.txt"); }, [] {}, false},
      {"delete there: a file appeared here after the scan", Action::DeleteThere,
       [&] { here.remove("f.txt"); }, [&] { here.put("f.txt", "new content"); }, false},
      {"delete there: changed on the share after the scan", Action::DeleteThere,
       [&] { here.remove("f.txt"); }, [&] { there->put("f.txt", "base f", 30); }, true},
      {"delete here: a link stands on the share", Action::DeleteHere,
       [&] { there->remove("f.txt"); fs::create_symlink(outside, nas()->root / "f.txt"); }, [] {},
       true},
  };
  for (const auto& c : cases) {
    if (c.nas_only && !nas()) continue;
    SCOPED_TRACE(c.what);
    here.remove("f.txt");
    there->remove("f.txt");
    state.forget_link(pair);
    both("f.txt", "base f");
    run();
    const auto rows = state.recent(-1).size();
    c.before_scan();
    auto s = scanned();
    c.after_scan();
    s.item(c.action, "f.txt");
    EXPECT_EQ(s.sync->r.changes(), 0);
    EXPECT_TRUE(s.sync->r.errors.empty());
    EXPECT_EQ(state.base(pair).count("f.txt"), 1u);
    EXPECT_EQ(state.recent(-1).size(), rows);
    if (c.action == Action::DeleteHere) EXPECT_TRUE(fs::exists(fs::symlink_status(here.root / "f.txt")));
    else EXPECT_TRUE(there->read("f.txt"));
  }
  EXPECT_TRUE(here.trash.moved.empty());
}

TEST_P(ActionTest, APullOfAnotherSpellingMovesTheOldOneAwayAndNeverLandsOnATwin) {
  both("Readme.txt", "old");
  run();
  // The other side renames it in letter case and changes it.
  if (CloudKit* c = cloud()) {
    Id f = *c->file_id("Readme.txt");
    c->files.rename_item(f, "README.txt");
    c->files.add_version(f, "new text");
  } else {
    there->remove("Readme.txt");
    there->put("README.txt", "new text");
  }
  // First a twin appears here after the scan: this computer's disk tells
  // letter case apart, so it is another file, and the pull leaves both.
  {
    auto s = scanned();
    here.put("README.txt", "twin");
    s.item(Action::Pull, "readme.txt");
    EXPECT_EQ(s.sync->r.changes(), 0);
    EXPECT_EQ(here.read("Readme.txt"), "old");
    EXPECT_EQ(here.read("README.txt"), "twin");
    EXPECT_TRUE(here.trash.moved.empty());
    EXPECT_EQ(state.base(pair).at("readme.txt").path, "Readme.txt");
    here.remove("README.txt");
  }
  Report rep = run();
  EXPECT_EQ(rep.downloaded, 1);
  EXPECT_FALSE(here.read("Readme.txt"));
  EXPECT_EQ(here.read("README.txt"), "new text");
  ASSERT_EQ(here.trash.moved.size(), 1u);
  EXPECT_EQ(here.trash.moved[0].filename(), "Readme.txt");
  EXPECT_EQ(state.base(pair).at("readme.txt").path, "README.txt");
  EXPECT_EQ(run().changes(), 0);
}

#ifndef _WIN32
// Named pipes (mkfifo) are POSIX only.
TEST_P(ActionTest, ASourceThatIsNoLongerARegularFileIsRefusedWithoutWaiting) {
  write_file(tmp / "outside.txt", "secret");
  struct Case {
    const char* what;
    bool pull;
    std::function<void(const fs::path&)> swap;  // puts something else at the path
  } cases[] = {
      {"a named pipe here", false, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link here", false, [&](const fs::path& p) { fs::create_symlink(tmp / "outside.txt", p); }},
      {"a named pipe on the share", true,
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    if (c.pull && !nas()) continue;
    SCOPED_TRACE(c.what);
    const std::string rel = c.pull ? "pulled.txt" : "pushed.txt";
    if (c.pull) there->put(rel, "data");
    else here.put(rel, "data");
    auto s = scanned();
    const fs::path at = (c.pull ? nas()->root : here.root) / rel;
    fs::remove(at);
    c.swap(at);
    s.item(c.pull ? Action::Pull : Action::PushNew, key(rel));  // would hang on a blocking open
    ASSERT_EQ(s.sync->r.errors.size(), 1u);
    EXPECT_EQ(s.sync->r.errors[0].rfind(rel + ": ", 0), 0u) << s.sync->r.errors[0];
    EXPECT_FALSE((c.pull ? here : *there).read(rel));
    EXPECT_TRUE(state.base(pair).empty());
    EXPECT_TRUE(all_leftovers().empty());
    fs::remove(at);
  }
}
#endif

#ifndef _WIN32
// The Linux Trash (XDG_DATA_HOME); Windows has its Recycle Bin.
// The program's working folder may be the linked folder itself: a Trash
// that is not there yet is made, never "files" and "info" in the working
// folder, and where none can be made the keep folder takes the file. The
// activity says which.
TEST_P(ActionTest, ADeletionHereGoesToTheSystemTrashOrTheKeepFolderAndSaysWhich) {
  ScopedEnv home("HOME", tmp / "home");
  fs::create_directories(tmp / "home");
  here.trash_instead = &platform::system_trash();
  const fs::path was = fs::current_path();
  fs::current_path(here.root);
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{was};
  write_file(tmp / "blocked", "a file where the data folder should be");
  struct Case {
    const char* data_home;  // missing: the Trash is made there
    const char* detail;
    const char* lands;  // where the file is then, below the test's folder
  } cases[] = {
      {"home/new/share", "moved to the Recycle Bin / Trash", "home/new/share/Trash/files/a.txt"},
      {"blocked/share", "moved to .qvnsync-deleted on this computer",
       "local/.qvnsync-deleted/2023-11-14/a.txt"},
  };
  // A second file stays, so the other side is not an emptied one.
  both("stays.txt", "stays");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_home);
    ScopedEnv data("XDG_DATA_HOME", tmp / c.data_home);
    both("a.txt", "synced");
    run();
    there->remove("a.txt");
    Report rep = run();
    EXPECT_EQ(rep.deleted_here, 1);
    EXPECT_TRUE(rep.errors.empty()) << rep.errors[0];
    EXPECT_EQ(activity(state).back(), (Strings{"deleted_here", "a.txt", c.detail}));
    EXPECT_EQ(read_file(tmp / c.lands), "synced");
    EXPECT_EQ(run().changes(), 0);  // nothing new here to send
    EXPECT_FALSE(here.folder_exists("files"));
    EXPECT_FALSE(here.folder_exists("info"));
  }
}
#endif

// A backup conflict whose copy an earlier run sent (and did not live to
// record) takes that copy: this computer's name, this file's name in the
// same folder, any minute or number, the same content. Anything else gets
// a copy of its own.
TEST_P(ActionTest, ABackupConflictTakesTheCopyItSentBeforeAndNothingElse) {
  struct Case {
    const char* what;
    const char* copy;  // in the file's folder
    const char* content;
    bool taken;
  } cases[] = {
      {"sent an hour before", "p (conflict TESTPC 2023-11-14 2113).txt", "mine", true},
      {"sent with a number", "p (conflict TESTPC 2023-11-13 0901 3).txt", "mine", true},
      {"another computer's", "p (conflict OTHERPC 2023-11-14 2113).txt", "mine", false},
      {"other content", "p (conflict TESTPC 2023-11-14 2113).txt", "mine before", false},
      {"another file's", "q (conflict TESTPC 2023-11-14 2113).txt", "mine", false},
      {"in a subfolder", "sub/p (conflict TESTPC 2023-11-14 2113).txt", "mine", false},
      {"no conflict copy", "p 2023-11-14 2113).txt", "mine", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string folder = "c" + std::to_string(i) + "/";
    here.put(folder + "p.txt", "mine");
    there->put(folder + "p.txt", "theirs");
    there->put(folder + cases[i].copy, cases[i].content);
  }
  Report rep = run("backup");
  EXPECT_EQ(rep.conflicts, static_cast<std::int64_t>(std::size(cases)));
  EXPECT_TRUE(rep.errors.empty()) << rep.errors[0];
  std::map<std::string, std::string> detail;
  for (const auto& row : activity(state))
    if (row[0] == "conflict") detail[row[1]] = row[2];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string folder = "c" + std::to_string(i) + "/";
    const std::string fresh = folder + "p" + TAG + ").txt";
    EXPECT_EQ(there->read(fresh).has_value(), !c.taken);
    EXPECT_EQ(there->read(folder + c.copy), c.content);
    EXPECT_EQ(detail[folder + "p.txt"], "backed up as " + (c.taken ? folder + c.copy : fresh) +
                                            " (the copy there was changed)");
    EXPECT_EQ(state.base(pair).at(key(folder + "p.txt")).sha, sha256_hex("mine"));
  }
  EXPECT_EQ(run("backup").changes(), 0);
}

#ifndef _WIN32
// Named pipes (mkfifo) are POSIX only.
TEST_P(ActionTest, APipeAtAPullsTemporaryNameNeverHangsTheRun) {
  // The temporary name of the handler itself, and that of a transfer run
  // ahead.
  for (std::size_t w : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE("workers " + std::to_string(w));
    workers = w;
    const std::string folder = "d" + std::to_string(w), rel = folder + "/pulled.txt";
    there->put(rel, "data");
    here.make_folder(folder);
    const fs::path pipe = here.root / folder / (w ? ".qvndl-~$pulled.txt" : ".qvndl-pulled.txt");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    bool stop = false;
    int runs = 0;
    while (!here.read(rel) && ++runs <= 2) run("sync", [&] { return stop; });  // would hang here
    EXPECT_EQ(here.read(rel), "data");
    EXPECT_TRUE(all_leftovers().empty());  // the pipes went with the failed pull
    stop = true;
    there->put(rel, "data, changed");
    EXPECT_THROW(run("sync", [&] { return stop; }), Interrupted);
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(LocalAnd, ActionTest, PAIR_SIDES, PAIR_NAMES);

// ------------------------------------------------------------------ NAS only

class NasActionTest : public PairTest {};

TEST_P(NasActionTest, AChangeOnTheShareDuringAReplaceIsAConflictNotAnOverwrite) {
  both("r.txt", "base");
  run();
  here.put("r.txt", "mine, longer");
  bool once = false;
  Report rep = run("sync", {}, [&](std::int64_t) {
    if (!std::exchange(once, true)) there->put("r.txt", "theirs, edited meanwhile");
  });
  ASSERT_TRUE(once);
  EXPECT_EQ(rep.uploaded, 0);
  EXPECT_EQ(rep.conflicts, 1);
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_EQ(there->read("r.txt"), "theirs, edited meanwhile");
  EXPECT_EQ(here.read("r" + TAG + ").txt"), "mine, longer");
  for (const auto& row : state.recent(-1)) EXPECT_NE(row.kind, "up");
  EXPECT_TRUE(leftovers(nas()->root).empty());
}

TEST_P(NasActionTest, AChangeHereDuringACopyIsTheItemsErrorAndNoConflict) {
  struct Case {
    const char* what;
    bool replace;
  } cases[] = {{"new file", false}, {"replacement", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = c.replace ? "replaced.txt" : "new.txt";
    if (c.replace) {
      both(rel, "base");
      run();
    }
    // Larger than one piece of the copy, so the edit reaches what is read.
    here.put(rel, std::string(2 * 1048576 + 1, 'm'));
    const auto base = state.base(pair);
    bool once = false;
    Report rep = run("sync", {}, [&](std::int64_t) {
      if (!std::exchange(once, true)) here.put(rel, "mine, edited while it was copied", 30);
    });
    const std::string message = rel + " changed while copying to the NAS; will retry.";
    EXPECT_EQ(rep.errors, Strings{rel + ": " + message});
    EXPECT_EQ(rep.changes(), 0);
    EXPECT_EQ(there->read(rel), c.replace ? std::optional<std::string>("base") : std::nullopt);
    EXPECT_EQ(here.read(rel), "mine, edited while it was copied");
    EXPECT_EQ(state.base(pair).count(rel), base.count(rel));
    EXPECT_EQ(activity(state).back(), (Strings{"error", rel, message}));
    EXPECT_TRUE(leftovers(nas()->root).empty());
  }
}

TEST_P(NasActionTest, FoldersDeletedHereAreRemovedThereDeepestFirst) {
  here.make_folder("a/b/c");
  there->make_folder("a/b/c");
  here.make_folder("keep");
  there->make_folder("keep");
  run();
  here.remove("a");
  WriteFaults log;
  there->fault = log.seam();
  run();
  Strings removed;
  for (const auto& [op, rel] : log.log)
    if (op == "rmdir") removed.push_back(rel);
  EXPECT_EQ(removed, (Strings{"a/b/c", "a/b", "a"}));
  EXPECT_FALSE(there->folder_exists("a"));
  EXPECT_TRUE(there->folder_exists("keep"));
}

INSTANTIATE_TEST_SUITE_P(LocalAnd, NasActionTest, ::testing::Values(SideKind::Nas), PAIR_NAMES);

// ------------------------------------------------------------------ cloud only

class CloudActionTest : public PairTest {
 protected:
  // At the side's next write of `op`, changes the cloud file at `rel`.
  void change_at(const std::string& op, const std::string& rel, const std::string& content) {
    faults = std::make_unique<WriteFaults>();
    faults->at(op, 1, [=, this](const std::string&) {
      cloud()->files.add_version(*cloud()->file_id(rel), content);
    });
    there->fault = faults->seam();
  }
  std::unique_ptr<WriteFaults> faults;
};

TEST_P(CloudActionTest, AReplaceRefusedAsAConflictKeepsBothAndLogsNoUpload) {
  both("r.txt", "base");
  run();
  here.put("r.txt", "mine, longer");
  change_at("upload", "r.txt", "theirs");
  Report rep = run();
  EXPECT_EQ(rep.uploaded, 0);
  EXPECT_EQ(rep.conflicts, 1);
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_EQ(there->read("r.txt"), "theirs");
  EXPECT_EQ(here.read("r" + TAG + ").txt"), "mine, longer");
  for (const auto& row : state.recent(-1)) EXPECT_NE(row.kind, "up");
}

TEST_P(CloudActionTest, BackupConflictsKeepTheFileIdAndNeverReplaceACopy) {
  // Chosen by the plan: the cloud's entry gives the id.
  here.put("p.txt", "mine");
  there->put("p.txt", "theirs");
  EXPECT_EQ(run("backup").conflicts, 1);
  const std::string copy = "p" + TAG + ").txt";
  EXPECT_EQ(there->read("p.txt"), "theirs");
  EXPECT_EQ(there->read(copy), "mine");
  BaseRow row = state.base(pair).at("p.txt");
  EXPECT_EQ(row.rid, cloud()->file_id("p.txt"));
  EXPECT_EQ(row.sha, sha256_hex("mine"));
  there->put("p.txt", "theirs again");
  EXPECT_EQ(run("backup").changes(), 0);  // this computer's file did not change

  // Changed again here in the same minute: the first copy's name is taken
  // in the cloud, which would take a second file of that name.
  here.put("p.txt", "mine 2");
  EXPECT_EQ(run("backup").conflicts, 1);
  EXPECT_EQ(there->read(copy), "mine");
  EXPECT_EQ(there->read("p" + TAG + " 2).txt"), "mine 2");
  int named_copy = 0;
  for (const auto& f : cloud()->files.files()) named_copy += f.name == copy;
  EXPECT_EQ(named_copy, 1);
  EXPECT_EQ(there->read("p.txt"), "theirs again");

  // Handed over by a refused replacement: no cloud entry, the base row's id.
  both("q.txt", "base");
  run("backup");
  const auto rid = state.base(pair).at("q.txt").rid;
  ASSERT_TRUE(rid);
  here.put("q.txt", "mine q");
  change_at("upload", "q.txt", "theirs q");
  EXPECT_EQ(run("backup").conflicts, 1);
  EXPECT_EQ(state.base(pair).at("q.txt").rid, rid);
  EXPECT_EQ(state.base(pair).at("q.txt").sha, sha256_hex("mine q"));
  EXPECT_EQ(there->read("q.txt"), "theirs q");
  EXPECT_EQ(there->read("q" + TAG + ").txt"), "mine q");
}

TEST_P(CloudActionTest, ADeletionRefusedAsAConflictTriesAPullAndKeepsTheBaseRow) {
  both("f.txt", "f");
  both("keep.txt", "k");  // this computer's folder is not emptied (that would be held)
  run();
  here.remove("f.txt");
  change_at("trash", "f.txt", "f, changed in the cloud");
  Report rep = run();
  // The pull checks the content against the scan, which predates the change.
  EXPECT_EQ(rep.errors, Strings{"f.txt: Downloaded file did not match its checksum; will retry."});
  EXPECT_EQ(rep.deleted_there, 0);
  EXPECT_EQ(state.base(pair).count("f.txt"), 1u);
  for (const auto& row : state.recent(-1)) EXPECT_NE(row.kind, "deleted_there");
  EXPECT_EQ(there->read("f.txt"), "f, changed in the cloud");
  EXPECT_TRUE(leftovers(here.root).empty());
  EXPECT_EQ(run().downloaded, 1);
  EXPECT_EQ(here.read("f.txt"), "f, changed in the cloud");
}

TEST_P(CloudActionTest, StoredContentOtherThanSentIsAnErrorNeverAConflict) {
  const std::string zeros(64, '0');
  struct Case {
    const char* what;
    bool replace;
  } cases[] = {{"new file", false}, {"replacement", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = c.replace ? "replaced.txt" : "new.txt";
    if (c.replace) {
      both(rel, "base");
      run();
    }
    here.put(rel, std::string("mine, ") + c.what);
    const auto base = state.base(pair);
    cloud()->files.fault("upload_finish",
                         FakeFiles::Fault::answer(200, R"({"ok":true,"file":{"id":999,"folder_id":null,)"
                                                       R"("name":"x","size":1,"sha256":")" + zeros +
                                                       R"(","updated_at":""}})"));
    Report rep = run();
    EXPECT_EQ(rep.errors, Strings{rel + ": changed on the server"});
    EXPECT_EQ(rep.changes(), 0);
    EXPECT_EQ(here.read(rel), std::string("mine, ") + c.what);  // no conflict copy
    EXPECT_EQ(state.base(pair).count(rel), base.count(rel));
    if (base.count(rel)) {
      EXPECT_EQ(state.base(pair).at(rel).sha, base.at(rel).sha);
    }
    for (const auto& row : state.recent(-1)) EXPECT_NE(row.kind, "up");
    cloud()->files.clear_faults();
    here.remove(rel);
    there->remove(rel);
    state.forget_link(pair);
  }
}

TEST_P(CloudActionTest, FoldersDeletedHereAreTrashedDeepestFirst) {
  here.make_folder("a/b/c");
  there->make_folder("a/b/c");
  run();
  here.remove("a");
  WriteFaults log;
  there->fault = log.seam();
  run();
  Strings trashed;
  for (const auto& [op, rel] : log.log)
    if (op == "trash") trashed.push_back(rel);
  EXPECT_EQ(trashed, (Strings{"a/b/c", "a/b", "a"}));
  EXPECT_FALSE(there->folder_exists("a"));
}

INSTANTIATE_TEST_SUITE_P(LocalAnd, CloudActionTest, ::testing::Values(SideKind::Cloud), PAIR_NAMES);

}  // namespace
}  // namespace qvn::test
