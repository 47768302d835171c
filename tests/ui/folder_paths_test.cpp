// Path texts as the folder dialog stores and compares them. The text rules
// of both systems run everywhere; only canonical_form asks this disk.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "ui/folder_paths.h"

namespace qvn::ui {
namespace {

namespace fs = std::filesystem;
constexpr PathStyle P = PathStyle::Posix;
constexpr PathStyle W = PathStyle::Windows;

// Expected texts are whole results, so separators, letter case and a trailing separator all count.
// "docs/../Photos" under "/home/ann" gives "/home/ann/Photos" because ".." cancels "docs".
TEST(FolderPaths, AbsoluteFormResolvesDotsByTextAndUsesTheSystemsSeparators) {
  struct Case {
    const char* text;
    // Fills in only what the text leaves open. A relative text hangs below all of it, "\\Data"
    // takes just its drive or share, and "D:x" takes nothing from a directory on C:.
    const char* cwd;
    PathStyle style;
    const char* want;
  };
  // A trailing separator is dropped except on a root: "C:\\.." stops at "C:\\", and a bare share
  // gains one.
  const Case cases[] = {
      {"/home/ann/Photos/", "/x", P, "/home/ann/Photos"},
      {"docs/../Photos", "/home/ann", P, "/home/ann/Photos"},
      {"./a//b/.", "/w", P, "/w/a/b"},
      {"../../../..", "/w/x", P, "/"},  // never above the root
      {"//", "/w", P, "/"},
      {"a\\b", "/w", P, "/w/a\\b"},  // a backslash is a letter here
      {"Mixed/CASE", "/w", P, "/w/Mixed/CASE"},
      {"C:/Users/Ann/Photos/", "C:\\x", W, "C:\\Users\\Ann\\Photos"},
      {"docs\\..\\Photos", "D:\\Work", W, "D:\\Work\\Photos"},
      {"\\Data", "E:\\w", W, "E:\\Data"},  // rooted on no drive: the current one
      {"\\Data", "\\\\nas\\share\\w", W, "\\\\nas\\share\\Data"},
      {"c:\\", "C:\\w", W, "c:\\"},  // letter case as typed
      {"C:\\..", "C:\\w", W, "C:\\"},
      {"D:x", "C:\\w", W, "D:\\x"},
      {"\\\\nas\\share\\a\\..\\b\\", "C:\\w", W, "\\\\nas\\share\\b"},
      {"//nas/share", "C:\\w", W, "\\\\nas\\share\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_form(c.text, c.cwd, c.style), c.want) << c.text << " in " << c.cwd;
  }
}

TEST(FolderPaths, SameAndInsideCompareWholeComponents) {
  struct Case {
    const char* a;
    const char* b;
    PathStyle style;
    bool same;
    // Strictly inside: a path does not lie in itself, so rows with same set expect false here.
    bool a_inside_b;
  };
  // The "/data2" and "share1" rows rule out a plain prefix test. "/data2" begins with "/data", yet
  // its first component is a different name.
  const Case cases[] = {
      {"/data", "/data/", P, true, false},
      {"/data", "/Data", P, false, false},  // case counts here
      {"/data2", "/data", P, false, false},
      {"/data/x", "/data", P, false, true},
      {"/data/x/y", "/data", P, false, true},
      {"/data", "/data/x", P, false, false},
      {"/data", "/", P, false, true},
      {"/a/../data/x", "/data", P, false, true},
      {"C:\\Data", "c:/data", W, true, false},
      {"C:\\Data2", "C:\\Data", W, false, false},
      {"C:\\Data\\Sub", "c:\\DATA", W, false, true},
      {"D:\\Data", "C:\\Data", W, false, false},
      {"C:\\Ärger", "c:\\äRGER", W, true, false},
      {"C:\\Straße", "C:\\STRASSE", W, false, false},  // one letter to one, as Windows does
      {"\\\\NAS\\Share\\x", "\\\\nas\\share", W, false, true},
      {"\\\\nas\\share1\\x", "\\\\nas\\share", W, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b, c.style), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a, c.style), c.same) << c.b << " vs " << c.a;
    EXPECT_EQ(lies_inside(c.a, c.b, c.style), c.a_inside_b) << c.a << " in " << c.b;
    // The reverse check is limited to these rows because b may lie inside a when both flags are
    // false, as with "/data" and "/data/x".
    if (c.same || c.a_inside_b) {
      EXPECT_FALSE(lies_inside(c.b, c.a, c.style)) << c.b << " in " << c.a;
    }
  }
}

TEST(FolderPaths, RootsAndLastComponents) {
  struct Case {
    const char* p;
    PathStyle style;
    bool root;
    const char* last;
  };
  // Dots are resolved before judging, so "/a/.." is a root. A share counts as a root as a whole,
  // which is why "share" is not its last component. The empty path also has an empty last
  // component without being a root, so the two answers can't replace each other.
  const Case cases[] = {
      {"/", P, true, ""},
      {"/a/..", P, true, ""},
      {"/a/b", P, false, "b"},
      {"C:\\", W, true, ""},
      {"c:/", W, true, ""},
      {"C:\\Users\\Ann", W, false, "Ann"},
      {"\\\\nas\\share\\", W, true, ""},
      {"\\\\nas\\share", W, true, ""},
      {"\\\\nas\\share\\x", W, false, "x"},
      {"", P, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_root(c.p, c.style), c.root) << c.p;
    EXPECT_EQ(last_component(c.p, c.style), c.last) << c.p;
  }
}

TEST(FolderPaths, CanonicalFormFollowsLinksAsFarAsThePathExists) {
  test::TempDir tmp;
  // The temporary directory may itself sit behind a link. The expected texts are built from this
  // resolved base, or they would differ from the results for that reason alone.
  const fs::path base = fs::weakly_canonical(tmp.path());
  fs::create_directories(base / "real/sub");
  fs::create_directory_symlink(base / "real", base / "alias");
  fs::create_directory_symlink(base / "loop", base / "loop");  // a link to itself

  const std::string b = from_fs(base);
  EXPECT_EQ(canonical_form(b + "/alias/sub/"), b + "/real/sub");
  // "alias" exists and becomes "real". Below it nothing exists, so ".." just cancels "yet",
  // leaving "not/there".
  EXPECT_EQ(canonical_form(b + "/alias/not/yet/../there"), b + "/real/not/there");
  EXPECT_EQ(canonical_form(b + "/loop/x"), b + "/loop/x");  // unresolvable: as typed

  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked. It is entered through the link, yet the relative "sub" must come out under "real".
  fs::current_path(base / "alias");
  const std::string rel = canonical_form("sub");
  fs::current_path(old);
  EXPECT_EQ(rel, b + "/real/sub");
}

}  // namespace
}  // namespace qvn::ui
