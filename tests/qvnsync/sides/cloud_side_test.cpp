#include "qvnsync/sides/cloud_side.h"

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/sides/names.h"
#include "qvnsync/storage/state.h"
#include "support/temp_dir.h"

namespace qvn::test {
namespace {

using Fault = FakeFiles::Fault;
using Strings = std::vector<std::string>;

// Copies the keys in the map's own order, so the expected lists below are written sorted by key
// and not by the order of creation.
Strings keys_of(const auto& map) {
  Strings out;
  for (const auto& [k, v] : map) out.emplace_back(k);
  return out;
}

class CloudSideTest : public CloudTest {
 protected:
  // Each call gives a side with its own warnings and folder ids, while the client and the tree are
  // shared by all sides of a test. No root means the whole account.
  CloudSide side(std::optional<Id> root = std::nullopt) {
    return CloudSide(api, tree, std::move(root));
  }
};

// ------------------------------------------------------------------ scan

TEST_F(CloudSideTest, WholeAccountListsFromTheTopWithoutRequests) {
  {
    CloudSide empty(api, tree, std::nullopt);
    EXPECT_EQ(empty.label, "Quilvane Files");
    // Without a root there is no folder that could be missing, so the side counts as available
    // before the tree has been loaded.
    EXPECT_TRUE(empty.available());  // even before any refresh
    ASSERT_TRUE(tree->refresh());
    EXPECT_TRUE(empty.available());
    ScanResult r = empty.scan();
    EXPECT_TRUE(r.files.empty());
    EXPECT_TRUE(r.dirs.empty());
  }
  Id docs = files.add_folder(std::nullopt, "Docs");
  Id sub = files.add_folder(docs, "Sub");
  Id empty_dir = files.add_folder(std::nullopt, "Empty");
  Id a = files.add_file(docs, "A.txt", "alpha");
  Id top = files.add_file(std::nullopt, "Caf\xC3\xA9.md", "top");
  Id deep = files.add_file(sub, "deep.bin", "deep!");
  ASSERT_TRUE(tree->refresh());
  // Forgets the requests made by the refresh, so that the count after the scan is the scan's own.
  // It stays 0 because every record here carries its checksum.
  files.clear_requests();

  CloudSide s = side();
  ScanResult r = s.scan();
  EXPECT_EQ(files.request_count(), 0u);
  EXPECT_TRUE(s.warnings.empty());
  // Keys are the lower-case form of the path, by which the two sides of a sync can be matched; the
  // entry's path keeps the spelling of the cloud.
  EXPECT_EQ(keys_of(r.files), (Strings{"caf\xC3\xA9.md", "docs/a.txt", "docs/sub/deep.bin"}));
  const FileEntry& fa = r.files.at("docs/a.txt");
  EXPECT_EQ(fa.path, "Docs/A.txt");
  EXPECT_EQ(fa.size, 5);
  EXPECT_EQ(fa.sha, sha256_hex("alpha"));
  EXPECT_EQ(fa.rid(), a);
  EXPECT_FALSE(fa.busy);
  EXPECT_EQ(r.files.at("caf\xC3\xA9.md").rid(), top);
  EXPECT_EQ(r.files.at("docs/sub/deep.bin").rid(), deep);
  EXPECT_EQ(keys_of(r.dirs), (Strings{"docs", "docs/sub", "empty"}));
  EXPECT_EQ(r.dirs.at("docs/sub").path, "Docs/Sub");
  EXPECT_EQ(r.dirs.at("empty").rid, empty_dir);
  // Three folders and the root itself, which is stored under the empty key. Its value is null here
  // because top-level items have no parent.
  EXPECT_EQ(s.dir_ids.size(), 4u);
  EXPECT_EQ(s.dir_ids.at(""), std::nullopt);
  EXPECT_EQ(s.dir_ids.at("docs/sub"), sub);
}

// A scan given the run's base refers to a base row's key, and to its path
// and checksum where they are the same, instead of copying them; it finds
// the same as a scan alone, and its result outlives the base.
TEST_F(CloudSideTest, AScanReferringToTheBaseFindsTheSameAndOutlivesIt) {
  Id docs = files.add_folder(std::nullopt, "Docs");
  files.add_file(docs, "Same.txt", "same");
  files.add_file(docs, "Respelled.txt", "respelled");
  files.add_file(docs, "Changed.txt", "changed now");
  files.add_file(std::nullopt, "New.txt", "new");
  ASSERT_TRUE(tree->refresh());
  // Flattens a result to text that owns its characters, so that results can be compared after the
  // storage they refer to is gone.
  auto lines = [](const ScanResult& r) {
    Strings out;
    for (const auto& [k, f] : r.files) out.push_back(std::string(k) + " " + f.path + " " + f.sha->hex());
    return out;
  };
  CloudSide s = side();
  const Strings expected = lines(s.scan());

  std::optional<ScanResult> r;
  {
    // One row for each relation to the cloud: the same in everything, the same but for the
    // spelling of the path, another checksum, and a key the cloud no longer has. New.txt has no
    // row at all.
    auto base = std::make_shared<BaseMap>();
    base->insert_or_assign("docs/same.txt", BaseRow{"Docs/Same.txt", sha256_hex("same"), 4, std::nullopt});
    base->insert_or_assign("docs/respelled.txt", BaseRow{"docs/respelled.txt", sha256_hex("respelled"), 9, std::nullopt});
    base->insert_or_assign("docs/changed.txt", BaseRow{"Docs/Changed.txt", sha256_hex("changed"), 7, std::nullopt});
    base->insert_or_assign("gone.txt", BaseRow{"gone.txt", sha256_hex("gone"), 4, std::nullopt});
    SharedBase shared;
    shared.offer(base);
    r = s.scan({}, &shared);
    for (const auto& [k, f] : r->files) {
      SCOPED_TRACE(std::string(k));
      const auto b = base->find(k);
      if (b == base->end()) continue;
      // Compares addresses, not text: the key must be the base's own storage. The next two checks
      // work both ways, so a value is shared exactly when it is equal, and a differing one must
      // not be replaced by the base's.
      EXPECT_EQ(k.data(), b->first.data());
      EXPECT_EQ(f.path.data() == b->second.path.data(), f.path == b->second.path);
      EXPECT_EQ(&*f.sha == &*b->second.sha, f.sha == b->second.sha);
    }
    // The loop passes over keys without a row and would also succeed if no row matched. These two
    // lines pin one value that must be shared and one that must not.
    EXPECT_EQ(&*r->files.at("docs/same.txt").sha, &*base->at("docs/same.txt").sha);
    EXPECT_NE(r->files.at("docs/respelled.txt").path.data(), base->at("docs/respelled.txt").path.data());
  }
  // The base and its holder went out of scope with the block above, so reading the result here
  // shows that it keeps alive what it refers to. The next line asks the same of a copy.
  EXPECT_EQ(lines(*r), expected);
  EXPECT_EQ(lines(ScanResult(*r)), expected);
}

TEST_F(CloudSideTest, RootFolderListsOnlyWhatLiesBelowIt) {
  Id docs = files.add_folder(std::nullopt, "Docs");
  Id inner = files.add_folder(docs, "Inner");
  Id other = files.add_folder(std::nullopt, "Other");
  // Has the same name as the root but another id. The root is found by id, so nothing of this
  // folder may show up.
  files.add_folder(other, "Docs");  // same name, outside the root
  files.add_file(std::nullopt, "top.txt", "t");
  files.add_file(other, "o.txt", "o");
  Id in_root = files.add_file(docs, "r.txt", "r");
  files.add_file(inner, "i.txt", "i");
  ASSERT_TRUE(tree->refresh());

  CloudSide s = side(docs);
  ASSERT_TRUE(s.available());
  ScanResult r = s.scan();
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_EQ(keys_of(r.files), (Strings{"inner/i.txt", "r.txt"}));
  EXPECT_EQ(r.files.at("r.txt").rid(), in_root);
  EXPECT_EQ(keys_of(r.dirs), Strings{"inner"});
  // With a root, the empty key leads to the root's id, so new top-level items of this side land in
  // that folder and not at the top of the account.
  EXPECT_EQ(s.dir_ids.at(""), docs);
  EXPECT_EQ(s.dir_ids.at("inner"), inner);

  // The root is gone once the tree no longer has it; a text id of the
  // same digits names another folder.
  files.trash_item(inner);
  files.trash_item(docs);
  ASSERT_TRUE(tree->refresh());
  // The same side object now answers differently, because it looks its root up in the shared tree
  // on each call and the refresh replaced the snapshot.
  EXPECT_FALSE(s.available());
  EXPECT_FALSE(side(Id(std::to_string(other.as_int()))).available());
  EXPECT_TRUE(side(other).available());
}

TEST_F(CloudSideTest, CyclesAndOrphansDropTheirSubtreeSilently) {
  // A folder's path exists only if its chain of parents reaches the top. Folders 1 and 2 circle, 4
  // hangs below 3, whose parent 99 is missing, and 5 circles on itself. Of the six files only
  // number 15, in folder 6, has such a path. Following parents without a guard would not end here.
  load(Json::array({folder_rec(1, 2, "A"), folder_rec(2, 1, "B"),    // a cycle
                    folder_rec(3, 99, "Orphan"), folder_rec(4, 3, "Below"),  // no parent
                    folder_rec(5, 5, "Self"),                               // its own parent
                    folder_rec(6, std::nullopt, "Good")}),
       Json::array({file_rec(10, 1, "a.txt"), file_rec(11, 2, "b.txt"), file_rec(12, 4, "c.txt"),
                    file_rec(13, 5, "s.txt"), file_rec(14, 99, "m.txt"),
                    file_rec(15, 6, "g.txt")}));
  CloudSide s = side();
  ScanResult r = s.scan();
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_EQ(keys_of(r.dirs), Strings{"good"});
  EXPECT_EQ(keys_of(r.files), Strings{"good/g.txt"});
}

TEST_F(CloudSideTest, SameNamedFoldersFirstWinsAndBothContentsAreListed) {
  Id upper = files.add_folder(std::nullopt, "Photos");
  Id lower = files.add_folder(std::nullopt, "photos");
  files.add_folder(lower, "Trip");
  files.add_file(upper, "a.jpg", "a");
  Id x = files.add_file(lower, "x.jpg", "x");
  ASSERT_TRUE(tree->refresh());

  CloudSide s = side();
  ScanResult r = s.scan();
  EXPECT_EQ(s.warnings, Strings{"Two cloud folders are both called photos; only one is synced."});
  // The first folder owns the key and its id, so whatever is later made under photos goes into it.
  // The second folder's contents are still listed, under the same lower-case keys but with paths
  // in their own spelling, which is why photos/Trip and Photos/a.jpg stand side by side.
  EXPECT_EQ(r.dirs.at("photos").path, "Photos");
  EXPECT_EQ(r.dirs.at("photos").rid, upper);
  EXPECT_EQ(s.dir_ids.at("photos"), upper);
  EXPECT_EQ(r.dirs.at("photos/trip").path, "photos/Trip");
  EXPECT_EQ(r.files.at("photos/a.jpg").path, "Photos/a.jpg");
  EXPECT_EQ(r.files.at("photos/x.jpg").path, "photos/x.jpg");
  EXPECT_EQ(r.files.at("photos/x.jpg").rid(), x);
}

TEST_F(CloudSideTest, SameNamedFilesKeepTheNewest) {
  struct Case {
    const char* name;
    Json first_at, second_at;
    bool second_wins;
  };
  // Times are compared as the service sends them, and null ranks with the empty text, below any
  // real time. Only a strictly later second file replaces the first, so ties go to the one listed
  // first.
  const Case cases[] = {
      {"later wins", "2024-05-01 10:00:00", "2024-05-02 09:00:00", true},
      {"earlier loses", "2024-05-02 09:00:00", "2024-05-01 10:00:00", false},
      {"tie keeps the first", "2024-05-01 10:00:00", "2024-05-01 10:00:00", false},
      {"null loses", nullptr, "2000-01-01 00:00:00", true},
      {"null against empty keeps the first", "", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json second = file_rec(8, std::nullopt, "report.txt", "second!", c.second_at);
    second["sha256"] = nullptr;  // the loser's checksum is never asked for
    Json first = file_rec(7, std::nullopt, "Report.txt", "first", c.first_at);
    load(Json::array(), Json::array({first, second}));
    files.clear_requests();
    // Scripted in every case but used up only when the second file wins, which is why the faults
    // are cleared at the end of each round; a leftover answer would reach the next case.
    files.fault("hash", Fault::answer(200, Json({{"ok", true},
                                                 {"file", file_rec(8, std::nullopt, "report.txt",
                                                                   "second!")}})
                                               .dump()));
    CloudSide s = side();
    ScanResult r = s.scan();
    EXPECT_EQ(s.warnings,
              Strings{"Two cloud files are both called report.txt; syncing the newest one only."});
    ASSERT_EQ(r.files.size(), 1u);
    const FileEntry& e = r.files.at("report.txt");
    if (c.second_wins) {
      EXPECT_EQ(e.path, "report.txt");
      EXPECT_EQ(e.rid(), Id(8));
      EXPECT_EQ(e.size, 7);
      EXPECT_EQ(e.sha, sha256_hex("second!"));
      EXPECT_EQ(files.requests("hash").size(), 1u);
    } else {
      EXPECT_EQ(e.path, "Report.txt");
      EXPECT_EQ(e.rid(), Id(7));
      EXPECT_EQ(e.sha, sha256_hex("first"));
      EXPECT_TRUE(files.requests("hash").empty());
    }
    files.clear_faults();
  }
}

// The twin that is dropped is decided before any checksum is asked for: its
// checksum is never asked, so a failing answer for it can't fail the scan
// or come back on every scan.
TEST_F(CloudSideTest, ChecksumIsNeverAskedForTheTwinThatIsDropped) {
  struct Case {
    const char* name;
    bool kept_known;  // the kept twin's record carries its checksum
    Fault hash;
    std::size_t asked;
  };
  const Json kept = file_rec(8, std::nullopt, "report.txt", "second!", "2024-05-02 09:00:00");
  const Case cases[] = {
      {"only the kept twin's checksum is asked", false,
       Fault::answer(200, Json({{"ok", true}, {"file", kept}}).dump()), 1},
      {"a failing answer for the dropped twin is never met", true,
       Fault::answer(502, "<html>Bad gateway</html>", "text/html"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json dropped = file_rec(7, std::nullopt, "Report.txt", "first", "2024-05-01 10:00:00");
    dropped["sha256"] = nullptr;
    // This twin is the later one in both cases. In the first its checksum is missing, so one
    // request for id 8 is due. In the second it is known, and the waiting 502 answer would end the
    // scan if the dropped twin were asked about.
    Json newer = kept;
    if (!c.kept_known) newer["sha256"] = nullptr;
    load(Json::array(), Json::array({dropped, newer}));
    files.clear_requests();
    files.fault("hash", c.hash);
    CloudSide s = side();
    ScanResult r = s.scan();
    const auto asked = files.requests("hash");
    ASSERT_EQ(asked.size(), c.asked);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].param("id"), Id(8).to_query());
    }
    const FileEntry& e = r.files.at("report.txt");
    EXPECT_EQ(e.rid(), Id(8));
    EXPECT_EQ(e.sha, sha256_hex("second!"));
    EXPECT_FALSE(e.busy);
    files.clear_faults();
  }
}

TEST_F(CloudSideTest, UnsafeAndUnwritableNamesWarnAndNeverBecomeEntries) {
  const std::string unusable(REASON_UNUSABLE);
  // A folder that can't be used takes its whole subtree with it: files 20 to 22 are left out
  // without a line of their own. Ignored names are dropped silently unless the name is also one
  // that can't be written.
  load(Json::array({
           folder_rec(1, std::nullopt, "Docs"),
           folder_rec(2, 1, "a:b"), folder_rec(3, 2, "Under"),       // not writable here
           folder_rec(4, std::nullopt, ".."), folder_rec(5, 4, "In"),  // not one component
           folder_rec(6, 1, "x/y"), folder_rec(7, 1, ""),
           folder_rec(8, std::nullopt, ".qvnsync-deleted"),           // ignored: silent
           folder_rec(9, 1, "build.tmp"),
           folder_rec(10, 1, "Two  Blanks"),  // the service would make them one
       }),
       Json::array({
           file_rec(20, 2, "in-bad.txt"), file_rec(21, 3, "deeper.txt"),
           file_rec(22, 5, "escape.txt"), file_rec(23, 6, "z.txt"), file_rec(24, 7, "e.txt"),
           file_rec(25, 8, "kept.txt"), file_rec(26, 9, "o.obj"), file_rec(27, 10, "under.txt"),
           file_rec(30, std::nullopt, "../x"), file_rec(31, 1, "a/b"),
           file_rec(32, 1, "a\\b"), file_rec(33, 1, ""), file_rec(34, 1, "."),
           file_rec(35, 1, std::string("nul\0x", 5)),
           file_rec(36, 1, "aux.tmp"),          // ignored, but reported first
           file_rec(37, 1, "Thumbs.db"),        // ignored: silent
           file_rec(38, 1, "ok.txt"),
           file_rec(39, 1, " x"),               // the local scan skips it too
       }));
  CloudSide s = side();
  ScanResult r = s.scan();
  EXPECT_EQ(keys_of(r.dirs), Strings{"docs"});
  EXPECT_EQ(keys_of(r.files), Strings{"docs/ok.txt"});
  // Folders come before files, each group in the order of the tree. The path shown is the cloud's
  // spelling, with the offending name last, so an empty name leaves a bare slash at the end. The
  // explicit length keeps the zero byte in the expected text.
  EXPECT_EQ(s.warnings, (Strings{
                            "Skipped cloud folder Docs/a:b: " + std::string(REASON_WIN_CHAR),
                            "Skipped cloud folder ..: " + unusable,
                            "Skipped cloud folder Docs/x/y: " + unusable,
                            "Skipped cloud folder Docs/: " + unusable,
                            "Skipped cloud folder Docs/Two  Blanks: " + std::string(REASON_SERVER),
                            "Skipped cloud file ../x: " + unusable,
                            "Skipped cloud file Docs/a/b: " + unusable,
                            "Skipped cloud file Docs/a\\b: " + unusable,
                            "Skipped cloud file Docs/: " + unusable,
                            "Skipped cloud file Docs/.: " + unusable,
                            "Skipped cloud file Docs/" + std::string("nul\0x", 5) + ": " + unusable,
                            "Skipped cloud file Docs/aux.tmp: " + std::string(REASON_RESERVED),
                            "Skipped cloud file Docs/ x: " + std::string(REASON_SERVER),
                        }));
}

TEST_F(CloudSideTest, MissingChecksumsAreFetchedOncePerSnapshot) {
  Id docs = files.add_folder(std::nullopt, "Docs");
  Id a = files.add_file(docs, "a.txt", "alpha");
  Id b = files.add_file(docs, "b.txt", "beta");
  files.forget_sha(a);
  ASSERT_TRUE(tree->refresh());
  // Changes the snapshot, not the service, and so has to come after the refresh. Index 1 is b.txt,
  // whose true checksum the service can still give.
  tree->files[1]["sha256"] = "not a digest";  // counts as unknown too
  files.clear_requests();

  CloudSide s = side();
  ScanResult r = s.scan();
  auto hashes = files.requests("hash");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].param("id"), a.to_query());
  EXPECT_EQ(hashes[1].param("id"), b.to_query());
  EXPECT_EQ(r.files.at("docs/a.txt").sha, sha256_hex("alpha"));
  EXPECT_EQ(r.files.at("docs/b.txt").sha, sha256_hex("beta"));
  EXPECT_EQ(record_sha(tree->files[0]), sha256_hex("alpha"));  // kept in the shared tree

  // Another link's side over the same snapshot asks for nothing.
  CloudSide again = side(docs);
  ScanResult r2 = again.scan();
  EXPECT_EQ(files.requests("hash").size(), 2u);
  EXPECT_EQ(r2.files.at("a.txt").sha, sha256_hex("alpha"));
}

TEST_F(CloudSideTest, ChecksumTheServiceDoesNotGiveLeavesTheFileBusy) {
  Id a = files.add_file(std::nullopt, "a.txt", "alpha");
  files.forget_sha(a);
  ASSERT_TRUE(tree->refresh());
  Json no_sha = file_rec(a, std::nullopt, "a.txt", "alpha");
  std::vector<std::string> answers;
  // Four values that are no checksum: null, empty, a number, and 64 characters in upper case,
  // which shows that only lower-case hex is accepted.
  for (Json sha : {Json(nullptr), Json(""), Json(7), Json(std::string(64, 'A'))}) {
    no_sha["sha256"] = sha;
    answers.push_back(Json({{"ok", true}, {"file", no_sha}}).dump());
  }
  // Answers that carry no record at all.
  answers.push_back(R"({"ok":true})");
  answers.push_back(R"({"ok":true,"file":"x"})");
  answers.push_back("<html>maintenance</html>");
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    // Each scripted answer serves a single request. After the loop the service therefore answers
    // for itself again, and the scan there gets the real checksum.
    files.fault("hash", Fault::answer(200, answer));
    CloudSide s = side();
    ScanResult r = s.scan();
    const FileEntry& e = r.files.at("a.txt");
    // Busy marks a file that exists but can't be compared yet. It stays in the result under its
    // id, so it is not mistaken for a deleted one.
    EXPECT_TRUE(e.busy);
    EXPECT_EQ(e.sha, std::nullopt);
    EXPECT_EQ(e.rid(), a);
    EXPECT_TRUE(tree->files[0]["sha256"].is_null());  // the next scan asks again
  }
  // Four odd checksums and three answers without a record make seven scans, and each of them asked
  // once: a useless answer is not remembered.
  EXPECT_EQ(files.requests("hash").size(), answers.size());
  CloudSide s = side();
  EXPECT_EQ(s.scan().files.at("a.txt").sha, sha256_hex("alpha"));

  // A refusal of the service still ends the scan.
  files.forget_sha(a);
  ASSERT_TRUE(tree->refresh());
  // An HTML body with status 200 only left the file busy above; with an error status the same kind
  // of body ends the scan.
  files.fault("hash", Fault::answer(502, "<html>Bad gateway</html>", "text/html"));
  CloudSide failing = side();
  EXPECT_THROW(failing.scan(), ApiError);
}

TEST_F(CloudSideTest, StopIsPolledBeforeEachChecksumRequest) {
  Id a = files.add_file(std::nullopt, "a.txt", "alpha");
  Id b = files.add_file(std::nullopt, "b.txt", "beta");
  files.forget_sha(a);
  files.forget_sha(b);
  ASSERT_TRUE(tree->refresh());
  files.clear_requests();

  int polls = 0;
  CloudSide s = side();
  // The counter answers false, false, true. The second poll lets a's request go out and the third
  // stops before b's, which leaves one request in the log.
  EXPECT_THROW(s.scan([&] { return ++polls > 2; }), Interrupted);
  EXPECT_EQ(polls, 3);  // at the start, before a's request, before b's
  EXPECT_EQ(files.requests("hash").size(), 1u);
  EXPECT_EQ(record_sha(tree->files[0]), sha256_hex("alpha"));  // kept
  EXPECT_EQ(record_sha(tree->files[1]), std::nullopt);

  // Picks up where the interrupted scan ended: a's checksum is already in the tree, so only b is
  // asked for and the total becomes 2.
  ScanResult r = s.scan([] { return false; });
  EXPECT_EQ(files.requests("hash").size(), 2u);
  EXPECT_EQ(r.files.at("b.txt").sha, sha256_hex("beta"));
}

TEST_F(CloudSideTest, BadRecordsFailTheScanClearly) {
  Json bad_size = file_rec(1, std::nullopt, "a.txt");
  bad_size["size"] = "3";
  Json no_name = folder_rec(2, std::nullopt, "F");
  no_name.erase("name");
  struct Case {
    const char* name;
    Json folders, files;
  };
  const Case cases[] = {
      {"file size a text", Json::array(), Json::array({bad_size})},
      {"folder without name", Json::array({no_name}), Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.folders, c.files);
    CloudSide s = side();
    // Caught by hand because the kind has to be checked as well. A malformed record must come out
    // as an ApiError of kind "server", not as an exception of the JSON library.
    try {
      s.scan();
      ADD_FAILURE() << "scanned";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind, "server");
    }
  }
}

// ------------------------------------------------------------ folder ids

TEST_F(CloudSideTest, FolderIdForMakesMissingFoldersInOrderOnce) {
  Id a = files.add_folder(std::nullopt, "a");
  ASSERT_TRUE(tree->refresh());
  CloudSide s = side();
  s.scan();
  files.clear_requests();

  // The scan knows only a, so b is made first and its new id is the parent in the request for c.
  // Each new id is added to the side's folder ids.
  std::optional<Id> c = s.folder_id_for("a/b/c");
  auto mk = files.requests("mkdir");
  ASSERT_EQ(mk.size(), 2u);
  EXPECT_EQ(mk[0].json()["parent_id"], a.to_json());
  EXPECT_EQ(mk[0].json()["name"], "b");
  Id b = files.folder_at("a/b")->id;
  EXPECT_EQ(mk[1].json()["parent_id"], b.to_json());
  EXPECT_EQ(mk[1].json()["name"], "c");
  EXPECT_EQ(c, files.folder_at("a/b/c")->id);

  // These lookups are answered from the folder ids, without regard to case, and make_dir returns
  // the id of a folder that is already there. The count of mkdir requests therefore stays at 2.
  EXPECT_EQ(s.folder_id_for("A/B"), b);
  EXPECT_EQ(s.make_dir("A/b/C"), c);
  EXPECT_EQ(s.folder_id_for(""), std::nullopt);
  EXPECT_EQ(files.requests("mkdir").size(), 2u);

  // With no scan and no root, a new folder goes to the top of My Files.
  CloudSide fresh = side();
  fresh.make_dir("New");
  mk = files.requests("mkdir");
  ASSERT_EQ(mk.size(), 3u);
  EXPECT_TRUE(mk[2].json()["parent_id"].is_null());
  EXPECT_TRUE(files.folder_at("New"));

  // A failure part-way keeps the parents made so far.
  CloudSide part = side(a);
  part.scan();
  // Counts from the last request sent: the next one makes x and succeeds, and the one after it,
  // for y, is refused with the quota error.
  files.fault_at(files.requests().back().number + 2, Fault::error(507, "quota", "Full."));
  EXPECT_THROW(part.folder_id_for("x/y"), ApiError);
  EXPECT_TRUE(part.dir_ids.count("x"));
  EXPECT_FALSE(part.dir_ids.count("x/y"));
  // x kept its id from the failed attempt, so the retry goes on below it instead of making a
  // second x.
  part.folder_id_for("x/y");
  EXPECT_TRUE(files.folder_at("a/x/y"));
}

// ---------------------------------------------------------------- trash

TEST_F(CloudSideTest, TrashDir) {
  Id full = files.add_folder(std::nullopt, "Full");
  files.add_file(full, "f.txt", "f");
  Id empty = files.add_folder(std::nullopt, "Empty");
  Id gone = files.add_folder(std::nullopt, "Gone");
  files.add_folder(std::nullopt, "Denied");
  ASSERT_TRUE(tree->refresh());
  CloudSide s = side();
  s.scan();
  // Done behind the side's back after its scan. The side still holds the id and asks, and only the
  // service's answer tells that the folder is gone.
  files.trash_item(gone);
  files.clear_requests();

  EXPECT_FALSE(s.trash_dir("Unknown"));
  EXPECT_FALSE(s.trash_dir(""));  // never the linked folder itself
  EXPECT_TRUE(files.requests().empty());

  EXPECT_FALSE(s.trash_dir("full"));  // "not_empty"
  EXPECT_FALSE(s.trash_dir("Gone"));  // "not_found"
  EXPECT_TRUE(s.trash_dir("EMPTY"));
  EXPECT_TRUE(files.folder(empty)->trashed);
  EXPECT_FALSE(files.folder(full)->trashed);
  // Full, Gone and Empty each cost a request. The two refusals that tell of the folder's state
  // come back as false, while sign-in and server errors below are passed on as exceptions.
  EXPECT_EQ(files.requests("trash").size(), 3u);

  files.fault("trash", Fault::error(401, "auth", "Please sign in again."));
  EXPECT_THROW(s.trash_dir("Denied"), AuthError);
  files.fault("trash", Fault::error(500, "error", "Broken."));
  EXPECT_THROW(s.trash_dir("Denied"), ApiError);
  // The root and the four folders found by the scan. Even the folder that was really trashed keeps
  // its entry until another scan.
  EXPECT_EQ(s.dir_ids.size(), 5u);  // never changed
}

TEST_F(CloudSideTest, TrashDirPutsAwayTheClutterOfAnEmptiedFolderAndNothingElse) {
  Id only = files.add_folder(std::nullopt, "Only");
  Id thumbs = files.add_file(only, "Thumbs.db", "t");
  Id mixed = files.add_folder(std::nullopt, "Mixed");
  Id mixed_thumbs = files.add_file(mixed, "Thumbs.db", "t");
  Id photo = files.add_file(mixed, "photo.jpg", "p");
  Id nested = files.add_folder(std::nullopt, "Nested");
  files.add_folder(nested, "sub");
  Id nested_ds = files.add_file(nested, ".DS_Store", "d");
  ASSERT_TRUE(tree->refresh());
  CloudSide s = side();
  s.scan();

  // The file goes to the trash along with its folder, since the service refuses a folder that is
  // not empty.
  EXPECT_TRUE(s.trash_dir("Only"));
  EXPECT_TRUE(files.file(thumbs)->trashed);
  EXPECT_TRUE(files.folder(only)->trashed);
  // Clutter is moved only when nothing else holds the folder. A photo or a subfolder is enough to
  // leave both alone, so a refused call changes nothing.
  EXPECT_FALSE(s.trash_dir("Mixed"));
  EXPECT_FALSE(s.trash_dir("Nested"));
  EXPECT_FALSE(files.file(mixed_thumbs)->trashed);
  EXPECT_FALSE(files.file(nested_ds)->trashed);

  // What the side trashed since the snapshot no longer holds the folder.
  s.trash_file(photo, std::nullopt);
  EXPECT_TRUE(s.trash_dir("Nested/sub"));
  EXPECT_TRUE(s.trash_dir("Mixed"));
  EXPECT_TRUE(s.trash_dir("Nested"));
  EXPECT_TRUE(files.file(mixed_thumbs)->trashed);
  EXPECT_TRUE(files.file(nested_ds)->trashed);
}

TEST_F(CloudSideTest, TrashFileNamesTheExpectedChecksum) {
  Id f = files.add_file(std::nullopt, "f.txt", "f");
  CloudSide s = side();
  try {
    // The service compares the given checksum with the file's present one, so a file changed since
    // the caller last saw it is kept. Neither a scan nor a refresh is needed, as the file is named
    // by its id.
    s.trash_file(f, sha256_hex("other"));
    ADD_FAILURE() << "trashed";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, "conflict");
  }
  EXPECT_FALSE(files.file(f)->trashed);
  s.trash_file(f, sha256_hex("f"));
  EXPECT_TRUE(files.file(f)->trashed);
}

// --------------------------------------------------------------- uploads

class CloudUploadTest : public CloudSideTest {
 protected:
  // Runs after the members are constructed, so the local side is built before its folder exists
  // and must not need it until files are read.
  void SetUp() override { std::filesystem::create_directories(tmp / "local"); }
  TempDir tmp;
  // Has to stand between its neighbours: it opens a file inside tmp, and local keeps working with
  // it. Members are destroyed in reverse, so the state goes before the folder that holds it.
  State state{tmp / "state.db"};
  DiskSide local{(tmp / "local").string(), state, "This computer", clock, nullptr};
};

TEST_F(CloudUploadTest, UploadNewGoesIntoTheParentsFolder) {
  Id docs = files.add_folder(std::nullopt, "Docs");
  ASSERT_TRUE(tree->refresh());
  write_file(tmp / "local/report.txt", "report");
  write_file(tmp / "local/New/Sub/x.txt", "nested");
  std::int64_t progressed = 0;

  CloudSide in_docs = side(docs);
  in_docs.scan();
  // The empty argument is the stop test, followed by the progress function, whose pieces must add
  // up to the 6 bytes of the file.
  Json rec = in_docs.upload_new(local, "report.txt", sha256_hex("report"), 6, {},
                                [&](std::int64_t n) { progressed += n; });
  EXPECT_EQ(record_folder(rec), docs);
  EXPECT_EQ(record_name(rec, "file"), "report.txt");
  EXPECT_EQ(record_sha(rec), sha256_hex("report"));
  EXPECT_EQ(progressed, 6);
  EXPECT_EQ(files.content(record_id(rec, "file")), "report");

  // Neither New nor Sub exists in the cloud yet. The upload makes both below this side's root,
  // Docs, before it sends the file.
  rec = in_docs.upload_new(local, "New/Sub/x.txt", sha256_hex("nested"), 6);
  EXPECT_EQ(files.file_at("Docs/New/Sub/x.txt")->id, record_id(rec, "file"));

  // Never scanned and without a root, so it has no folder ids to go by. The parent is then the top
  // of the account, sent as null.
  CloudSide whole = side();
  rec = whole.upload_new(local, "report.txt", sha256_hex("report"), 6);
  EXPECT_EQ(record_folder(rec), std::nullopt);
  EXPECT_TRUE(files.file_at("report.txt"));
  auto starts = files.requests("upload_start");
  EXPECT_TRUE(starts.back().json()["folder_id"].is_null());

  // A name that is not one path component never leaves this computer.
  EXPECT_THROW(whole.upload_new(local, "../secret", sha256_hex("x"), 1), std::system_error);
}

TEST_F(CloudUploadTest, UploadReplaceSendsANewVersionBasedOnTheBaseChecksum) {
  Id f = files.add_file(std::nullopt, "a.txt", "old");
  write_file(tmp / "local/a.txt", "new!");
  CloudSide s = side();
  // The last checksum names the version this change is based on. It matches the cloud's content,
  // so the file keeps its id and gets the new bytes.
  Json rec = s.upload_replace(local, "a.txt", sha256_hex("new!"), 4, f, sha256_hex("old"));
  EXPECT_EQ(record_id(rec, "file"), f);
  EXPECT_EQ(files.content(f), "new!");

  write_file(tmp / "local/a.txt", "newer");
  try {
    // Still claims to be based on "old" although the cloud now holds "new!". The service answers
    // with a conflict and keeps its content, so an unseen change is not overwritten.
    s.upload_replace(local, "a.txt", sha256_hex("newer"), 5, f, sha256_hex("old"));
    ADD_FAILURE() << "replaced";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, "conflict");
  }
  EXPECT_EQ(files.content(f), "new!");
}

}  // namespace
}  // namespace qvn::test
