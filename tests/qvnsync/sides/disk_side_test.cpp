#include "qvnsync/sides/disk_side.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/sides/names.h"
#include "qvnsync/storage/state.h"
#include "side_fixture.h"

namespace qvn::test {
namespace {

const std::string NFD_CAFE = "Cafe\xCC\x81";  // "Café" decomposed
const std::string NFC_CAFE = "Caf\xC3\xA9";

// Paths as the checksum cache spells them: the system's separator.
const std::string SEP(1, static_cast<char>(fs::path::preferred_separator));
std::string cache_text(fs::path p) { return utf8_of(p.make_preferred()); }

class DiskSideTest : public SideTest {
 protected:
  DiskSide side{root.string(), *state, "This computer", clock, &no_trash};
};

// ------------------------------------------------------------------ scan

TEST_F(DiskSideTest, ScanKeysFilesAndFoldersAndSkipsIgnoredAndBadNames) {
  put("Docs/Report.PDF", "report");
  put("Docs/sub/deep.txt", "deep");
  put("Thumbs.db", "x");
  put("~$Budget.xlsx", "x");
  put(".qvnsync-deleted/2024-01-01/old.txt", "x");
  put(".gitignore", "x");
  put("10:30.txt", "x");
  put(" bad folder/inside.txt", "x");
  put("aux.tmp", "x");  // ignored before any name rule: no warning
  fs::create_directories(root / "Empty");

  ScanResult r = side.scan();
  ASSERT_EQ(r.files.size(), 2u);
  const FileEntry& f = r.files.at("docs/report.pdf");
  EXPECT_EQ(f.path, "Docs/Report.PDF");
  EXPECT_EQ(f.size, 6);
  EXPECT_EQ(f.sha, sha256_hex("report"));
  EXPECT_FALSE(f.busy);
  EXPECT_EQ(r.files.at("docs/sub/deep.txt").path, "Docs/sub/deep.txt");
  EXPECT_EQ(r.dirs.size(), 3u);
  EXPECT_EQ(r.dirs.at("docs/sub").path, "Docs/sub");
  EXPECT_TRUE(r.dirs.count("empty"));
  EXPECT_TRUE(r.unlisted.empty());
  EXPECT_EQ(side.warnings,
            (std::vector<std::string>{
                "Skipped folder  bad folder: " + std::string(REASON_SERVER),
                "Skipped .gitignore: " + std::string(REASON_SERVER),
                "Skipped 10:30.txt: " + std::string(REASON_WIN_CHAR),
            }));
  // The checksum went to the cache under the absolute path text.
  EXPECT_EQ(state->cached_sha(cache_text(root / "Docs/Report.PDF"), f.size, f.mtime_ns()),
            sha256_hex("report"));
}

TEST_F(DiskSideTest, MissingRootScansEmptyAndIsNotAvailable) {
  DiskSide gone((tmp / "nowhere").string(), *state, "This computer", clock, &no_trash);
  EXPECT_FALSE(gone.available());
  ScanResult r = gone.scan();
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(r.dirs.empty());
  EXPECT_TRUE(side.available());
  write_file(tmp / "plain", "x");
  DiskSide file_root((tmp / "plain").string(), *state, "x", clock, &no_trash);
  EXPECT_FALSE(file_root.available());
  // A root that is there but is no folder cannot be seen into: never "empty".
  EXPECT_THROW(file_root.scan(), std::system_error);
  // Below a file there is nothing at all.
  EXPECT_TRUE(DiskSide((tmp / "plain/sub").string(), *state, "x", clock, &no_trash)
                  .scan().files.empty());
}

TEST_F(DiskSideTest, BusyBoundaryIsThreeSecondsByTheClock) {
  struct Case { const char* name; double age; bool busy; } cases[] = {
      {"new.txt", 2.9, true},
      {"settled.txt", 3.0, false},
      {"ahead.txt", -10, true},          // a time slightly ahead: still being written
      {"far-ahead.txt", -7200, false},   // more than an hour ahead: hashed, not busy for ever
  };
  for (const auto& c : cases) put(c.name, c.name, c.age);
  ScanResult r = side.scan();
  for (const auto& c : cases) {
    const FileEntry& f = r.files.at(key(c.name));
    EXPECT_EQ(f.busy, c.busy) << c.name;
    EXPECT_EQ(f.sha.has_value(), !c.busy) << c.name;
  }
}

TEST_F(DiskSideTest, CachedFileIsNeverBusyAndNeverRead) {
  fs::path p = put("recent.txt", "fresh", 0.5);
  auto st = platform::lstat_ns(p);
  state->put_sha(p.string(), st->size, st->mtime_ns, sha256_hex("fresh"));
  count_opens(side);
  ScanResult r = side.scan();
  EXPECT_FALSE(r.files.at("recent.txt").busy);
  EXPECT_EQ(r.files.at("recent.txt").sha, sha256_hex("fresh"));
  EXPECT_EQ(opens, 0);

  // A second scan with nothing changed reads nothing either.
  put("old.txt", "old");
  side.scan();
  opens = 0;
  side.scan();
  EXPECT_EQ(opens, 0);
}

TEST_F(DiskSideTest, PlacedFileComesFromTheCacheWithoutReading) {
  fs::path t = side.tmp_for("In/placed.bin");
  write_file(t, "downloaded");
  side.place(t, "In/placed.bin", sha256_hex("downloaded"));
  EXPECT_EQ(read_file(root / "In/placed.bin"), "downloaded");
  EXPECT_FALSE(fs::exists(t));
  count_opens(side);
  ScanResult r = side.scan();  // the file's time is the real now: recent to any clock
  EXPECT_EQ(r.files.at("in/placed.bin").sha, sha256_hex("downloaded"));
  EXPECT_FALSE(r.files.at("in/placed.bin").busy);
  EXPECT_EQ(opens, 0);
}

#ifndef _WIN32
// Named pipes (mkfifo) are POSIX only.
TEST_F(DiskSideTest, LinksGiveNoEntryButALinkedRootIsScannedThrough) {
  put("real/a.txt", "a");
  put_at(tmp.path(), "outside/secret.txt", "s");
  fs::create_directory_symlink(tmp / "outside", root / "dirlink");
  fs::create_symlink(root / "real/a.txt", root / "filelink");
  fs::create_symlink(root / "nothing", root / "broken");
  ::mkfifo((root / "fifo").c_str(), 0600);
  ScanResult r = side.scan();
  EXPECT_EQ(r.files.size(), 1u);
  EXPECT_TRUE(r.files.count("real/a.txt"));
  EXPECT_EQ(r.dirs.size(), 1u);
  EXPECT_TRUE(side.warnings.empty());

  fs::create_directory_symlink(root, tmp / "rootlink");
  DiskSide via((tmp / "rootlink").string(), *state, "x", clock, &no_trash);
  EXPECT_TRUE(via.available());
  EXPECT_EQ(via.scan().files.size(), 1u);
}
#endif

// A file whose content is not on this computer (a cloud file not
// downloaded) is neither read, which would fetch it, nor missing, which
// would send its deletion to the other side.
TEST_F(DiskSideTest, AFileWhoseContentIsElsewhereIsSkippedWithAWarningNotMissing) {
  put("here.txt", "ok");
  put("online-only.txt", "x");
  side._fault = [](std::string_view op, const std::string& rel) {
    if (op == "stat" && rel == "online-only.txt")
      throw std::system_error(platform::content_elsewhere_error(), "cannot read " + rel);
  };
  ScanResult r = side.scan();
  EXPECT_TRUE(r.files.at("online-only.txt").busy);
  EXPECT_FALSE(r.files.at("online-only.txt").sha);
  EXPECT_EQ(r.files.at("here.txt").sha, sha256_hex("ok"));
  EXPECT_EQ(side.warnings,
            std::vector<std::string>{
                "Skipped online-only.txt: its content is not on this computer (an online-only file)"});
}

TEST_F(DiskSideTest, WhatTheScanCannotSeeIsReportedNotMissing) {
  put("ok.txt", "ok");
  put("locked/inside.txt", "x");
  put("unstatable.txt", "x");
  put("unreadable.txt", "x");
  side._fault = [](std::string_view op, const std::string& rel) {
    if ((op == "list" && rel == "locked") || (op == "stat" && rel == "unstatable.txt") ||
        (op == "open" && rel == "unreadable.txt"))
      throw_os_error(EACCES, "refused: " + rel);
  };
  ScanResult r = side.scan();
  EXPECT_TRUE(r.dirs.count("locked"));
  EXPECT_TRUE(r.unlisted.count("locked"));
  EXPECT_TRUE(r.hidden("locked/inside.txt"));
  EXPECT_FALSE(r.hidden("ok.txt"));
  EXPECT_FALSE(r.files.count("locked/inside.txt"));
  EXPECT_TRUE(r.files.at("unstatable.txt").busy);
  EXPECT_TRUE(r.files.at("unreadable.txt").busy);
  EXPECT_FALSE(r.files.at("unreadable.txt").sha);
  EXPECT_EQ(r.files.at("ok.txt").sha, sha256_hex("ok"));
  EXPECT_TRUE(side.warnings.empty());

  // A root that exists but cannot be listed is an error, never "empty".
  side._fault = [](std::string_view op, const std::string& rel) {
    if (op == "list" && rel.empty()) throw_os_error(EACCES, "refused");
  };
  EXPECT_THROW(side.scan(), std::system_error);
}

// The checksum cache follows the tree: a scan drops the rows of files it
// found gone, and only those. What it could not look into keeps its rows,
// and an interrupted scan drops nothing.
TEST_F(DiskSideTest, CacheRowsOfGoneFilesAreDroppedAndNoOthers) {
  for (const char* f : {"keep.txt", "gone.txt", "Old/gone.txt", "locked/in.txt", "unstatable.txt",
                        "Twin.txt", "Deep/er/still.txt", "Became", "Was/in.txt"})
    put(f, f);
  const std::string sibling = utf8_of(root) + "2" + SEP + "other.txt";  // another root, same leading text
  state->put_sha(sibling, 1, 1, sha256_hex("other"));
  side.scan();
  auto rows = [&] {
    std::set<std::string> out;
    for (const auto& row : state->cached_under(utf8_of(root) + SEP)) {
      std::string rel = row.abspath.substr(utf8_of(root).size() + 1);
      std::replace(rel.begin(), rel.end(), SEP[0], '/');
      out.insert(rel);
    }
    return out;
  };
  ASSERT_EQ(rows().size(), 9u);

  fs::remove(root / "gone.txt");
  fs::remove(root / "Became");
  put("Became/now.txt", "a file became a folder");
  fs::remove_all(root / "Was");
  put("Was", "a folder became a file");
  fs::remove_all(root / "Old");
  put("twin.txt", "a letter-case twin");
  fs::remove_all(root / "Deep");
  put("Deep/new.txt", "new");
  side._fault = [](std::string_view op, const std::string& rel) {
    if ((op == "list" && rel == "locked") || (op == "stat" && rel == "unstatable.txt"))
      throw_os_error(EACCES, "refused: " + rel);
  };
  // Interrupted: nothing is dropped.
  EXPECT_THROW(side.scan([] { return true; }), Interrupted);
  EXPECT_EQ(rows().size(), 9u);

  side.scan();
  EXPECT_EQ(rows(), (std::set<std::string>{"keep.txt", "locked/in.txt", "unstatable.txt", "Twin.txt",
                                           "Deep/new.txt", "Became/now.txt", "Was"}));
  EXPECT_EQ(state->cached_under(utf8_of(root) + "2" + SEP).size(), 1u);
}

// A folder's read of the cache takes the rows of small subtrees below it
// along (more than a few thousand rows are left for each subfolder to read
// itself): either way every cached file is served from the cache, and what
// is gone from either kind of subtree loses its rows.
TEST_F(DiskSideTest, CacheRowsReadWithAFolderAboveOrByTheFolderItselfServeTheSame) {
  for (int s = 0; s < 10; ++s)
    for (int f = 0; f < 500; ++f) put("Big/s" + std::to_string(s) + "/f" + std::to_string(f), "");
  for (const char* f : {"Small/a.txt", "Small/x/y/z.txt", "Small/x/y/gone.txt", "Small/x/w/gone.txt",
                        "Small/x.txt", "Small/x y/v.txt", "top.txt"})
    put(f, f);
  side.scan();
  count_opens(side);
  ScanResult r = side.scan();
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(r.files.size(), 5007u);
  EXPECT_EQ(r.files.at("big/s9/f499").sha, sha256_hex(""));
  EXPECT_EQ(r.files.at("small/x/y/z.txt").sha, sha256_hex("Small/x/y/z.txt"));

  fs::remove(root / "Small/x/y/gone.txt");
  fs::remove_all(root / "Small/x/w");
  fs::remove(root / "Big/s0/f7");  // read ahead with Big
  fs::remove(root / "Big/s9/f7");  // too far: read by s9 itself
  fs::remove_all(root / "Big/s8");
  r = side.scan();
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(r.files.size(), 5007u - 504);
  std::set<std::string> rows;
  for (const auto& row : state->cached_under(utf8_of(root) + SEP)) rows.insert(row.abspath);
  EXPECT_EQ(rows.size(), r.files.size());
  for (const auto& [k, f] : r.files) EXPECT_TRUE(rows.count(cache_text(root / path_from_utf8(f.path)))) << f.path;
}

#ifndef _WIN32
// Named pipes (mkfifo) are POSIX only.
TEST_F(DiskSideTest, AFileSwappedForAPipeOrALinkIsBusyAndNeverWaitedOn) {
  // Between the status read and the open the file becomes something else.
  put("pipe.txt", "x");
  put("link.txt", "x");
  put_at(tmp.path(), "outside.txt", "secret");
  side._fault = [&](std::string_view op, const std::string& rel) {
    if (op != "open") return;
    fs::remove(root / rel);
    if (rel == "pipe.txt") ASSERT_EQ(::mkfifo((root / rel).c_str(), 0600), 0);
    else fs::create_symlink(tmp / "outside.txt", root / rel);
  };
  ScanResult r = side.scan();  // an open that waited for a writer would hang here
  EXPECT_TRUE(r.files.at("pipe.txt").busy);
  EXPECT_TRUE(r.files.at("link.txt").busy);
  EXPECT_FALSE(r.files.at("link.txt").sha);
}
#endif

// A walk keys a name of plain ASCII from its folder's key: the keys are
// those of the whole paths, whatever the folder's names are.
TEST_F(DiskSideTest, EveryPathIsKeyedAsAWholeWhateverItsFoldersNames) {
  struct Case { std::string path, key; } cases[] = {
      {"Stra\xC3\x9F" "e/Ab.TXT", "strasse/ab.txt"},
      {NFD_CAFE + "/Sub/X.txt", "caf\xC3\xA9/sub/x.txt"},
      {"Up/\xC3\x9C" "ber.TXT", "up/\xC3\xBC" "ber.txt"},
      {"Up/\xC3\x9C" "ber/Lower/Plain.Txt", "up/\xC3\xBC" "ber/lower/plain.txt"},
  };
  for (const auto& c : cases) put(c.path, c.path);
  ScanResult r = side.scan();
  ASSERT_EQ(r.files.size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(key(nfc(c.path)), c.key);
    ASSERT_TRUE(r.files.contains(c.key)) << c.path;
    EXPECT_EQ(r.files.at(c.key).path, nfc(c.path));
    const std::string folder = nfc(c.path).substr(0, nfc(c.path).rfind('/'));
    EXPECT_TRUE(r.dirs.contains(key(folder))) << folder;
  }
}

TEST_F(DiskSideTest, LetterCaseTwinsAreBothHeldBackWithOneWarning) {
  put("A.txt", "upper");
  put("a.txt", "lower");
  put("D/x.txt", "x");
  put("d/y.txt", "y");
  put("single.txt", "s");
  ScanResult r = side.scan();
  EXPECT_TRUE(r.files.at("a.txt").busy);
  EXPECT_FALSE(r.files.at("a.txt").sha);
  EXPECT_TRUE(r.dirs.count("d"));
  EXPECT_TRUE(r.unlisted.count("d"));
  EXPECT_FALSE(r.files.count("d/x.txt"));
  EXPECT_FALSE(r.files.count("d/y.txt"));
  EXPECT_FALSE(r.files.at("single.txt").busy);
  EXPECT_EQ(side.warnings,
            (std::vector<std::string>{
                "Skipped A.txt: another name here differs from it only in letter case",
                "Skipped D: another name here differs from it only in letter case"}));
}

TEST_F(DiskSideTest, DecomposedNamesAreListedInNfcAndReachedAsStored) {
  put(NFD_CAFE + "/" + NFD_CAFE + ".txt", "v1");
  ScanResult r = side.scan();
  const std::string rel = NFC_CAFE + "/" + NFC_CAFE + ".txt";
  ASSERT_TRUE(r.files.count(key(rel)));
  const FileEntry& f = r.files.at(key(rel));
  EXPECT_EQ(f.path, rel);
  EXPECT_TRUE(r.dirs.count(key(NFC_CAFE)));
  // abs reaches the stored spelling: the file can be read, uploaded, replaced.
  const fs::path nfd_dir = root / path_from_utf8(NFD_CAFE);
  const fs::path nfd_file = nfd_dir / path_from_utf8(NFD_CAFE + ".txt");
  EXPECT_EQ(side.abs(rel), nfd_file);
  EXPECT_EQ(read_file(side.abs(rel)), "v1");
  EXPECT_TRUE(side.unchanged_since_scan(rel, f));
  fs::path t = side.tmp_for(rel);
  EXPECT_EQ(t.parent_path(), nfd_dir);
  write_file(t, "v2");
  side.place(t, rel, sha256_hex("v2"), PlaceIf::scanned(f));
  EXPECT_EQ(read_file(nfd_file), "v2");
  EXPECT_EQ(std::distance(fs::directory_iterator(nfd_dir), fs::directory_iterator()), 1);
  count_opens(side);
  EXPECT_EQ(side.scan().files.at(key(rel)).sha, sha256_hex("v2"));
  EXPECT_EQ(opens, 0);
}

TEST_F(DiskSideTest, AnExistingFolderInOtherLetterCaseIsUsed) {
  put("docs/a.txt", "a");
  side.scan();
  side.make_dir("DOCS/New");
  fs::path t = side.tmp_for("Docs/b.txt");
  EXPECT_EQ(t.parent_path(), root / "docs");
  EXPECT_TRUE(fs::is_directory(root / "docs/New"));
  // Listed, not looked up: a folder blind to letter case finds "DOCS" too.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(utf8_of(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"docs"});
}

// The scan walks folders on several threads; what it reports, warnings in
// order included, is exactly what a walk on one thread reports (a fault
// seam keeps a walk on one thread).
TEST_F(DiskSideTest, AWalkOnSeveralThreadsReportsWhatOneThreadDoes) {
  for (int top = 0; top < 6; ++top)
    for (int sub = 0; sub < 5; ++sub)
      for (int f = 0; f < 4; ++f)
        put("T" + std::to_string(top) + "/s" + std::to_string(sub) + "/deeper/f" + std::to_string(f) + ".txt",
            std::to_string(top * 100 + sub * 10 + f));
  put("T1/s2/Twin.txt", "a");
  put("T1/s2/twin.txt", "b");
  put("T3/s4/deeper/10:30.txt", "x");
  put("T4/ bad folder/x.txt", "x");
  put("T5/s0/Case/x.txt", "x");
  put("T5/s0/case/y.txt", "y");
  // Names that sort between a folder and the files below it.
  for (const char* p : {"T2/s1 x.txt", "T2/s1-a/f.txt", "T2/s1.txt", "T2/S1!.txt", "T2/s10/f.txt"})
    put(p, p);

  auto report = [&](bool one_thread) {
    DiskSide s(root.string(), *state, "This computer", clock, &no_trash);
    if (one_thread) s._fault = [](std::string_view, const std::string&) {};
    ScanResult r = s.scan();
    std::vector<std::string> out;
    for (const auto& [k, e] : r.files)
      out.push_back(std::string(k) + " " + e.path + " " + std::to_string(e.size) + " " +
                    (e.sha ? e.sha->hex() : "-") + (e.busy ? " busy" : ""));
    for (const auto& [k, d] : r.dirs) out.push_back("dir " + std::string(k) + " " + d.path);
    for (const auto& k : r.unlisted) out.push_back("unlisted " + k);
    for (const auto& w : s.warnings) out.push_back("warning " + w);
    return out;
  };
  const auto first = report(false);  // hashes every file, on several threads
  // Every checksum reached the cache, from whichever thread read it.
  // Twins and skipped names are not read.
  EXPECT_EQ(state->cached_under(utf8_of(root) + SEP).size(), 6u * 5 * 4 + 5);
  const auto one = report(true);
  ASSERT_GT(one.size(), 150u);
  EXPECT_EQ(first, one);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(report(false), one);
}

// A scan sizes its rows by the count of files the last scan of its folder
// noted: a count far off either way (one no tree has included), or none,
// changes nothing it finds. The count is noted again only when it moved by
// more than a sixteenth, so a steady scan writes nothing.
TEST_F(DiskSideTest, TheCountNotedForTheNextScanChangesNothingAScanFinds) {
  for (int f = 0; f < 40; ++f)
    put("d" + std::to_string(f % 3) + "/f" + std::to_string(f) + ".txt", std::to_string(f));
  auto lines = [](const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& [k, e] : r.files) out.push_back(std::string(k) + " " + e.path + " " + e.sha->hex());
    return out;
  };
  const std::string at = utf8_of(root) + SEP;
  EXPECT_EQ(state->scan_size(at), std::nullopt);
  const auto expected = lines(side.scan());  // sized by the cache rows: none yet
  ASSERT_EQ(expected.size(), 40u);
  EXPECT_EQ(state->scan_size(at), 40u);
  struct Case {
    std::size_t noted, after;
  };
  for (const Case c : {Case{0, 40}, Case{1, 40}, Case{38, 38}, Case{41, 41}, Case{43, 40},
                       Case{100'000, 40}, Case{std::size_t{1} << 40, 40}}) {
    SCOPED_TRACE(c.noted);
    state->note_scan_size(at, c.noted);
    EXPECT_EQ(lines(side.scan()), expected);
    EXPECT_EQ(state->scan_size(at), c.after);
  }
}

// A scan that refers to the base's text (keys, paths, and checksums where
// they are the same) instead of copying it finds what a scan alone finds,
// whether the base was read before its walk, during it, or never; and its
// result outlives the base.
TEST_F(DiskSideTest, AScanReferringToTheBaseFindsTheSameAndOutlivesIt) {
  put("top.txt", "t");
  for (int top = 0; top < 4; ++top)
    for (int f = 0; f < 12; ++f) put("T" + std::to_string(top) + "/f" + std::to_string(f) + ".txt", std::to_string(f));
  put("lower/only.txt", "x");
  auto lines = [](const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& [k, e] : r.files)
      out.push_back(std::string(k) + " " + e.path + " " + std::to_string(e.size) + " " + (e.sha ? e.sha->hex() : "-"));
    for (const auto& [k, d] : r.dirs) out.push_back(std::string(k) + " " + d.path + "/");
    return out;
  };
  const auto expected = lines(side.scan());
  ASSERT_EQ(expected.size(), 50u + 5u);

  // The base: every other file, some spelled as the disk has them, some
  // not; and a file the disk no longer has.
  auto make_base = [&] {
    auto base = std::make_shared<BaseMap>();
    const ScanResult r = side.scan();
    int i = 0;
    for (const auto& [k, e] : r.files) {
      if (i++ % 2) continue;
      std::string path(e.path);
      if (i % 4 == 1) std::transform(path.begin(), path.end(), path.begin(), [](char c) { return std::toupper(c); });
      // Some rows hold the file's checksum as it is, the others an old one.
      const Sha sha = i % 3 ? Sha(std::string(64, 'a')) : *e.sha;
      base->insert_or_assign(k, BaseRow{path, sha, 1, std::nullopt});
    }
    base->insert_or_assign("top.txt", BaseRow{"top.txt", Sha(std::string(64, 'b')), 1, std::nullopt});
    // Files the disk no longer has, between and around the ones it has.
    for (const char* gone : {"t0/gone.txt", "a.txt", "t1/f2x.txt", "t1/f", "t2/f4.txt.old", "t3/0.txt", "zz.txt"})
      base->insert_or_assign(gone, BaseRow{gone, Sha(std::string(64, 'b')), 1, std::nullopt});
    return base;
  };
  // The base's folders: one spelled otherwise, one the disk no longer has.
  auto make_dirs = [&] {
    auto dirs = std::make_shared<DirMap>();
    for (const auto& [k, d] : side.scan().dirs)
      dirs->insert_or_assign(k, DirRow{k == "t2" ? std::string("t2") : std::string(d.path), std::nullopt});
    dirs->insert_or_assign("t9", DirRow{"T9", std::nullopt});
    return dirs;
  };
  enum class When { Before, During, Never };
  for (When when : {When::Before, When::During, When::Never}) {
    SCOPED_TRACE(static_cast<int>(when));
    std::optional<ScanResult> r;
    {
      auto base = make_base();
      auto base_dirs = make_dirs();
      SharedBase shared;
      DiskSide s(root.string(), *state, "This computer", clock, &no_trash);
      int lists = 0;
      if (when == When::Before) {
        shared.offer(base);
        shared.offer_dirs(base_dirs);
      }
      // One thread: the root's rows are kept before the second listing.
      if (when == When::During)
        s._fault = [&](std::string_view op, const std::string&) {
          if (op == "list" && ++lists == 3) {
            shared.offer(base);
            shared.offer_dirs(base_dirs);
          }
        };
      r = s.scan({}, &shared);
      if (when != When::Never) {
        // The key and the path are the base's own bytes where they match.
        const auto row = r->files.find("top.txt");
        const auto in_base = base->find("top.txt");
        ASSERT_NE(in_base, base->end());
        EXPECT_EQ(row->first.data(), in_base->first.data());
        EXPECT_EQ(row->second.path.data(), in_base->second.path.data());
        // Every file the base holds was found in it, and refers to its
        // checksum where the two are the same.
        int shared_shas = 0;
        for (const auto& [k, f] : r->files) {
          const auto b = base->find(k);
          EXPECT_EQ(k.data(), b == base->end() ? k.data() : b->first.data()) << k;
          if (b == base->end()) continue;
          const bool same = f.sha == b->second.sha;
          EXPECT_EQ(&*f.sha == &*b->second.sha, same) << k;
          shared_shas += same;
        }
        EXPECT_GT(shared_shas, 0);
        // So does every folder (all in the root, whose rows are kept
        // before the base comes in the walk it comes during), its path
        // where spelled alike.
        for (const auto& [k, d] : r->dirs) {
          const auto b = base_dirs->find(k);
          ASSERT_NE(b, base_dirs->end()) << k;
          if (when == When::During) continue;
          EXPECT_EQ(k.data(), b->first.data()) << k;
          EXPECT_EQ(d.path.data() == b->second.path.data(), d.path == b->second.path) << k;
        }
      }
    }
    EXPECT_EQ(lines(*r), expected);
    EXPECT_EQ(lines(ScanResult(*r)), expected);
  }
}

// A base large enough to be read in two halves keeps each half's text in
// a store of its own. A scan that refers to rows of both halves (their
// keys, paths and checksums) keeps both stores alive: its result still
// reads whole after the base is gone.
TEST_F(DiskSideTest, AScanOutlivesABaseReadInTwoHalves) {
  const std::vector<std::string> names = {"a.txt", "m.txt", "zz.txt"};  // below, at and above the middle
  for (const auto& n : names) put("Top/" + n, n);
  const ScanResult alone = side.scan();
  std::optional<WriteScope> batch(std::in_place, *state);
  for (int i = 0; i < 25000; ++i) {
    const std::string path = "Top/m" + std::to_string(100000 + i) + ".txt";
    state->set_base("pair", key(path), path, std::string(64, 'a'), 1, std::nullopt);
  }
  for (const auto& [k, f] : alone.files) state->set_base("pair", std::string(k), std::string(f.path), *f.sha, f.size, std::nullopt);
  batch->close();
  batch.reset();

  std::optional<ScanResult> r;
  {
    auto base = std::make_shared<BaseMap>(state->base("pair"));
    ASSERT_EQ(base->size(), 25000u + names.size());
    SharedBase shared;
    shared.offer(base);
    r = side.scan({}, &shared);
    for (const auto& [k, f] : r->files) {
      const auto b = base->find(k);
      ASSERT_NE(b, base->end()) << k;
      EXPECT_EQ(k.data(), b->first.data()) << k;
      EXPECT_EQ(&*f.sha, &*b->second.sha) << k;
    }
  }
  ASSERT_EQ(r->files.size(), names.size());
  for (const auto& [k, f] : alone.files) {
    const FileEntry* got = r->files.get(k);
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(got->path, f.path);
    EXPECT_EQ(got->sha, f.sha);
  }
}

// The walk's other threads wait for the run's base before they take
// folders. The walk ends with what a scan alone finds whether the base
// comes late (from another thread, mid-walk) or never, and a stop ends it
// while they wait.
TEST_F(DiskSideTest, AWalkWaitingForTheBaseEndsWhenItComesLateNeverOrTheRunStops) {
  for (int top = 0; top < 6; ++top)
    for (int sub = 0; sub < 4; ++sub)
      put("T" + std::to_string(top) + "/s" + std::to_string(sub) + "/f.txt", std::to_string(top * 4 + sub));
  auto keys = [](const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& [k, e] : r.files) out.push_back(std::string(k) + " " + (e.sha ? e.sha->hex() : "-"));
    return out;
  };
  const auto expected = keys(side.scan());
  ASSERT_EQ(expected.size(), 24u);
  auto base = std::make_shared<BaseMap>();
  base->insert_or_assign("t3/s1/f.txt", BaseRow{"T3/s1/f.txt", Sha(std::string(64, 'a')), 1, std::nullopt});

  enum class When { Late, Never, Stopped };
  for (When when : {When::Late, When::Never, When::Stopped}) {
    SCOPED_TRACE(static_cast<int>(when));
    SharedBase shared;
    DiskSide s(root.string(), *state, "This computer", clock, &no_trash);  // no fault seam: several threads
    std::thread offering;
    std::atomic<int> folders{0};
    const StopFn stop = [&] {
      const int n = ++folders;
      if (when == When::Late && n == 3) offering = std::thread([&] { shared.offer(base); });
      return when == When::Stopped && n == 4;
    };
    if (when == When::Stopped) {
      EXPECT_THROW(s.scan(stop, &shared), Interrupted);
    } else {
      const ScanResult r = s.scan(stop, &shared);
      EXPECT_EQ(keys(r), expected);
    }
    if (offering.joinable()) offering.join();
  }
}

TEST_F(DiskSideTest, StopIsTestedPerFolder) {
  put("a/b.txt", "x");
  int calls = 0;
  EXPECT_THROW(side.scan([&] { return ++calls > 1; }), Interrupted);
  EXPECT_EQ(calls, 2);
}

// ------------------------------------------------------------------ paths and writes

TEST_F(DiskSideTest, AbsRefusesPathsThatLeaveTheRoot) {
  EXPECT_EQ(side.abs(""), root);
  EXPECT_EQ(side.abs("a/b.txt"), root / "a" / "b.txt");
  for (const std::string& bad : std::vector<std::string>{"../x", "a/../../x", ".", "a//b", "/etc/passwd", "a/", "a\\..\\x",
                          std::string("a\0b", 3)}) {
    EXPECT_THROW(side.abs(bad), std::system_error) << bad;
    EXPECT_THROW(side.tmp_for(bad), std::system_error) << bad;
    EXPECT_THROW(side.remove_file(bad), std::system_error) << bad;
  }
  EXPECT_THROW(side.tmp_for(""), std::system_error);
  EXPECT_THROW(side.remove_file(""), std::system_error);
}

TEST_F(DiskSideTest, NeverWritesThroughALinkBelowTheRoot) {
  fs::create_directories(tmp / "outside");
  put_at(tmp.path(), "outside/victim.txt", "keep");
  fs::create_directory_symlink(tmp / "outside", root / "link");
  auto refuses = [](auto&& f) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ELOOP) << e.what();
    }
  };
  refuses([&] { side.tmp_for("link/new.txt"); });
  refuses([&] { side.make_dir("link/sub"); });
  refuses([&] { side.make_dir("link"); });  // a link where the folder would be is no folder
  refuses([&] { side.remove_file("link/victim.txt"); });
  write_file(tmp / "t", "evil");
  refuses([&] { side.place(tmp / "t", "link/victim.txt", sha256_hex("evil")); });
  put("mine.txt", "m");
  refuses([&] { side.rename("mine.txt", "link/victim.txt"); });
  EXPECT_EQ(read_file(tmp / "outside/victim.txt"), "keep");
  EXPECT_FALSE(fs::exists(tmp / "outside/sub"));
  EXPECT_FALSE(fs::exists(tmp / "outside/.qvndl-new.txt"));
}

TEST_F(DiskSideTest, PlaceHonoursItsPrecondition) {
  // must be absent: a file that appeared is kept
  fs::path t = side.tmp_for("new.txt");
  write_file(t, "ours");
  put("new.txt", "theirs");
  try {
    side.place(t, "new.txt", sha256_hex("ours"), PlaceIf::absent());
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, "conflict");
  }
  EXPECT_EQ(read_file(root / "new.txt"), "theirs");
  EXPECT_FALSE(fs::exists(t));  // no temporary file outlives a refusal

  // must be the scanned file: a change since the scan is kept
  ScanResult r = side.scan();
  FileEntry seen = r.files.at("new.txt");
  put("new.txt", "edited", 30);
  write_file(t, "ours");
  try {
    side.place(t, "new.txt", sha256_hex("ours"), PlaceIf::scanned(seen));
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, "conflict");
  }
  EXPECT_EQ(read_file(root / "new.txt"), "edited");
  EXPECT_FALSE(fs::exists(t));

  // nor does any other failure of the place
  write_file(t, "ours");
  side._fault = [](std::string_view op, const std::string&) {
    if (op == "place") throw_os_error(EIO, "placing");
  };
  EXPECT_THROW(side.place(t, "new.txt", sha256_hex("ours")), std::system_error);
  side._fault = nullptr;
  EXPECT_FALSE(fs::exists(t));
  EXPECT_EQ(read_file(root / "new.txt"), "edited");

  // unchanged: replaced, and with no precondition replaced too
  seen = side.scan().files.at("new.txt");
  write_file(t, "ours");
  side.place(t, "new.txt", sha256_hex("ours"), PlaceIf::scanned(seen));
  EXPECT_EQ(read_file(root / "new.txt"), "ours");
  fs::path t2 = side.tmp_for("new.txt");
  write_file(t2, "again");
  side.place(t2, "new.txt", sha256_hex("again"));
  EXPECT_EQ(read_file(root / "new.txt"), "again");
  fs::path t3 = side.tmp_for("fresh.txt");
  write_file(t3, "fresh");
  side.place(t3, "fresh.txt", sha256_hex("fresh"), PlaceIf::absent());
  EXPECT_EQ(read_file(root / "fresh.txt"), "fresh");
}

TEST_F(DiskSideTest, UnchangedSinceScan) {
  put("a.txt", "abc");
  FileEntry e = side.scan().files.at("a.txt");
  EXPECT_TRUE(side.unchanged_since_scan("a.txt", e));
  EXPECT_FALSE(side.unchanged_since_scan("a.txt", nullptr));
  EXPECT_TRUE(side.unchanged_since_scan("gone.txt", nullptr));
  EXPECT_TRUE(side.unchanged_since_scan("no/such/dir.txt", nullptr));
  EXPECT_FALSE(side.unchanged_since_scan("gone.txt", e));
  // The smallest step a file time takes: 1 ns here, 100 ns on Windows.
#ifdef _WIN32
  set_mtime(root / "a.txt", e.mtime_ns() + 100);
#else
  set_mtime(root / "a.txt", e.mtime_ns() + 1);
#endif
  EXPECT_FALSE(side.unchanged_since_scan("a.txt", e));
}

TEST_F(DiskSideTest, TemporaryNames) {
  std::string long_a = std::string(80, 'x') + "-one.txt";
  std::string long_b = std::string(80, 'x') + "-two.txt";
  EXPECT_EQ(side.tmp_for("sub/" + long_a), side.tmp_for("sub/" + long_b));
  EXPECT_EQ(side.tmp_for("sub/" + long_a).filename().string(), ".qvndl-" + std::string(80, 'x'));
  EXPECT_TRUE(fs::is_directory(root / "sub"));
  EXPECT_TRUE(ignored(side.tmp_for("a.txt").filename().string()));
  std::string wide;
  for (int i = 0; i < 85; ++i) wide += "\xF0\x9F\x98\x80";  // 4-byte characters
  std::string name = side.tmp_for(wide).filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_EQ(name.size(), 7u + 4 * 62);  // cut on a character boundary
}

TEST_F(DiskSideTest, FolderOperations) {
  side.make_dir("a/b/c");
  side.make_dir("a/b/c");
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  put("a/b/file.txt", "x");
  EXPECT_FALSE(side.remove_dir_if_empty("a/b"));
  EXPECT_TRUE(fs::is_directory(root / "a/b"));
  EXPECT_TRUE(side.remove_dir_if_empty("a/b/c"));
  EXPECT_FALSE(side.remove_dir_if_empty("a/b/c"));
  EXPECT_FALSE(side.remove_dir_if_empty("../x"));
  EXPECT_FALSE(side.remove_dir_if_empty(""));
  put("blocker", "x");
  EXPECT_THROW(side.make_dir("blocker/sub"), std::system_error);
  EXPECT_THROW(side.make_dir("blocker"), std::system_error);
}

TEST_F(DiskSideTest, AFolderEmptiedButForClutterGoesWithTheClutterPutAway) {
  put("only/Thumbs.db", "thumbs");
  put("only/.DS_Store", "ds");
  put("mixed/Thumbs.db", "t");
  put("mixed/photo.jpg", "p");
  fs::create_directories(root / "named/desktop.ini");  // a folder, whatever its name
  fs::create_directories(root / "linked");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", root / "linked/.DS_Store");

  EXPECT_TRUE(side.remove_dir_if_emptied("only"));
  EXPECT_FALSE(fs::exists(root / "only"));
  std::multiset<std::string> kept;
  for (const auto& e : fs::recursive_directory_iterator(root / std::string(KEEP_FOLDER)))
    if (e.is_regular_file()) kept.insert(e.path().filename().string() + "=" + read_file(e.path()));
  EXPECT_EQ(kept, (std::multiset<std::string>{".DS_Store=ds", "Thumbs.db=thumbs"}));

  for (const char* rel : {"mixed", "named", "linked"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(side.remove_dir_if_emptied(rel));
    EXPECT_TRUE(fs::is_directory(root / rel));
  }
  EXPECT_EQ(read_file(root / "mixed/Thumbs.db"), "t");  // nothing of a kept folder moved
  EXPECT_TRUE(fs::is_symlink(root / "linked/.DS_Store"));
  EXPECT_TRUE(fs::is_directory(tmp / "elsewhere"));
  EXPECT_TRUE(side.remove_dir_if_emptied("named/desktop.ini"));  // an empty folder is empty
}

TEST_F(DiskSideTest, RenameReplacesTheTargetOnlyWhenAskedTo) {
  put("a.txt", "a");
  put("b.txt", "b");
  put("c.txt", "c");
  fs::create_symlink(root / "c.txt", root / "link");
  for (const char* taken : {"b.txt", "link"}) {
    try {
      side.rename("a.txt", taken, false);
      ADD_FAILURE() << "no error for " << taken;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
  }
  EXPECT_EQ(read_file(root / "a.txt"), "a");
  EXPECT_EQ(read_file(root / "b.txt"), "b");
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  side.rename("a.txt", "free.txt", false);
  EXPECT_EQ(read_file(root / "free.txt"), "a");

  side.rename("free.txt", "b.txt");
  EXPECT_EQ(read_file(root / "b.txt"), "a");
  EXPECT_FALSE(fs::exists(root / "free.txt"));
  EXPECT_THROW(side.rename("b.txt", "missing/c.txt"), std::system_error);
}

// With the root held for a run, every write (and every look before one)
// first checks that the root's path still names the folder held: one put in its place (the bare mount
// point of an unmounted share) receives nothing, and each write raises
// kind "missing". The folder held keeps what it had.
TEST_F(DiskSideTest, AHeldRootReplacedByAnotherFolderTakesNoWrite) {
  put("a.txt", "a");
  put("sub/b.txt", "b");
  side.scan();
  side.hold_root("gone");
  EXPECT_NO_THROW(side.check_root());
  fs::rename(root, tmp / "away");
  fs::create_directory(root);
  const fs::path outside = tmp / "new.txt";
  write_file(outside, "new");
  struct Case {
    const char* what;
    std::function<void()> write;
  } cases[] = {
      {"make_dir", [&] { side.make_dir("made"); }},
      {"tmp_for", [&] { side.tmp_for("sub/c.txt"); }},
      {"place", [&] { side.place(outside, "c.txt", std::string(64, 'a')); }},
      {"remove_file", [&] { side.remove_file("a.txt"); }},
      {"rename", [&] { side.rename("a.txt", "z.txt"); }},
      {"remove_dir_if_empty", [&] { side.remove_dir_if_empty("sub"); }},
      // The looks before a write elsewhere: an empty folder proves nothing.
      {"occupied", [&] { side.occupied("a.txt"); }},
      {"unchanged_since_scan", [&] { side.unchanged_since_scan("a.txt", nullptr); }},
      {"open_file", [&] { side.open_file("a.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.write();
      ADD_FAILURE() << "written";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind, "missing");
      EXPECT_STREQ(e.what(), "gone");
    }
    EXPECT_TRUE(fs::is_empty(root));
  }
  EXPECT_EQ(read_file(tmp / "away/a.txt"), "a");
  EXPECT_EQ(read_file(tmp / "away/sub/b.txt"), "b");
  fs::remove(root);  // nothing there at all: missing too
  EXPECT_THROW(side.check_root(), ApiError);
  fs::rename(tmp / "away", root);  // the same folder back
  EXPECT_NO_THROW(side.check_root());
  DiskSide nowhere{(tmp / "nowhere").string(), *state, "This computer", clock, &no_trash};
  EXPECT_THROW(nowhere.hold_root("gone"), ApiError);
}

// ------------------------------------------------------------------ folders kept open in a run

class HeldFolders : public DiskSideTest {
 protected:
  void SetUp() override {
    DiskSideTest::SetUp();
    side.hold_root("gone");
  }
  // A file written here as a transfer writes it: into the temporary file
  // of its folder, then placed through that folder.
  void push(const std::string& rel, const std::string& content) {
    std::shared_ptr<const platform::Dir> folder;
    fs::path t = side.tmp_path(rel, {}, &folder);
    write_file(t, content);
    side.place(t, rel, std::string(64, 'a'), PlaceIf::any(), PlaceDurably{std::nullopt, true, folder.get()});
  }
  // Open descriptors (on Windows: handles) of this process.
  static std::size_t open_fds() {
#ifdef _WIN32
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return n;
#else
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
#endif
  }
};

// A first sync's writes: the folders made, then per file the look at the
// target, the temporary file and its placing, and the source read. Each
// folder is opened once however many files it holds, and a walk through
// many folders keeps only a few open.
TEST_F(HeldFolders, EachFolderIsOpenedOnceAndFewStayOpen) {
  const std::vector<std::string> folders = {"a", "a/b", "a/b/c", "d"};
  for (const auto& f : folders) side.make_dir(f);
  for (const auto& f : folders)
    for (int i = 0; i < 5; ++i) {
      const std::string rel = f + "/f" + std::to_string(i);
      EXPECT_FALSE(side.occupied(rel));
      push(rel, "x");
      EXPECT_TRUE(side.occupied(rel));
      side.open_file(rel);
    }
  EXPECT_EQ(side._folder_opens(), folders.size());

  const std::size_t before = open_fds();
  for (int i = 0; i < 100; ++i) push("many/" + std::to_string(i) + "/f", "x");
  EXPECT_EQ(read_file(root / "many/99/f"), "x");
  EXPECT_LE(open_fds(), before + 40);
  side.hold_root("gone");  // the next run starts with none open
  EXPECT_LE(open_fds(), before);
}

// A folder this side removed, emptied of clutter or replaced by a file is
// never written through a handle kept from before: a file later written
// below its path lands in the folder standing there now.
TEST_F(HeldFolders, AFolderThisSideTookAwayIsNeverWrittenThroughAnOldHandle) {
  auto remove_both = [&] {
    ASSERT_TRUE(side.remove_dir_if_empty("d/e"));
    ASSERT_TRUE(side.remove_dir_if_empty("d"));
  };
  struct Case {
    const char* what;
    std::function<void()> take_away;
  } cases[] = {
      {"removed", remove_both},
      {"emptied but for clutter",
       [&] {
         put("d/e/Thumbs.db", "t");
         ASSERT_TRUE(side.remove_dir_if_emptied("d/e"));
         ASSERT_TRUE(side.remove_dir_if_empty("d"));
       }},
      {"replaced by a file and that file deleted",
       [&] {
         remove_both();
         push("d", "file");
         EXPECT_EQ(side.kind_at("d/e"), platform::FileKind::Other);
         ASSERT_EQ(side.remove_file("d"), Removed::Kept);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    side.make_dir("d/e");
    push("d/e/first", "1");
    ASSERT_EQ(side.remove_file("d/e/first"), Removed::Kept);
    c.take_away();
    push("d/e/second", "2");
    EXPECT_EQ(read_file(root / "d/e/second"), "2");
    side.hold_root("gone");  // the next case is a run of its own
    fs::remove_all(root / "d");  // after: Windows deletes no folder held open
  }
}

// Someone else moved a folder away between runs and made another of its
// name: the next run writes into the new one, not through the old handle.
TEST_F(HeldFolders, AFolderReplacedBetweenRunsIsReachedAtItsPath) {
  push("d/first", "1");
  fs::rename(root / "d", root / "old");
  fs::create_directory(root / "d");
  side.hold_root("gone");
  push("d/second", "2");
  EXPECT_EQ(read_file(root / "d/second"), "2");
  EXPECT_FALSE(fs::exists(root / "old/second"));
}

#ifndef _WIN32
// Named pipes (mkfifo) are POSIX only.
TEST_F(DiskSideTest, OpenFileAndOccupiedNeverPassALink) {
  put("dir/a.txt", "a");
  put_at(tmp.path(), "outside/b.txt", "b");
  fs::create_directory_symlink(tmp / "outside", root / "linked");
  fs::create_symlink(tmp / "outside/b.txt", root / "dir/link.txt");
  fs::create_symlink(tmp / "nowhere", root / "dir/broken");
  ASSERT_EQ(::mkfifo((root / "dir/pipe").c_str(), 0600), 0);
  put("file", "f");

  platform::File f = side.open_file("dir/a.txt");
  char buf[4];
  EXPECT_EQ(std::string(buf, f.read(buf, 4)), "a");
  for (const char* refused : {"linked/b.txt", "dir/link.txt", "dir/pipe", "dir", "missing.txt"})
    EXPECT_THROW(side.open_file(refused), std::system_error) << refused;

  struct Case { const char* rel; bool occupied; } cases[] = {
      {"dir/a.txt", true},    {"dir", true},          {"dir/link.txt", true},
      {"dir/broken", true},   {"dir/pipe", true},     {"linked/b.txt", true},  // a link stands there
      {"file/x.txt", true},   // a file where a folder of the path would be
      {"DIR/A.TXT", false},   {"dir/none", false},    {"none/x.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(side.occupied(c.rel), c.occupied) << c.rel;
}
#endif

// ------------------------------------------------------------------ deleting

TEST_F(DiskSideTest, RemoveFileGoesToTheTrash) {
  FakeTrash trash(tmp / "bin");
  DiskSide s(root.string(), *state, "This computer", clock, &trash);
  put("doc/a.txt", "a");
  EXPECT_EQ(s.remove_file("doc/a.txt"), Removed::Trash);
  EXPECT_FALSE(fs::exists(root / "doc/a.txt"));
  ASSERT_EQ(trash.moved.size(), 1u);
  EXPECT_EQ(trash.moved[0], root / "doc/a.txt");
  EXPECT_FALSE(fs::exists(root / ".qvnsync-deleted"));
  EXPECT_EQ(s.remove_file("doc/a.txt"), Removed::Nothing);  // nothing there: no error
  EXPECT_EQ(s.remove_file("nothing/here.txt"), Removed::Nothing);
  fs::create_directories(root / "folder");
  EXPECT_THROW(s.remove_file("folder"), std::system_error);
  EXPECT_TRUE(fs::is_directory(root / "folder"));
}

TEST_F(DiskSideTest, RemoveFileUsesTheDatedKeepFolderWhenTheTrashFails) {
  clock.set_wall_ns(1'700'000'000 * SEC);  // 2023-11-14 22:13:20 UTC
  const std::string day = root.string() + "/.qvnsync-deleted/2023-11-14/";
  for (const char* rel : {"d/report.pdf", "d/a.tar.gz", "d/.env", "d/README"}) {
    put(rel, "1");
    EXPECT_EQ(side.remove_file(rel), Removed::Kept);
    put(rel, "2");
    side.remove_file(rel);
  }
  EXPECT_EQ(no_trash.calls, 8);
  EXPECT_EQ(read_file(day + "d/report.pdf"), "1");
  EXPECT_EQ(read_file(day + "d/report (1700000000).pdf"), "2");
  EXPECT_EQ(read_file(day + "d/a.tar (1700000000).gz"), "2");
  EXPECT_EQ(read_file(day + "d/.env (1700000000)"), "2");
  EXPECT_EQ(read_file(day + "d/README (1700000000)"), "2");
  // A third and fourth in the same second never overwrite.
  put("d/README", "3");
  side.remove_file("d/README");
  put("d/README", "4");
  side.remove_file("d/README");
  EXPECT_EQ(read_file(day + "d/README"), "1");
  EXPECT_EQ(read_file(day + "d/README (1700000000)"), "2");
  EXPECT_EQ(read_file(day + "d/README (1700000000-2)"), "3");
  EXPECT_EQ(read_file(day + "d/README (1700000000-3)"), "4");
  // The keep folder is never scanned.
  EXPECT_TRUE(side.scan().files.empty());
}

TEST_F(DiskSideTest, AKeptFileNeverBlocksKeepingAFileBelowItsName) {
  // "x" is kept, then a folder "x" with "x/y" appears and "x/y" is deleted
  // the same day: the kept "x" is a file, so "x/y" gets a folder of its own.
  clock.set_wall_ns(1'700'000'000 * SEC);
  const fs::path day = root / ".qvnsync-deleted/2023-11-14";
  put("x", "old x");
  side.remove_file("x");
  put("x/y", "y1");
  side.remove_file("x/y");
  put("x/y", "y2");
  side.remove_file("x/y");
  fs::remove_all(root / "x");
  put("x", "a link's target");
  fs::create_directories(root / "d");
  fs::create_symlink(root / "x", root / "d/z");  // a kept link named "z" ...
  side.remove_file("d/z");
  put("d/z/w", "w");                              // ... and later "d/z/w"
  side.remove_file("d/z/w");

  EXPECT_EQ(read_file(day / "x"), "old x");
  EXPECT_EQ(read_file(day / "x (1700000000)/y"), "y1");
  EXPECT_EQ(read_file(day / "x (1700000000)/y (1700000000)"), "y2");
  EXPECT_TRUE(fs::is_symlink(day / "d/z"));
  EXPECT_EQ(read_file(day / "d/z (1700000000)/w"), "w");
  EXPECT_EQ(read_file(root / "x"), "a link's target");
}

#ifndef _WIN32
// The Linux Trash (XDG_DATA_HOME); Windows has its Recycle Bin.
TEST_F(DiskSideTest, RemoveFileIntoTheSystemTrash) {
  ScopedEnv home("HOME", tmp / "home");
  ScopedEnv data("XDG_DATA_HOME", tmp / "home/.local/share");
  fs::create_directories(tmp / "home/.local/share");
  DiskSide s(root.string(), *state, "This computer", clock);
  put("t.txt", "bye");
  s.remove_file("t.txt");
  EXPECT_FALSE(fs::exists(root / "t.txt"));
  EXPECT_EQ(read_file(tmp / "home/.local/share/Trash/files/t.txt"), "bye");
  EXPECT_TRUE(fs::exists(tmp / "home/.local/share/Trash/info/t.txt.trashinfo"));
  EXPECT_FALSE(fs::exists(root / ".qvnsync-deleted"));
}
#endif

}  // namespace
}  // namespace qvn::test
