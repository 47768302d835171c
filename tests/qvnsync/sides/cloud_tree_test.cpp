/*
 * Checks how a CloudTree snapshot follows the account it mirrors. A refresh that brings new data
 * replaces folders, files and etag together and returns true; an unchanged answer returns false
 * and a failed one throws, both leaving all three fields alone. The etag kept from one refresh
 * goes out as if_etag with the next, so the tests change the fake account, refresh, then compare
 * the tree and the recorded requests. The last test needs no account: it feeds single JSON records
 * to the typed readers.
 */
#include "qvnsync/sides/cloud_tree.h"

#include <gtest/gtest.h>

#include "cloud_fixture.h"

namespace qvn::test {
namespace {

using Fault = FakeFiles::Fault;

// Ids come out in iteration order, so comparing the result checks order as well as membership.
std::vector<Id> folder_ids(const CloudTree& t) {
  std::vector<Id> out;
  for (const auto& item : t.folders) out.push_back(item.id);
  return out;
}

TEST_F(CloudTest, FirstRefreshFetchesEverythingWithoutEtag) {
  ASSERT_TRUE(tree->refresh());  // even an empty account is new data
  EXPECT_TRUE(tree->folders.empty());
  EXPECT_TRUE(tree->files.empty());
  EXPECT_EQ(tree->etag, files.etag());

  Id docs = files.add_folder(std::nullopt, "Docs");
  Id a = files.add_file(docs, "a.txt", "hello");
  // A new tree holds no etag, although the fixture's tree already has one, so its first request
  // must be unconditional too.
  CloudTree second(api);
  ASSERT_TRUE(second.refresh());
  auto reqs = files.requests("tree");
  // Stops here on a wrong count: with no recorded requests the loop below would pass without
  // checking anything.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_FALSE(r.param("if_etag")) << r.number;
  EXPECT_EQ(folder_ids(second), std::vector<Id>{docs});
  EXPECT_EQ(record_name(*second.folders.find(docs), "folder"), "Docs");
  ASSERT_EQ(second.files.size(), 1u);
  EXPECT_EQ(record_id(second.files[0], "file"), a);
  EXPECT_EQ(record_sha(second.files[0]), sha256_hex("hello"));
}

TEST_F(CloudTest, UnchangedAnswerKeepsSnapshotAndWrittenChecksums) {
  Id docs = files.add_folder(std::nullopt, "Docs");
  files.add_file(docs, "a.txt", "hello");
  ASSERT_TRUE(tree->refresh());
  const std::string etag = tree->etag;
  const std::string written(64, 'e');
  // Puts a checksum into the snapshot that the service never sent. If an unchanged answer rebuilt
  // the list, the digest of "hello" would be back and the check below would fail.
  tree->files[0]["sha256"] = written;

  EXPECT_FALSE(tree->refresh());
  EXPECT_EQ(files.requests("tree").back().param("if_etag"), etag);
  EXPECT_EQ(tree->etag, etag);
  EXPECT_EQ(folder_ids(*tree), std::vector<Id>{docs});
  ASSERT_EQ(tree->files.size(), 1u);
  EXPECT_EQ(record_sha(tree->files[0]), written);

  // A change in the account replaces all three fields, written checksums
  // included.
  Id pics = files.add_folder(std::nullopt, "Pics");
  files.add_file(pics, "b.jpg", "jpeg");
  EXPECT_TRUE(tree->refresh());
  EXPECT_NE(tree->etag, etag);
  EXPECT_EQ(tree->etag, files.etag());
  EXPECT_EQ(folder_ids(*tree), (std::vector<Id>{docs, pics}));
  ASSERT_EQ(tree->files.size(), 2u);
  EXPECT_EQ(record_sha(tree->files[0]), sha256_hex("hello"));
}

TEST_F(CloudTest, FailedRefreshKeepsSnapshotAndEtag) {
  Id docs = files.add_folder(std::nullopt, "Docs");
  files.add_file(docs, "a.txt", "hello");
  ASSERT_TRUE(tree->refresh());
  const std::string etag = tree->etag;
  // The account now has two files while the tree knows one. Had a failed refresh stored a newer
  // etag, the refresh after the loop could be told "unchanged" and miss b.txt.
  files.add_file(docs, "b.txt", "more");  // the account changed meanwhile

  struct Case {
    const char* name;
    Fault fault;
    std::string kind;
    bool auth;
  };
  // The first two cases are error answers, whose own kind must reach the caller. The others arrive
  // as 200 with ok true but a malformed body, and must be refused as "server" before any field of
  // the tree is replaced.
  const Case cases[] = {
      {"refused token", Fault::error(401, "auth", "Please sign in again."), "auth", true},
      {"server error", Fault::error(503, "busy", "Try later."), "busy", false},
      {"no etag", Fault::answer(200, R"({"ok":true,"folders":[],"files":[]})"), "server", false},
      {"files not a list", Fault::answer(200, R"({"ok":true,"etag":"x","folders":[],"files":{}})"),
       "server", false},
      {"folder without id",
       Fault::answer(200, R"({"ok":true,"etag":"x","folders":[{"parent_id":null,"name":"A"}],"files":[]})"),
       "server", false},
      {"folder id not an id",
       Fault::answer(200, R"({"ok":true,"etag":"x","folders":[{"id":1.5,"parent_id":null,"name":"A"}],"files":[]})"),
       "server", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault covers one request: nothing clears it before the refresh after the loop, which
    // succeeds.
    files.fault("tree", c.fault);
    try {
      tree->refresh();
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind, c.kind);
      // The pointer form of dynamic_cast gives null on a mismatch, so this also fails when a plain
      // error arrives as an AuthError.
      EXPECT_EQ(dynamic_cast<const AuthError*>(&e) != nullptr, c.auth);
    }
    EXPECT_EQ(files.requests("tree").back().param("if_etag"), etag);
    EXPECT_EQ(tree->etag, etag);
    EXPECT_EQ(folder_ids(*tree), std::vector<Id>{docs});
    EXPECT_EQ(tree->files.size(), 1u);
  }
  // The next refresh names the old etag again and gets the change.
  EXPECT_TRUE(tree->refresh());
  EXPECT_EQ(files.requests("tree").back().param("if_etag"), etag);
  EXPECT_EQ(tree->files.size(), 2u);
}

TEST_F(CloudTest, FoldersKeepAnswerOrderAndTellIntegerFromTextIds) {
  // Five records give four folders: 3 comes twice and merges, while the number 5 and the text "5"
  // stay apart.
  load(Json::array({folder_rec(3, std::nullopt, "Three"), folder_rec("5", std::nullopt, "Text five"),
                    folder_rec(5, std::nullopt, "Number five"), folder_rec(1, std::nullopt, "One"),
                    folder_rec(3, std::nullopt, "Three again")}),
       Json::array({file_rec(9, 5, "x.txt"), file_rec(8, "5", "y.txt")}));
  EXPECT_EQ(tree->etag, "e-s");
  // A repeated id keeps its first place and takes the last value.
  EXPECT_EQ(folder_ids(*tree), (std::vector<Id>{3, "5", 5, 1}));
  EXPECT_EQ(record_name(*tree->folders.find(3), "folder"), "Three again");
  EXPECT_EQ(record_name(*tree->folders.find("5"), "folder"), "Text five");
  EXPECT_EQ(record_name(*tree->folders.find(5), "folder"), "Number five");
  // Only the number 3 was loaded, so looking up the text "3" must find nothing.
  EXPECT_FALSE(tree->folders.contains("3"));
  // Files stay as received, in order.
  ASSERT_EQ(tree->files.size(), 2u);
  EXPECT_EQ(record_folder(tree->files[0]), Id(5));
  EXPECT_EQ(record_folder(tree->files[1]), Id("5"));
}

TEST(CloudRecords, TypedReadsRefuseWrongTypes) {
  const std::string good(64, 'a');
  Json f = file_rec(1, std::nullopt, "a.txt");
  EXPECT_EQ(record_size(f), 3);
  EXPECT_EQ(record_updated_at(f), "2024-05-01 10:00:00");

  // Checksums the service does not know yet: null, or not a digest.
  for (Json sha : {Json(nullptr), Json(""), Json(std::string(64, 'A')), Json(std::string(63, 'a')),
                   Json(std::string(63, 'a') + "g")}) {
    // A null or malformed digest counts as unknown and reads as nullopt. A missing field or a
    // number is an error instead, as the table below checks.
    f["sha256"] = sha;
    EXPECT_EQ(record_sha(f), std::nullopt) << sha.dump();
  }
  f["sha256"] = good;
  EXPECT_EQ(record_sha(f), good);
  for (Json at : {Json(nullptr), Json("")}) {
    f["updated_at"] = at;
    EXPECT_EQ(record_updated_at(f), "");
  }
  // Unlike the other fields in the table below, updated_at may be absent and then reads as empty,
  // though a number in it is still refused.
  f.erase("updated_at");
  EXPECT_EQ(record_updated_at(f), "");

  struct Bad {
    const char* field;
    Json value;  // null here means: remove the field
  };
  const Bad bad[] = {
      {"size", "12"}, {"size", -1}, {"size", 1.5}, {"size", nullptr},
      {"name", 7},    {"name", nullptr},           {"sha256", 5}, {"sha256", nullptr},
      {"id", true},   {"id", 2.5},                 {"folder_id", Json::array()},
      {"updated_at", 20240501},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::string(b.field) + " = " + b.value.dump());
    // Each case starts from a fresh valid record, so the one altered field is the only reason for
    // a refusal.
    Json r = file_rec(1, std::nullopt, "a.txt");
    if (b.value.is_null())
      r.erase(b.field);
    else
      r[b.field] = b.value;
    try {
      // All readers run in turn and the one for the bad field must throw. The field's name in the
      // message shows which value was refused.
      record_size(r);
      record_name(r, "file");
      record_sha(r);
      record_id(r, "file");
      record_folder(r);
      record_updated_at(r);
      ADD_FAILURE() << "accepted";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind, "server");
      EXPECT_NE(std::string(e.what()).find(b.field), std::string::npos) << e.what();
    }
  }
  // The parent_id key is absent here, which must be refused and not taken for a folder at the top
  // level.
  EXPECT_THROW(record_parent(Json::object({{"id", 1}, {"name", "A"}})), ApiError);
  EXPECT_THROW(record_name(Json("A"), "folder"), ApiError);
}

}  // namespace
}  // namespace qvn::test
