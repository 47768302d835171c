#pragma once
// What a scan of any side returns: files and folders keyed by path key.
#include <cstdint>
#include <new>
#include <string_view>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qvnsync/core/entry_path.h"
#include "qvnsync/core/entry_sha.h"
#include "qvnsync/core/id.h"
#include "qvnsync/core/sha.h"
#include "qvnsync/core/sorted_map.h"

namespace qvn {

// A scan's maps keep their entries' paths beside their keys (EntryPath),
// and their checksums with them (EntrySha), or refer to the base's where
// they are the same: an entry read from a map refers to the map's text; a
// copy of it owns its own.
//
// A disk side's entries hold a modification time and the cloud's an id,
// never both, so the two share one word; setting one drops the other.
// Reading the one an entry does not hold gives its default (0, none).
//
// The fields are in the order that packs them: the flags (one byte) fill
// the path's padding, so an entry takes 40 bytes, not 48.
class FileEntry {
 public:
  [[no_unique_address]] EntryPath path;  // relative, "/"-separated, NFC
  bool busy : 1 = false;                 // changed too recently, or unreadable

 private:
  bool holds_rid_ : 1 = false;  // which member of the word below is alive

 public:
  EntrySha sha;           // none only while busy; in a map, kept by the map or its base
  std::int64_t size = 0;  // bytes

  FileEntry() noexcept {}
  FileEntry(const FileEntry& o)
      : path(o.path), busy(o.busy), sha(o.sha), size(o.size) {
    if (o.holds_rid_) set_rid(o.rid_);
    else mtime_ns_ = o.mtime_ns_;
  }
  FileEntry(FileEntry&& o) noexcept
      : path(std::move(o.path)), busy(o.busy), sha(std::move(o.sha)), size(o.size) {
    take_word(o);
  }
  FileEntry& operator=(const FileEntry& o) {
    if (this != &o) *this = FileEntry(o);
    return *this;
  }
  FileEntry& operator=(FileEntry&& o) noexcept {
    if (this != &o) {
      path = std::move(o.path);
      sha = std::move(o.sha);
      busy = o.busy;
      size = o.size;
      take_word(o);
    }
    return *this;
  }
  ~FileEntry() { drop_rid(); }

  // Disk sides only: nanoseconds since 1970.
  std::int64_t mtime_ns() const noexcept { return holds_rid_ ? 0 : mtime_ns_; }
  void set_mtime_ns(std::int64_t ns) noexcept {
    drop_rid();
    mtime_ns_ = ns;
  }
  // Cloud side only.
  const OptionalId& rid() const noexcept { return holds_rid_ ? rid_ : kNoRid; }
  void set_rid(OptionalId id) noexcept {
    if (holds_rid_) {
      rid_ = std::move(id);
    } else {
      new (&rid_) OptionalId(std::move(id));
      holds_rid_ = true;
    }
  }

 private:
  // The none that rid() gives for an entry holding a time. Statics are
  // zeroed before any constructor runs, and the word 0 reads as none.
  static inline const OptionalId kNoRid;

  union {
    std::int64_t mtime_ns_ = 0;
    OptionalId rid_;
  };

  void drop_rid() noexcept {
    if (!holds_rid_) return;
    rid_.~OptionalId();
    holds_rid_ = false;
  }
  // Takes over what `o`'s word holds; a moved-from id is none.
  void take_word(FileEntry& o) noexcept {
    if (o.holds_rid_) set_rid(std::move(o.rid_));
    else set_mtime_ns(o.mtime_ns_);
  }
};

// GCC 12 at -O1 loses track of a moved-from path's `owned_` (false) while
// a sort or rotation swaps two folder entries, and warns that the path's
// literal "" would be deleted (its false alarm; the path never deletes a
// text it does not own).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
struct FolderEntry {
  EntryPath path;
  OptionalId rid;  // cloud side only
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A run holds one of each for every file and folder of both sides: their
// sizes are kept in sight (on 64-bit builds).
static_assert(sizeof(void*) != 8 || sizeof(FileEntry) == 40);
static_assert(sizeof(void*) != 8 || sizeof(FolderEntry) == 24);
static_assert(sizeof(void*) != 8 || sizeof(SortedMap<FileEntry>::value_type) == 48);  // with its key

// Keeps the text of a scan's entry `e` in a map whose row key `k` lies in
// `store`, referring to the base where it can. `b` is the base's row of the
// same key (a BaseRow for a file, a DirRow for a folder; null: none). The
// entry's path refers to the row's where the two are spelled alike and the
// row's lies in its map's store (not a copy of its own, as a row changed in
// place holds), and so does a file's checksum; anything else is copied into
// `store` (a path the same as the key refers to the key). A map whose
// entries refer to the base keeps the base's stores alive
// (SortedMap::texts).
inline void keep_referring(EntryPath& path, std::string_view k, const EntryPath* in_base,
                           TextStore& store) {
  if (in_base && !in_base->owned() && path == *in_base) path = EntryPath::unowned(*in_base);
  else path.keep_in(store, k);
}
template <class Row>
void keep_referring(FileEntry& e, std::string_view k, const Row* b, TextStore& store) {
  keep_referring(e.path, k, b ? &b->path : nullptr, store);
  if (b && e.sha && !b->sha.owned() && e.sha == b->sha) e.sha = EntrySha::unowned(b->sha);
  else e.sha.keep_in(store);
}
template <class Row>
void keep_referring(FolderEntry& e, std::string_view k, const Row* b, TextStore& store) {
  keep_referring(e.path, k, b ? &b->path : nullptr, store);
}

struct ScanResult {
  SortedMap<FileEntry> files;    // by key(path)
  SortedMap<FolderEntry> dirs;   // by key(path)
  // Keys of folders whose contents the scan could not see (listing refused,
  // letter-case twins). Nothing below them may be taken for deleted.
  std::set<std::string> unlisted;
  // (key, path) of the links and junctions a disk scan passed over without
  // an entry; the engine makes a blind spot of one standing where a folder
  // is synced. Empty for the cloud.
  std::vector<std::pair<std::string, std::string>> links;

  // True when the path key `k` is one of the unlisted folders or lies
  // below one.
  bool hidden(std::string_view k) const {
    for (std::string p(k);;) {
      if (unlisted.count(p)) return true;
      auto slash = p.rfind('/');
      if (slash == std::string::npos) return false;
      p.resize(slash);
    }
  }
};

}  // namespace qvn
