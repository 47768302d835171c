#pragma once
// The order in which the folder dialog shows the account's cloud folders:
// every folder under its parent, the siblings of one pass sorted by name.
//
//   CloudTree t(api);  t.refresh();
//   for (const PlacedFolder& f : order_folders(t.folders))
//     add_item(f.parent ? item_of[*f.parent] : top, f.name, f.id);
//
// Threads: a pure function; safe on any thread.
#include <optional>
#include <string>
#include <vector>

#include "qvnsync/core/id.h"

namespace qvn {
class CloudFolders;
}

namespace qvn::ui {

// The most passes over the folders; deeper folders are not shown.
inline constexpr int MAX_TREE_PASSES = 60;

struct PlacedFolder {
  Id id;
  std::optional<Id> parent;  // nullopt: the top of My Files
  std::string name;
};

// The folders in the order their items are added, each after its parent.
// The folders are sorted by their names in lower case (the root locale's
// full mapping) compared by code point, stably, so equal names keep the
// answer's order. Then passes over them place every folder whose parent
// (or the top) is placed already; the rest waits for the next pass. Not
// returned: folders whose parents never reach the top (a missing parent, a
// cycle), their descendants, and folders a 61st pass would need.
// A record without a usable `name` or `parent_id` raises ApiError.
std::vector<PlacedFolder> order_folders(const CloudFolders& folders);

}  // namespace qvn::ui
