#include "qvnsync/engine/link_sync.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/fs.h"
#include "qvnsync/sides/names.h"

namespace qvn {
namespace {

using platform::Dir;
using platform::FileKind;

template <class Map>
auto* find_in(const Map& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

std::size_t depth(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The folders of a scan, shallowest first; equal depths keep the scan's
// (key) order, so a parent always comes before its subfolders.
using Dirs = decltype(ScanResult::dirs);

std::vector<const Dirs::value_type*> shallow_first(const Dirs& dirs) {
  std::vector<const Dirs::value_type*> out;
  out.reserve(dirs.size());
  for (const auto& d : dirs) out.push_back(&d);
  std::stable_sort(out.begin(), out.end(),
                   [](auto* a, auto* b) { return depth(a->second.path) < depth(b->second.path); });
  return out;
}

// A key in a blind spot of either scan.
bool hidden(const ScanResult& L, const ScanResult& R, const std::string& k) {
  return (!L.unlisted.empty() && L.hidden(k)) || (!R.unlisted.empty() && R.hidden(k));
}

void walk_dirs(const Dir& dir, const std::string& rel,
               std::vector<std::pair<std::string, std::string>>& out) {
  std::vector<Dir::Entry> listed;
  try {
    listed = dir.list();
  } catch (const std::system_error& e) {
    if (is_interrupted(e)) throw;
    return;  // cannot be listed: nothing below it
  }
  std::vector<std::pair<std::string, std::string>> subs;  // (name, relative path)
  for (auto& e : listed) {
    FileKind kind = e.kind;
    if (kind == FileKind::Unknown) {
      try {
        auto st = dir.stat(e.name);
        kind = st ? st->kind : FileKind::Unknown;
      } catch (const std::system_error& err) {
        if (is_interrupted(err)) throw;
        continue;
      }
    }
    if (kind != FileKind::Directory || platform::is_junction(dir.path() / e.name)) continue;
    std::string p = rel.empty() ? e.name : rel + "/" + e.name;
    out.emplace_back(key(p), p);
    subs.emplace_back(std::move(e.name), std::move(p));
  }
  for (const auto& [name, p] : subs) {
    Dir sub;
    try {
      sub = dir.sub(name);
    } catch (const std::system_error& err) {
      if (is_interrupted(err)) throw;
      continue;
    }
    walk_dirs(sub, p, out);
  }
}

bool same_dirs(const DirEntries& rows, const DirMap& before) {
  if (rows.size() != before.size()) return false;
  for (const auto& [k, d] : rows) {
    const DirRow* b = find_in(before, k);
    if (!b || !d.path || b->path != *d.path || b->rid != d.rid) return false;
  }
  return true;
}

}  // namespace

LinkSync::LinkSync(std::string link_id, DiskSide& local_, OtherSide other_, std::string_view mode_,
                   State& state_, StopFn stop_, ProgressFn progress_, Approval approval_)
    : id(std::move(link_id)),
      local(local_),
      other(other_),
      mode(mode_of(mode_)),
      state(state_),
      stop(stop_ ? std::move(stop_) : StopFn([] { return false; })),
      progress(std::move(progress_)),
      approval(std::move(approval_)),
      cloud(other_.cloud() != nullptr) {}

Report LinkSync::run() {
  // 1. Both sides there, this computer first.
  if (!local.available())
    throw ApiError(0, ErrorKind::Missing,
                   "The folder " + local.root.string() +
                       " is not there (unplugged drive or renamed?).");
  if (!other.available())
    throw ApiError(0, ErrorKind::Missing,
                   other.label() + " folder for this link is not there any more.");

  // 2.-4. Scans, base, warnings.
  const ScanResult L = local.scan(stop);
  const ScanResult R = other.scan(stop);
  const BaseMap B = state.base(id);
  const DirMap Bd = state.base_dirs(id);
  for (auto* w : {&local.warnings, &other.warnings()}) {
    r.warnings.insert(r.warnings.end(), w->begin(), w->end());
    w->clear();
  }

  // 5. Plan and guard: nothing has been touched up to here.
  Plan plan = _plan(L, R, B, mode);
  r.busy += plan.busy;
  _guard(plan.items, B);
  WriteScope scope(state, [this] { sync_touched(); });

  // 6. Folders this computer has and the other side lacks (both modes). A
  // folder in the base is one the other side deleted: step 9's, two-way.
  for (const auto* d : shallow_first(L.dirs)) {
    const auto& [k, entry] = *d;
    if (R.dirs.count(k) || (mode == Mode::Sync && Bd.count(k)) || hidden(L, R, k)) continue;
    _try([&] { other.make_dir(entry.path); }, entry.path);
  }
  // 7. Folders the other side has and this computer lacks (two-way only).
  if (mode == Mode::Sync) {
    for (const auto* d : shallow_first(R.dirs)) {
      const auto& [k, entry] = *d;
      if (L.dirs.count(k) || Bd.count(k) || hidden(L, R, k)) continue;
      _try([&] { local.make_dir(entry.path); }, entry.path);
    }
  }

  // 8. The plan items, in key order.
  for (const auto& item : plan.items) {
    check_stop(stop);
    const FileEntry* l = find_in(L.files, item.key);
    const FileEntry* o = find_in(R.files, item.key);
    const BaseRow* b = find_in(B, item.key);
    const std::string& path = l ? l->path : o ? o->path : b->path;
    _try([&] { _do(item.action, item.key, l, o, b); }, path);
  }

  // 9. Folders deleted on one side.
  if (mode == Mode::Sync) _folder_deletes(L, R, Bd);

  // 10. The folders both sides have now: the other side's from its scan,
  // this computer's listed afresh. Rows in blind spots stay as they were.
  std::unordered_set<std::string> here;
  for (auto& [k, p] : _dirs_now(local)) here.insert(std::move(k));
  DirEntries rows;
  for (const auto& [k, d] : R.dirs)
    if (here.count(k)) rows.emplace(k, DirEntry{d.path, d.rid});
  for (const auto& [k, d] : Bd)
    if (hidden(L, R, k)) rows.try_emplace(k, DirEntry{d.path, d.rid});
  if (!same_dirs(rows, Bd)) state.set_dirs(id, rows);

  scope.close();
  return r;
}

void LinkSync::_touched(const std::filesystem::path& folder) {
  std::lock_guard g(touched_m_);
  touched_.insert(folder);
}

void LinkSync::sync_touched() {
  std::set<std::filesystem::path> dirs;
  {
    std::lock_guard g(touched_m_);
    dirs.swap(touched_);
  }
  for (const auto& d : dirs) platform::fsync_dir(d);
}

std::vector<std::pair<std::string, std::string>> LinkSync::_dirs_now(const DiskSide& side) {
  std::vector<std::pair<std::string, std::string>> out;
  Dir top;
  try {
    top = Dir::open(side.root);
  } catch (const std::system_error& e) {
    if (is_interrupted(e)) throw;
    return out;
  }
  walk_dirs(top, "", out);
  return out;
}

void LinkSync::_try(const std::function<void()>& fn, const std::string& path) {
  try {
    fn();
  } catch (const std::exception& e) {
    switch (fate(e)) {
      case Fate::Stopped:
      case Fate::SignedOut:
      case Fate::EndsRun:
        throw;
      case Fate::Retried: {
        ItemFailure f = item_failure(e);
        r.errors.push_back(path + ": " + f.text);
        state.log(id, "error", path, f.detail);
        return;
      }
    }
    throw;
  }
}

void LinkSync::_do(Action a, const std::string& k, const FileEntry* l, const FileEntry* o,
                   const BaseRow* b) {
  switch (a) {
    case Action::PushNew: return _push_new(k, l, o, b);
    case Action::PushReplace: return _push_replace(k, l, o, b);
    case Action::Pull: return _pull(k, l, o, b);
    case Action::Record: return _record(k, l, o, b);
    case Action::Forget: return _forget(k, l, o, b);
    case Action::Conflict: return _conflict(k, l, o, b);
    case Action::DeleteHere: return _delete_here(k, l, o, b);
    case Action::DeleteThere: return _delete_there(k, l, o, b);
  }
  throw std::logic_error("unknown plan action");
}

// ---------------------------------------------------------------- handlers

void LinkSync::_record(const std::string& k, const FileEntry* l, const FileEntry* o,
                       const BaseRow* b) {
  const FileEntry& e = l ? *l : *o;
  std::optional<Id> rid = o ? o->rid : std::nullopt;
  // A row that would not change is not written again (a name spelt in
  // another letter case on the other side plans "record" in every run).
  if (b && b->path == e.path && b->sha == *e.sha && b->size == e.size && b->rid == rid) return;
  _file_op_done(Action::Record, k);
  state.set_base(id, k, e.path, *e.sha, e.size, rid);
}

void LinkSync::_forget(const std::string& k, const FileEntry*, const FileEntry*, const BaseRow*) {
  _file_op_done(Action::Forget, k);
  state.drop_base(id, k);
}

// The copy, conflict and deletion actions come with the next part of the
// engine; until then a plan that needs one fails its item.
void LinkSync::_push_new(const std::string&, const FileEntry*, const FileEntry*, const BaseRow*) {
  throw std::logic_error("not built yet");
}
void LinkSync::_push_replace(const std::string&, const FileEntry*, const FileEntry*,
                             const BaseRow*) {
  throw std::logic_error("not built yet");
}
void LinkSync::_pull(const std::string&, const FileEntry*, const FileEntry*, const BaseRow*) {
  throw std::logic_error("not built yet");
}
void LinkSync::_conflict(const std::string&, const FileEntry*, const FileEntry*, const BaseRow*) {
  throw std::logic_error("not built yet");
}
void LinkSync::_delete_here(const std::string&, const FileEntry*, const FileEntry*,
                            const BaseRow*) {
  throw std::logic_error("not built yet");
}
void LinkSync::_delete_there(const std::string&, const FileEntry*, const FileEntry*,
                             const BaseRow*) {
  throw std::logic_error("not built yet");
}

// ---------------------------------------------------------------- folder deletions

void LinkSync::_folder_deletes(const ScanResult& L, const ScanResult& R, const DirMap& Bd) {
  std::vector<const DirRow*> rows;
  rows.reserve(Bd.size());
  for (const auto& [k, d] : Bd) rows.push_back(&d);
  // Deepest first, so a folder comes before its parent; ties in key order.
  std::sort(rows.begin(), rows.end(), [](const DirRow* a, const DirRow* b) {
    std::size_t da = depth(a->path), db = depth(b->path);
    return da != db ? da > db : a->key < b->key;
  });
  for (const DirRow* d : rows) {
    if (hidden(L, R, d->key)) continue;
    const bool here = L.dirs.count(d->key) != 0, there = R.dirs.count(d->key) != 0;
    if (!here && there) _remove_folder_there(*d);
    else if (here && !there) _remove_folder_here(*d);
  }
}

void LinkSync::_remove_folder_there(const DirRow&) { throw std::logic_error("not built yet"); }
void LinkSync::_remove_folder_here(const DirRow&) { throw std::logic_error("not built yet"); }

}  // namespace qvn
