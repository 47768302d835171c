#include "qvnsync/sides/disk_side.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <ctime>
#include <set>
#include <shared_mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qvnsync/api/sha256.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/platform/huge_pages.h"
#include "qvnsync/sides/names.h"
#include "qvnsync/storage/state.h"

namespace fs = std::filesystem;

namespace qvn {
namespace {

using platform::Dir;
using platform::FileKind;
using platform::FileStatus;

constexpr std::int64_t NS = 1'000'000'000;
// A modification time further ahead than this is not "being written": the
// clock of whoever wrote it was wrong, and the file is hashed like any other.
constexpr std::int64_t FUTURE_SLACK_NS = 3600 * NS;

std::vector<std::string> split(const std::string& rel) {
  std::vector<std::string> out;
  if (rel.empty()) return out;
  out.reserve(static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1);
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    out.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const auto& name : out)
    if (bad_component(name)) throw_os_error(EINVAL, "refusing the path \"" + rel + "\"");
  return out;
}

// Appends join(dir, name) to `out`.
void append_joined(std::string& out, std::string_view dir, std::string_view name) {
  if (!dir.empty()) out.append(dir).push_back('/');
  out.append(name);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  append_joined(out, dir, name);
  return out;
}

// Appends key(join(dir, name)) to `out`, for a name of plain ASCII,
// `dir_key` being key(dir).
void append_ascii_key_below(std::string& out, std::string_view dir_key, std::string_view name) {
  if (!dir_key.empty()) out.append(dir_key).push_back('/');
  const std::size_t at = out.size();
  out.append(name);
  for (auto c = out.begin() + static_cast<std::ptrdiff_t>(at); c != out.end(); ++c)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
}

std::string last_of(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

fs::path normal_root(const std::string& text) {
  fs::path p = path_from_utf8(text).lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool is_absent(const std::system_error& e) {
  return e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory;
}

// "report.pdf" -> ("report", ".pdf"); ".env" and "README" have no extension.
std::pair<std::string, std::string> stem_ext(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

bool _is_junction(const fs::path& p) { return platform::is_junction(p); }

std::mutex& folder_write_lock(const Dir& dir) {
  static std::mutex locks[64];
  return locks[std::hash<fs::path::string_type>{}(dir.path().native()) % std::size(locks)];
}

DiskSide::DiskSide(const std::string& root_text, State& state_, std::string label_, Clock& clock,
                   platform::Trash* trash)
    : root(normal_root(root_text)),
      state(state_),
      label(std::move(label_)),
      clock_(clock),
      trash_(trash) {
  root_text_ = utf8_of(root);
  if (root_text_.empty() || root_text_.back() != fs::path::preferred_separator)
    root_text_ += static_cast<char>(fs::path::preferred_separator);
}

bool DiskSide::available() const {
  try {
    auto st = platform::stat_ns(root);
    return st && st->kind == FileKind::Directory;
  } catch (const std::exception&) {
    return false;
  }
}

void DiskSide::hold_root(std::string missing) {
  forget_folders();
  missing_text_ = std::move(missing);
  std::optional<FileStatus> id;
  Dir top;
  try {
    top = Dir::open(root);
    id = top.stat(".");
  } catch (const std::system_error& err) {
    if (is_interrupted(err)) throw;
  }
  if (!id || id->kind != FileKind::Directory) throw ApiError(0, ErrorKind::Missing, missing_text_);
  held_root_ = std::make_shared<const Kept>(std::move(top), nullptr, open_.alive);
  held_id_ = id;
}

void DiskSide::check_root() const {
  if (!held_id_) return;
  std::optional<FileStatus> now;
  try {
    now = platform::stat_ns(root);
  } catch (const std::system_error&) {
    // unreadable counts as not there
  }
  if (!now || now->kind != FileKind::Directory || !now->same_file(*held_id_))
    throw ApiError(0, ErrorKind::Missing, missing_text_);
}

std::string DiskSide::cache_text(const std::string& disk_rel) const {
  std::string out;
  out.reserve(root_text_.size() + disk_rel.size());
  out.append(root_text_).append(disk_rel);
  if constexpr (fs::path::preferred_separator != '/')
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(root_text_.size()), out.end(), '/',
                 static_cast<char>(fs::path::preferred_separator));
  return out;
}

std::string DiskSide::cache_text(const std::vector<std::string>& names) const {
  std::size_t size = root_text_.size();
  for (const auto& n : names) size += n.size() + 1;
  std::string out;
  out.reserve(size);
  out.append(root_text_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(static_cast<char>(fs::path::preferred_separator));
    out.append(names[i]);
  }
  return out;
}

std::vector<std::string> DiskSide::disk_names(const std::string& rel, bool last_is_dir) const {
  std::vector<std::string> names = split(rel);
  // The key of a path of plain ASCII is its text in lower case, and the key
  // of each of its folders a prefix of that: one key serves them all.
  std::shared_lock g(names_m_);  // make_dir adds spellings while transfers run
  const bool ascii = std::all_of(rel.begin(), rel.end(), [](char c) { return (c & 0x80) == 0; });
  const std::string whole = ascii && !dir_names_.empty() ? key(rel) : std::string();
  std::size_t end = 0;  // the length of the first i + 1 names in `rel`
  for (std::size_t i = 0; i < names.size(); ++i) {
    end += (i > 0 ? 1 : 0) + names[i].size();
    bool last = i + 1 == names.size();
    if (last && !last_is_dir) {
      auto f = file_names_.find(rel);
      if (f != file_names_.end()) names[i] = f->second;
    } else if (!dir_names_.empty()) {
      auto d = ascii ? dir_names_.find(std::string_view(whole).substr(0, end))
                     : dir_names_.find(key(std::string_view(rel).substr(0, end)));
      if (d != dir_names_.end()) names[i] = d->second;
    }
  }
  return names;
}

fs::path DiskSide::abs(const std::string& rel) const {
  fs::path p = root;
  for (const auto& name : disk_names(rel, false)) p /= path_from_utf8(name);
  return p;
}

// Closes the folders kept open when the operation it guards fails.
struct DiskSide::ForgetOnError {
  const DiskSide& side;
  const int unwinding = std::uncaught_exceptions();
  ~ForgetOnError() {
    if (std::uncaught_exceptions() > unwinding) side.forget_folders();
  }
};

void DiskSide::forget_folders() const {
  OpenFolders::Recent gone;  // closed outside the lock
  std::lock_guard g(open_.m);
  gone.swap(open_.lru);
  open_.by_path.clear();
}

std::shared_ptr<const DiskSide::Kept> DiskSide::kept_at(std::string_view path) const {
  auto it = open_.by_path.find(path);
  if (it == open_.by_path.end()) return nullptr;
  return it->second.folder.lock();
}

void DiskSide::keep_recent(std::string_view path, std::shared_ptr<const Kept> folder,
                           OpenFolders::Recent& gone) const {
  auto at = open_.by_path.find(path);
  if (at == open_.by_path.end()) at = open_.by_path.try_emplace(std::string(path)).first;
  auto& known = at->second;
  if (known.recent) {
    open_.lru.splice(open_.lru.begin(), open_.lru, *known.recent);
  } else {
    known.folder = folder;
    open_.lru.emplace_front(path, std::move(folder));
    known.recent = open_.lru.begin();
  }
  // Beyond the bounds the least recent go; one still in use elsewhere stays
  // open and findable, the others close.
  while (open_.lru.size() > OpenFolders::KEPT ||
         (open_.lru.size() > 1 && open_.alive.load() > OpenFolders::HELD + gone.size())) {
    auto last = std::prev(open_.lru.end());
    if (auto k = open_.by_path.find(last->first); k != open_.by_path.end()) k->second.recent.reset();
    gone.splice(gone.end(), open_.lru, last);
  }
  // Folders closed since are forgotten now and then: the map stays about
  // the size of what is open.
  if (open_.by_path.size() >= open_.sweep_at) {
    std::erase_if(open_.by_path, [&](const auto& e) {
      return !e.second.recent && e.second.folder.expired();
    });
    open_.sweep_at = std::max<std::size_t>(4 * OpenFolders::HELD, 2 * open_.by_path.size());
  }
}

Dir DiskSide::open_sub(const Dir& d, const std::string& name, bool make) const {
  Dir next;
  if (!make) {
    next = d.sub(name);
  } else {
    // Mostly the folder is there: made only when opening it finds none.
    try {
      next = d.sub(name);
    } catch (const std::system_error& err) {
      if (err.code() != std::errc::no_such_file_or_directory) throw;
      next = d.sub_make(name);
    }
  }
  ++folder_opens_;
  return next;
}

std::shared_ptr<const DiskSide::Kept> DiskSide::open_kept(const std::vector<std::string>& names,
                                                          std::size_t n, bool make) const {
  // paths(i): the path of the first i names, a prefix of one text.
  std::string whole;
  std::size_t size = 0;
  for (std::size_t i = 0; i < n; ++i) size += names[i].size() + 1;
  whole.reserve(size);
  std::vector<std::size_t> ends(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) whole.push_back('/');
    whole.append(names[i]);
    ends[i + 1] = whole.size();
  }
  auto paths = [&](std::size_t i) { return std::string_view(whole).substr(0, ends[i]); };
  OpenFolders::Recent gone;  // closed when this returns, outside the lock
  // The deepest folder of the path still open, or the root; it and those
  // above it are the most recently used: a walk into the next branch
  // starts from them.
  auto deepest = [&](std::size_t& at) {
    std::shared_ptr<const Kept> d;
    for (at = n; at > 0; --at)
      if ((d = kept_at(paths(at)))) break;
    if (!d) return held_root_;
    for (std::size_t i = at - 1; i > 0; --i)
      if (auto k = open_.by_path.find(paths(i)); k != open_.by_path.end() && k->second.recent)
        open_.lru.splice(open_.lru.begin(), open_.lru, *k->second.recent);
    keep_recent(paths(at), d, gone);  // the most recent of all
    return d;
  };
  std::size_t at = 0;
  {
    std::lock_guard g(open_.m);
    auto d = deepest(at);
    if (at == n) return d;
  }
  // Some folder of the path is not open: one walk opens folders at a time,
  // so another that entered the same folder meanwhile is found, not
  // opened a second time.
  std::lock_guard opening(open_.opening);
  std::shared_ptr<const Kept> d;
  {
    std::lock_guard g(open_.m);
    d = deepest(at);
  }
  for (std::size_t i = at; i < n; ++i) {
    Dir next = open_sub(d->dir, names[i], make);
    d = std::make_shared<const Kept>(std::move(next), std::move(d), open_.alive);
    std::lock_guard g(open_.m);
    keep_recent(paths(i + 1), d, gone);
  }
  return d;
}

std::shared_ptr<const Dir> DiskSide::open_folder(const std::vector<std::string>& names, std::size_t n,
                                                 bool make) const {
  if (held_id_) {
    std::shared_ptr<const Kept> k = open_kept(names, n, make);
    return std::shared_ptr<const Dir>(k, &k->dir);
  }
  auto d = std::make_shared<const Dir>(Dir::open(root));
  ++folder_opens_;
  for (std::size_t i = 0; i < n; ++i) d = std::make_shared<const Dir>(open_sub(*d, names[i], make));
  return d;
}

std::vector<std::shared_ptr<const Dir>> DiskSide::folders_up(const std::string& rel) const {
  std::vector<std::shared_ptr<const Dir>> out;
  if (!held_id_) return out;
  try {
    std::vector<std::string> names = disk_names(rel, false);
    if (names.empty()) return out;
    for (auto k = open_kept(names, names.size() - 1, false); k; k = k->parent)
      out.emplace_back(k, &k->dir);
  } catch (const std::system_error& err) {
    forget_folders();  // the failure may come from a folder changed meanwhile
    if (is_interrupted(err)) throw;
    out.clear();
  }
  return out;
}

std::vector<std::string> DiskSide::file_names(const std::string& rel) const {
  std::vector<std::string> names = disk_names(rel, false);
  if (names.empty()) throw_os_error(EINVAL, "refusing the path \"" + rel + "\"");
  return names;
}

std::shared_ptr<const Dir> DiskSide::open_parent(const std::string& rel, bool make, std::string* name) const {
  std::vector<std::string> names = file_names(rel);
  auto d = open_folder(names, names.size() - 1, make);
  if (name) *name = std::move(names.back());
  return d;
}

// ---------------------------------------------------------------- scan

namespace {

// Threads of one scan: reading statuses and hashing go faster on a few
// (the kernel looks names up in parallel), and a run scans both sides at
// once. Two at most: more bought little wall time even on idle cores, and
// on a busy computer they cost CPU time (contention on the allocator and
// the walk's queue) and memory (more rows kept before the base arrives).
std::size_t scan_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw / 4, 1, 2);
}

}  // namespace

struct DiskSide::Walk {
  Walk(DiskSide& s, const StopFn& st, std::int64_t now, const SharedBase* b)
      : side(s), stop(st), now_ns(now), shared(b) {
    spare.reserve(SPARE_BLOCKS);
  }

  DiskSide& side;
  const StopFn& stop;
  std::int64_t now_ns;
  const SharedBase* shared;  // may be null
  ScanResult out;
  // What the walk of one folder found. Its subfolders are parts of their
  // own, walked by any thread of the walk and merged after it in the order
  // a walk on one thread meets them (the warnings keep that order).
  using FileRows = std::vector<std::pair<std::string_view, FileEntry>>;
  using FoundDirs = std::vector<std::pair<std::string_view, FolderEntry>>;
  using DirRows = std::vector<SortedMap<FolderEntry>::value_type>;  // text in dir_text or the base's
  using KeptRows = std::vector<SortedMap<FileEntry>::value_type>;
  struct Part {
    std::string_view key;  // the folder's path key, in dir_text or the base's; "" for the root
    // Its files are rows[files_at, files_at + files_n), sorted by key;
    // its folders are `dirs`, sorted by key. One row per key.
    std::size_t files_at = 0, files_n = 0;
    DirRows dirs;
    // (key, name on the disk) of its folders: views of the folder's
    // listing until keep_rows copies them into the walk's dir_names_text.
    std::vector<std::pair<std::string_view, std::string_view>> dir_names;
    std::vector<std::unique_ptr<Part>> subs;  // in the order entered
    // What few folders have, made when first needed: a walk holds a part
    // for every folder until it ends.
    struct Rare {
      std::set<std::string> unlisted;
      std::vector<std::pair<std::string, std::string>> links;  // ScanResult::links
      std::vector<std::string> warnings;
      // Cache rows of files found gone: abspaths, and abspath prefixes of
      // folders found gone (every row below them).
      std::vector<std::string> gone, gone_under;
      std::vector<std::pair<std::string, std::string>> file_names;
    };
    std::unique_ptr<Rare> rare;
    Rare& more() {
      if (!rare) rare = std::make_unique<Rare>();
      return *rare;
    }
  };
  struct Block;
  // The cache rows of one subtree in a block read by a folder above it:
  // rows[begin, end), each path without its first `strip` bytes (the names
  // of the folders down to the subtree's own).
  struct Ahead {
    std::shared_ptr<const Block> block;  // none: the subtree was not read ahead
    std::size_t begin = 0, end = 0, strip = 0;
  };
  // A folder to enter: `name` in `parent`, walked into `part`; `ahead`:
  // its cache rows, when a folder above read them.
  struct Task {
    std::shared_ptr<const Dir> parent;
    std::string name, rel, disk_rel, key;
    Part* part = nullptr;
    Ahead ahead;
  };
  // The files of every folder, each folder's rows together, appended as
  // folders are walked and put in key order in place at the end: one copy
  // of the scan's rows at any time.
  KeptRows rows;
  TextStore keys;  // where the keys of `rows` lie, but for those in `lent`
  std::vector<std::shared_ptr<const TextStore>> lent;  // the base's text, once rows refer to it
  // The keys and paths of the first `early_n` rows, kept while the base
  // was still being read (see keep_rows).
  TextStore early;
  std::size_t early_n = 0;
  // The keys and paths of every part's folder rows, which end up the
  // scan's as they are.
  TextStore dir_text;
  // The keys and names on the disk of every part's folders, which end up
  // the side's (dir_names_).
  TextStore dir_names_text;
  // The text of the base's folder rows, once folder rows refer to it.
  std::vector<std::shared_ptr<const TextStore>> dirs_lent;
  std::mutex rows_m;  // rows, keys, lent, early, dir_text, dir_names_text, dirs_lent
  // Cache rows found gone, from every part: abspaths, and the abspath
  // prefixes of folders found gone.
  std::vector<std::string> gone, gone_under;

  // The checksum cache rows of one folder, read as the walk enters it
  // (State::cached_in): its files by name as the disk spells them, sorted,
  // the names end to end in `names`; and the names of its subfolders that
  // have rows below them.
  struct Cached {
    std::uint32_t at = 0, len = 0;  // the name: names.substr(at, len)
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    Digest sha;
    bool seen = false;  // the walk met a file of this name
  };
  // The cache rows of subfolders that one folder's read read ahead: their
  // paths from that folder on ("sub/x/a.txt"), end to end in `paths`, in
  // abspath order. The walks of those subfolders share it.
  struct Block {
    std::vector<Cached> rows;
    std::string paths;
  };
  // A folder's read reads ahead at most this many rows of its subfolders in
  // all; the other subfolders read their own rows when the walk enters
  // them. So a small subtree costs one query, not one per folder, and a
  // scan holds no more than a few of these at once, never the cache of a
  // whole large tree.
  static constexpr std::size_t AHEAD_ROWS = 4096;
  // Blocks whose walks are done, kept for the next folder that reads ahead:
  // a fresh block's pages each cost a fault as they are first filled, a
  // kept one's are filled again for free. Declared before anything that
  // holds a block, so every block is back before these go.
  static constexpr std::size_t SPARE_BLOCKS = 16;
  std::mutex spare_m;
  std::vector<std::unique_ptr<Block>> spare;
  std::shared_ptr<Block> new_block() {
    std::unique_ptr<Block> b;
    {
      std::lock_guard g(spare_m);
      if (!spare.empty()) {
        b = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!b) {
      b = std::make_unique<Block>();
      b->rows.reserve(AHEAD_ROWS);  // pages only as they are filled
    }
    return std::shared_ptr<Block>(b.release(), [this](Block* done) { give_back(done); });
  }
  void give_back(Block* done) noexcept {
    std::unique_ptr<Block> b(done);
    b->rows.clear();
    b->paths.clear();
    std::lock_guard g(spare_m);
    if (spare.size() < SPARE_BLOCKS) spare.push_back(std::move(b));  // room reserved: no throw
  }
  struct FolderCache {
    std::string prefix;  // the folder's abspath as the cache spells it, with the separator
    std::vector<Cached> rows;
    std::string names;                   // the names of `rows`, when this folder read them,
    std::shared_ptr<const Block> block;  // or in this block's paths, when read ahead
    std::vector<std::string> below;
    // The rows of subfolders read ahead, each subtree whole, by name.
    std::vector<std::pair<std::string, Ahead>> ahead;
    Ahead take_ahead(std::string_view name) {
      auto it = std::lower_bound(ahead.begin(), ahead.end(), name,
                                 [](const auto& a, std::string_view n) { return a.first < n; });
      if (it == ahead.end() || it->first != name) return {};
      return std::move(it->second);
    }
    std::string_view name_of(const Cached& c) const {
      return std::string_view(block ? block->paths : names).substr(c.at, c.len);
    }
    Cached* find(std::string_view name) {
      auto it = std::lower_bound(rows.begin(), rows.end(), name,
                                 [&](const Cached& c, std::string_view n) { return name_of(c) < n; });
      return it != rows.end() && name_of(*it) == name ? &*it : nullptr;
    }
  };

  // One name of a folder's listing. It lies in the listing, its path and
  // key in the folder's texts, which outlive the items.
  struct Item {
    std::string_view name;  // as listed
    std::string_view rel;   // NFC relative path
    std::string_view key;
    std::string disk_rel;   // a folder's relative path as spelled on the disk
    bool dir = false;
    bool unreadable = false;  // status could not be read
    bool twin = false;        // another item here has the same key
    bool warns = false;       // the first twin of its key: names them in a warning
    bool shadowed = false;    // a twin whose key another one of its kind stands for
    FileStatus st;
  };

  // The folders still to enter, taken last in first out (so few folders
  // are held open at once) by `threads` threads at once; with one, each is
  // entered where it is met, as a plain recursive walk.
  std::size_t threads = 1;
  std::mutex m;
  std::condition_variable cv;
  // Rows kept before the run's base is read cost a copy of their text and
  // a move once it is: until it comes, the walk's own thread walks alone
  // and the others wait on `held` (woken when it comes or the walk ends).
  std::condition_variable held;
  bool base_in = true;  // no base to wait for, or it came (under m)
  std::optional<SharedBase::Listening> listening;
  std::vector<Task> todo;
  std::size_t running = 0;
  std::exception_ptr fatal;      // the first failure that ends the scan
  std::atomic<bool> failed{false};
  std::mutex stop_m;             // the caller's stop is called by one thread at a time
  const StopFn walk_stop = [this] {
    if (failed) return true;
    std::lock_guard g(stop_m);
    return stop && stop();
  };

  void fault(std::string_view op, std::string_view rel) {
    if (side._fault) side._fault(op, std::string(rel));
  }

  void submit(Task t) {
    if (threads <= 1) return enter(t);
    {
      std::lock_guard g(m);
      todo.push_back(std::move(t));
    }
    cv.notify_one();
  }

  // Keeps the first failure; the walk's stop then tells every thread.
  void end_with(std::exception_ptr e) {
    std::lock_guard g(m);
    if (!fatal) fatal = std::move(e);
    failed = true;
  }

  // Runs tasks until none is left or running; on every thread of the walk.
  // A thread that may `hold_back` first waits for the run's base.
  void work(bool hold_back) {
    std::unique_lock lk(m);
    if (hold_back) held.wait(lk, [&] { return base_in || failed || running == 0; });
    for (;;) {
      cv.wait(lk, [&] { return !todo.empty() || running == 0; });
      if (todo.empty()) break;  // and nothing running: the walk is done
      Task t = std::move(todo.back());
      todo.pop_back();
      ++running;
      lk.unlock();
      try {
        enter(t);
      } catch (...) {
        end_with(std::current_exception());
      }
      lk.lock();
      --running;
      if (running == 0 && todo.empty()) break;
    }
    lk.unlock();
    cv.notify_all();
    held.notify_all();
  }

  // Enters one folder; one that cannot be opened or listed is a blind spot.
  void enter(Task& t) {
    Part& p = *t.part;
    // The folder's cache rows are not looked at, so they all stay.
    auto blind = [&] { p.more().unlisted.insert(t.key); };
    std::shared_ptr<Dir> sub;
    try {
      fault("list", t.rel);
      sub = std::make_shared<Dir>(t.parent->sub(t.name));
    } catch (const std::system_error& err) {
      if (is_interrupted(err)) throw;
      return blind();
    }
    try {
      folder(std::move(sub), t.rel, t.disk_rel, p, std::move(t.ahead));
    } catch (const std::system_error& err) {
      if (is_interrupted(err)) throw;
      blind();
    }
  }

  // The walk from the root, on `threads` threads; the parts merged.
  void walk(Dir top) {
    Part root;
    if (threads <= 1) {
      folder(std::make_shared<Dir>(std::move(top)), "", "", root, Ahead{});
    } else {
      {
        std::lock_guard g(m);
        ++running;  // the root's own listing below
        base_in = !shared;
      }
      if (shared) listening.emplace(shared->listen([this] {
        {
          std::lock_guard g(m);
          base_in = true;
        }
        held.notify_all();
      }));
      std::vector<std::thread> helpers;
      for (std::size_t i = 1; i < threads; ++i) {
        try {
          helpers.emplace_back([this] {
            try {
              WriteScope::Joined joined(side.state);  // checksum rows go into the scan's batch
              work(true);
            } catch (...) {
              end_with(std::current_exception());
            }
          });
        } catch (const std::system_error&) {
          break;  // no more threads to be had: the walk goes on with those it has
        }
      }
      try {
        folder(std::make_shared<Dir>(std::move(top)), "", "", root, Ahead{});
      } catch (...) {
        end_with(std::current_exception());
      }
      {
        std::lock_guard g(m);
        --running;
      }
      cv.notify_all();
      work(false);
      for (auto& h : helpers) h.join();
      listening.reset();
      if (fatal) std::rethrow_exception(fatal);
    }
    // No folder reads ahead any more: the kept blocks go before the rows
    // are put in order, the part of a scan that needs the most memory.
    spare.clear();
    // Rows kept before the base was read (before `permute` moves them).
    if (early_n) {
      if (auto base = shared->get()) share_early(*base);
    }
    merge(root);
    side.dir_names_text_ = std::move(dir_names_text);  // the side's spellings refer to it
    std::vector<std::uint32_t> order;
    order.reserve(rows.size());
    KeptDirs dirs;
    dirs.rows.reserve(count_dirs(root));
    collect(root, order, dirs);
    root.subs.clear();  // the parts are used up
    permute(rows, order);
    order = {};
    std::vector<std::shared_ptr<const TextStore>> lent_text = std::move(lent);
    if (early_n) lent_text.push_back(std::make_shared<TextStore>(std::move(early)));  // the base never came
    out.files = SortedMap<FileEntry>::from(std::move(rows), std::move(keys), std::move(lent_text));
    out.dirs = SortedMap<FolderEntry>::from(std::move(dirs.rows), std::move(dir_text), std::move(dirs_lent));
  }

  // Appends a folder's file rows (sorted) to `rows`. A file the base holds
  // under the same key refers to the base's text (its key, and its path
  // when it is spelled the same); any other's key and path go to `keys`.
  // While a run's base is still being read, they go to `early` instead,
  // until the first folder kept after the read moves them (see share_early).
  // Its folder rows (sorted) become the part's, their text in dir_text.
  void keep_rows(FileRows& files, FoundDirs& dirs, Part& part) {
    std::shared_ptr<const BaseMap> base = shared ? shared->get() : nullptr;
    std::vector<const BaseMap::value_type*> in_base = look_up(base.get(), files);
    std::lock_guard g(rows_m);
    if (shared && !base && (base = shared->get())) {
      // It came while this thread waited: these rows refer to it like any
      // kept after, so the early rows stay the first `early_n` alone.
      in_base = look_up(base.get(), files);
    }
    if (base && early_n) share_early(*base);
    TextStore& store = shared && !base ? early : keys;
    part.files_at = rows.size();
    part.files_n = files.size();
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto& [k, f] = files[i];
      const BaseMap::value_type* b = base ? in_base[i] : nullptr;
      auto& row = rows.emplace_back(b ? b->first : store.add_ref(k), std::move(f));
      keep_referring(row.second, row.first, b ? &b->second : nullptr, store);
      if (b && lent.empty()) lent = base->texts();
    }
    if (shared && !base) early_n = rows.size();
    keep_dir_rows(dirs, part);
  }
  // The folder rows of keep_rows, with rows_m held. A folder the base's
  // folder rows hold refers to their text as a file does to the base's.
  void keep_dir_rows(FoundDirs& dirs, Part& part) {
    for (auto& [k, n] : part.dir_names) {
      k = dir_names_text.add(k);
      n = dir_names_text.add(n);
    }
    const std::shared_ptr<const DirMap> in_base = shared ? shared->dirs() : nullptr;
    part.dirs.reserve(dirs.size());
    for (auto& [k, d] : dirs) {
      const DirMap::value_type* b = nullptr;
      if (in_base) {
        auto at = in_base->find(k);
        if (at != in_base->end()) b = &*at;
      }
      auto& row = part.dirs.emplace_back(b ? b->first : dir_text.add_ref(k), std::move(d));
      keep_referring(row.second, row.first, b ? &b->second : nullptr, dir_text);
      if (b && dirs_lent.empty()) dirs_lent = in_base->texts();
    }
  }
  // The base row of each of `files` (sorted by key), or null; none without
  // a base.
  static std::vector<const BaseMap::value_type*> look_up(const BaseMap* base, const FileRows& files) {
    std::vector<const BaseMap::value_type*> out;
    if (!base) return out;
    out.reserve(files.size());
    BaseFinder find(*base);
    for (const auto& [k, f] : files) out.push_back(find(k));
    return out;
  }
  // Finds base rows for keys that mostly come in key order, as a folder's
  // files do: each search starts where the last one ended and strides out
  // from there, so the next file of a folder costs a compare or two where a
  // search of the whole base costs some seventeen.
  class BaseFinder {
   public:
    explicit BaseFinder(const BaseMap& base) : begin_(base.begin()), end_(base.end()), at_(begin_) {}
    const BaseMap::value_type* operator()(std::string_view k) {
      auto below = [](const BaseMap::value_type& row, std::string_view key) { return row.first < key; };
      BaseMap::const_iterator from = at_, to = end_;
      if (from == begin_ || !(std::prev(from)->first < k)) {
        from = begin_;  // the first, or behind the last one: the whole base
      } else {
        for (std::ptrdiff_t step = 1; step < to - from; step *= 2) {
          if (!below(from[step - 1], k)) {
            to = from + step;
            break;
          }
          from += step;
        }
      }
      at_ = std::lower_bound(from, to, k, below);
      if (at_ == end_ || at_->first != k) return nullptr;
      return &*at_++;
    }

   private:
    BaseMap::const_iterator begin_, end_, at_;
  };
  // Moves the text of the rows kept before the base was read (the first
  // `early_n`) to the base's or to `keys`, and frees `early`. With rows_m
  // held, or the walk's threads ended.
  void share_early(const BaseMap& base) {
    BaseFinder find(base);  // each folder's rows lie together, in key order
    for (std::size_t i = 0; i < early_n; ++i) {
      auto& [k, f] = rows[i];
      const BaseMap::value_type* b = find(k);
      const bool in_base = b != nullptr;
      const TextRef key = in_base ? b->first : keys.add_ref(k);
      // Out of `early`, which goes below.
      keep_referring(f, key.view(), in_base ? &b->second : nullptr, keys);
      k = key;
      if (in_base && lent.empty()) lent = base.texts();
    }
    early_n = 0;
    early = TextStore();
  }

  static std::size_t count_dirs(const Part& p) {
    std::size_t n = p.dirs.size();
    for (const auto& sub : p.subs) n += count_dirs(*sub);
    return n;
  }

  // Lists where each file row goes (`order`) and moves the folder rows
  // into `dirs` (their text stays in dir_text), for `p` and everything below it, in key order without
  // sorting: every key below a subfolder begins with the subfolder's key
  // and "/", so its part goes where that prefix sorts among the folder's
  // own rows.
  struct KeptDirs {
    std::vector<SortedMap<FolderEntry>::value_type> rows;  // their text lies in dir_text or the base's
    void take(SortedMap<FolderEntry>::value_type& d) { rows.push_back(std::move(d)); }
  };
  void collect(Part& p, std::vector<std::uint32_t>& order, KeptDirs& dirs) const {
    std::vector<std::pair<std::string, Part*>> subs;
    subs.reserve(p.subs.size());
    for (auto& sub : p.subs) subs.emplace_back(std::string(sub->key) + "/", sub.get());
    std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t f = p.files_at;
    const std::size_t f_end = p.files_at + p.files_n;
    auto d = p.dirs.begin();
    for (auto& [prefix, sub] : subs) {
      for (; f != f_end && rows[f].first < prefix; ++f) order.push_back(static_cast<std::uint32_t>(f));
      for (; d != p.dirs.end() && d->first < prefix; ++d) dirs.take(*d);
      collect(*sub, order, dirs);
    }
    for (; f != f_end; ++f) order.push_back(static_cast<std::uint32_t>(f));
    for (; d != p.dirs.end(); ++d) dirs.take(*d);
    p.dirs = {};
  }

  // Puts rows[order[i]] at i for every i, in place, following each cycle
  // of the permutation once (`order` is used up as the record of what is
  // done). Indices fit 32 bits: 2^32 rows would take far more memory than
  // any machine has.
  static void permute(KeptRows& rows, std::vector<std::uint32_t>& order) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (order[i] == i) continue;
      auto first = std::move(rows[i]);
      for (std::size_t j = i;;) {
        const std::size_t from = order[j];
        order[j] = static_cast<std::uint32_t>(j);
        if (from == i) {
          rows[j] = std::move(first);
          break;
        }
        rows[j] = std::move(rows[from]);
        j = from;
      }
    }
  }

  void merge(Part& p) {
    if (Part::Rare* r = p.rare.get()) {
      for (auto& w : r->warnings) side.warnings.push_back(std::move(w));
      out.unlisted.merge(r->unlisted);
      for (auto& l : r->links) out.links.push_back(std::move(l));
      for (auto& g : r->gone) gone.push_back(std::move(g));
      for (auto& g : r->gone_under) gone_under.push_back(std::move(g));
      for (auto& [k, n] : r->file_names) side.file_names_.insert_or_assign(std::move(k), std::move(n));
      p.rare.reset();
    }
    for (const auto& [k, n] : p.dir_names) side.dir_names_.insert_or_assign(k, n);
    p.dir_names = {};
    for (auto& sub : p.subs) merge(*sub);
  }

  void folder(std::shared_ptr<const Dir> dir_ptr, const std::string& rel, const std::string& disk_rel,
              Part& part, Ahead ahead) {
    const Dir& dir = *dir_ptr;
    check_stop(walk_stop);
    const Dir::Listing listed = sorted_listing(dir);
    FolderCache cache = folder_cache(disk_rel, std::move(ahead), listed.items.size());
    // Names the walk saw but does not look into (skipped names, letter-case
    // twins, unreadable files, junctions): their cache rows stay.
    std::vector<std::string_view> kept;

    // The items' paths and keys, each made in `scratch` (no string of its
    // own per name) and kept in `texts` until the folder is done: room for
    // both of every name at once, unless NFC makes a name longer.
    TextStore texts(2 * (listed.names.size() + listed.items.size() * (rel.size() + 1)));
    std::string scratch;
    std::vector<Item> items;
    items.reserve(listed.items.size());
    for (const auto& e : listed.items) {
      Item it;
      it.name = listed.name(e);
      if (ignored(it.name)) continue;
      FileKind kind = e.kind;
      // Most names are plain ASCII, their own NFC form: no copy for them.
      std::string normal;
      std::string_view n = it.name;
      const bool ascii =
          std::none_of(n.begin(), n.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      if (!ascii) n = normal = nfc(it.name);
      scratch.clear();
      append_joined(scratch, rel, n);
      it.rel = texts.add(scratch);
      // Links and junctions give no entry; the engine hears of them.
      auto link = [&] { part.more().links.emplace_back(key(it.rel), it.rel); };
      if (kind == FileKind::Symlink) {
        link();
        continue;
      }
      if (kind == FileKind::Other) continue;
      if (kind != FileKind::Directory) {
        // Exactly one status read per file, none per folder.
        try {
          fault("stat", it.rel);
          auto st = dir.stat(it.name);
          if (!st) continue;  // gone since the listing
          it.st = *st;
          kind = st->kind;
        } catch (const std::system_error& err) {
          if (is_interrupted(err)) throw;
          // Not read (that would fetch it) and not gone: said, and kept.
          if (err.code() == platform::content_elsewhere_error())
            part.more().warnings.push_back("Skipped " + std::string(it.rel) + ": " + err.code().message());
          it.unreadable = true;
        }
        if (!it.unreadable && kind != FileKind::Regular && kind != FileKind::Directory) {
          if (kind == FileKind::Symlink) link();
          continue;
        }
      }
      it.dir = kind == FileKind::Directory;
      if (it.dir && _is_junction(dir.path() / path_from_utf8(it.name))) {
        kept.push_back(it.name);
        link();
        continue;
      }
      std::optional<std::string> reason = bad_for_server(n);
      if (!reason) reason = bad_for_disk(n);
      if (reason) {
        part.more().warnings.push_back((it.dir ? "Skipped folder " : "Skipped ") + std::string(it.rel) + ": " +
                                       *reason);
        kept.push_back(it.name);
        continue;
      }
      // The key of a path is its folder's key, "/" and the key of its name
      // (a name of plain ASCII keeps a path that is not UTF-8 what it was,
      // and one that is UTF-8 too): such a name needs no look at the whole
      // path, which may hold names of other scripts further up.
      scratch.clear();
      if (ascii) append_ascii_key_below(scratch, part.key, n);
      else scratch = key(it.rel);
      it.key = scratch == it.rel ? it.rel : texts.add(scratch);
      if (it.dir) {
        it.disk_rel = join(disk_rel, it.name);  // where its walk reads the cache
        part.dir_names.emplace_back(it.key, it.name);
      } else if (n != it.name) {
        part.more().file_names.emplace_back(it.rel, it.name);
      }
      items.push_back(std::move(it));
    }

    // Names in one folder that differ only in letter case (or Unicode form)
    // would share a key: neither may win silently. Twins are found by
    // sorting the items by key; the first of each group warns.
    std::vector<Item*> by_key;
    by_key.reserve(items.size());
    for (auto& it : items) by_key.push_back(&it);
    std::sort(by_key.begin(), by_key.end(), [](const Item* a, const Item* b) { return a->key < b->key; });
    for (std::size_t i = 0; i < by_key.size();) {
      std::size_t j = i + 1;
      while (j < by_key.size() && by_key[j]->key == by_key[i]->key) ++j;
      if (j - i > 1) {
        for (std::size_t t = i; t < j; ++t) by_key[t]->twin = true;
        // The one listed first (items are in name order) names them.
        Item* first = *std::min_element(by_key.begin() + i, by_key.begin() + j,
                                        [](const Item* a, const Item* b) { return a < b; });
        first->warns = true;
        // One row per key: the folder listed first, the file listed last.
        Item* first_dir = nullptr;
        Item* last_file = nullptr;
        for (std::size_t t = i; t < j; ++t) {
          Item* it = by_key[t];
          Item*& keep = it->dir ? first_dir : last_file;
          if (!keep || (it->dir ? it < keep : it > keep)) keep = it;
        }
        for (std::size_t t = i; t < j; ++t)
          by_key[t]->shadowed = by_key[t] != first_dir && by_key[t] != last_file;
      }
      i = j;
    }

    std::vector<Item*> subs;
    FileRows files;
    files.reserve(items.size());
    FoundDirs dirs;
    for (auto& it : items) {
      const bool twin = it.twin;
      if (it.warns)
        part.more().warnings.push_back("Skipped " + std::string(it.rel) +
                                       ": another name here differs from it only in letter case");
      if (twin || it.unreadable) kept.push_back(it.name);
      if (it.dir) {
        // The path refers to it.rel until the row is kept below, beside its key.
        if (!it.shadowed) dirs.emplace_back(it.key, FolderEntry{EntryPath::unowned(it.rel), std::nullopt});
        if (twin) part.more().unlisted.insert(std::string(it.key));
        else subs.push_back(&it);
        continue;
      }
      // The path refers to it.rel until the row is kept below, beside its key.
      FileEntry f;
      f.path = EntryPath::unowned(it.rel);
      f.size = it.st.size;
      f.set_mtime_ns(it.st.mtime_ns);
      if (it.unreadable) {
        // We could not see what this is: keep it, and anything that could
        // lie below it, out of the run.
        f.busy = true;
        part.more().unlisted.insert(std::string(it.key));
      } else if (twin) {
        f.busy = true;
      } else {
        checksum(dir, it, f, cache);
      }
      if (!it.shadowed) files.emplace_back(it.key, std::move(f));
    }
    auto by_row_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::sort(files.begin(), files.end(), by_row_key);
    std::sort(dirs.begin(), dirs.end(), by_row_key);
    keep_rows(files, dirs, part);

    settle(cache, kept, subs, part);

    // The parts of the subfolders exist before any is walked, in order.
    std::vector<Part*> sub_parts;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      sub_parts.push_back(part.subs.emplace_back(std::make_unique<Part>()).get());
      sub_parts.back()->key = kept_key(part, subs[i]->key);
    }
    for (std::size_t i = 0; i < subs.size(); ++i) {
      Item& it = *subs[i];
      Ahead rows = cache.take_ahead(it.name);
      submit(Task{dir_ptr, std::string(it.name), std::string(it.rel), std::move(it.disk_rel),
                  std::string(it.key), sub_parts[i], std::move(rows)});
    }
  }

  // The key `k` of one of the part's folder rows (kept by keep_rows) as it
  // lies in dir_text or the base's, which outlive the walk's parts. Every subfolder
  // walked has one: only twins are shadowed, and twins are not walked.
  std::string_view kept_key(const Part& part, std::string_view k) {
    auto it = std::lower_bound(part.dirs.begin(), part.dirs.end(), k,
                               [](const auto& row, std::string_view key) { return row.first < key; });
    if (it == part.dirs.end() || it->first != k) throw std::logic_error("a folder walked without its row");
    return it->first.view();
  }

  static constexpr char SEP = static_cast<char>(fs::path::preferred_separator);

  // The folder's listing, in name (byte) order.
  static Dir::Listing sorted_listing(const Dir& dir) {
    Dir::Listing listed = dir.list_packed();
    std::sort(listed.items.begin(), listed.items.end(), [&](const auto& a, const auto& b) {
      return listed.name(a) < listed.name(b);
    });
    return listed;
  }

  // The cache rows of the folder at `disk_rel`: those read ahead for it
  // when there are, else read now, with what fits of its subfolders' rows.
  FolderCache folder_cache(const std::string& disk_rel, const Ahead& ahead, std::size_t names) {
    FolderCache fc;
    fc.rows.reserve(names);  // at most one row a name, mostly one
    fc.prefix = disk_rel.empty() ? side.root_text_ : side.cache_text(disk_rel) + SEP;
    if (ahead.block) split_ahead(ahead, fc);
    else read_cache(fc);
    std::sort(fc.ahead.begin(), fc.ahead.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return fc;
  }

  // A row whose digest does not read is left out (its file is hashed
  // again), and so is one past 4 GiB of names, which no folder has.
  static void add_row(std::vector<Cached>& rows, std::string& text, std::string_view name,
                      std::int64_t size, std::int64_t mtime_ns, std::string_view sha) {
    Digest d;
    if (!digest_from_hex(sha, d) || text.size() + name.size() > UINT32_MAX) return;
    rows.push_back({static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(name.size()),
                    size, mtime_ns, d});
    text += name;
  }

  void read_cache(FolderCache& fc) {
    std::shared_ptr<Block> block;  // made with the first row read ahead
    bool full = false;             // no more rows are read ahead
    bool reading = false;          // the last of fc.ahead is being read
    side.state.cached_in(
        fc.prefix, SEP,
        [&](std::string_view name, std::int64_t size, std::int64_t mtime_ns, std::string_view sha) {
          add_row(fc.rows, fc.names, name, size, mtime_ns, sha);
        },
        [&](std::string_view sub) {
          fc.below.emplace_back(sub);
          reading = !full;
          if (!reading) return;
          if (!block) block = new_block();
          const std::size_t at = block->rows.size();
          fc.ahead.emplace_back(std::string(sub), Ahead{block, at, at, sub.size() + 1});
        },
        [&](std::string_view path, std::int64_t size, std::int64_t mtime_ns, std::string_view sha) {
          if (!reading) return false;
          Ahead& a = fc.ahead.back().second;
          if (block->rows.size() == AHEAD_ROWS) {
            // Too many: this subfolder, and those after it, read their own.
            block->paths.resize(a.begin == a.end ? block->paths.size() : block->rows[a.begin].at);
            block->rows.resize(a.begin);
            fc.ahead.pop_back();
            reading = false;
            full = true;
            return false;
          }
          add_row(block->rows, block->paths, path, size, mtime_ns, sha);
          a.end = block->rows.size();
          return true;
        });
  }

  // The folder's rows out of those read ahead for it: its files, and the
  // rows of each subfolder as a subtree of its own, all in the same block.
  static void split_ahead(const Ahead& from, FolderCache& fc) {
    fc.block = from.block;
    const std::string_view paths = from.block->paths;
    bool grouping = false;  // the last of fc.ahead takes rows
    for (std::size_t i = from.begin; i < from.end; ++i) {
      Cached c = from.block->rows[i];
      c.at += static_cast<std::uint32_t>(from.strip);
      c.len -= static_cast<std::uint32_t>(from.strip);
      const std::string_view path = paths.substr(c.at, c.len);
      const auto cut = path.find(SEP);
      if (cut == std::string_view::npos) {
        fc.rows.push_back(c);
        grouping = false;
        continue;
      }
      const std::string_view sub = path.substr(0, cut);
      if (!grouping || fc.below.back() != sub) {
        fc.below.emplace_back(sub);
        fc.ahead.emplace_back(std::string(sub), Ahead{from.block, i, i, from.strip + cut + 1});
        grouping = true;
      }
      fc.ahead.back().second.end = i + 1;
    }
  }

  // Notes the cache rows of what the folder no longer holds: files the walk
  // neither met nor kept out, and everything below a subfolder name it
  // neither entered (`entered` walk their own rows) nor kept out. They are
  // dropped only once the whole walk has ended.
  static void settle(const FolderCache& fc, const std::vector<std::string_view>& kept,
                     const std::vector<Item*>& entered, Part& part) {
    std::vector<std::string_view> out(kept.begin(), kept.end());
    std::sort(out.begin(), out.end());
    std::vector<std::string_view> walked;
    for (const Item* it : entered) walked.push_back(it->name);
    std::sort(walked.begin(), walked.end());
    auto in = [](const std::vector<std::string_view>& names, std::string_view name) {
      return std::binary_search(names.begin(), names.end(), name);
    };
    for (const Cached& c : fc.rows)
      if (!c.seen && !in(out, fc.name_of(c))) part.more().gone.push_back(fc.prefix + std::string(fc.name_of(c)));
    for (const std::string& sub : fc.below)
      if (!in(out, sub) && !in(walked, sub)) part.more().gone_under.push_back(fc.prefix + sub + SEP);
  }

  void checksum(const Dir& dir, const Item& it, FileEntry& f, FolderCache& cache) {
    Cached* hit = cache.find(it.name);
    if (hit) hit->seen = true;
    if (hit && hit->size == f.size && hit->mtime_ns == f.mtime_ns()) {
      f.sha = Sha(hit->sha);
      return;
    }
    std::int64_t age = now_ns - f.mtime_ns();
    if (age < std::int64_t{BUSY_SECONDS} * NS && age > -FUTURE_SLACK_NS) {
      f.busy = true;
      return;
    }
    const std::string text = std::string(cache.prefix).append(it.name);
    try {
      fault("open", it.rel);
      platform::File file = dir.open_read(it.name, it.st);
      FileStatus before = file.status_at_open();
      if (!before.same_file(it.st) || before.size != f.size || before.mtime_ns != f.mtime_ns()) {
        f.busy = true;  // replaced since its status was read
        return;
      }
      // Read up to the size seen, not on to the end: a file that grew or
      // was written meanwhile shows it in its status afterwards.
      std::int64_t left = f.size;
      std::string sha = sha256_read(
          [&](void* b, std::size_t n) {
            if (left <= 0) return std::size_t{0};
            const std::size_t got = file.read(b, static_cast<std::size_t>(std::min<std::int64_t>(
                                                         left, static_cast<std::int64_t>(n))));
            left -= static_cast<std::int64_t>(got);
            return got;
          },
          walk_stop);
      FileStatus after = file.status();
      if (after.size != f.size || after.mtime_ns != f.mtime_ns()) {
        f.busy = true;  // written to while we read it
        return;
      }
      side.state.put_sha(text, f.size, f.mtime_ns(), sha);
      f.sha = std::move(sha);
    } catch (const std::system_error&) {
      // Unreadable (or the stop callback fired, which the next folder's
      // stop test turns into the scan's own interruption): busy.
      f.busy = true;
      f.sha.reset();
    }
  }
};

namespace {
// The most rows a scan makes room for before it has found them.
constexpr std::size_t MOST_EXPECTED = std::size_t{1} << 22;
}  // namespace

ScanResult DiskSide::scan(const StopFn& stop, const SharedBase* base) {
  dir_names_.clear();
  dir_names_text_ = TextStore();
  file_names_.clear();
  Walk w(*this, stop, clock_.wall_ns(), base);
  Dir top;
  try {
    top = Dir::open(root);
  } catch (const std::system_error& err) {
    // Only a root that is not there at all scans as empty; one that is
    // there but is no folder (or cannot be opened) is an error, so that
    // nothing below it is ever taken for deleted.
    if (is_absent(err) && !platform::lstat_ns(root)) return {};
    throw;
  }
  // The cache rows this scan writes and drops share one batch, unless the
  // caller's batch is open already.
  std::optional<WriteScope> batch;
  if (!state.scope_open()) batch.emplace(state);
  // Room for the files the last scan found and a few more saves the copies
  // of a growing vector; room never filled costs address space, not memory.
  // Before the first count is noted, the cache rows under the root stand in.
  // A count beyond any tree's (a damaged state file) asks for no more room
  // than MOST_EXPECTED: the rows of a larger tree grow as they must.
  const std::optional<std::size_t> last = state.scan_size(root_text_);
  const std::size_t expected =
      std::min(last ? *last : state.count_cached_under(root_text_), MOST_EXPECTED);
  w.rows.reserve(expected + expected / 8 + 64);
  // Huge pages for the rows expected alone: one in the room beyond would
  // take 2 MiB where a few 4 KiB pages do.
  platform::prefer_huge_pages(w.rows.data(), expected * sizeof(Walk::KeptRows::value_type));
  if (_fault) _fault("list", "");
  // Folders are walked on a few threads; a fault seam (tests) counts calls
  // in one order, so with one a walk keeps to one thread.
  w.threads = _fault ? 1 : scan_threads();
  w.walk(std::move(top));
  // The count for the next scan, noted only when it moved by more than a
  // sixteenth: a steady scan writes nothing.
  const std::size_t found = w.out.files.size();
  if (!last || found > *last + *last / 16 || found + *last / 16 < *last)
    state.note_scan_size(root_text_, found);
  // The whole tree was seen: the rows of what is gone can go.
  std::vector<std::string> gone = std::move(w.gone);
  for (const std::string& folder : w.gone_under)
    state.cached_under(folder, [&](std::string_view abspath, std::int64_t, std::int64_t, std::string_view) {
      gone.emplace_back(abspath);
    });
  std::vector<std::string_view> views(gone.begin(), gone.end());
  state.drop_sha(views);
  if (batch) batch->close();
  return std::move(w.out);
}

// ---------------------------------------------------------------- file operations

bool DiskSide::unchanged_since_scan(const std::string& rel, const std::optional<FileEntry>& entry) const {
  return unchanged_since_scan(rel, entry ? &*entry : nullptr);
}

bool DiskSide::unchanged_since_scan(const std::string& rel, const FileEntry* entry) const {
  check_root();  // a folder put in place of the root would show nothing as it was
  auto st = platform::stat_ns(abs(rel));
  if (!st) return entry == nullptr;
  if (!entry) return false;
  return st->size == entry->size && st->mtime_ns == entry->mtime_ns();
}

platform::File DiskSide::open_file(const std::string& rel) const {
  check_root();
  ForgetOnError forget{*this};
  std::string name;
  return open_parent(rel, false, &name)->open_read(name);
}

bool DiskSide::occupied(const std::string& rel) const { return kind_at(rel).has_value(); }

std::optional<FileKind> DiskSide::kind_at(const std::string& rel) const {
  check_root();  // a bare mount point holds nothing, which proves nothing
  ForgetOnError forget{*this};
  std::string name;
  std::shared_ptr<const Dir> parent;
  try {
    parent = open_parent(rel, false, &name);
  } catch (const std::system_error& err) {
    if (err.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    if (err.code() == std::errc::not_a_directory || err.code() == std::errc::too_many_symbolic_link_levels)
      return FileKind::Other;  // a file or a link stands where a folder of the path would be
    throw;
  }
  auto st = parent->stat(name);
  if (!st) return std::nullopt;
  return st->kind;
}

void DiskSide::make_dir(const std::string& rel) {
  _seam("make_dir", rel);
  check_root();
  ForgetOnError forget{*this};
  std::vector<std::string> names = disk_names(rel, true);
  std::vector<std::string> parts = split(rel);
  // The root itself is never made: it may be an unmounted share.
  // The folder itself is made (or found) afresh, even below a folder kept
  // open, but not opened: the files put there later open it once.
  if (!names.empty()) open_folder(names, names.size() - 1, true)->make(names.back());
  std::string prefix;
  std::lock_guard g(names_m_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    prefix = join(prefix, parts[i]);
    // Later calls find it as spelled here. Looked up first, so that the
    // store takes the texts only of a folder not yet known.
    if (std::string k = key(prefix); !dir_names_.contains(k))
      dir_names_.emplace(dir_names_text_.add(k), dir_names_text_.add(names[i]));
  }
}

fs::path DiskSide::tmp_for(const std::string& rel, std::shared_ptr<const Dir>* folder) {
  _seam("tmp_for", rel);
  return tmp_path(rel, {}, folder);
}

fs::path DiskSide::tmp_path(const std::string& rel, std::string_view tag,
                            std::shared_ptr<const Dir>* folder) const {
  check_root();
  ForgetOnError forget{*this};
  std::string name;
  auto parent = open_parent(rel, true, &name);
  std::string tmp = utf8_prefix_bytes(
      std::string(TMP_PREFIX).append(tag).append(utf8_prefix(last_of(rel), 80)), 255);
  fs::path out = parent->path() / path_from_utf8(tmp);
  if (folder) *folder = std::move(parent);
  return out;
}

void DiskSide::place(const fs::path& tmp, const std::string& rel, const std::string& sha,
                     const PlaceIf& cond, const PlaceDurably& how) {
  // Whatever goes wrong before the rename, the temporary file goes too.
  struct Leftover {
    const fs::path& tmp;
    bool placed = false;
    ~Leftover() {
      if (placed) return;
      std::error_code ignore;
      fs::remove(tmp, ignore);
    }
  } leftover{tmp};
  // Closed before `leftover` removes the file (Windows removes no open file).
  platform::File unsynced = how.unsynced ? std::move(*how.unsynced) : platform::File();

  _seam("place", rel);
  check_root();
  ForgetOnError forget{*this};
  const std::vector<std::string> names = file_names(rel);
  const std::string& name = names.back();
  std::shared_ptr<const Dir> opened;
  if (!how.folder) opened = open_folder(names, names.size() - 1, false);
  const Dir& parent = how.folder ? *how.folder : *opened;
  FileStatus placed;
  if (unsynced.is_open()) {
    unsynced.sync();
    unsynced.close();
  }
  if (how.synced) {
    placed = *how.synced;
  } else {
    Dir tdir = Dir::open(tmp.parent_path());
    platform::File f = tdir.open_read(utf8_of(tmp.filename()));
    f.sync();
    placed = f.status();
  }
  if (placed.kind != FileKind::Regular) throw_os_error(EINVAL, "not a file: " + utf8_of(tmp));
  // A temporary file in the folder given is moved by its name there, not
  // looked up again from its whole path.
  auto move_in = [&](bool replace) {
    std::lock_guard turn(folder_write_lock(parent));
    if (how.folder) parent.move(utf8_of(tmp.filename()), parent, name, replace);
    else parent.move_in(tmp, name, replace);
  };

  if (cond.kind == PlaceIf::Kind::Absent) {
    try {
      move_in(false);
    } catch (const std::system_error& err) {
      if (err.code() != std::errc::file_exists) throw;
      throw ApiError(0, ErrorKind::Conflict, rel + " appeared on " + label + " in the meantime; it was kept.");
    }
  } else {
    if (cond.kind == PlaceIf::Kind::Scanned) {
      auto now = parent.stat(name);
      const FileEntry& e = *cond.entry;
      if (!now || now->kind != FileKind::Regular || now->size != e.size || now->mtime_ns != e.mtime_ns())
        throw ApiError(0, ErrorKind::Conflict, rel + " changed on " + label + " since the scan; it was kept.");
    }
    move_in(true);
  }
  leftover.placed = true;
  if (how.sync_folder) parent.sync();

  // The checksum is cached for the file renamed. A file its writer fsynced
  // and moved here by its name in the folder it was written in is the one
  // whose status the writer read (a rename keeps size and time); otherwise
  // the name is looked at again, and a file put there meanwhile gets no row.
  std::optional<FileStatus> after;
  if (how.synced && how.folder) after = placed;
  else if (auto now = parent.stat(name); now && now->same_file(placed)) after = now;
  if (after) state.put_sha(cache_text(names), after->size, after->mtime_ns, sha);
}

Removed DiskSide::remove_file(const std::string& rel, const std::optional<fs::path>& keep_folder) {
  _seam("remove", rel);
  check_root();
  ForgetOnError forget{*this};
  std::string name;
  std::shared_ptr<const Dir> opened;
  try {
    opened = open_parent(rel, false, &name);
  } catch (const std::system_error& err) {
    if (is_absent(err)) return Removed::Nothing;  // its folder is gone: nothing to delete
    throw;
  }
  const Dir& parent = *opened;
  auto st = parent.stat(name);
  if (!st) return Removed::Nothing;
  if (st->kind == FileKind::Symlink) {
    if (!platform::stat_ns(parent.path() / path_from_utf8(name)))
      return Removed::Nothing;  // a broken link: nothing there
  } else if (st->kind != FileKind::Regular) {
    throw_os_error(st->kind == FileKind::Directory ? EISDIR : EINVAL,
                   "refusing to delete " + utf8_of(parent.path() / path_from_utf8(name)) + ": not a file");
  }
  if (!keep_folder && trash_) {
    try {
      _seam("trash", rel);
      trash_->move_to_trash(parent.path() / path_from_utf8(name));
      if (!parent.stat(name)) return Removed::Trash;
    } catch (const std::exception&) {
      // the keep folder takes it
    }
  }
  move_to_keep(parent, name, rel, keep_folder ? *keep_folder : root / std::string(KEEP_FOLDER));
  return Removed::Kept;
}

namespace {

// The n-th name tried for something kept: the name itself, then the name
// with " (<seconds>)" before `ext`, then " (<seconds>-<n>)".
std::string kept_name(const std::string& stem, const std::string& ext, std::int64_t secs, int n) {
  if (n == 0) return stem + ext;
  std::string tag = n == 1 ? std::to_string(secs) : std::to_string(secs) + "-" + std::to_string(n);
  return stem + " (" + tag + ")" + ext;
}

constexpr int KEEP_NAME_TRIES = 1000;

// The folder `name` inside `d`, made when missing. When a kept file or link
// already holds that name, a free name with the seconds is taken instead.
Dir keep_sub(const Dir& d, const std::string& name, std::int64_t secs) {
  for (int n = 0; n < KEEP_NAME_TRIES; ++n) {
    try {
      return d.sub_make(kept_name(name, "", secs, n));
    } catch (const std::system_error& err) {
      if (err.code() != std::errc::not_a_directory &&
          err.code() != std::errc::too_many_symbolic_link_levels)
        throw;
    }
  }
  throw_os_error(EEXIST, "no free folder name for " + name + " in " + utf8_of(d.path()));
}

// Copies the file `name` of `from` into a new temporary file in `to`,
// fsynced; on failure nothing is left in `to`.
std::string copy_to_tmp(const Dir& from, const std::string& name, const Dir& to) {
  std::string tmp = utf8_prefix_bytes(std::string(TMP_PREFIX) + utf8_prefix(name, 80), 255);
  try {
    platform::File in = from.open_read(name);
    platform::File out = to.create(tmp, 0600);
    std::vector<char> buf(1 << 20);
    for (std::size_t n; (n = in.read(buf.data(), buf.size())) > 0;) out.write_all(buf.data(), n);
    out.set_times_and_mode(in.status());
    out.sync();
    out.close();
  } catch (...) {
    try {
      to.unlink(tmp);
    } catch (const std::exception&) {
      // the first failure is the one to report
    }
    throw;
  }
  return tmp;
}

}  // namespace

void DiskSide::move_to_keep(const Dir& parent, const std::string& name, const std::string& rel,
                            const fs::path& keep_folder) {
  _seam("keep", rel);
  Dir keep;
  if (keep_folder.parent_path() == root) {
    keep = Dir::open(root).sub_make(utf8_of(keep_folder.filename()));
  } else {
    fs::create_directories(keep_folder);
    keep = Dir::open(keep_folder);
  }
  const std::int64_t secs = clock_.wall_ns() / NS;
  std::tm tm = clock_.local(secs);
  char day[32];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  Dir dest = keep_sub(keep, day, secs);
  std::vector<std::string> names = split(rel);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) dest = keep_sub(dest, names[i], secs);

  auto [stem, ext] = stem_ext(names.back());
  for (int n = 0; n < KEEP_NAME_TRIES; ++n) {
    try {
      parent.move(name, dest, kept_name(stem, ext, secs, n), false);
      dest.sync();
      parent.sync();
      return;
    } catch (const std::system_error& err) {
      if (err.code() == std::errc::file_exists) continue;
      if (err.code() != std::errc::cross_device_link) throw;
    }
    // Another device: copy through a temporary file, fsync, then move the
    // copy in without replacing anything, and only then drop the original.
    auto st = parent.stat(name);
    if (!st || st->kind != FileKind::Regular)
      throw_os_error(EXDEV, "cannot move " + utf8_of(parent.path() / path_from_utf8(name)) + " to " +
                                utf8_of(dest.path() / path_from_utf8(kept_name(stem, ext, secs, n))));
    const std::string tmp = copy_to_tmp(parent, name, dest);
    for (int k = n;; ++k) {
      try {
        dest.move(tmp, dest, kept_name(stem, ext, secs, k), false);
        break;
      } catch (const std::system_error& err) {
        if (err.code() != std::errc::file_exists || k + 1 >= KEEP_NAME_TRIES) {
          dest.unlink(tmp);
          throw;
        }
      }
    }
    dest.sync();
    parent.unlink(name);
    return;
  }
  throw_os_error(EEXIST, "no free name for " + rel + " in " + utf8_of(dest.path()));
}

bool DiskSide::remove_dir_if_empty(const std::string& rel) {
  check_root();
  try {
    _seam("rmdir", rel);
    std::vector<std::string> names = disk_names(rel, true);
    if (names.empty()) return false;  // never the root
    auto d = open_folder(names, names.size() - 1, false);
    // Kept handles of the folder or below it would now reach nothing at
    // its path; whatever failed may be a folder changed meanwhile.
    forget_folders();
    bool ok = d->rmdir(names.back());
    if (ok) d->sync();
    forget_folders();  // and what a transfer ahead kept meanwhile
    return ok;
  } catch (const std::system_error& err) {
    forget_folders();
    if (is_interrupted(err)) throw;
    return false;
  }
}

bool DiskSide::remove_dir_if_emptied(const std::string& rel) {
  if (remove_dir_if_empty(rel)) return true;
  try {
    std::vector<std::string> names = disk_names(rel, true);
    if (names.empty()) return false;  // never the root
    // Listed through a handle of its own: a listing moves its position.
    Dir d = open_folder(names, names.size() - 1, false)->sub(names.back());
    ++folder_opens_;
    std::vector<std::string> junk;
    for (auto& e : d.list()) {
      if (!clutter(e.name)) return false;
      auto st = d.stat(e.name);
      if (st && st->kind != FileKind::Regular) return false;
      junk.push_back(std::move(e.name));
    }
    if (junk.empty()) return false;  // emptied meanwhile, yet not removable
    for (const auto& name : junk) remove_file(join(rel, name));
  } catch (const std::system_error& err) {
    forget_folders();
    if (is_interrupted(err)) throw;
    return false;
  }
  return remove_dir_if_empty(rel);
}

void DiskSide::rename(const std::string& rel, const std::string& new_rel, bool replace) {
  _seam("rename", rel);
  check_root();
  ForgetOnError forget{*this};
  std::string from, to;
  auto a = open_parent(rel, false, &from);
  auto b = open_parent(new_rel, false, &to);
  auto st = a->stat(from);
  if (st && st->kind == FileKind::Directory)
    throw_os_error(EISDIR, "refusing to rename the folder " + utf8_of(a->path() / path_from_utf8(from)));
  a->move(from, *b, to, replace);
  b->sync();
}

}  // namespace qvn
