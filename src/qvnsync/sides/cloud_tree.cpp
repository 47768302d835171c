/*
 * Turns the service's tree answer into the snapshot held in memory, with refresh checking the
 * answer's shape before any member changes. CloudFolders pairs a vector, which keeps the order,
 * with an index from id to position; no single record is removed, so positions hold until clear
 * empties both.
 */
#include "qvnsync/sides/cloud_tree.h"

#include "qvnsync/api/files_api.h"

namespace qvn {

// --- CloudFolders -------------------------------------------------------------

const Json* CloudFolders::find(const Id& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &items_[it->second].rec;
}

void CloudFolders::insert_or_assign(Id id, Json rec) {
  // With three items held, a new id maps to 3, the slot push_back then fills.
  auto [it, fresh] = index_.try_emplace(id, items_.size());
  if (fresh)
    items_.push_back(Item{std::move(id), std::move(rec)});
  else
    items_[it->second].rec = std::move(rec);
}

void CloudFolders::clear() {
  items_.clear();
  index_.clear();
}

// --- CloudTree ----------------------------------------------------------------

CloudTree::CloudTree(std::shared_ptr<FilesAPI> api_) : api(std::move(api_)) {}

bool CloudTree::refresh() {
  Json answer = api->tree(etag);
  if (auto u = answer.find("unchanged"); u != answer.end() && json_truthy(*u)) return false;

  const Json& new_etag = record_field(answer, "tree", "etag");
  if (!new_etag.is_string()) bad_record("tree", "etag", "with an invalid");
  // A missing "folders" becomes null here and fails the is_array test below.
  Json& folder_list = answer["folders"];
  if (!answer.contains("files")) bad_record("tree", "files", "without");
  Json& file_list = answer["files"];
  if (!folder_list.is_array()) bad_record("tree", "folders", "without a list of");
  if (!file_list.is_array()) bad_record("tree", "files", "without a list of");

  // Build the whole snapshot first, so a bad answer leaves the old one.
  CloudFolders new_folders;
  for (Json& rec : folder_list) {
    Id id = record_id(rec, "folder");
    new_folders.insert_or_assign(std::move(id), std::move(rec));
  }
  std::vector<Json> new_files = std::move(file_list.get_ref<Json::array_t&>());
  std::string e = new_etag.get<std::string>();

  // The etag must change together with the data: a newer one beside old records would let
  // "unchanged" keep them.
  etag = std::move(e);
  folders = std::move(new_folders);
  files = std::move(new_files);
  return true;
}

}  // namespace qvn
