// The three-way plan and the mass-delete guard.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "qvnsync/core/errors.h"
#include "qvnsync/engine/link_sync.h"

namespace qvn {
namespace {

// A file whose content the scan could not settle. An entry without a
// checksum that is not marked busy is treated the same way: the plan never
// decides on a content it does not know.
bool unsure(const FileEntry* e) { return e && (e->busy || !e->sha); }

// The decision table: the one action for a key, or none.
std::optional<Action> decide(const FileEntry* l, const FileEntry* r, const BaseRow* b, bool sync) {
  if (!b) {
    if (l && !r) return Action::PushNew;                                  // new here
    if (!l) return sync ? std::optional(Action::Pull) : std::nullopt;     // new there
    return *l->sha == *r->sha ? Action::Record : Action::Conflict;        // added on both
  }
  const bool lc = l && *l->sha != b->sha;
  const bool rc = r && *r->sha != b->sha;
  if (l && r) {
    if (!lc && !rc) {
      // Content unchanged: only the other side's id or spelling may have moved.
      if (r->rid() != b->rid || r->path != b->path) return Action::Record;
      return std::nullopt;
    }
    if (lc && !rc) return Action::PushReplace;
    if (rc && !lc) return sync ? std::optional(Action::Pull) : std::nullopt;
    return *l->sha == *r->sha ? Action::Record : Action::Conflict;        // changed on both
  }
  if (l) return lc || !sync ? Action::PushNew : Action::DeleteHere;       // gone there
  if (r) {                                                                // gone here
    if (!sync) return Action::Forget;
    return rc ? Action::Pull : Action::DeleteThere;
  }
  return Action::Forget;                                                  // gone on both
}

// Whether the scan `to` of the side a file would go to lists a file, and
// no folder beside it (the cloud holds both under one name), at the key of
// one of the folders of `k` that the plan so far (`items`, in key order, so
// every such key is decided already) does not delete there.
bool under_kept_file(const ScanResult& to, std::string_view k, const std::vector<PlanItem>& items,
                     bool push) {
  if (to.files.empty()) return false;
  const Action gone = push ? Action::DeleteThere : Action::DeleteHere;
  for (auto slash = k.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = k.rfind('/', slash - 1)) {
    const std::string_view folder = k.substr(0, slash);
    if (!to.files.count(folder) || to.dirs.count(folder)) continue;
    auto it = std::lower_bound(items.begin(), items.end(), folder,
                               [](const PlanItem& i, std::string_view f) { return i.key < f; });
    if (it == items.end() || it->key != folder || it->action != gone) return true;
  }
  return false;
}

}  // namespace

Mode mode_of(std::string_view text) {
  if (text == "sync") return Mode::Sync;
  if (text == "backup") return Mode::Backup;
  throw std::invalid_argument("");
}

std::string_view mode_text(Mode m) noexcept { return m == Mode::Sync ? "sync" : "backup"; }

std::string_view action_name(Action a) noexcept {
  switch (a) {
    case Action::PushNew: return "push_new";
    case Action::PushReplace: return "push_replace";
    case Action::Pull: return "pull";
    case Action::Record: return "record";
    case Action::Forget: return "forget";
    case Action::Conflict: return "conflict";
    case Action::DeleteHere: return "delete_here";
    case Action::DeleteThere: return "delete_there";
  }
  return "";
}

Plan LinkSync::_plan(const ScanResult& L, const ScanResult& R, const BaseMap& B, Mode mode) {
  const bool sync = mode == Mode::Sync;
  const bool blind = !L.unlisted.empty() || !R.unlisted.empty();

  // The union of the three key sets in byte order: all three are sorted
  // maps.
  Plan out;
  auto li = L.files.begin(), ri = R.files.begin();
  auto bi = B.begin();
  for (;;) {
    std::optional<std::string_view> k;
    if (li != L.files.end()) k = li->first;
    if (ri != R.files.end() && (!k || ri->first < *k)) k = ri->first;
    if (bi != B.end() && (!k || bi->first < *k)) k = bi->first;
    if (!k) break;

    const FileEntry* l = nullptr;
    const FileEntry* r = nullptr;
    const BaseRow* b = nullptr;
    const std::string_view key = *k;
    if (li != L.files.end() && li->first == key) l = &(li++)->second;
    if (ri != R.files.end() && ri->first == key) r = &(ri++)->second;
    if (bi != B.end() && bi->first == key) b = &(bi++)->second;

    if (unsure(l) || unsure(r) || (blind && (L.hidden(key) || R.hidden(key)))) {
      ++out.busy;
      continue;
    }
    auto a = decide(l, r, b, sync);
    if (!a) continue;
    if (sync && (*a == Action::PushNew || *a == Action::Pull)) {
      const bool push = *a == Action::PushNew;
      const ScanResult& to = push ? R : L;
      if (to.dirs.count(key) && push && b) {
        // This computer changed the file the other side turned into a
        // folder: its version moves aside as a conflict copy, and the
        // folder comes here.
        a = Action::Conflict;
      } else if (to.dirs.count(key) || under_kept_file(to, key, out.items, push)) {
        // A file never goes where the receiving side has a folder, or a
        // file that stays at one of its folders' paths. Mostly one side
        // changed a file into a folder or back: the old one goes this run
        // (a deletion of the plan, a folder removal), and the file follows
        // next run. Until then the key waits, nothing touched.
        ++out.busy;
        continue;
      }
    }
    out.items.push_back({*a, std::string(key)});
  }
  return out;
}

void LinkSync::_guard(const std::vector<PlanItem>& plan, const BaseMap& B, bool emptied) const {
  std::vector<std::string> here, there, keys;
  std::int64_t counted = 0;
  for (const auto& item : plan) {
    if (item.action != Action::DeleteHere && item.action != Action::DeleteThere) continue;
    if (!(approval.approve_deletes && approval.keys.count(item.key))) ++counted;
  }
  const std::int64_t rows = std::max<std::int64_t>(1, static_cast<std::int64_t>(B.size()));
  if (counted == 0) return;
  if (!emptied && (counted < MASS_DELETE_MIN || counted * MASS_DELETE_PARTS <= rows)) return;

  for (Action side : {Action::DeleteHere, Action::DeleteThere}) {
    for (const auto& item : plan) {
      if (item.action != side) continue;
      auto row = B.find(item.key);
      const std::string path = row != B.end() ? std::string(row->second.path) : item.key;
      (side == Action::DeleteHere ? here : there).push_back(path);
      keys.push_back(item.key);
    }
  }
  throw MassDelete(std::move(here), std::move(there), std::move(keys));
}

}  // namespace qvn
