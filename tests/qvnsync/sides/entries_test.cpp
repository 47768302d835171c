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
// sides), or an id, which for a text or a large integer lives on the heap.
struct Held {
  const char* what;
  std::int64_t mtime_ns;
  OptionalId rid;
};

const Held HELD[] = {
    {"time", 1'700'000'000'123'456'789, std::nullopt},
    {"text id", 0, Id("a text id, long enough to leave any short-string buffer")},
    {"large id", 0, Id(INT64_MAX)},
    {"no id", 0, std::nullopt},
};

FileEntry entry(const Held& h) {
  FileEntry e;
  e.path = std::string("dir/") + h.what;
  e.size = 7;
  if (h.rid || h.mtime_ns == 0) e.set_rid(h.rid);
  else e.set_mtime_ns(h.mtime_ns);
  return e;
}

void expect_holds(const FileEntry& e, const Held& h) {
  EXPECT_EQ(e.path, std::string("dir/") + h.what);
  EXPECT_EQ(e.size, 7);
  EXPECT_EQ(e.mtime_ns(), h.mtime_ns);
  EXPECT_EQ(e.rid(), h.rid);
}

// Every copy, move and assignment between entries holding either kind
// hands over what the source holds and frees what the target held; the
// ASan build sees a leak, a double free or a read of a freed id.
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
// and a sort, kept in a map, and copied out of a copy of the map that
// outlives the first.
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
    expect_holds(FileEntry(kept->at(std::to_string(1000 - i) + h.what)), h);
  }
}

}  // namespace
}  // namespace qvn
