#pragma once
// What a scan of any side returns: files and folders keyed by path key.
#include <cstdint>
#include <string_view>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qvnsync/core/entry_path.h"
#include "qvnsync/core/id.h"
#include "qvnsync/core/sha.h"
#include "qvnsync/core/sorted_map.h"

namespace qvn {

// A scan's maps keep their entries' paths beside their keys (EntryPath):
// an entry read from a map refers to the map's text; a copy of it owns its
// own.
//
// The fields are in the order that packs them: the checksum and `busy`
// (bytes alone) fill the path's padding, so a row takes 72 bytes, not 80.
struct FileEntry {
  [[no_unique_address]] EntryPath path;  // relative, "/"-separated, NFC
  std::optional<Sha> sha;                // none only while busy
  bool busy = false;                     // changed too recently, or unreadable
  std::int64_t size = 0;                 // bytes
  std::int64_t mtime_ns = 0;             // disk sides only
  OptionalId rid;                        // cloud side only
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
static_assert(sizeof(void*) != 8 || sizeof(FileEntry) == 72);
static_assert(sizeof(void*) != 8 || sizeof(FolderEntry) == 24);
static_assert(sizeof(void*) != 8 || sizeof(SortedMap<FileEntry>::value_type) == 80);  // with its key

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
