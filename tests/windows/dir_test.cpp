// Dir (platform/fs.h) on Windows: every operation, the names Windows
// refuses or reads as another file, names beyond ASCII, and paths longer
// than the old 260-character limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/fs.h"
#include "windows/win_kit.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

using wintest::names_in;
using wintest::read_file;
using wintest::TempDir;
using wintest::write_file;

template <class F>
std::error_code error_of(F&& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

void put(const Dir& d, std::string_view name, std::string_view content) {
  File f = d.create(name);
  f.write_all(content.data(), content.size());
  f.close();
}

std::string get(const Dir& d, std::string_view name) {
  File f = d.open_read(name);
  std::string out(1024, '\0');
  out.resize(f.read(out.data(), out.size()));
  return out;
}

TEST(WinDir, EveryOperationActsOnTheNamedEntry) {
  TempDir tmp;
  Dir root = Dir::open(tmp.path());
  Dir sub = root.sub_make("sub");
  EXPECT_EQ(root.sub_make("sub").path(), sub.path());  // made once, then opened
  put(root, "a", "first");
  put(root, "a", "second");  // create replaces a file left there
  {
    File f = root.create("sized");
    f.write_all("12345", 5);
    EXPECT_EQ(f.status().size, 5);  // a new file's status can be read through it
  }
  root.unlink("sized");
  EXPECT_EQ(get(root, "a"), "second");

  auto listed = root.list();
  std::sort(listed.begin(), listed.end(), [](auto& x, auto& y) { return x.name < y.name; });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "a");
  EXPECT_NE(listed[0].kind, FileKind::Directory);
  EXPECT_EQ(listed[1].name, "sub");
  EXPECT_EQ(listed[1].kind, FileKind::Directory);
  EXPECT_TRUE(sub.list().empty());
  EXPECT_EQ(root.stat("a")->size, 6);
  EXPECT_FALSE(root.stat("missing"));

  root.move("a", sub, "b", false);
  put(root, "c", "other");
  EXPECT_EQ(error_of([&] { sub.move("b", root, "c", false); }),
            std::errc::file_exists);
  sub.move("b", root, "c", true);
  EXPECT_EQ(get(root, "c"), "second");
  write_file(tmp / "outside", "in");
  sub.move_in(tmp / "outside", "moved", false);
  EXPECT_EQ(get(sub, "moved"), "in");

  EXPECT_FALSE(root.rmdir("sub"));  // not empty
  sub.unlink("moved");
  sub.unlink("moved");  // a missing one is no error
  sub = Dir();  // an open folder stays until its last handle goes
  EXPECT_TRUE(root.rmdir("sub"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"c"});
  root.sync();
}

TEST(WinDir, AFileIsNoFolderAndAFolderIsNoFile) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  fs::create_directory(tmp / "d");
  Dir root = Dir::open(tmp.path());
  const std::error_condition not_dir = std::errc::not_a_directory;
  EXPECT_EQ(error_of([&] { Dir::open(tmp / "f"); }), not_dir);
  EXPECT_EQ(error_of([&] { root.sub("f"); }), not_dir);
  EXPECT_EQ(error_of([&] { root.sub_make("f"); }), not_dir);
  EXPECT_EQ(error_of([&] { root.sub("missing"); }), std::errc::no_such_file_or_directory);
  EXPECT_THROW(root.open_read("d"), std::system_error);
}

TEST(WinDir, NamesBeyondAsciiRoundTrip) {
  TempDir tmp;
  Dir root = Dir::open(tmp.path());
  const std::vector<std::string> names = {"Grüße.txt", "日本語", "😀 emoji.md",
                                          "ﬁ ligature", "e\xcc\x81 decomposed"};
  for (const auto& n : names) put(root, n, n);
  Dir sub = root.sub_make("папка");
  for (const auto& n : names) EXPECT_EQ(get(root, n), n) << n;
  std::vector<std::string> want = names;
  want.push_back("папка");
  std::sort(want.begin(), want.end());
  std::vector<std::string> listed;
  for (auto& e : root.list()) listed.push_back(e.name);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, want);
  EXPECT_EQ(names_in(tmp.path()), want);  // as the system spells them
  root.move("😀 emoji.md", sub, "😀", false);
  EXPECT_EQ(get(sub, "😀"), "😀 emoji.md");
}

// Win32 drops a trailing dot or blank from a name, reads CON, NUL, AUX and
// the like as devices (with any extension), and takes ':' for a data
// stream of the file before it. None of these may reach another file, or a
// device, through the platform layer.
TEST(WinDir, NamesWindowsCannotHoldAreRefusedAndNeverReachAnotherFile) {
  TempDir tmp;
  Dir root = Dir::open(tmp.path());
  put(root, "report", "keep");
  put(root, "a", "A");
  const std::vector<std::string> refused = {
      "report.", "report ", "report. .", "CON", "con", "nul.txt", "aux", "Com1.log", "LPT9",
      "report:stream", "a*b", "a?b", "a<b", "a>b", "a|b", "a\"b", "a\\b", "a/b", "tab\there"};
  const std::error_condition einval = std::errc::invalid_argument;
  for (const auto& n : refused) {
    SCOPED_TRACE(n);
    EXPECT_EQ(error_of([&] { root.create(n); }), einval);
    EXPECT_EQ(error_of([&] { root.unlink(n); }), einval);
    EXPECT_EQ(error_of([&] { root.stat(n); }), einval);
    EXPECT_EQ(error_of([&] { root.open_read(n); }), einval);
    EXPECT_EQ(error_of([&] { root.sub_make(n); }), einval);
    EXPECT_EQ(error_of([&] { root.move("a", root, n, true); }), einval);
    EXPECT_EQ(error_of([&] { root.move(n, root, "b", true); }), einval);
    EXPECT_FALSE(root.rmdir(n));
  }
  EXPECT_EQ(get(root, "report"), "keep");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"a", "report"}));
  // Whole paths whose last name is such a name are refused as well.
  EXPECT_EQ(error_of([&] { open_write(tmp / "report.", false); }), einval);
  EXPECT_EQ(error_of([&] { write_file_atomic(tmp / "report ", tmp / "t.tmp", "x"); }), einval);
  EXPECT_EQ(error_of([&] { remove_file(tmp / "report."); }), einval);
  EXPECT_EQ(error_of([&] { replace_file(tmp / "a", tmp / "nul"); }), einval);
  EXPECT_EQ(read_file(tmp / "report"), "keep");
  EXPECT_EQ(read_file(tmp / "a"), "A");
  // Names that only look alike are fine.
  for (const std::string n : {".hidden", "a.b.c", "CONFIG", "nul2", "com10", "x .y"})
    EXPECT_NO_THROW(put(root, n, n)) << n;
}

TEST(WinDir, AFolderNamedWithATrailingSeparatorIsTheSameFolder) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  Dir d = Dir::open(fs::path(tmp.path().native() + L"\\"));
  ASSERT_EQ(d.list().size(), 1u);
  EXPECT_EQ(d.list()[0].name, "f");
  EXPECT_EQ(get(d, "f"), "x");
}

// Links are never followed by a Dir operation, and replacing or removing
// one acts on the link, never on what it points to.
TEST(WinDir, LinksAreNeverFollowed) {
  SKIP_WHERE_WINE_LACKS(wintest::limit_symbolic_links());
  TempDir tmp;
  fs::create_directory(tmp / "target-dir");
  write_file(tmp / "target.txt", "keep");
  fs::create_directory(tmp / "in");
  ASSERT_TRUE(CreateSymbolicLinkW((tmp / "in/to-file").c_str(), (tmp / "target.txt").c_str(),
                                  SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  ASSERT_TRUE(CreateSymbolicLinkW((tmp / "in/to-dir").c_str(), (tmp / "target-dir").c_str(),
                                  SYMBOLIC_LINK_FLAG_DIRECTORY |
                                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  Dir in = Dir::open(tmp / "in");
  for (auto& e : in.list()) EXPECT_EQ(e.kind, FileKind::Symlink) << e.name;
  EXPECT_EQ(in.stat("to-file")->kind, FileKind::Symlink);
  EXPECT_EQ(stat_ns(tmp / "in/to-file")->kind, FileKind::Regular);  // followed on request
  const std::error_condition loop = std::errc::too_many_symbolic_link_levels;
  EXPECT_EQ(error_of([&] { in.sub("to-dir"); }), loop);
  EXPECT_EQ(error_of([&] { in.open_read("to-file"); }), loop);
  EXPECT_EQ(error_of([&] { open_write(tmp / "in/to-file", false); }), loop);
  put(in, "to-file", "new");  // the link is replaced by a file
  EXPECT_EQ(in.stat("to-file")->kind, FileKind::Regular);
  in.unlink("to-file");
  EXPECT_EQ(read_file(tmp / "target.txt"), "keep");
}

// A tree deeper than 260 characters, walked and written through every
// operation. Windows fails plain paths this long (and some failures read
// as "not found": a synced file would count as deleted); Wine has no such
// limit, so there the test shows only that long paths work end to end.
TEST(WinDir, ATreeDeeperThan260CharactersWorksThroughout) {
  TempDir tmp;
  Dir d = Dir::open(tmp.path());
  const std::string part(50, 'p');
  for (int i = 0; i < 6; ++i) d = d.sub_make(part + std::to_string(i));
  ASSERT_GT(d.path().native().size(), 300u);
  put(d, "leaf.txt", "deep");
  EXPECT_EQ(get(d, "leaf.txt"), "deep");
  EXPECT_EQ(d.stat("leaf.txt")->size, 4);
  d.move("leaf.txt", d, "moved.txt", false);
  EXPECT_EQ(d.list().size(), 1u);
  const fs::path leaf = d.path() / "moved.txt";
  EXPECT_EQ(lstat_ns(leaf)->kind, FileKind::Regular);
  write_file_atomic(leaf, d.path() / "moved.tmp", "atomic");
  File r = open_read(leaf);
  char buf[16];
  EXPECT_EQ(std::string(buf, r.read(buf, sizeof buf)), "atomic");
  r.close();
  rename_noreplace(leaf, d.path() / "again.txt");
  EXPECT_FALSE(lstat_ns(leaf));
  EXPECT_TRUE(stat_ns(d.path() / "again.txt"));
  remove_file(d.path() / "again.txt");
  EXPECT_TRUE(d.list().empty());
  if (auto limit = wintest::limit_max_path(); !limit.empty())
    std::printf("note: Wine: %s; this test holds its point on Windows only\n", limit.c_str());
}

}  // namespace
}  // namespace qvn::platform
