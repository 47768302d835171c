/*
 * Turns the account's folder records into a flat list in which each parent comes before its
 * children. order_folders sorts all records once by a lower-case key, then sweeps over the waiting
 * ones, moving out those whose parent is placed and carrying the others, still sorted, into the
 * next sweep.
 */
#include "ui/folder_tree.h"

#include <algorithm>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "qvnsync/sides/cloud_tree.h"

namespace qvn::ui {

namespace {

// The name in lower case as UTF-8: comparing its bytes compares code
// points (UTF-16 units would put U+FFxx after characters above U+FFFF).
std::string sort_key(const std::string& name) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
  // The root locale keeps the order independent of the user's language.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

struct Waiting {
  std::string key;
  PlacedFolder f;
};

}  // namespace

std::vector<PlacedFolder> order_folders(const CloudFolders& folders) {
  std::vector<Waiting> pending;
  pending.reserve(folders.size());
  for (const auto& item : folders) {
    const std::string& name = record_name(item.rec, "folder");
    pending.push_back({sort_key(name), {item.id, record_parent(item.rec), name}});
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Waiting& a, const Waiting& b) { return a.key < b.key; });

  std::vector<PlacedFolder> out;
  out.reserve(pending.size());
  std::unordered_set<Id> placed;
  for (int pass = 0; pass < MAX_TREE_PASSES && !pending.empty(); ++pass) {
    std::vector<Waiting> rest;
    for (Waiting& w : pending) {
      if (!w.f.parent || placed.count(*w.f.parent)) {
        // placed grows during the pass, so a child sorted after its parent goes out in the same
        // pass, and one sorted before it waits for the next.
        placed.insert(w.f.id);
        out.push_back(std::move(w.f));
      } else {
        rest.push_back(std::move(w));
      }
    }
    if (rest.size() == pending.size()) break;  // this pass placed nothing
    pending = std::move(rest);
  }
  return out;
}

}  // namespace qvn::ui
