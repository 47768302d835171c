// The side contract (sides/side.h), one table of rules run over all three
// sides: this computer's folder, a NAS folder and a Quilvane Files folder.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "qvnsync/api/sha256.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/sides/names.h"
#include "support/side_kits.h"
#include "support/temp_dir.h"

namespace qvn::test {
namespace {

using Strings = std::vector<std::string>;

// Keys come out in the map's own iteration order and the tests compare them unsorted, so an
// expected list has to follow that order.
template <class Map>
Strings keys_of(const Map& m) {
  Strings out;
  for (const auto& [k, v] : m) out.emplace_back(k);
  return out;
}

// The size check must come first: the sizes are unsigned, so with a tail longer than `s` the
// subtraction would wrap and compare() would throw out_of_range.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// `kit` is built from the three members before it, so it has to stay last: members are constructed
// in this order and destroyed in reverse.
class SideContract : public ::testing::TestWithParam<SideKind> {
 protected:
  TempDir tmp;
  State state{tmp / "state.db"};
  FakeClock clock;
  std::unique_ptr<SideKit> kit = make_kit(GetParam(), tmp.path(), state, clock);
};

TEST_P(SideContract, KeysAreNfcThenCaseFoldingAndTheRootIsNeverAnEntry) {
  kit->put("Ordner/Cafe\xCC\x81.TXT", "crema");  // decomposed é
  kit->put("top.txt", "t");
  ScanResult r = kit->side().scan();
  EXPECT_EQ(keys_of(r.files), (Strings{"ordner/caf\xC3\xA9.txt", "top.txt"}));
  EXPECT_EQ(keys_of(r.dirs), Strings{"ordner"});
  const FileEntry& f = r.files.at("ordner/caf\xC3\xA9.txt");
  // Only the accent is composed in the path, which keeps its capitals; the key is folded as well,
  // so TXT here is txt there.
  EXPECT_EQ(f.path, "Ordner/Caf\xC3\xA9.TXT");
  EXPECT_EQ(f.sha, sha256_hex("crema"));
  EXPECT_EQ(f.size, 5);
  EXPECT_FALSE(f.busy);
  EXPECT_EQ(r.dirs.at("ordner").path, "Ordner");
  EXPECT_TRUE(r.unlisted.empty());
}

TEST_P(SideContract, IgnoredNamesAreSilentAndUnusableOnesWarnOnce) {
  kit->put("Thumbs.db", "x");
  kit->put(".qvnsync-deleted/2024-01-01/kept.txt", "x");
  kit->put(".qvndl-partial.bin", "x");
  kit->put("10:30.txt", "x");             // cannot be written on Windows
  kit->put(" lead.txt", "x");             // the service would trim the blank
  kit->put("Bad:Dir/inside.txt", "x");    // nothing below a skipped folder
  kit->put("fine.txt", "x");
  SideRef side = kit->side();
  ScanResult r = side.scan();
  EXPECT_EQ(keys_of(r.files), Strings{"fine.txt"});
  EXPECT_TRUE(r.dirs.empty());
  const Strings& w = side.warnings();
  // Six of the seven files are left out but only three warnings come: the first three names are
  // silent, and inside.txt is covered by the one for its folder.
  ASSERT_EQ(w.size(), 3u) << ::testing::PrintToString(w);
  const std::string win = ": " + std::string(REASON_WIN_CHAR);
  const std::string server = ": " + std::string(REASON_SERVER);
  // Each side words its messages its own way; the name and the reason are
  // always there.
  EXPECT_EQ(std::count_if(w.begin(), w.end(),
                          [&](const std::string& m) {
                            return ends_with(m, "Bad:Dir" + win) || ends_with(m, "10:30.txt" + win) ||
                                   ends_with(m, " lead.txt" + server);
                          }),
            3);
}

TEST_P(SideContract, AMissingRootIsNotAvailable) {
  kit->put("a.txt", "a");
  // Asked while the root still stands, so that the later false comes from its loss and not from a
  // side that is never available.
  EXPECT_TRUE(kit->side().available());
  kit->vanish();
  EXPECT_FALSE(kit->side().available());
}

TEST_P(SideContract, MakeDirMakesParentsAndMayBeRepeated) {
  kit->make_folder("have");
  SideRef side = kit->side();
  side.scan();
  // The first call has to make x on the way to y. The repeat and the call for `have` meet folders
  // that already stand, and must neither throw nor add an entry.
  side.make_dir("have/x/y");
  side.make_dir("have/x/y");
  side.make_dir("have");
  ScanResult r = kit->side().scan();
  EXPECT_EQ(keys_of(r.dirs), (Strings{"have", "have/x", "have/x/y"}));
}

TEST_P(SideContract, AStopAskedForEndsTheScanWithStopped) {
  kit->put("a/b.txt", "b");
  try {
    // The callback answers true from its first call, so even this tiny tree must be left by the
    // exception, not by a partial result.
    kit->side().scan([] { return true; });
    FAIL() << "the scan did not stop";
  } catch (const Interrupted& e) {
    EXPECT_STREQ(e.what(), "stopped");
  }
}

// GoogleTest builds test names from what kind_name returns, so each kind needs a distinct name of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllSides, SideContract,
                         ::testing::Values(SideKind::Local, SideKind::Nas, SideKind::Cloud),
                         [](const auto& info) { return kind_name(info.param); });

}  // namespace
}  // namespace qvn::test
