// The three-way plan and the mass-delete guard: pure functions of the
// scans, the base and the mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/engine/link_sync.h"
#include "qvnsync/sides/names.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace qvn::test {
namespace {

using Items = std::vector<PlanItem>;
using Strings = std::vector<std::string>;

// Feeds LinkSync::_plan hand-built scans and base rows and compares the complete ordered item list
// and the busy count with what is expected. Expectations come first from a fixed table, then from
// special layouts, then from `oracle`, a second decision table run over thousands of random keys.
// The Guard fixture skips the planner: `make` writes a plan and a base directly, and `guard`
// passes them to LinkSync::_guard and turns a thrown MassDelete into a value. Maps are indexed by
// key while each entry carries its own spelling of the path, so the two can be made to differ.
FileEntry file(const std::string& sha, const std::string& path = "a.txt",
               std::optional<Id> rid = std::nullopt) {
  FileEntry e;
  e.path = path;
  e.sha = sha;
  e.size = static_cast<std::int64_t>(sha.size());
  e.set_rid(std::move(rid));
  return e;
}

// Assigns no checksum, so code that compares checksums has to look at `busy` first.
FileEntry busy(const std::string& path = "a.txt") {
  FileEntry e;
  e.path = path;
  e.busy = true;
  return e;
}

// The size is the length of the checksum text, as in `file`, so equal checksums made by these
// helpers come with equal sizes.
BaseRow base(const std::string& sha, const std::string& path = "a.txt",
             std::optional<Id> rid = std::nullopt) {
  return BaseRow{path, sha, static_cast<std::int64_t>(sha.size()), std::move(rid)};
}

// ------------------------------------------------------------------ table

struct Row {
  const char* what;
  std::optional<FileEntry> l, r;
  std::optional<BaseRow> b;
  // An empty optional means that no item is expected for the key in that mode.
  std::optional<Action> sync, backup;
  // Expected in both modes alike; rows that leave it out expect a busy count of 0.
  std::int64_t busy = 0;
};

const std::optional<Action> NONE;

TEST(Plan, EveryRowOfTheDecisionTableInBothModes) {
  // Columns are this computer, the other side, the base, then the action under Sync and under
  // Backup. For "changed there" the sides hold A and B over base A: Sync pulls, Backup plans
  // nothing. No Backup column holds Pull, DeleteHere or DeleteThere, so a row that puts one there
  // changes what the mode promises.
  const Row rows[] = {
      {"new here", file("A"), {}, {}, Action::PushNew, Action::PushNew},
      {"new there", {}, file("A"), {}, Action::Pull, NONE},
      {"added on both, same", file("A"), file("A"), {}, Action::Record, Action::Record},
      {"added on both, different", file("A"), file("B"), {}, Action::Conflict, Action::Conflict},
      {"only the file id changed", file("A"), file("A", "a.txt", 8), base("A", "a.txt", 7),
       Action::Record, Action::Record},
      {"an integer id against the same digits as text", file("A"), file("A", "a.txt", 5),
       base("A", "a.txt", Id("5")), Action::Record, Action::Record},
      {"the other side spells it in another case", file("A"), file("A", "A.TXT"), base("A"),
       Action::Record, Action::Record},
      {"unchanged", file("A"), file("A", "a.txt", 7), base("A", "a.txt", 7), NONE, NONE},
      {"renamed here in letter case only", file("A", "A.txt"), file("A"), base("A"), NONE, NONE},
      {"changed here", file("B"), file("A"), base("A"), Action::PushReplace, Action::PushReplace},
      {"changed there", file("A"), file("B"), base("A"), Action::Pull, NONE},
      {"changed alike on both", file("B"), file("B"), base("A"), Action::Record, Action::Record},
      {"changed apart on both", file("B"), file("C"), base("A"), Action::Conflict,
       Action::Conflict},
      {"deleted there, unchanged here", file("A"), {}, base("A"), Action::DeleteHere,
       Action::PushNew},
      {"deleted there, changed here", file("B"), {}, base("A"), Action::PushNew, Action::PushNew},
      {"deleted here, changed there", {}, file("B"), base("A"), Action::Pull, Action::Forget},
      {"deleted here, unchanged there", {}, file("A"), base("A"), Action::DeleteThere,
       Action::Forget},
      {"deleted on both", {}, {}, base("A"), Action::Forget, Action::Forget},
      // Busy comes before everything, whatever the base says.
      {"busy here, deleted there", busy(), {}, base("A"), NONE, NONE, 1},
      {"busy there, deleted here", {}, busy(), base("A"), NONE, NONE, 1},
      {"busy on both counts once", busy(), busy(), base("A"), NONE, NONE, 1},
      {"busy here, new there", busy(), file("A"), {}, NONE, NONE, 1},
  };
  for (const Row& row : rows) {
    ScanResult L, R;
    BaseMap B;
    // The map key stays "a.txt" even when the entry's path is "A.TXT" or "A.txt". That is how a
    // row expresses a difference in letter case: both sides still meet under one key, and only the
    // spelling inside the entry differs.
    if (row.l) L.files.emplace("a.txt", *row.l);
    if (row.r) R.files.emplace("a.txt", *row.r);
    if (row.b) B.emplace("a.txt", *row.b);
    for (Mode mode : {Mode::Sync, Mode::Backup}) {
      SCOPED_TRACE(std::string(row.what) + ", " + std::string(mode_text(mode)));
      Plan p = LinkSync::_plan(L, R, B, mode);
      const std::optional<Action>& want = mode == Mode::Sync ? row.sync : row.backup;
      // Compares the whole list, so an extra item fails as surely as a wrong one; the expected key
      // is the map's key, not the entry's spelling.
      EXPECT_EQ(p.items, (want ? Items{{*want, "a.txt"}} : Items{}));
      EXPECT_EQ(p.busy, row.busy);
    }
  }
}

TEST(Plan, KeysGoInCodePointOrderOncePerKey) {
  // These two characters tell code-point order from UTF-16 order: U+1F600 begins with the unit
  // D83D, which is below FF01, so sorting by UTF-16 units would swap them. In UTF-8 the first
  // bytes EF and F0 agree with the code points.
  const std::string fullwidth_bang = "\xEF\xBC\x81";   // U+FF01
  const std::string grinning = "\xF0\x9F\x98\x80";     // U+1F600, above it
  ScanResult L, R;
  BaseMap B;
  // The three ASCII keys part at their second character: '.' (2E) sorts before '/' (2F), and '/'
  // before 'b' (62). Each lives in a different map, so the order has to come from merging the
  // maps, not from walking them in turn.
  L.files.emplace("ab.txt", file("A", "ab.txt"));
  R.files.emplace("a/b.txt", file("A", "a/b.txt"));
  B.emplace("a.txt", base("A", "a.txt"));
  // Present in both scans, yet it must give one Record and not an item per map.
  L.files.emplace(grinning, file("A", grinning));
  R.files.emplace(grinning, file("A", grinning));
  B.emplace(fullwidth_bang, base("A", fullwidth_bang));
  R.files.emplace(fullwidth_bang, file("A", fullwidth_bang));
  Plan p = LinkSync::_plan(L, R, B, Mode::Sync);
  EXPECT_EQ(p.items, (Items{{Action::Forget, "a.txt"},
                            {Action::Pull, "a/b.txt"},
                            {Action::PushNew, "ab.txt"},
                            {Action::DeleteThere, fullwidth_bang},
                            {Action::Record, grinning}}));
}

TEST(Plan, NothingAtOrBelowABlindSpotOfEitherScanIsDecided) {
  ScanResult L, R;
  BaseMap B;
  // Only the folder is named here; the keys below it have to be recognised by their path. Without
  // this entry "locked/a.txt", absent here but unchanged there, would be a DeleteThere.
  L.unlisted.insert("locked");  // this computer could not list it
  R.unlisted.insert("far/sub");  // nor the other side this one
  // Without the blind spots these would be deleted or forgotten.
  R.files.emplace("locked/a.txt", file("A", "locked/a.txt"));
  B.emplace("locked/a.txt", base("A", "locked/a.txt"));
  // Two levels below the unlisted folder, and known to the base alone: without the blind spot it
  // would be a Forget.
  B.emplace("far/sub/deep/x.txt", base("A", "far/sub/deep/x.txt"));
  // Neighbours that merely share a prefix are planned as usual.
  L.files.emplace("lockedx.txt", file("A", "lockedx.txt"));
  // Its folder "far" was listed and only "far/sub" was not, so the missing file there counts as a
  // real deletion.
  L.files.emplace("far/other.txt", file("A", "far/other.txt"));
  B.emplace("far/other.txt", base("A", "far/other.txt"));
  Plan p = LinkSync::_plan(L, R, B, Mode::Sync);
  EXPECT_EQ(p.items, (Items{{Action::DeleteHere, "far/other.txt"},
                            {Action::PushNew, "lockedx.txt"}}));
  // One for "locked/a.txt" and one for "far/sub/deep/x.txt": undecided keys are counted as busy,
  // not dropped silently.
  EXPECT_EQ(p.busy, 2);
}

TEST(Plan, AFileNeverGoesOntoAFolderOrBelowAFileThatStays) {
  ScanResult L, R;
  BaseMap B;
  // New here where the other side has a folder: it waits.
  L.files.emplace("clash", file("A", "clash"));
  // By its files alone "clash" would be a PushNew; the folder of the same name on the receiving
  // side is what holds it back.
  R.dirs.emplace("clash", FolderEntry{"clash", std::nullopt});
  // Changed here, made a folder there: this computer's copy moves aside.
  L.files.emplace("edited", file("B", "edited"));
  // Changed here with no file there would be a PushNew by the table; the folder there turns it
  // into a Conflict.
  B.emplace("edited", base("A", "edited"));
  R.dirs.emplace("edited", FolderEntry{"edited", std::nullopt});
  // New there where this computer has a folder: it waits.
  R.files.emplace("pulled", file("A", "pulled"));
  L.dirs.emplace("pulled", FolderEntry{"pulled", std::nullopt});
  // Below a file the other side keeps (changed there), and below one it
  // deletes (turned into a folder here).
  R.files.emplace("kept", file("B", "kept"));
  // The other side moved from A to B and this computer has no file, so "kept" is pulled and
  // remains a file there. "kept/x.txt" then has no folder to go into and waits.
  B.emplace("kept", base("A", "kept"));
  L.files.emplace("kept/x.txt", file("A", "kept/x.txt"));
  R.files.emplace("gone", file("A", "gone"));
  // Unchanged there and missing here, so "gone" is a DeleteThere. It sorts before "gone/x.txt",
  // which frees the path before the file below it is sent.
  B.emplace("gone", base("A", "gone"));
  L.files.emplace("gone/x.txt", file("A", "gone/x.txt"));
  // The cloud holds a file and a folder of one name: the folder takes it.
  R.files.emplace("twin", file("A", "twin"));
  // Pulling the file "twin" would land on the folder here, so it waits. "twin/x.txt" is still
  // pushed although a file "twin" stays there, because the folder of that name exists there too.
  R.dirs.emplace("twin", FolderEntry{"twin", std::nullopt});
  L.dirs.emplace("twin", FolderEntry{"twin", std::nullopt});
  L.files.emplace("twin/x.txt", file("A", "twin/x.txt"));

  Plan p = LinkSync::_plan(L, R, B, Mode::Sync);
  EXPECT_EQ(p.items, (Items{{Action::Conflict, "edited"},
                            {Action::DeleteThere, "gone"},
                            {Action::PushNew, "gone/x.txt"},
                            {Action::Pull, "kept"},
                            {Action::PushNew, "twin/x.txt"}}));
  EXPECT_EQ(p.busy, 4);  // clash, kept/x.txt, pulled, and twin (a folder here)
}

// ------------------------------------------------------------------ oracle

// The decision table again, written as data, row by row: every key must
// match exactly one row.
struct Tri {
  // Null means the key is missing from that map. The pointers borrow entries from the caller's
  // maps, which must outlive the Tri and stay unchanged.
  const FileEntry* l;
  const FileEntry* r;
  const BaseRow* b;
};

// Expects a key present in at least one map and no busy entry: a key in none matches zero rows,
// and the rows dereference checksums that `busy` does not set. NONE is returned both for "nothing
// to do" and for a failed match, so the caller must look at `why` before using the result.
std::optional<Action> oracle(const Tri& t, Mode mode, std::string& why) {
  struct OracleRow {
    int n;
    bool (*match)(const Tri&);
    std::optional<Action> sync, backup;
  };
  // Static so that the table's lambdas can use it without a capture; a lambda that captures would
  // not convert to the plain function pointer in `match`. It reads the base row unchecked, so each
  // row tests `t.b` before calling it.
  static const auto lc = [](const Tri& t) { return t.l && *t.l->sha != t.b->sha; };
  static const auto rc = [](const Tri& t) { return t.r && *t.r->sha != t.b->sha; };
  static const OracleRow table[] = {
      {1, [](const Tri& t) { return !t.b && t.l && !t.r; }, Action::PushNew, Action::PushNew},
      {2, [](const Tri& t) { return !t.b && !t.l && t.r; }, Action::Pull, NONE},
      {3, [](const Tri& t) { return !t.b && t.l && t.r && *t.l->sha == *t.r->sha; },
       Action::Record, Action::Record},
      {4, [](const Tri& t) { return !t.b && t.l && t.r && *t.l->sha != *t.r->sha; },
       Action::Conflict, Action::Conflict},
      {5,
       [](const Tri& t) {
         return t.b && t.l && t.r && !lc(t) && !rc(t) &&
                (t.r->rid() != t.b->rid || t.r->path != t.b->path);
       },
       Action::Record, Action::Record},
      {6,
       [](const Tri& t) {
         // The exact negation of row 5's last condition, so every unchanged pair falls into one of
         // the two; alter both together.
         return t.b && t.l && t.r && !lc(t) && !rc(t) && t.r->rid() == t.b->rid &&
                t.r->path == t.b->path;
       },
       NONE, NONE},
      {7, [](const Tri& t) { return t.b && t.l && t.r && lc(t) && !rc(t); },
       Action::PushReplace, Action::PushReplace},
      {8, [](const Tri& t) { return t.b && t.l && t.r && !lc(t) && rc(t); }, Action::Pull, NONE},
      {9,
       [](const Tri& t) {
         return t.b && t.l && t.r && lc(t) && rc(t) && *t.l->sha == *t.r->sha;
       },
       Action::Record, Action::Record},
      {10,
       [](const Tri& t) {
         return t.b && t.l && t.r && lc(t) && rc(t) && *t.l->sha != *t.r->sha;
       },
       Action::Conflict, Action::Conflict},
      {11, [](const Tri& t) { return t.b && t.l && !t.r && !lc(t); }, Action::DeleteHere,
       Action::PushNew},
      {12, [](const Tri& t) { return t.b && t.l && !t.r && lc(t); }, Action::PushNew,
       Action::PushNew},
      {13, [](const Tri& t) { return t.b && !t.l && t.r && rc(t); }, Action::Pull,
       Action::Forget},
      {14, [](const Tri& t) { return t.b && !t.l && t.r && !rc(t); }, Action::DeleteThere,
       Action::Forget},
      {15, [](const Tri& t) { return t.b && !t.l && !t.r; }, Action::Forget, Action::Forget},
  };
  const OracleRow* hit = nullptr;
  int hits = 0;
  // Goes through the whole table without stopping at the first match, so that two overlapping rows
  // are noticed as well as a gap.
  for (const auto& row : table)
    if (row.match(t)) hit = &row, ++hits;
  if (hits != 1) {
    why = std::to_string(hits) + " rows match";
    return NONE;
  }
  return mode == Mode::Sync ? hit->sync : hit->backup;
}

// Code-point order, worked out from the decoded text rather than bytes.
std::u32string code_points(const std::string& s) {
  // Expects valid UTF-8, since it reads continuation bytes without a check; the random keys
  // satisfy this because they are joined from whole characters. For C3 A9 the length is 2, C3 & 1F
  // gives 3, and (3 << 6) | 29 gives E9.
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (int j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

TEST(Plan, AgreesWithTheTableOnRandomTriples) {
  const unsigned seed = 20240501;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Gives 0 to n - 1. The literal counts passed below are the lengths of the arrays they index, so
  // an added element needs its count raised too.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // "/" makes some keys lie below others, which exercises the rule about waiting files; the longer
  // characters exercise the sort order.
  const char* pieces[] = {"a", "b", "/", ".", "\xC3\xA9", "\xEF\xBC\x81", "\xF0\x9F\x98\x80", "z"};
  const char* shas[] = {"s1", "s2", "s3"};
  const std::optional<Id> rids[] = {std::nullopt, Id(5), Id("5"), Id(6)};

  std::set<std::string> keys;
  // Loops on the size of the set because repeated strings add nothing. One to six pieces out of
  // eight give 299592 strings, well above 6000, so the loop can end.
  while (keys.size() < 6000) {
    std::string k;
    for (int n = 1 + pick(6); n > 0; --n) k += pieces[pick(8)];
    keys.insert(k);
  }
  ScanResult L, R;
  BaseMap B;
  for (const std::string& k : keys) {
    // Despite its name this is not upper case: half the time it is the key with U+200B appended,
    // otherwise the key itself.
    const std::string upper = k + (pick(2) ? "" : "\xE2\x80\x8B");  // a spelling that differs
    int l = pick(10), r = pick(10), b = pick(4);
    // Of ten draws, 0 makes a busy file, 1 to 6 a file with a checksum, and 7 to 9 leave the side
    // without one. The other side is drawn the same way.
    if (l == 0) L.files.emplace(k, busy(k));
    else if (l < 7) L.files.emplace(k, file(shas[pick(3)], pick(2) ? k : upper));
    if (r == 0) R.files.emplace(k, busy(k));
    else if (r < 7) R.files.emplace(k, file(shas[pick(3)], pick(2) ? k : upper, rids[pick(4)]));
    // The base size is 1 while `file` gives 2 for "s1", so the expected results also require that
    // a differing size alone is not taken for a change.
    if (b) B.emplace(k, BaseRow{pick(2) ? k : upper, shas[pick(3)], 1, rids[pick(4)]});
  }
  // Every key from a map; a key in none of them cannot occur.
  std::vector<std::string> ordered;
  // About one key in 44 was put in no map (0.3 x 0.3 x 0.25); the oracle would report zero
  // matching rows for it.
  for (const std::string& k : keys)
    if (L.files.count(k) || R.files.count(k) || B.count(k)) ordered.push_back(k);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return code_points(a) < code_points(b); });

  for (Mode mode : {Mode::Sync, Mode::Backup}) {
    Items want;
    std::int64_t want_busy = 0;
    for (const std::string& k : ordered) {
      auto find = [&](const auto& m) -> const auto* {
        auto it = m.find(k);
        return it == m.end() ? nullptr : &it->second;
      };
      Tri t{find(L.files), find(R.files), find(B)};
      // Tested before the oracle, which would read an unset checksum, and counted once even when
      // both sides are busy.
      if ((t.l && t.l->busy) || (t.r && t.r->busy)) {
        ++want_busy;
        continue;
      }
      std::string why;
      auto a = oracle(t, mode, why);
      ASSERT_TRUE(why.empty()) << k << ": " << why;
      // Two-way, a file waits while the side it would go to keeps a file
      // at the path of one of its folders.
      if (a && mode == Mode::Sync && (*a == Action::PushNew || *a == Action::Pull)) {
        const bool push = *a == Action::PushNew;
        const auto& to = push ? R.files : L.files;
        // The item that would remove a blocking file from the receiving side: a push needs it
        // deleted there, a pull needs it deleted here.
        const PlanItem gone{push ? Action::DeleteThere : Action::DeleteHere, ""};
        bool waits = false;
        // Visits each folder path above the key: "a/b/z" gives "a", then "a/b". Starting at 1
        // keeps a leading "/" from yielding an empty path.
        for (auto s = k.find('/', 1); s != std::string::npos; s = k.find('/', s + 1)) {
          PlanItem p = gone;
          p.key = k.substr(0, s);
          // A path sorts before the paths below it, so its own decision is already in `want`. For
          // "a/b" with a file "a" on the receiving side, the push goes ahead if DeleteThere "a" is
          // listed and waits otherwise. A busy "a" is never listed, so it blocks too.
          waits = waits || (to.count(p.key) && std::find(want.begin(), want.end(), p) == want.end());
        }
        if (waits) {
          ++want_busy;
          continue;
        }
      }
      if (a) want.push_back({*a, k});
    }
    Plan got = LinkSync::_plan(L, R, B, mode);
    EXPECT_EQ(got.busy, want_busy);
    // Must stop the test on a mismatch, because the loop below indexes `got.items` by the length
    // of `want`.
    ASSERT_EQ(got.items.size(), want.size()) << mode_text(mode);
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got.items[i], want[i]) << mode_text(mode) << " item " << i << ": got "
                                       << action_name(got.items[i].action) << " "
                                       << got.items[i].key << ", want "
                                       << action_name(want[i].action) << " " << want[i].key;
  }
}

// ------------------------------------------------------------------ guard

class Guard : public ::testing::Test {
 protected:
  // A plan of `here` + `there` deletions in a pair of `rows` base rows
  // (at least that many); the base rows spell their paths in capitals.
  void make(int here, int there, int rows) {
    plan.clear();
    B.clear();
    for (int i = 0; i < std::max(rows, here + there); ++i) {
      // Starting at 1000 keeps the numbers four digits wide, so key order is number order and the
      // tests can name the first path of each side.
      std::string path = "Docs/File " + std::to_string(1000 + i) + ".TXT";
      std::string k = key(path);
      B.emplace(k, BaseRow{path, "s", 1, std::nullopt});
      // make(12, 9, 40) gives DeleteHere to 1000-1011, DeleteThere to 1012-1020 and PushNew to
      // 1021-1039.
      if (i < here) plan.push_back({Action::DeleteHere, k});
      else if (i < here + there) plan.push_back({Action::DeleteThere, k});
      else plan.push_back({Action::PushNew, k});  // other actions never count
    }
    std::sort(plan.begin(), plan.end(), [](auto& a, auto& b) { return a.key < b.key; });
  }
  // Builds a new LinkSync for each call, so no approval carries over from the one before. An empty
  // result means the plan passed; any exception other than MassDelete escapes and fails the test.
  std::optional<MassDelete> guard(Approval approval = {}) {
    LinkSync run("p", local, nas, "sync", state, {}, {}, std::move(approval));
    try {
      run._guard(plan, B);
      return std::nullopt;
    } catch (const MassDelete& e) {
      return e;
    }
  }

  // Declaration order matters: the state file and the side folders lie under `tmp`, and both sides
  // are built with `state`. Members are destroyed in reverse, so the sides go first and `tmp`
  // last.
  TempDir tmp;
  State state{tmp / "state.db"};
  DiskSide local{(tmp / "l").string(), state, "This computer"};
  NasSide nas{(tmp / "n").string(), state, "NAS"};
  Items plan;
  BaseMap B;
};

TEST_F(Guard, HoldsAtTwentyDeletionsAndMoreThanAQuarterOfTheBase) {
  // Held needs at least 20 deletions and deletions x 4 above the rows: 20 of 79 gives 80 > 79 and
  // is held, 20 of 80 gives 80 > 80 and is not. 19 of 19 passes although the whole base would go.
  struct Case { int deletions, rows; bool held; } cases[] = {
      {20, 79, true}, {20, 80, false}, {19, 19, false}, {19, 40, false}, {26, 100, true},
      {25, 100, false}, {251, 1000, true}, {250, 1000, false}, {0, 0, false}, {500, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.deletions) + " of " + std::to_string(c.rows));
    // Splits the deletions over both sides, 251 into 125 and 126, so the limits are checked
    // against the sum.
    make(c.deletions / 2, c.deletions - c.deletions / 2, c.rows);
    EXPECT_EQ(guard().has_value(), c.held);
  }
}

TEST_F(Guard, TheHeldListsAreBaseSpellingsSplitBySide) {
  make(0, 30, 100);  // a folder of 30 renamed here: 30 deletions there, 30 new files
  // These make the plan 130 items long while the base keeps 100 rows. 30 x 4 = 120 exceeds 100 but
  // not 130, so the share must be taken of the base.
  for (int i = 0; i < 30; ++i) plan.push_back({Action::PushNew, "renamed/" + std::to_string(i)});
  auto held = guard();
  ASSERT_TRUE(held);
  EXPECT_STREQ(held->what(), "0 file(s) would be deleted on this computer and 30 on the other side");
  EXPECT_TRUE(held->here.empty());
  ASSERT_EQ(held->there.size(), 30u);
  EXPECT_EQ(held->there[0], "Docs/File 1000.TXT");
  EXPECT_EQ(held->keys[0], "docs/file 1000.txt");

  // Neither 12 nor 9 reaches 20; the plan is held only because the sides are added up to 21.
  make(12, 9, 40);
  held = guard();
  ASSERT_TRUE(held);
  EXPECT_STREQ(held->what(), "12 file(s) would be deleted on this computer and 9 on the other side");
  EXPECT_EQ(held->here.front(), "Docs/File 1000.TXT");
  EXPECT_EQ(held->there.front(), "Docs/File 1012.TXT");
  EXPECT_EQ(held->keys.size(), 21u);
  EXPECT_EQ(held->keys[12], "docs/file 1012.txt");  // `here` first, then `there`
}

TEST_F(Guard, AnApprovalLetsThroughWhatWasShownAndNothingMore) {
  make(0, 30, 100);
  auto shown = guard();
  ASSERT_TRUE(shown);
  // Carries the flag and the exact keys that were shown; all 30 deletions are covered, which
  // leaves none to count.
  Approval yes{true, {shown->keys.begin(), shown->keys.end()}};
  EXPECT_FALSE(guard(yes));

  // 26 more deletions appear before the next run: they count on their own
  // (26 x 4 > 100), and the user is shown everything again.
  int turned = 0;
  // Takes the first 26 PushNew items, whose keys are not in the approval.
  for (auto& item : plan)
    if (item.action == Action::PushNew && turned < 26) item.action = Action::DeleteHere, ++turned;
  auto again = guard(yes);
  ASSERT_TRUE(again);
  // Both lists are complete: the 30 approved deletions are shown again beside the 26 new ones.
  EXPECT_EQ(again->here.size(), 26u);
  EXPECT_EQ(again->there.size(), 30u);

  // 25 more do not exceed the share; without the flag the keys mean nothing.
  for (auto& item : plan)
    if (item.action == Action::DeleteHere) {
      // Leaves 25 unapproved deletions, and 25 x 4 = 100 is not more than 100.
      item.action = Action::PushNew;
      break;
    }
  EXPECT_FALSE(guard(yes));
  yes.approve_deletes = false;
  // With the flag off all 55 deletions count, and 55 x 4 = 220 exceeds 100.
  EXPECT_TRUE(guard(yes));
}

TEST(Mode, OnlySyncAndBackupAreModes) {
  EXPECT_EQ(mode_of("sync"), Mode::Sync);
  EXPECT_EQ(mode_of("backup"), Mode::Backup);
  // "Sync" shows that the match is case-sensitive.
  for (const char* bad : {"Sync", "", "mirror"}) {
    try {
      mode_of(bad);
      // Reached only when no exception came; without it an accepted bad mode would pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
}

}  // namespace
}  // namespace qvn::test
