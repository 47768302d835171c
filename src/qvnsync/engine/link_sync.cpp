#include "qvnsync/engine/link_sync.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <stdexcept>
#include <unordered_set>

#include "qvnsync/api/files_api.h"
#include "qvnsync/api/sha256.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/paths.h"
#include "qvnsync/platform/fs.h"
#include "qvnsync/sides/records.h"
#include "qvnsync/sides/names.h"

namespace qvn {
namespace {

using platform::Dir;
using platform::FileKind;

std::size_t depth(std::string_view path) {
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
bool hidden(const ScanResult& L, const ScanResult& R, std::string_view k) {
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
    if (kind != FileKind::Directory || platform::is_junction(dir.path() / path_from_utf8(e.name))) continue;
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

// Copies the NAS file open as `in` to `tmp` here and checks the bytes
// copied against the scan's `sha`; the copy's status. The copy is fsynced
// once, or, when `unsynced` is given, left there open for the place to
// fsync (a copy made ahead).
platform::FileStatus pulled_copy(platform::File& in, const Dir& folder, const std::string& name,
                                 const std::string& sha, const StopFn& stop,
                                 const ProgressFn& progress, platform::File* unsynced = nullptr) {
  Copied c = _copy(in, folder, name, stop, progress, false, !unsynced);
  if (c.sha != sha) throw ApiError(0, ErrorKind::Changed, "changed on the NAS while copying; will retry");
  if (unsynced) *unsynced = std::move(c.file);
  return c.st;
}

// Whether the scan lists a file, and no folder beside it (the cloud holds
// both under one name), at the key `k` or at the key of one of its folders.
bool file_at_or_above(const ScanResult& s, std::string_view k) {
  for (std::size_t end = k.size(); end != std::string_view::npos; end = k.rfind('/', end - 1)) {
    const std::string_view p = k.substr(0, end);
    if (s.files.count(p) && !s.dirs.count(p)) return true;
    if (end == 0) break;
  }
  return false;
}

// Makes a blind spot of every link (or junction) of the scan `s` that
// stands where the other side's scan `o` or the base has a folder, each
// named in a warning of its side: nothing is made, removed or deleted
// there, and nothing below it is decided.
void blind_links(ScanResult& s, const ScanResult& o, const DirMap& Bd,
                 std::vector<std::string>& warnings) {
  for (const auto& [k, path] : s.links) {
    if ((!o.dirs.count(k) && !Bd.count(k)) || s.hidden(k)) continue;
    s.unlisted.insert(k);
    warnings.push_back("Skipped folder " + path + ": " + std::string(REASON_LINK));
  }
}

// The folder rows a run leaves for its pair (step 10), each key once:
// those of the other side's scan (when `here` is given, only those listed
// here too), then the base's rows in blind spots, then the base's rows of
// folders still standing; of two rows with one key, the earlier counts.
// `visit(key, path, rid)` sees each.
template <class Visit>
void each_dir_row(const ScanResult& L, const ScanResult& R, const DirMap& Bd,
                  const std::vector<std::string>& standing, const std::unordered_set<std::string>* here,
                  Visit&& visit) {
  auto listed = [&](std::string_view k) { return !here || here->count(std::string(k)) != 0; };
  for (const auto& [k, d] : R.dirs)
    if (listed(k)) visit(std::string_view(k), std::string_view(d.path), std::optional<Id>(d.rid));
  auto scanned = [&](std::string_view k) { return R.dirs.contains(k) && listed(k); };
  for (const auto& [k, d] : Bd)
    if (hidden(L, R, k) && !scanned(k))
      visit(std::string_view(k), std::string_view(d.path), std::optional<Id>(d.rid));
  std::set<std::string_view> kept;
  for (const auto& k : standing) {
    const DirRow* d = Bd.get(k);
    if (d && !scanned(k) && !hidden(L, R, k) && kept.insert(k).second)
      visit(std::string_view(k), std::string_view(d->path), std::optional<Id>(d->rid));
  }
}

// True when the rows each_dir_row visits are the base's, row for row.
template <class EachRow>
bool same_dirs(EachRow&& each_row, const DirMap& before) {
  std::size_t n = 0;
  bool same = true;
  each_row([&](std::string_view k, std::string_view path, const std::optional<Id>& rid) {
    if (!same) return;
    const DirRow* b = before.get(k);
    same = b && b->path == path && b->rid == rid;
    ++n;
  });
  return same && n == before.size();
}

}  // namespace

LinkSync::LinkSync(std::string link_id, DiskSide& local_, OtherSide other_, std::string_view mode_,
                   State& state_, StopFn stop_, ProgressFn progress_, Approval approval_)
    : id(std::move(link_id)),
      local(local_),
      other(other_),
      mode(mode_of(mode_)),
      state(state_),
      stop([this] { return call_stop(); }),
      progress(progress_ ? ProgressFn([this](std::int64_t n) { call_progress(n); }) : ProgressFn()),
      approval(std::move(approval_)),
      cloud(other_.cloud() != nullptr),
      user_stop_(std::move(stop_)),
      user_progress_(std::move(progress_)) {}

bool LinkSync::call_stop() {
  if (!user_stop_) return false;
  std::lock_guard g(callbacks_m_);
  return user_stop_();
}

void LinkSync::call_progress(std::int64_t n) {
  std::lock_guard g(callbacks_m_);
  user_progress_(n);
}

Report LinkSync::run() {
  // 1. Both sides there, this computer first. The folders on disks are
  // held open from here on: a write into one, and the commit of rows,
  // first make sure that its path still names the folder held (a share
  // unmounted during the run leaves a bare mount point there).
  const std::string local_gone =
      "The folder " + utf8_of(local.root) + " is not there (unplugged drive or renamed?).";
  const std::string other_gone = other.label() + " folder for this link is not there any more.";
  if (!local.available()) throw ApiError(0, ErrorKind::Missing, local_gone);
  if (!other.available()) throw ApiError(0, ErrorKind::Missing, other_gone);
  local.hold_root(local_gone);
  if (NasSide* nas = other.nas()) nas->hold_root(other_gone);

  // 2.-4. Scans, base, warnings.
  ScanResult L, R;
  BaseMap base_rows;
  DirMap base_dirs;
  _scan_both(L, R, base_rows, base_dirs);
  check_roots();  // a folder put in place of a root during the scans
  const BaseMap B = std::move(base_rows);
  const DirMap Bd = std::move(base_dirs);
  blind_links(L, R, Bd, local.warnings);
  blind_links(R, L, Bd, other.warnings());
  for (auto* w : {&local.warnings, &other.warnings()}) {
    r.warnings.insert(r.warnings.end(), w->begin(), w->end());
    w->clear();
  }

  // The handlers look names up in this run's scans (conflict copies).
  struct Scans {
    LinkSync& s;
    Scans(LinkSync& self, const ScanResult& l, const ScanResult& o) : s(self) {
      s.scan_here_ = &l;
      s.scan_there_ = &o;
    }
    ~Scans() { s.scan_here_ = s.scan_there_ = nullptr; }
  } scans(*this, L, R);

  // 5. Plan and guard: nothing has been touched up to here.
  Plan plan = _plan(L, R, B, mode);
  r.busy += plan.busy;
  // A side that lists no file at all where the base knows some is more
  // likely an unmounted share or a mistake than the user's intent.
  _guard(plan.items, B, !B.empty() && (L.files.empty() || R.files.empty()));
  WriteScope scope(state, [this] { sync_touched(); });
  struct Scope {
    LinkSync& s;
    ~Scope() { s.scope_ = nullptr; }
  } unset{*this};
  scope_ = &scope;

  // 6. Folders this computer has and the other side lacks (both modes). A
  // folder in the base is one the other side deleted: step 9's, two-way.
  // Two-way, where the other side holds a file at the folder's path or
  // above it, this computer turned that file into a folder: the file goes
  // first (step 8), and the folder is made next run.
  const bool sync = mode == Mode::Sync;
  std::vector<FolderToMake> folders;
  for (const auto* d : shallow_first(L.dirs)) {
    const auto& [k, entry] = *d;
    if (R.dirs.count(k) || (sync && Bd.count(k)) || hidden(L, R, k)) continue;
    if (sync && file_at_or_above(R, k)) continue;
    folders.push_back({std::string(k), std::string(entry.path), false});
  }
  // 7. Folders the other side has and this computer lacks (two-way only),
  // but where this computer holds a file at or above the folder's path (as
  // in step 6).
  if (sync) {
    for (const auto* d : shallow_first(R.dirs)) {
      const auto& [k, entry] = *d;
      if (L.dirs.count(k) || Bd.count(k) || hidden(L, R, k) || file_at_or_above(L, k))
        continue;
      folders.push_back({std::string(k), std::string(entry.path), true});
    }
  }
  // Between two disks the folders are made in key order as step 8 reaches
  // them (a folder before the items at and below its key: its parents
  // first, since a folder's key begins its subfolders' keys), so that the
  // folders a side opens to make them are the ones the transfers and
  // places below them use next, each opened once per run. Into the cloud
  // they are all made first, shallowest first.
  if (other.nas()) {
    std::stable_sort(folders.begin(), folders.end(),
                     [](const FolderToMake& a, const FolderToMake& b) { return a.key < b.key; });
  } else {
    for (const auto& f : folders) make_folder(f);
    folders.clear();
  }

  // 8. The plan items, in key order.
  do_items(plan.items, L, R, B, folders);

  // 9. Folders deleted on one side. Those still standing where they should
  // have gone keep their rows (step 10): the next run tries again, and no
  // run makes them again on the side that deleted them.
  std::vector<std::string> standing;
  if (mode == Mode::Sync) standing = _folder_deletes(L, R, Bd);

  // 10. The folders both sides have now: the other side's from its scan,
  // this computer's listed afresh. Rows in blind spots stay as they were.
  // No step removes a folder here that the other side has (step 9 only
  // those gone there), so when this computer's scan listed every folder the
  // other side has, all of them are still here and the listing is skipped:
  // a steady run walks the tree once. So it is when step 7 made here every
  // folder the other side has and this computer's scan did not list (a
  // first sync from the other side): the tree is not walked to find them.
  const bool relist = std::any_of(R.dirs.begin(), R.dirs.end(), [&](const auto& d) {
    return L.dirs.count(d.first) == 0 && made_here_.count(std::string(d.first)) == 0;
  });
  std::unordered_set<std::string> here;
  if (relist)
    for (auto& [k, p] : _dirs_now(local)) here.insert(std::move(k));
  // The rows are compared with the base's where they are found, and copied
  // out only when they differ: a steady run makes no copy of every
  // folder's key and path while it holds both scans and the base.
  auto each_row = [&](auto&& visit) { each_dir_row(L, R, Bd, standing, relist ? &here : nullptr, visit); };
  if (!same_dirs(each_row, Bd)) {
    DirEntries rows;
    each_row([&](std::string_view k, std::string_view path, std::optional<Id> rid) {
      rows.emplace(std::string(k), DirEntry{std::string(path), std::move(rid)});
    });
    state.set_dirs(id, rows);
  }

  scope.close();
  return r;
}

void LinkSync::make_folder(const FolderToMake& f) {
  _try(
      [&] {
        if (!f.here) return other.make_dir(f.path);
        local.make_dir(f.path);
        made_here_.insert(f.key);
      },
      f.path);
}

void LinkSync::do_items(const std::vector<PlanItem>& items, const ScanResult& L,
                        const ScanResult& R, const BaseMap& B,
                        const std::vector<FolderToMake>& folders) {
  std::size_t made = 0;  // folders[0, made) are made (or failed)
  std::optional<Transfers> ahead;
  if (_workers > 0) ahead.emplace(_workers, stop);
  struct Ahead {
    LinkSync& s;
    ~Ahead() { s.ahead_ = nullptr; }
  } unset{*this};
  ahead_ = ahead ? &*ahead : nullptr;
  const std::size_t max_items = _workers * AHEAD_ITEMS_PER_WORKER;
  std::size_t next = 0;  // the first item not yet looked at for a transfer
  // The temporary files of the transfers run ahead, by side, folder key and
  // name, each with its item's place: two long names that begin alike
  // would share one, so the later one's transfer waits for its handler.
  std::map<std::string, std::size_t> tmp_names;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PlanItem& item = items[i];
    for (; made < folders.size() && folders[made].key <= item.key; ++made) make_folder(folders[made]);
    check_stop(stop);
    // The item itself always; those after it while the bounds allow, in
    // bursts from half the bounds up: the workers a burst wakes go through
    // it without falling asleep after each transfer.
    const bool low = ahead && ahead->held() <= max_items / 2 && ahead->held_bytes() <= AHEAD_BYTES / 2;
    while (ahead && next < items.size() &&
           (next <= i || (low && ahead->held() < max_items && ahead->held_bytes() < AHEAD_BYTES))) {
      send_ahead(items[next], L, R, B, next, i, tmp_names);
      ++next;
    }
    const FileEntry* l = L.files.get(item.key);
    const FileEntry* o = R.files.get(item.key);
    const BaseRow* b = B.get(item.key);
    const std::string path(l ? l->path : o ? o->path : b->path);
    _try([&] { _do(item.action, item.key, l, o, b); }, path);
    if (ahead) ahead->drop(item.key);  // not taken: the handler ended without it
  }
  for (; made < folders.size(); ++made) make_folder(folders[made]);
  // Leaving by an exception, `ahead` drains: every transfer is cancelled
  // and waited for, and every file not taken is removed.
}

namespace {

// Removes `tmp` when the transfer that writes it (into `folder`) fails;
// the finished file comes with its folder, and open when the transfer
// left its fsync to the place (it puts the file it leaves open in its
// argument).
template <class F>
Fetched into_tmp(const std::filesystem::path& tmp, std::shared_ptr<const Dir>& folder,
                 F&& transfer) {
  Fetched f{tmp, {}, {}};
  try {
    f.st = transfer(f.file);
    f.folder = std::move(folder);
    return f;
  } catch (...) {
    f.file = platform::File();  // closed first: Windows removes no open file
    std::error_code ignore;
    std::filesystem::remove(tmp, ignore);
    throw;
  }
}

// What tells the temporary file of `rel` on one side apart from the others.
std::string tmp_name_key(char side, const std::string& rel) {
  auto slash = rel.rfind('/');
  std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return std::string(1, side) + key(folder) + "/" + key(utf8_prefix(name, 80));
}

// "~$" starts no name a scan lists, so the temporary files of transfers run
// ahead never meet the ones handlers make themselves. They are named after
// the file alone, so that a later transfer of the same file removes one a
// killed run left behind.
constexpr std::string_view AHEAD_TAG = "~$";

// The copy of a NAS push: `src` here into a temporary file for `target`.
Transfers::Job nas_push(NasSide& nas, const DiskSide& local, std::string src, std::string target,
                        std::string sha, const ProgressFn& progress) {
  return [&nas, &local, src = std::move(src), target = std::move(target), sha = std::move(sha),
          &progress](const StopFn& stop) {
    Copied c = nas.copy_in(local, src, target, sha, stop, progress, AHEAD_TAG);
    return Fetched{c.tmp, c.st, std::move(c.folder), std::move(c.file)};
  };
}

// The copy of a pull from the NAS: `rel` there into a temporary file here.
Transfers::Job nas_pull(const NasSide& nas, const DiskSide& local, std::string rel,
                        std::string sha, const ProgressFn& progress) {
  return [&nas, &local, rel = std::move(rel), sha = std::move(sha), &progress](const StopFn& stop) {
    platform::File in = nas.open_file(rel);
    std::shared_ptr<const Dir> folder;
    std::filesystem::path tmp = local.tmp_path(rel, AHEAD_TAG, &folder);
    return into_tmp(tmp, folder, [&](platform::File& unsynced) {
      return pulled_copy(in, *folder, utf8_of(tmp.filename()), sha, stop, progress, &unsynced);
    });
  };
}

// The download of a pull from the cloud into a temporary file for `rel`.
Transfers::Job cloud_pull(const CloudSide& cloud, Id rid, const DiskSide& local,
                          std::string rel, std::string sha, const ProgressFn& progress) {
  return [&cloud, rid = std::move(rid), &local, rel = std::move(rel),
          sha = std::move(sha), &progress](const StopFn& stop) {
    std::shared_ptr<const Dir> folder;
    std::filesystem::path tmp = local.tmp_path(rel, AHEAD_TAG, &folder);
    return into_tmp(tmp, folder, [&](platform::File&) {
      DownloadOptions opt;
      opt.expect_sha = sha;
      opt.progress = progress;
      opt.stop = stop;
      cloud.download(rid, tmp, opt);  // fsyncs what it wrote
      auto got = platform::lstat_ns(tmp);
      if (!got) throw_os_error(ENOENT, "the download " + utf8_of(tmp) + " is gone");
      return *got;
    });
  };
}

// The upload of a cloud push (or of a conflict copy) of `rel` here, as
// `opt` says; the answer is read by the handler.
Transfers::Job cloud_push(const CloudSide& cloud, const DiskSide& local, std::string rel,
                          std::string sha, std::int64_t size, UploadOptions opt,
                          std::string sent_as) {
  return [&cloud, &local, rel = std::move(rel), sha = std::move(sha), size, opt = std::move(opt),
          sent_as = std::move(sent_as)](const StopFn& stop) {
    UploadOptions with_stop = opt;
    with_stop.stop = stop;
    Fetched f;
    f.answer = cloud.upload(local.open_file(rel), sha, size, with_stop);
    f.sent_as = sent_as;
    return f;
  };
}

}  // namespace

void LinkSync::send_ahead(const PlanItem& item, const ScanResult& L, const ScanResult& R,
                          const BaseMap& B, std::size_t n, std::size_t now,
                          std::map<std::string, std::size_t>& tmp_names) {
  const FileEntry* l = L.files.get(item.key);
  const FileEntry* o = R.files.get(item.key);
  if (upload_ahead(item, l, o, B.get(item.key))) return;
  NasSide* nas = other.nas();
  CloudSide* c = other.cloud();
  // Whether no transfer of an item from `now` on holds that temporary file.
  auto name_free = [&](char side, const std::string& rel) {
    auto [it, added] = tmp_names.try_emplace(tmp_name_key(side, rel), n);
    if (added || it->second < now) {
      it->second = n;
      return true;
    }
    return false;
  };
  const bool push = (item.action == Action::PushNew && l) || (item.action == Action::PushReplace && l && o);
  const bool pull = item.action == Action::Pull && o && o->sha && (nas || o->rid());
  if (!(push && nas && l->sha) && !pull) return;
  // Where the receiving side held a file at the path of one of its folders,
  // the item's transfer waits for its handler: the plan removes that file
  // first, and a transfer ahead would meet it (or not) by chance.
  if (auto slash = item.key.rfind('/');
      slash != std::string::npos && file_at_or_above(pull ? L : R, std::string_view(item.key).substr(0, slash)))
    return;
  // The seams the handler's transfer would announce, in its order.
  Transfers::Job job;
  std::int64_t bytes = 0;
  try {
    if (pull) {
      const std::string rel(o->path);
      if (!name_free('l', rel)) return;
      local._seam("tmp_for", rel);
      local._seam(c ? "download" : "copy", rel);
      bytes = o->size;
      job = c ? cloud_pull(*c, *o->rid(), local, rel, *o->sha, progress)
              : nas_pull(*nas, local, rel, *o->sha, progress);
    } else {
      // The target as the share spells it (see _push_replace).
      const std::string target(item.action == Action::PushNew ? l->path : o->path);
      if (!name_free('n', target)) return;
      nas->_seam("upload", target);
      nas->_seam("tmp_for", target);
      nas->_seam("copy", target);
      bytes = l->size;
      job = nas_push(*nas, local, std::string(l->path), target, *l->sha, progress);
    }
  } catch (...) {
    ahead_->add_failed(item.key, std::current_exception());
    return;
  }
  ahead_->add(item.key, bytes, std::move(job));
}

bool LinkSync::upload_ahead(const PlanItem& item, const FileEntry* l, const FileEntry* o,
                            const BaseRow* b) {
  CloudSide* c = other.cloud();
  if (!c || !l || !l->sha) return false;
  const bool replace = item.action == Action::PushReplace;
  if (replace ? !(o && o->rid() && b)
              : item.action != Action::PushNew &&
                    !(item.action == Action::Conflict && mode == Mode::Backup))
    return false;
  // A copy an earlier run sent and did not record is taken by the handler.
  if (item.action == Action::Conflict && sent_copy(*l)) return false;
  // What the handler would do before its upload, in its order.
  UploadOptions opt;
  std::string sent_as(l->path);
  try {
    if (replace) {
      c->_seam("upload", sent_as);
      opt.replace_id = *o->rid();
      opt.base_sha = b->sha.text();
    } else {
      if (item.action == Action::Conflict) sent_as = cloud_copy_name(std::string(l->path));
      c->_seam("upload", sent_as);
      auto slash = sent_as.rfind('/');
      opt.folder_id = c->folder_id_for(slash == std::string::npos ? "" : sent_as.substr(0, slash));
      opt.name = slash == std::string::npos ? sent_as : sent_as.substr(slash + 1);
    }
  } catch (...) {
    ahead_->add_failed(item.key, std::current_exception());
    return true;
  }
  opt.progress = progress;
  ahead_->add(item.key, l->size, cloud_push(*c, local, std::string(l->path), *l->sha, l->size, std::move(opt),
                                            std::move(sent_as)));
  return true;
}

std::optional<Fetched> LinkSync::fetched(const std::string& k) {
  return ahead_ ? ahead_->take(k) : std::nullopt;
}

// The two scans run at once, the other side's on a thread of its own, and
// the base is read on a third; the checksum-cache rows of both scans share
// one batch. When one scan fails the other is stopped, and the first
// failure is the run's.
void LinkSync::_scan_both(ScanResult& L, ScanResult& R, BaseMap& B, DirMap& Bd) {
  std::atomic<bool> failed{false};
  std::mutex m;
  std::exception_ptr first;
  auto fail = [&] {
    std::lock_guard g(m);
    if (!first) first = std::current_exception();
    failed = true;
  };
  const StopFn stop_both = [&] { return failed.load() || stop(); };
  WriteScope cache_rows(state);
  // The other side's scan and the base read run beside this computer's
  // scan; none waits for another. A scan that finds the base read refers to
  // its text for the files it holds too.
  SharedBase shared;
  std::shared_ptr<BaseMap> read;
  std::shared_ptr<DirMap> read_dirs;
  std::vector<std::thread> beside;
  auto join = [&] {
    for (auto& t : beside) t.join();
  };
  try {
    beside.reserve(2);
    beside.emplace_back([&] {
      try {
        WriteScope::Joined joined(cache_rows);
        R = other.scan(stop_both, shared);
      } catch (...) {
        fail();
      }
    });
    beside.emplace_back([&] {
      try {
        auto base = std::make_shared<BaseMap>(state.base(id));
        shared.offer(base);
        read = std::move(base);
        auto dirs = std::make_shared<DirMap>(state.base_dirs(id));
        shared.offer_dirs(dirs);
        read_dirs = std::move(dirs);
      } catch (...) {
        fail();
      }
    });
  } catch (...) {  // no thread to be had: end what has started
    failed = true;
    join();
    throw;
  }
  try {
    L = local.scan(stop_both, &shared);
  } catch (...) {
    fail();
  }
  join();
  if (first) std::rethrow_exception(first);
  B = std::move(*read);
  Bd = std::move(*read_dirs);
  cache_rows.close();
}

void LinkSync::_touched(const std::filesystem::path& folder) {
  std::lock_guard g(touched_m_);
  touched_.insert(folder);
}

void LinkSync::_touched_up(const DiskSide& side, const std::string& rel) {
  const auto slash = rel.rfind('/');
  const std::string_view folder(rel.data(), slash == std::string::npos ? 0 : slash);
  // Read before the folders are looked up: a folder the side opens from
  // here on, even meanwhile, makes the next file miss the shortcut below.
  const std::uint64_t opens = side._folder_opens();
  {
    // The folders of the file before, in the same folder, are registered
    // since the last commit, and the side has opened none since: this
    // file's are those same handles, held for the commit.
    std::lock_guard g(touched_m_);
    if (last_up_.side == &side && last_up_.opens == opens && last_up_.folder == folder) return;
  }
  std::vector<std::shared_ptr<const Dir>> held = side.folders_up(rel);
  if (held.empty()) {
    std::filesystem::path p = side.abs(rel).parent_path();
    for (std::size_t up = depth(rel) + 1; up > 0 && !p.empty(); --up, p = p.parent_path())
      _touched(p);
    return;
  }
  bool full = false;
  {
    std::lock_guard g(touched_m_);
    for (auto& d : held) {
      const Dir* raw = d.get();
      touched_held_.try_emplace(raw, std::move(d));
    }
    full = touched_held_.size() > TOUCHED_HELD;
    last_up_ = LastUp{&side, std::string(folder), opens};
  }
  // The handles waiting for a commit stay few: the batch commits now,
  // syncing them first.
  if (full && scope_) scope_->commit();
}

void LinkSync::check_roots() const {
  local.check_root();
  if (NasSide* nas = other.nas()) nas->check_root();
}

void LinkSync::sync_touched() {
  sync_dirs();
  // Rows never record what went into a folder put in place of a root.
  check_roots();
}

void LinkSync::sync_dirs() {
  std::set<std::filesystem::path> dirs;
  std::map<const Dir*, std::shared_ptr<const Dir>> held;
  {
    std::lock_guard g(touched_m_);
    dirs.swap(touched_);
    held.swap(touched_held_);
    last_up_ = LastUp{};
  }
  if (_fsync_dir) {  // a test's seam: one folder at a time, in order
    for (const auto& [raw, d] : held) dirs.insert(d->path());
    for (const auto& d : dirs) _fsync_dir(d);
    return;
  }
  // Each fsync waits for the disk, and those in flight at once share its
  // flushes: a batch that touched many folders syncs them on a few threads.
  std::vector<std::function<void()>> todo;
  todo.reserve(dirs.size() + held.size());
  for (const auto& d : dirs) todo.emplace_back([&d] { platform::fsync_dir_checked(d); });
  for (const auto& [raw, d] : held) todo.emplace_back([raw = raw] { raw->sync_checked(); });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex m;
  std::exception_ptr first;
  auto work = [&] {
    for (std::size_t i = next++; !failed && i < todo.size(); i = next++) {
      try {
        todo[i]();
      } catch (...) {
        std::lock_guard g(m);
        if (!first) first = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t want = std::min<std::size_t>(SYNC_THREADS, todo.size() / FOLDERS_PER_SYNC_THREAD);
  helpers.reserve(want);  // no allocation once a thread runs
  for (std::size_t i = 1; i < want; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those there are do the rest
    }
  }
  work();
  for (auto& h : helpers) h.join();
  if (first) std::rethrow_exception(first);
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
  std::optional<Id> rid = o ? o->rid() : std::nullopt;
  // A row that would not change is not written again (a name spelt in
  // another letter case on the other side plans "record" in every run).
  if (b && b->path == e.path && b->sha == *e.sha && b->size == e.size && b->rid == rid) return;
  _file_op_done(Action::Record, k);
  state.set_base(id, k, std::string(e.path), *e.sha, e.size, rid);
}

void LinkSync::_forget(const std::string& k, const FileEntry*, const FileEntry*, const BaseRow*) {
  _file_op_done(Action::Forget, k);
  state.drop_base(id, k);
}

namespace {

// Removes a temporary file when the action that made it ends without
// placing it: a failure, a stop or a quiet end.
class TmpFile {
 public:
  explicit TmpFile(std::filesystem::path p) : p_(std::move(p)) {}
  ~TmpFile() {
    if (p_.empty()) return;
    std::error_code ignore;
    std::filesystem::remove(p_, ignore);
  }
  TmpFile(const TmpFile&) = delete;
  TmpFile& operator=(const TmpFile&) = delete;
  const std::filesystem::path& path() const { return p_; }
  void placed() { p_.clear(); }

 private:
  std::filesystem::path p_;
};

bool is_conflict(const ApiError& e) {
  return dynamic_cast<const AuthError*>(&e) == nullptr && kind_of(e) == ErrorKind::Conflict;
}

// Whether `a` and `b` name the same file on the side (a disk that does not
// tell letter case apart finds one file under both spellings).
bool same_file(const DiskSide& side, const std::string& a, const std::string& b) {
  auto x = platform::lstat_ns(side.abs(a));
  auto y = platform::lstat_ns(side.abs(b));
  return x && y && x->same_file(*y);
}

// How a transfer run ahead is placed: fsynced by its writer or by the
// place, into the folder it opened, which the handler registers for the
// commit's fsync.
PlaceDurably durably(Fetched& f) {
  return PlaceDurably{f.st, false, f.folder.get(),
                      f.file.is_open() ? &f.file : nullptr};
}

const char* const NAS_APPEARED =
    "a file with this name appeared on the NAS; will sort it out next round";

}  // namespace

void LinkSync::_push_new(const std::string& k, const FileEntry* l, const FileEntry*,
                         const BaseRow*) {
  const std::string rel(l->path);
  std::optional<Id> rid;
  if (CloudSide* c = other.cloud()) {
    std::optional<Fetched> up = fetched(k);
    Json f = up ? std::move(up->answer) : c->upload_new(local, rel, *l->sha, l->size, stop, progress);
    // What the service stored is not what was scanned: record nothing, the
    // next run compares again.
    if (record_sha(f) != *l->sha) throw ApiError(409, ErrorKind::Conflict, "changed on the server");
    rid = record_id(f, "file");
  } else {
    NasSide& nas = *other.nas();
    std::optional<Fetched> f = fetched(k);
    // A copy not yet made is not made over a file that appeared; a copy
    // made ahead is placed by a rename that replaces nothing, which finds
    // such a file itself (and the root is checked right before it).
    if (!f && nas.occupied(rel)) throw ApiError(409, ErrorKind::Conflict, NAS_APPEARED);
    try {
      // The folders are registered below and fsynced before the row commits.
      if (f)
        nas.place(f->tmp, rel, *l->sha, PlaceIf::absent(), durably(*f));
      else
        nas.upload(local, rel, rel, *l->sha, stop, progress, PlaceIf::absent(), false);
    } catch (const ApiError& e) {
      if (is_conflict(e)) throw ApiError(409, ErrorKind::Conflict, NAS_APPEARED);
      throw;
    }
    _touched_up(nas, rel);
  }
  _file_op_done(Action::PushNew, k);
  state.set_base(id, k, rel, *l->sha, l->size, rid);
  ++r.uploaded;
  state.log(id, "up", rel);
}

void LinkSync::_push_replace(const std::string& k, const FileEntry* l, const FileEntry* o,
                             const BaseRow* b) {
  const std::string rel(l->path);
  std::optional<Id> rid;
  bool stored_other = false;
  try {
    if (CloudSide* c = other.cloud()) {
      std::optional<Fetched> up = fetched(k);
      Json f = up ? std::move(up->answer)
                  : c->upload_replace(local, rel, *l->sha, l->size, *o->rid(), b->sha.text(), stop, progress);
      stored_other = record_sha(f) != *l->sha;
      if (!stored_other) rid = record_id(f, "file");
    } else {
      // The share's own spelling of the name is written, never a twin.
      NasSide& nas = *other.nas();
      if (!nas.unchanged_since_scan(std::string(o->path), o))
        throw ApiError(409, ErrorKind::Conflict, "changed on the NAS");
      if (std::optional<Fetched> f = fetched(k))
        nas.place(f->tmp, std::string(o->path), *l->sha, PlaceIf::scanned(*o), durably(*f));
      else
        nas.upload(local, rel, std::string(o->path), *l->sha, stop, progress, PlaceIf::scanned(*o), false);
      _touched_up(nas, std::string(o->path));
    }
  } catch (const ApiError& e) {
    if (!is_conflict(e)) throw;
    // The other side's file is no longer the version both last agreed on.
    _conflict(k, l, nullptr, b);
    return;
  }
  // The service stored something else than what was sent: not a refusal of
  // the version named, so no conflict copy; the item's error, and the next
  // run compares again.
  if (stored_other) throw ApiError(409, ErrorKind::Conflict, "changed on the server");
  _file_op_done(Action::PushReplace, k);
  state.set_base(id, k, rel, *l->sha, l->size, rid);
  ++r.uploaded;
  state.log(id, "up", rel);
}

void LinkSync::_pull(const std::string& k, const FileEntry* l, const FileEntry* o,
                     const BaseRow*) {
  const std::string rel(o->path);
  // Nothing here may have changed or appeared since the scan. Where this
  // computer spells the name otherwise, no other file may stand at the
  // other side's spelling either (a disk that tells letter case apart).
  if (l ? !local.unchanged_since_scan(std::string(l->path), l) : local.occupied(rel)) return;
  const bool respell = l && l->path != rel;
  if (respell && local.occupied(rel) && !same_file(local, rel, std::string(l->path))) return;

  std::optional<Fetched> f = fetched(k);
  std::shared_ptr<const Dir> folder;  // the temporary file's folder, as tmp_for opened it
  TmpFile tmp(f ? f->tmp : local.tmp_for(rel, &folder));
  // A copy made ahead may come open, for the place to fsync; closed before
  // `tmp` removes the file when the pull ends without placing it.
  platform::File unsynced = f ? std::move(f->file) : platform::File();
  std::optional<platform::FileStatus> synced;
  if (f) {
    synced = f->st;
  } else if (CloudSide* c = other.cloud()) {
    local._seam("download", rel);
    DownloadOptions opt;
    opt.expect_sha = o->sha.text();
    opt.progress = progress;
    opt.stop = stop;
    c->download(*o->rid(), tmp.path(), opt);  // fsyncs what it wrote
    synced = platform::lstat_ns(tmp.path());
  } else {
    local._seam("copy", rel);
    platform::File in = other.nas()->open_file(rel);
    synced = pulled_copy(in, *folder, utf8_of(tmp.path().filename()), *o->sha, stop, progress);
  }

  if (l) {
    if (!local.unchanged_since_scan(std::string(l->path), l)) return;  // changed during the transfer
    if (respell) local.remove_file(std::string(l->path));
  }
  try {
    // The folders are registered below and fsynced before the row commits.
    local.place(tmp.path(), rel, *o->sha,
                l && !respell ? PlaceIf::scanned(*l) : PlaceIf::absent(),
                PlaceDurably{synced, false, f ? f->folder.get() : folder.get(),
                             unsynced.is_open() ? &unsynced : nullptr});
  } catch (const ApiError& e) {
    if (is_conflict(e)) return;  // changed or appeared at the last moment: kept
    throw;
  }
  tmp.placed();
  _touched_up(local, rel);
  _file_op_done(Action::Pull, k);
  state.set_base(id, k, rel, *o->sha, o->size, o->rid());
  ++r.downloaded;
  state.log(id, "down", rel);
}

// ---------------------------------------------------------------- conflicts

namespace {

// The computer's name as one safe part of a file name: control characters
// and what Windows refuses become "_", and its white space is made what the
// service would store (runs of it one blank, none at either end), so that
// neither side's scan skips the copy ("My  PC" gives "My PC").
std::string name_part(const std::string& computer) {
  std::string out;
  for (unsigned char c : computer) {
    bool bad = c < 0x20 || c == 0x7f || std::string_view("/\\<>:\"|?*").find(static_cast<char>(c)) !=
                                              std::string_view::npos;
    out += bad ? '_' : static_cast<char>(c);
  }
  return server_name(out);
}

void trim_blanks_end(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// Cuts `s` on a code-point boundary to at most `cps` code points and
// `bytes` bytes.
std::string cut(std::string_view s, std::size_t cps, std::size_t bytes) {
  return utf8_prefix_bytes(utf8_prefix(s, cps), bytes);
}

constexpr std::size_t NAME_MAX_CPS = 255;    // the service's limit
constexpr std::size_t NAME_MAX_BYTES = 255;  // the disks' limit

}  // namespace

std::string conflict_name(std::string_view rel, const std::tm& when, int n) {
  auto slash = rel.rfind('/');
  std::string folder = slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  std::string stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &when);
  std::string computer = name_part(computer_name());
  std::string dot_ext = ext.empty() ? "" : "." + ext;
  // A name with nothing left after cleaning is left out, blank and all.
  auto tag = [&] {
    return " (conflict " + (computer.empty() ? "" : computer + " ") + stamp +
           (n > 1 ? " " + std::to_string(n) : "") + ")";
  };
  // Too long: the stem gives way first, then the extension, then the name
  // of the computer; the date and the number always stay.
  auto fits = [](const std::string& t) {
    return utf8_length(t) <= NAME_MAX_CPS && t.size() <= NAME_MAX_BYTES;
  };
  auto cut_to_room = [](const std::string& t, const std::string& rest) {
    return cut(t, NAME_MAX_CPS - std::min(NAME_MAX_CPS, utf8_length(rest)),
               NAME_MAX_BYTES - std::min(NAME_MAX_BYTES, rest.size()));
  };
  if (fits(tag() + dot_ext)) {
    stem = cut_to_room(stem, tag() + dot_ext);
  } else {
    stem.clear();
    if (fits(tag())) {
      dot_ext = cut_to_room(dot_ext, tag());
    } else {
      dot_ext.clear();
      const std::string computer_was = computer;
      computer.clear();
      computer = cut_to_room(computer_was, tag() + " ");
      trim_blanks_end(computer);
    }
  }
  // No blank doubled before the tag, none leading the name: the service
  // would store such a name otherwise, and the scans would skip the copy.
  trim_blanks_end(stem);
  std::string out = stem.empty() ? tag().substr(1) + dot_ext : stem + tag() + dot_ext;
  return folder.empty() ? out : folder + "/" + out;
}

std::string conflict_name(std::string_view rel, Clock& clock) {
  std::tm when = clock.local(clock.wall_ns() / 1'000'000'000);
  return conflict_name(rel, when, 1);
}

std::string LinkSync::free_conflict_name(const std::string& rel, const DiskSide* disk, int& n,
                                         const std::tm& when) const {
  auto listed = [](const ScanResult* s, const std::string& k) {
    return s && (s->files.count(k) || s->dirs.count(k));
  };
  for (;; ++n) {
    std::string name = conflict_name(rel, when, n);
    std::string k = key(name);
    if (listed(scan_here_, k) || listed(scan_there_, k) || copies_.count(k)) continue;
    if (disk && disk->occupied(name)) continue;
    return name;
  }
}

std::string LinkSync::cloud_copy_name(const std::string& rel) {
  // The service takes a second file of a name it holds already: the scan's
  // keys and the copies this run made are the only guard.
  const std::tm when = local.clock().local(local.clock().wall_ns() / 1'000'000'000);
  int n = 1;
  std::string copy = free_conflict_name(rel, nullptr, n, when);
  copies_.insert(key(copy));
  return copy;
}

void LinkSync::_conflict(const std::string& k, const FileEntry* l, const FileEntry* o,
                         const BaseRow* b) {
  if (mode == Mode::Backup) return _conflict_backup(k, *l, o, b);
  const std::string rel(l->path);
  const std::tm when = local.clock().local(local.clock().wall_ns() / 1'000'000'000);
  std::string copy;
  for (int n = 1;; ++n) {
    copy = free_conflict_name(rel, &local, n, when);
    try {
      local.rename(rel, copy, false);  // never onto anything
      break;
    } catch (const std::system_error& e) {
      if (is_interrupted(e) || e.code() != std::errc::file_exists) throw;
    }
  }
  copies_.insert(key(copy));
  _touched_up(local, rel);
  _file_op_done(Action::Conflict, k);
  state.drop_base(id, k);
  ++r.conflicts;
  state.log(id, "conflict", rel, "this computer's copy kept as " + copy);
}

namespace {

// The minutes and numbers a conflict copy's name may carry: every place in
// `name` that reads "YYYY-MM-DD HHMM)" or "YYYY-MM-DD HHMM <n>)".
std::vector<std::pair<std::tm, int>> stamps_in(std::string_view name) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > name.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      out = out * 10 + (name[i] - '0');
    }
    return true;
  };
  std::vector<std::pair<std::tm, int>> out;
  for (std::size_t i = 0; i + 16 <= name.size(); ++i) {
    int y, mo, d, h, mi;
    if (!digits(i, 4, y) || name[i + 4] != '-' || !digits(i + 5, 2, mo) || name[i + 7] != '-' ||
        !digits(i + 8, 2, d) || name[i + 10] != ' ' || !digits(i + 11, 2, h) || !digits(i + 13, 2, mi))
      continue;
    std::size_t end = i + 15;
    int n = 1;
    if (end < name.size() && name[end] == ' ') {
      std::size_t len = 0;
      while (end + 1 + len < name.size() && len < 9 && name[end + 1 + len] >= '0' &&
             name[end + 1 + len] <= '9')
        ++len;
      if (len == 0 || !digits(end + 1, len, n)) continue;
      end += 1 + len;
    }
    if (end >= name.size() || name[end] != ')') continue;
    std::tm when{};
    when.tm_year = y - 1900;
    when.tm_mon = mo - 1;
    when.tm_mday = d;
    when.tm_hour = h;
    when.tm_min = mi;
    out.emplace_back(when, n);
  }
  return out;
}

}  // namespace

const FileEntry* LinkSync::sent_copy(const FileEntry& l) const {
  if (!scan_there_ || !l.sha) return nullptr;
  const std::string rel(l.path);
  const auto slash = rel.rfind('/');
  // The copies sit in the file's folder: the keys below it (all, at the top).
  const std::string under = slash == std::string::npos ? "" : key(rel.substr(0, slash + 1));
  for (auto it = scan_there_->files.lower_bound(under); it != scan_there_->files.end(); ++it) {
    const std::string_view k = it->first;
    if (k.substr(0, under.size()) != under) break;
    if (k.find('/', under.size()) != std::string_view::npos) continue;  // in a subfolder
    const FileEntry& e = it->second;
    if (e.busy || e.sha != l.sha || e.size != l.size || copies_.count(std::string(k))) continue;
    const std::string_view name = std::string_view(e.path).substr(e.path.view().rfind('/') + 1);
    if (name.find("(conflict ") == std::string_view::npos) continue;
    for (const auto& [when, n] : stamps_in(name))
      if (key(conflict_name(rel, when, n)) == k) return &e;
  }
  return nullptr;
}

void LinkSync::_conflict_backup(const std::string& k, const FileEntry& l, const FileEntry* o,
                                const BaseRow* b) {
  const std::string rel(l.path);
  std::string copy;
  std::optional<Fetched> up = other.cloud() ? fetched(k) : std::nullopt;
  const FileEntry* sent = up ? nullptr : sent_copy(l);
  if (up) {
    copy = std::move(up->sent_as);  // uploaded ahead, under the name chosen then
  } else if (sent && (other.cloud() || other.nas()->unchanged_since_scan(std::string(sent->path), sent))) {
    // Sent by a run that ended before it could record it: not sent again
    // (its folder on a share is synced again before the row commits).
    copy = sent->path;
    if (NasSide* nas = other.nas()) _touched_up(*nas, copy);
  } else if (CloudSide* c = other.cloud()) {
    copy = cloud_copy_name(rel);
    auto slash = copy.rfind('/');
    c->_seam("upload", copy);
    platform::File src = local.open_file(rel);
    UploadOptions opt;
    opt.folder_id = c->folder_id_for(slash == std::string::npos ? "" : copy.substr(0, slash));
    opt.name = slash == std::string::npos ? copy : copy.substr(slash + 1);
    opt.stop = stop;
    opt.progress = progress;
    c->upload(std::move(src), *l.sha, l.size, opt);
  } else {
    const std::tm when = local.clock().local(local.clock().wall_ns() / 1'000'000'000);
    int n = 1;
    NasSide& nas = *other.nas();
    copy = free_conflict_name(rel, &nas, n, when);
    nas.upload(local, rel, copy, *l.sha, stop, progress, PlaceIf::absent(), false);
    _touched_up(nas, copy);
  }
  copies_.insert(key(copy));
  _file_op_done(Action::Conflict, k);
  std::optional<Id> rid = o && o->rid() ? o->rid() : b ? b->rid : std::nullopt;
  state.set_base(id, k, rel, *l.sha, l.size, rid);
  ++r.conflicts;
  state.log(id, "conflict", rel, "backed up as " + copy + " (the copy there was changed)");
}

// ---------------------------------------------------------------- deletions

bool LinkSync::changed_type(const DiskSide& side, const ScanResult* scan, std::string_view k,
                            const std::string& rel) {
  if (!scan) return false;
  if (scan->dirs.count(k)) return side.kind_at(rel) == FileKind::Directory;
  // The key and the path have their separators at the same places.
  std::size_t kend = k.size(), rend = rel.size();
  for (;;) {
    if (scan->files.count(k.substr(0, kend))) return side.kind_at(rel.substr(0, rend)) == FileKind::Regular;
    kend = k.rfind('/', kend - 1);
    rend = rel.rfind('/', rend - 1);
    if (kend == std::string_view::npos || rend == std::string::npos || kend == 0) return false;
  }
}

bool LinkSync::held_by(const DiskSide& side, const ScanResult* scan, std::string_view k,
                       const std::string& rel) {
  return side.occupied(rel) && !changed_type(side, scan, k, rel);
}

void LinkSync::_delete_here(const std::string& k, const FileEntry* l, const FileEntry*,
                            const BaseRow* b) {
  const std::string rel(l->path), base_rel(b->path);
  if (!local.unchanged_since_scan(rel, l)) return;
  // The share holds something under that name its scan did not list.
  if (NasSide* nas = other.nas();
      nas && (held_by(*nas, scan_there_, k, rel) || held_by(*nas, scan_there_, k, base_rel)))
    return;
  const Removed went = local.remove_file(rel);
  _touched_up(local, rel);
  _file_op_done(Action::DeleteHere, k);
  state.drop_base(id, k);
  ++r.deleted_here;
  state.log(id, "deleted_here", rel,
            went == Removed::Trash  ? "moved to the Recycle Bin / Trash"
            : went == Removed::Kept ? "moved to .qvnsync-deleted on this computer"
                                    : "already gone");
}

void LinkSync::_delete_there(const std::string& k, const FileEntry*, const FileEntry* o,
                             const BaseRow* b) {
  const std::string rel(o->path);
  // This computer holds something under that name its scan did not list.
  if (held_by(local, scan_here_, k, rel) || held_by(local, scan_here_, k, std::string(b->path))) return;
  if (CloudSide* c = other.cloud()) {
    try {
      c->trash_file(*o->rid(), b->sha.text());
    } catch (const ApiError& e) {
      if (!is_conflict(e)) throw;
      return _pull(k, nullptr, o, b);  // changed in the cloud: fetched instead
    }
  } else {
    NasSide& nas = *other.nas();
    if (!nas.unchanged_since_scan(rel, o)) return;
    nas.remove_file(rel);
    _touched_up(nas, rel);
  }
  _file_op_done(Action::DeleteThere, k);
  state.drop_base(id, k);
  ++r.deleted_there;
  state.log(id, "deleted_there", rel,
            cloud ? "moved to Trash in Quilvane Files" : "moved to .qvnsync-deleted on the NAS");
}

// ---------------------------------------------------------------- folder deletions

std::vector<std::string> LinkSync::_folder_deletes(const ScanResult& L, const ScanResult& R,
                                                   const DirMap& Bd) {
  std::vector<const DirMap::value_type*> rows;
  rows.reserve(Bd.size());
  for (const auto& row : Bd) rows.push_back(&row);
  // Deepest first, so a folder comes before its parent; ties in key order.
  std::sort(rows.begin(), rows.end(), [](const DirMap::value_type* a, const DirMap::value_type* b) {
    std::size_t da = depth(a->second.path), db = depth(b->second.path);
    return da != db ? da > db : a->first < b->first;
  });
  std::vector<std::string> standing;
  for (const auto* row : rows) {
    const std::string_view k = row->first;
    if (hidden(L, R, k)) continue;
    const bool here = L.dirs.count(k) != 0, there = R.dirs.count(k) != 0;
    bool gone = true;
    if (!here && there) gone = _remove_folder_there(k, std::string(row->second.path));
    else if (here && !there) gone = _remove_folder_here(k, std::string(row->second.path));
    if (!gone) standing.emplace_back(k);
  }
  return standing;
}

bool LinkSync::_remove_folder_there(std::string_view k, const std::string& rel) {
  if (held_by(local, scan_here_, k, rel)) return false;  // something is there again
  if (CloudSide* c = other.cloud()) {
    bool gone = false;
    _try([&] { gone = c->trash_dir(rel); }, rel);
    return gone;
  }
  return other.nas()->remove_dir_if_emptied(rel);
}

bool LinkSync::_remove_folder_here(std::string_view k, const std::string& rel) {
  if (NasSide* nas = other.nas(); nas && held_by(*nas, scan_there_, k, rel)) return false;
  return local.remove_dir_if_emptied(rel);
}

}  // namespace qvn
