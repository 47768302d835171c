#pragma once
// CloudTree: one snapshot of every folder and file of the account in
// Quilvane Files, fetched with the service's tree operation and kept
// current by its etag.
//
// The sync service keeps one tree per client from round to round and
// refreshes it at the start of every round; every cloud side of the round
// reads that one snapshot, and the scans write the checksums they had to
// ask for into its file records, so they are asked for once per snapshot.
// The folder chooser of the windows fetches a tree of its own.
//
// A tree has no lock: one thread uses it at a time (the service's on the
// sync thread, the chooser's in its job and then on the GUI thread). It is
// held through std::shared_ptr, so a run that still holds a tree the
// service has replaced keeps using it until the run ends.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qvnsync/core/id.h"
#include "qvnsync/core/json.h"
#include "qvnsync/sides/records.h"

namespace qvn {

class FilesAPI;

// The folder records of a tree answer by id, in the answer's order. A
// later record with an id already held replaces the value but keeps the
// first one's place.
class CloudFolders {
 public:
  struct Item {
    Id id;
    Json rec;
  };

  // The record of folder `id`, or nullptr.
  const Json* find(const Id& id) const;
  bool contains(const Id& id) const { return index_.count(id) != 0; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

  void insert_or_assign(Id id, Json rec);
  void clear();

 private:
  std::vector<Item> items_;
  std::unordered_map<Id, std::size_t> index_;
};

class CloudTree {
 public:
  // Stores the client; sends nothing.
  explicit CloudTree(std::shared_ptr<FilesAPI> api);
  CloudTree(const CloudTree&) = delete;
  CloudTree& operator=(const CloudTree&) = delete;

  // The client the tree is fetched through; never replaced.
  const std::shared_ptr<FilesAPI> api;
  // The etag of the snapshot held; empty until the first fetch.
  std::string etag;
  // Every folder record of the last changed answer, by id, in its order.
  CloudFolders folders;
  // The last changed answer's file records, as received and in its order.
  // Scans write fetched checksums into their "sha256".
  std::vector<Json> files;

  // Asks for the tree, naming the etag held. Returns false when the
  // service answers that nothing changed (everything is kept, checksums
  // written by scans included); otherwise replaces etag, folders and files
  // together and returns true. Every failure reaches the caller and leaves
  // the snapshot held before.
  bool refresh();
};

}  // namespace qvn
