#include "qvnsync/sides/entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvn {
namespace {

// What a file entry holds in the word its time and id share: a time (disk
// sides), or an id, which for a text or a large integer lives on the heap;
// and its checksum: none, a digest, or any other text (as a server may
// send), which stays on the heap when a map keeps the entry.
struct Held {
  const char* what;
  std::int64_t mtime_ns;
  OptionalId rid;
  std::optional<Sha> sha;
};

const Held HELD[] = {
    {"time", 1'700'000'000'123'456'789, std::nullopt, Sha(std::string(64, 'a'))},
    {"text id", 0, Id("a text id, long enough to leave any short-string buffer"), Sha("not a checksum")},
    {"large id", 0, Id(INT64_MAX), std::nullopt},
    {"no id", 0, std::nullopt, Sha(std::string(63, '0') + "7")},
};

FileEntry entry(const Held& h) {
  FileEntry e;
  e.path = std::string("dir/") + h.what;
  e.size = 7;
  if (h.rid || h.mtime_ns == 0) e.set_rid(h.rid);
  else e.set_mtime_ns(h.mtime_ns);
  e.sha = h.sha;
  return e;
}

void expect_holds(const FileEntry& e, const Held& h) {
  EXPECT_EQ(e.path, std::string("dir/") + h.what);
  EXPECT_EQ(e.size, 7);
  EXPECT_EQ(e.mtime_ns(), h.mtime_ns);
  EXPECT_EQ(e.rid(), h.rid);
  EXPECT_EQ(e.sha, h.sha);
  if (e.sha) {
    EXPECT_EQ(e.sha->hex(), h.sha->hex());
  }
}

// Every copy, move and assignment between entries holding either kind
// hands over what the source holds and frees what the target held; the
// ASan build sees a leak, a double free or a read of a freed id or
// checksum.
TEST(FileEntry, TimeOrIdSurvivesEveryCopyMoveAndAssignment) {
  for (const Held& from : HELD) {
    for (const Held& to : HELD) {
      SCOPED_TRACE(std::string(from.what) + " over " + to.what);
      FileEntry src = entry(from), dst = entry(to);
      dst = src;
      expect_holds(dst, from);
      expect_holds(src, from);

      FileEntry moved_to = entry(to);
      moved_to = std::move(src);
      expect_holds(moved_to, from);
      EXPECT_FALSE(src.rid());  // NOLINT(bugprone-use-after-move): a moved-from id is none
      EXPECT_FALSE(src.sha);    // NOLINT(bugprone-use-after-move): and so is its checksum
      src = entry(to);          // and the entry takes a new value
      expect_holds(src, to);

      FileEntry copied(dst);
      expect_holds(copied, from);
      FileEntry taken(std::move(copied));
      expect_holds(taken, from);
      EXPECT_FALSE(copied.rid());  // NOLINT(bugprone-use-after-move)

      const FileEntry& same = taken;
      taken = same;
      expect_holds(taken, from);
      FileEntry& self = taken;
      taken = std::move(self);
      expect_holds(taken, from);
    }
  }
}

// Setting one of time and id drops the other, which then reads as its
// default; the busy flag beside the word's flag stays as it was set.
TEST(FileEntry, SettingTimeOrIdDropsTheOther) {
  FileEntry e = entry(HELD[1]);
  e.busy = true;
  e.set_mtime_ns(-5);
  EXPECT_EQ(e.mtime_ns(), -5);
  EXPECT_FALSE(e.rid());
  EXPECT_TRUE(e.busy);
  e.set_rid(Id("t"));
  e.set_rid(Id("u"));
  EXPECT_EQ(e.rid(), Id("u"));
  EXPECT_EQ(e.mtime_ns(), 0);
  e.busy = false;
  EXPECT_EQ(e.rid(), Id("u"));
  EXPECT_FALSE(FileEntry().rid());
  EXPECT_EQ(FileEntry().mtime_ns(), 0);
}

// Entries of both kinds as a scan keeps them: moved by a growing vector
// and a sort, kept in a map (their digests in its store), and copied out
// of a copy of the map that outlives the first.
TEST(FileEntry, EntriesOfBothKindsKeepTheirWordsInVectorsAndMaps) {
  std::vector<std::pair<std::string, FileEntry>> rows;
  for (int i = 0; i < 200; ++i) {
    const Held& h = HELD[i % std::size(HELD)];
    rows.emplace_back(std::to_string(1000 - i) + h.what, entry(h));  // reversed key order
  }
  std::reverse(rows.begin(), rows.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.rid().has_value() < b.second.rid().has_value();
  });
  std::optional<SortedMap<FileEntry>> kept;
  {
    SortedMap<FileEntry> m = SortedMap<FileEntry>::from(std::move(rows));
    kept.emplace(m);
    m.insert_or_assign("999" + std::string(HELD[1].what), entry(HELD[0]));
  }
  ASSERT_EQ(kept->size(), 200u);
  for (int i = 0; i < 200; ++i) {
    const Held& h = HELD[i % std::size(HELD)];
    SCOPED_TRACE(i);
    const FileEntry& in_map = kept->at(std::to_string(1000 - i) + h.what);
    EXPECT_EQ(in_map.sha.owned(), h.sha && !h.sha->is_digest());  // digests lie in the map's store
    expect_holds(in_map, h);
    expect_holds(FileEntry(in_map), h);
  }
}

// A checksum that refers to one a map keeps reads the same as its own, and
// a copy of it owns its own and outlives the map; assigning a new one
// drops the view and leaves the map's as it was.
TEST(EntrySha, ViewsOfAKeptChecksumReadTheSameAndCopiesOutliveTheMap) {
  const Sha digest(std::string(64, 'c'));
  std::optional<EntrySha> copy;
  {
    SortedMap<FileEntry> m;
    FileEntry e;
    e.sha = digest;
    for (int i = 0; i < 300; ++i) m.insert_or_assign(std::string(static_cast<std::size_t>(i % 7 + 1), 'k') + std::to_string(i), e);
    const EntrySha& kept = m.begin()->second.sha;
    ASSERT_FALSE(kept.owned());
    EntrySha view = EntrySha::unowned(kept);
    EXPECT_FALSE(view.owned());
    EXPECT_EQ(&*view, &*kept);
    EXPECT_EQ(view, digest);
    copy.emplace(view);
    EXPECT_TRUE(copy->owned());
    view = Sha(std::string(64, 'd'));
    EXPECT_EQ(kept, digest);
    // A checksum of its own is copied, never referred to.
    const EntrySha own = Sha(std::string(64, 'e'));
    EXPECT_TRUE(EntrySha::unowned(own).owned());
    for (const auto& [k, f] : m) EXPECT_EQ(f.sha, digest) << k;
  }
  EXPECT_EQ(*copy, digest);
  EXPECT_EQ(EntrySha(), std::nullopt);
  EXPECT_NE(EntrySha(), digest);
  EXPECT_EQ(EntrySha(std::optional<Sha>(digest)), digest);
}

}  // namespace
}  // namespace qvn
