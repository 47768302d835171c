#pragma once
// Shared set-up of the cloud tree and cloud side tests: the file-service
// stand-in over loopback with one account, a client of it, and helpers
// that make the stand-in answer the next tree request with a scripted
// tree (for shapes the service itself never makes: cycles, orphans,
// duplicate ids, unsafe names).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "qvnsync/api/files_api.h"
#include "qvnsync/api/sha256.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/sides/cloud_tree.h"
#include "support/fake_clock.h"
#include "support/fake_files.h"

namespace qvn::test {

// A folder record as the service sends it.
inline Json folder_rec(const Id& id, const std::optional<Id>& parent, const std::string& name) {
  Json j = Json::object();
  j["id"] = id.to_json();
  j["parent_id"] = id_json(parent);
  j["name"] = name;
  return j;
}

// A file record; its checksum is that of `content` unless given.
inline Json file_rec(const Id& id, const std::optional<Id>& folder, const std::string& name,
                     const std::string& content = "abc",
                     const Json& updated_at = "2024-05-01 10:00:00") {
  Json j = Json::object();
  j["id"] = id.to_json();
  j["folder_id"] = id_json(folder);
  j["name"] = name;
  j["size"] = content.size();
  j["sha256"] = sha256_hex(content);
  j["updated_at"] = updated_at;
  return j;
}

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() {
    files.add_account("ann", "secret");
    token = files.issue_token("ann");
    api = std::make_shared<FilesAPI>(files.base_url(), token, 10, clock);
    tree = std::make_shared<CloudTree>(api);
  }

  // The next tree request gets this answer instead of the real one.
  void script_tree(const Json& folders, const Json& file_list, const std::string& etag = "e-s") {
    Json a = Json::object();
    a["ok"] = true;
    a["etag"] = etag;
    a["folders"] = folders;
    a["files"] = file_list;
    files.fault("tree", FakeFiles::Fault::answer(200, a.dump()));
  }
  // Scripts the tree and refreshes the tree with it.
  void load(const Json& folders, const Json& file_list) {
    script_tree(folders, file_list);
    ASSERT_TRUE(tree->refresh());
  }

  FakeFiles files;
  std::string token;
  FakeClock clock{FakeClock::Mode::Auto};
  std::shared_ptr<FilesAPI> api;
  std::shared_ptr<CloudTree> tree;
};

}  // namespace qvn::test
