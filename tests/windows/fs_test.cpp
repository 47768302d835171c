// The file-system seam (platform/fs.h) on Windows, in real temporary folders.
#include "qvnsync/platform/fs.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "qvnsync/core/path_text.h"
#include "windows/win_kit.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

using wintest::present;
using wintest::names_in;
using wintest::read_file;
using wintest::TempDir;
using wintest::write_file;

// Runs `f` and returns the portable error it raised (an empty code when it
// raised nothing or something else).
template <class F>
std::error_code error_of(F&& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code();
  }
  // An empty code equals neither condition below, so a call that wrongly succeeds fails the
  // comparison.
  return {};
}
// Comparing an error_code with an error_condition asks the code's category whether the two are
// equivalent, so the tests need not name the native Windows code behind the failure.
const std::error_condition kExists = std::errc::file_exists;
const std::error_condition kMissing = std::errc::no_such_file_or_directory;

TEST(WinWriteFileAtomic, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir tmp;
  write_file(tmp / "t", "old");
  // A stale temporary file is already in the way, and with `exclusive` set the call still has to
  // get through and leave none behind.
  write_file(tmp / "t.tmp", "leftover");
  write_file_atomic(tmp / "t", tmp / "t.tmp", "new", {.exclusive = true});
  EXPECT_EQ(read_file(tmp / "t"), "new");
  EXPECT_FALSE(present(tmp / "t.tmp"));
}

TEST(WinWriteFileAtomic, AFailedRenameLeavesTheTargetAndKeepsTheTemporaryFileOnlyWhenAsked) {
  TempDir tmp;
  // The temporary file can be written, but the rename onto `t` cannot succeed, so it is the last
  // step that fails. The two calls below differ only in the flag that decides what happens to the
  // temporary file then.
  fs::create_directories(tmp / "t/inside");  // a folder that is not empty in the way
  EXPECT_THROW(write_file_atomic(tmp / "t", tmp / "t.tmp", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(tmp / "t/inside"));
  EXPECT_FALSE(present(tmp / "t.tmp"));
  EXPECT_THROW(
      write_file_atomic(tmp / "t", tmp / "t.tmp", "new", {.keep_tmp_if_rename_fails = true}),
      std::system_error);
  EXPECT_EQ(read_file(tmp / "t.tmp"), "new");
}

TEST(WinRename, ReplaceReplacesAndNoReplaceLeavesBothAlone) {
  TempDir tmp;
  write_file(tmp / "a", "A");
  write_file(tmp / "b", "B");
  // The refusal is tried first, while both files still hold their own letter. The later
  // replacement is then shown by `b` holding "A".
  EXPECT_EQ(error_of([&] { rename_noreplace(tmp / "a", tmp / "b"); }), kExists);
  EXPECT_EQ(read_file(tmp / "a"), "A");
  EXPECT_EQ(read_file(tmp / "b"), "B");
  replace_file(tmp / "a", tmp / "b");
  EXPECT_EQ(read_file(tmp / "b"), "A");
  EXPECT_FALSE(present(tmp / "a"));
  rename_noreplace(tmp / "b", tmp / "c");
  // The full listing settles two things at once: `b` is gone and `c` is there.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"c"});
  EXPECT_EQ(error_of([&] { rename_noreplace(tmp / "gone", tmp / "d"); }), kMissing);
}

TEST(WinRename, ANameTakenInAnotherLetterCaseCountsAsTaken) {
  TempDir tmp;
  write_file(tmp / "a", "A");
  write_file(tmp / "Report.txt", "keep");
  // Windows looks names up without regard to letter case by default, so REPORT.TXT already means
  // Report.txt. The path function and Dir::move are both held to this.
  EXPECT_EQ(error_of([&] { rename_noreplace(tmp / "a", tmp / "REPORT.TXT"); }), kExists);
  Dir d = Dir::open(tmp.path());
  EXPECT_EQ(error_of([&] { d.move("a", d, "report.txt", false); }), kExists);
  EXPECT_EQ(read_file(tmp / "Report.txt"), "keep");
  EXPECT_EQ(read_file(tmp / "a"), "A");
}

TEST(WinRename, ALetterCaseOnlyRenameTakesTheNewSpelling) {
  SKIP_WHERE_WINE_LACKS(wintest::limit_case_only_rename());
  TempDir tmp;
  write_file(tmp / "name", "x");
  Dir d = Dir::open(tmp.path());
  // The new name already finds the file being renamed, so a plain check for a taken name would
  // refuse this move. The listing is compared because it gives the stored spelling; opening the
  // file by either spelling would work.
  d.move("name", d, "Name", false);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"Name"});
}

TEST(WinStatus, KindsSizesAndAbsence) {
  TempDir tmp;
  write_file(tmp / "f", "12345");
  fs::create_directory(tmp / "d");
  // Kept to the end of the test, where the second name and the folder are compared with it.
  auto f = lstat_ns(tmp / "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FileKind::Regular);
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(stat_ns(tmp / "d")->kind, FileKind::Directory);
  EXPECT_FALSE(lstat_ns(tmp / "missing"));
  EXPECT_FALSE(stat_ns(tmp / "missing/below"));  // a parent that is not there
  // One file seen by two names is the same file; two files are not.
  ASSERT_TRUE(CreateHardLinkW((tmp / "f2").c_str(), (tmp / "f").c_str(), nullptr));
  // The hard link has a name of its own, so the match must come from the identity of the file and
  // not from its path.
  EXPECT_TRUE(lstat_ns(tmp / "f2")->same_file(*f));
  EXPECT_FALSE(lstat_ns(tmp / "d")->same_file(*f));
}

TEST(WinStatus, TimesRoundTripToTheHundredNanoseconds) {
  TempDir tmp;
  write_file(tmp / "src", "s");
  write_file(tmp / "dst", "d");
  FileStatus want;
  // Windows file times count steps of 100 ns, so a value ending in 00 can come back exactly. Here
  // that is 1,600,000,000 s plus 0.1234567 s.
  want.mtime_ns = 1'600'000'000'123'456'700;  // 2020, in 100 ns steps
  want.atime_ns = 1'500'000'000'987'654'300;
  {
    // `true` keeps the content that is there; `false` would empty the file. The handle is closed
    // before the times are read back by path.
    File f = open_write(tmp / "src", true);
    f.set_times_and_mode(want);
    f.close();
  }
  auto got = lstat_ns(tmp / "src");
  EXPECT_EQ(got->mtime_ns, want.mtime_ns);
  EXPECT_EQ(got->atime_ns, want.atime_ns);
  copy_times_and_mode(tmp / "src", tmp / "dst");
  EXPECT_EQ(lstat_ns(tmp / "dst")->mtime_ns, want.mtime_ns);
  // Only the times were to be copied from `src`, so the content must still be the "d" written at
  // the start.
  EXPECT_EQ(read_file(tmp / "dst"), "d");
  // Before 1970 too.
  want.mtime_ns = -1'000'000'000'000'000'000;
  // The value is minus 1,000,000,000 s, which falls in 1938. File times on Windows count from
  // 1601, so it can be stored, but the conversion must cope with a negative number. This time it
  // is read back through the open handle.
  File f = open_write(tmp / "src", true);
  f.set_times_and_mode(want);
  EXPECT_EQ(f.status().mtime_ns, want.mtime_ns);
}

TEST(WinFile, ReadsWritesAppendsAndTruncates) {
  TempDir tmp;
  {
    File f = open_write(tmp / "f", false);
    f.write_all("hello world", 11);
    f.sync();
    f.close();
  }
  {
    // With `true` the writing goes on at the end: 11 bytes plus "!" make the 12 that the reads
    // below count on. There is no close() here, so leaving the block has to release the file.
    File f = open_write(tmp / "f", true);
    f.write_all("!", 1);
  }
  EXPECT_EQ(read_file(tmp / "f"), "hello world!");
  {
    File r = open_read(tmp / "f");
    char buf[16] = {};
    // The arguments after the buffer are the count and then the offset. Bytes 6 to 10 of "hello
    // world!" are "world"; offset 12 is the size itself, so nothing is left to read there.
    EXPECT_EQ(r.read_at(buf, 5, 6), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(r.read_at(buf, 5, 12), 0u);   // at the end
    EXPECT_EQ(r.read_at(buf, 5, 100), 0u);  // past it
    EXPECT_EQ(r.status().size, 12);
    r.sync();  // a file open for reading can be flushed too
  }
  {
    // `false` empties the file first, otherwise "x" would be followed or preceded by the older
    // text.
    File f = open_write(tmp / "f", false);
    f.write_all("x", 1);
  }
  EXPECT_EQ(read_file(tmp / "f"), "x");
  EXPECT_EQ(error_of([&] { open_read(tmp / "missing"); }), kMissing);
  remove_file(tmp / "f");
  remove_file(tmp / "f");  // a missing one is no error
  EXPECT_FALSE(present(tmp / "f"));
}

TEST(WinFile, AFolderIsRefusedWithIsADirectory) {
  TempDir tmp;
  fs::create_directory(tmp / "d");
  // Plain CreateFileW reports a folder as access denied, which would look like a rights problem.
  // The tests ask for the code that names the real reason.
  const std::error_condition is_dir = std::errc::is_a_directory;
  EXPECT_EQ(error_of([&] { open_read(tmp / "d"); }), is_dir);
  EXPECT_EQ(error_of([&] { open_write(tmp / "d", false); }), is_dir);
  Dir d = Dir::open(tmp.path());
  EXPECT_THROW(d.open_read("d"), std::system_error);
}

// Whether a file another program holds open (sharing everything, as
// viewers do) can be replaced depends on the Windows version; either way
// nothing is lost: the new content is in place, or an error is raised with
// the old content and no temporary file left.
TEST(WinFile, AFileAnotherProgramHoldsOpenIsReadAndReplacedOrLeftWhole) {
  TempDir tmp;
  write_file(tmp / "busy", "old");
  // This handle plays the other program. It shares reading, writing and deleting, so the read
  // below must succeed while it is open.
  HANDLE other = CreateFileW((tmp / "busy").c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  {
    File r = open_read(tmp / "busy");
    char buf[8];
    EXPECT_EQ(r.read(buf, sizeof buf), 3u);
  }
  // Only the exception turns this to false, and the content expected at the end follows from it:
  // "new" without an error, "old" with one.
  bool replaced = true;
  try {
    write_file_atomic(tmp / "busy", tmp / "busy.tmp", "new");
  } catch (const std::system_error&) {
    replaced = false;
  }
  // Closed before the checks, since a file that is deleted while open can stay in the listing
  // until its last handle is gone.
  CloseHandle(other);
  EXPECT_EQ(read_file(tmp / "busy"), replaced ? "new" : "old");
  EXPECT_FALSE(present(tmp / "busy.tmp"));
}

TEST(WinFile, AFileHeldWithoutSharingFailsCleanly) {
  TempDir tmp;
  write_file(tmp / "locked", "old");
  // A share mode of 0 makes every other open of the file fail until this handle is closed.
  HANDLE other = CreateFileW((tmp / "locked").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_THROW(open_read(tmp / "locked"), std::system_error);
  EXPECT_THROW(write_file_atomic(tmp / "locked", tmp / "locked.tmp", "new"), std::system_error);
  EXPECT_FALSE(present(tmp / "locked.tmp"));
  // read_file opens the file too, so it could not look at the content before this.
  CloseHandle(other);
  EXPECT_EQ(read_file(tmp / "locked"), "old");
}

}  // namespace
}  // namespace qvn::platform
