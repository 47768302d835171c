#include "qvnsync/sides/cloud_side.h"

#include <unordered_set>
#include <utility>

#include "qvnsync/api/files_api.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/sides/disk_side.h"
#include "qvnsync/sides/names.h"
#include "qvnsync/storage/state.h"

namespace qvn {
namespace {

// `rel` split at its last "/": (parent path, name).
std::pair<std::string, std::string> split_last(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {std::string(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string join(const std::string& base, const std::string& name) {
  return base.empty() ? name : base + "/" + name;
}

// Asks the service for the checksum of a file whose record lacks one and
// keeps it in the record, the shared tree, for later scans. An answer we
// could not read a record from (not JSON, too large, without its "file")
// or without a usable checksum leaves the file busy and the record as it
// was: the next scan asks again. Failures of the service itself end the
// scan.
void ask_checksum(FilesAPI& api, FileEntry& e, Json& rec, const StopFn& stop) {
  check_stop(stop);
  Json got;
  try {
    got = api.file_hash(*e.rid());
  } catch (const AuthError&) {
    throw;
  } catch (const ApiError& err) {
    if (kind_of(err) != ErrorKind::Server || err.status >= 400) throw;
  }
  auto it = got.is_object() ? got.find("sha256") : got.end();
  if (it != got.end() && it->is_string() && is_digest(it->get_ref<const std::string&>())) {
    e.sha = it->get<std::string>();
    rec["sha256"] = e.sha->hex();
  } else {
    e.busy = true;
  }
}

}  // namespace

// One scan's view of the tree: the path of every folder met so far, by id.
// A folder maps to nullopt when it is not synced: outside the link root, in
// a cycle of parent ids, or at or below a folder whose name is skipped.
struct CloudSide::Scan {
  CloudSide& side;
  const CloudFolders& folders;
  std::unordered_map<Id, std::optional<std::string>> memo;
  // The memo's entry for the top of My Files (a null id).
  bool top_known = false;
  std::optional<std::string> top;

  Scan(CloudSide& s, const CloudFolders& f) : side(s), folders(f) {
    if (side.root_id)
      memo.emplace(*side.root_id, std::string());
    else
      top_known = true, top = std::string();
  }

  // The memo's entry for a folder id (nullopt: the top), or nullptr when
  // the folder was not met yet.
  const std::optional<std::string>* known(const std::optional<Id>& fid) const {
    if (!fid) return top_known ? &top : nullptr;
    auto it = memo.find(*fid);
    return it == memo.end() ? nullptr : &it->second;
  }

  // Why a server name is not synced: a warning reason, an empty text for a
  // silent skip, or nullopt when the name is fine. Folders and files share
  // the rules: not one path component, then not writable here (both with a
  // warning), then the ignore rules (silently), then a name the service
  // would store differently (with a warning, as the local scan gives it:
  // such a file would otherwise be pulled, skipped by the next local scan
  // and taken for deleted here).
  static std::optional<std::string> refuse(const std::string& n) {
    if (bad_component(n)) return std::string(REASON_UNUSABLE);
    if (auto why = bad_for_disk(n)) return why;
    if (ignored(n)) return std::string();
    if (auto why = bad_for_server(n)) return why;
    return std::nullopt;
  }

  // The relative path of a cloud folder below the link root, or nullptr
  // when it is not synced or its parents are missing from the tree.
  const std::string* path_of(const Id& fid) {
    if (auto m = known(fid)) return *m ? &**m : nullptr;

    // Walk up until a folder whose path is known, a cycle, or the top.
    std::vector<Id> chain;
    std::unordered_set<Id> seen;
    std::optional<Id> cur = fid;
    while (cur && !known(cur) && !seen.count(*cur)) {
      seen.insert(*cur);
      const Json* rec = folders.find(*cur);
      if (!rec) return nullptr;  // an orphan: nothing is remembered
      chain.push_back(*cur);
      cur = record_parent(*rec);
    }
    const std::optional<std::string>* start = known(cur);
    if (!start) {
      // A cycle, or the top while the link has a root folder.
      for (const Id& id : chain) memo.insert_or_assign(id, std::nullopt);
      return nullptr;
    }

    // Walk down, naming each folder once.
    std::optional<std::string> base = *start;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (base) {
        std::string n = nfc(record_name(*folders.find(*it), "folder"));
        if (auto why = refuse(n)) {
          if (!why->empty())
            side.warnings.push_back("Skipped cloud folder " + join(*base, n) + ": " + *why);
          base.reset();
        } else {
          base = join(*base, n);
        }
      }
      memo.insert_or_assign(*it, base);
    }
    const auto& mine = memo.at(fid);
    return mine ? &*mine : nullptr;
  }
};

CloudSide::CloudSide(std::shared_ptr<FilesAPI> api_, std::shared_ptr<CloudTree> tree_,
                     std::optional<Id> root_id_, std::string label_)
    : api(std::move(api_)),
      tree(std::move(tree_)),
      root_id(std::move(root_id_)),
      label(std::move(label_)) {}

CloudSide::~CloudSide() = default;

void CloudSide::download(const Id& rid, const std::filesystem::path& to,
                         const DownloadOptions& opt) const {
  api->download(rid, to, opt);
}

Json CloudSide::upload(platform::File src, const std::string& sha, std::int64_t size,
                       const UploadOptions& opt) const {
  return api->upload(std::move(src), sha, size, opt);
}

bool CloudSide::available() const { return !root_id || tree->folders.contains(*root_id); }

namespace {

// The scan's rows as a map. A file the base holds refers to the base row's
// key, and to its path and checksum where they are the same, as a disk
// scan's rows do; the map then keeps the base's text alive.
SortedMap<FileEntry> files_map(std::vector<std::pair<std::string, FileEntry>>&& rows,
                               const std::shared_ptr<const BaseMap>& base) {
  if (!base) return SortedMap<FileEntry>::from(std::move(rows));
  std::vector<SortedMap<FileEntry>::value_type> kept;
  kept.reserve(rows.size());
  TextStore text;
  bool refers = false;
  for (auto& [k, f] : rows) {
    const auto b = base->find(k);
    const bool in_base = b != base->end();
    refers = refers || in_base;
    auto& row = kept.emplace_back(in_base ? b->first : text.add_ref(k), std::move(f));
    keep_referring(row.second, row.first, in_base ? &b->second : nullptr, text);
  }
  rows = {};
  return SortedMap<FileEntry>::from(std::move(kept), std::move(text),
                                    refers ? base->texts() : std::vector<std::shared_ptr<const TextStore>>{});
}

}  // namespace

ScanResult CloudSide::scan(const StopFn& stop, const SharedBase* base) {
  check_stop(stop);  // as every side: a stop asked for before the scan ends it
  ScanResult out;
  dir_ids.clear();
  dir_ids.emplace(std::string(), root_id);
  Scan s(*this, tree->folders);

  // Folders, in the order of the service's answer: the first of two folders
  // with one path key keeps it. The rows are sorted once at the end.
  std::vector<std::pair<std::string, FolderEntry>> dir_rows;
  for (const auto& item : tree->folders) {
    const std::string* p = s.path_of(item.id);
    if (!p || p->empty()) continue;  // the root itself, or not synced
    std::string k = key(*p);
    if (!dir_ids.emplace(k, item.id).second) {
      warnings.push_back("Two cloud folders are both called " + *p + "; only one is synced.");
      continue;
    }
    dir_rows.emplace_back(std::move(k), FolderEntry{*p, item.id});
  }
  out.dirs = SortedMap<FolderEntry>::from(std::move(dir_rows));

  // Files, in the order of the answer. `row_of` finds the row of a path
  // key, and `from` the record each row was built from, for files that
  // share a path key.
  static const std::string top;
  std::vector<Json>& files = tree->files;
  std::vector<std::pair<std::string, FileEntry>> rows;
  std::vector<std::size_t> from;
  std::unordered_map<std::string, std::size_t> row_of;
  rows.reserve(files.size());
  from.reserve(files.size());
  row_of.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    Json& rec = files[i];
    const std::string* parent = &top;
    if (auto folder = record_folder(rec)) {
      parent = s.path_of(*folder);
      if (!parent) continue;
    } else if (root_id) {
      continue;  // at the top of My Files, outside the link root
    }
    std::string n = nfc(record_name(rec, "file"));
    std::string path = join(*parent, n);
    if (auto why = Scan::refuse(n)) {
      if (!why->empty()) warnings.push_back("Skipped cloud file " + path + ": " + *why);
      continue;
    }

    std::string k = key(path);
    auto seen = row_of.find(k);
    const bool twin = seen != row_of.end();
    if (twin) {
      warnings.push_back("Two cloud files are both called " + path +
                         "; syncing the newest one only.");
      // The later updated_at wins (null counts as ""); a tie keeps the first.
      if (!(record_updated_at(rec) > record_updated_at(files[from[seen->second]]))) continue;
    }

    FileEntry e;
    e.path = std::move(path);
    e.size = record_size(rec);
    e.set_rid(record_id(rec, "file"));
    if (auto sha = record_sha(rec)) e.sha = std::move(*sha);
    if (twin) {
      rows[seen->second].second = std::move(e);
      from[seen->second] = i;
    } else {
      row_of.emplace(k, rows.size());
      rows.emplace_back(std::move(k), std::move(e));
      from.push_back(i);
    }
  }
  // Checksums the tree lacks, asked for once every twin is decided: never
  // for a file that is not synced.
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!rows[r].second.sha) ask_checksum(*api, rows[r].second, files[from[r]], stop);
  out.files = files_map(std::move(rows), base ? base->get() : nullptr);
  return out;
}

std::optional<Id> CloudSide::folder_id_for(const std::string& rel_dir) {
  if (rel_dir.empty()) return root_id;
  std::string k = key(rel_dir);
  if (auto it = dir_ids.find(k); it != dir_ids.end()) return it->second;
  auto [parent, name] = split_last(rel_dir);
  std::optional<Id> parent_id = folder_id_for(parent);
  _seam("make_dir", rel_dir);
  Id id = record_id(api->mkdir(parent_id, name), "folder");
  dir_ids.insert_or_assign(std::move(k), id);
  return id;
}

std::optional<Id> CloudSide::make_dir(const std::string& rel) { return folder_id_for(rel); }

Json CloudSide::upload_new(const DiskSide& src, const std::string& rel, const std::string& sha,
                           std::int64_t size, const StopFn& stop, const ProgressFn& progress) {
  auto [parent, name] = split_last(rel);
  _seam("upload", rel);
  platform::File file = src.open_file(rel);
  UploadOptions opt;
  opt.folder_id = folder_id_for(parent);
  opt.name = std::move(name);
  opt.stop = stop;
  opt.progress = progress;
  return api->upload(std::move(file), sha, size, opt);
}

Json CloudSide::upload_replace(const DiskSide& src, const std::string& rel,
                               const std::string& sha, std::int64_t size, const Id& rid,
                               const std::optional<std::string>& base_sha, const StopFn& stop,
                               const ProgressFn& progress) {
  _seam("upload", rel);
  platform::File file = src.open_file(rel);
  UploadOptions opt;
  opt.replace_id = rid;
  opt.base_sha = base_sha;
  opt.stop = stop;
  opt.progress = progress;
  return api->upload(std::move(file), sha, size, opt);
}

Json CloudSide::trash_file(const Id& rid, const std::optional<std::string>& expect_sha) {
  _seam("trash", rid.is_int() ? std::to_string(rid.as_int()) : rid.as_text());
  Json out = api->trash_file(rid, expect_sha);
  trashed_.insert(rid);
  return out;
}

bool CloudSide::trash_dir(const std::string& rel) {
  if (rel.empty()) return false;  // never the linked folder itself
  auto it = dir_ids.find(key(rel));
  if (it == dir_ids.end() || !it->second) return false;
  const Id id = *it->second;
  bool not_empty = false;
  auto trash_folder = [&] {
    try {
      _seam("trash", rel);
      api->trash_folder(id);
    } catch (const AuthError&) {
      throw;
    } catch (const ApiError& e) {
      ErrorKind k = kind_of(e);
      not_empty = k == ErrorKind::NotEmpty;
      if (not_empty || k == ErrorKind::NotFound) return false;
      throw;
    }
    trashed_.insert(id);
    return true;
  };
  if (trash_folder()) return true;
  if (!not_empty) return false;
  // A folder the user emptied may still hold the system's clutter, which no
  // scan lists: when the snapshot shows nothing else in it (but what this
  // side trashed since), the clutter goes to the service's trash first (as
  // the snapshot saw it), then the folder. Whatever else the service holds
  // there keeps the folder.
  for (const auto& f : tree->folders)
    if (record_parent(f.rec) == id && !trashed_.count(f.id)) return false;
  std::vector<std::pair<Id, std::optional<std::string>>> junk;
  for (const Json& rec : tree->files) {
    if (record_folder(rec) != id) continue;
    Id fid = record_id(rec, "file");
    if (trashed_.count(fid)) continue;
    if (!clutter(record_name(rec, "file"))) return false;
    junk.emplace_back(std::move(fid), record_sha(rec));
  }
  if (junk.empty()) return false;
  for (const auto& [fid, sha] : junk) trash_file(fid, sha);
  return trash_folder();
}

}  // namespace qvn
