#include "qvnsync/platform/fs.h"
#include "qvnsync/platform/folder_lock.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <system_error>
#include <utility>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

TEST(WriteFileAtomic, ReplacesTargetWithModeFromTheFirstByte) {
  test::TempDir tmp;
  test::write_file(tmp / "t", "old");
  write_file_atomic(tmp / "t", tmp / "t.tmp", "new", {.mode = 0600, .exclusive = true});
  EXPECT_EQ(test::read_file(tmp / "t"), "new");
  EXPECT_FALSE(fs::exists(tmp / "t.tmp"));
#ifndef _WIN32  // Windows files have no mode
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(WriteFileAtomic, ExclusiveNeverWritesThroughALeftoverLink) {
  test::TempDir tmp;
  test::write_file(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", tmp / "t.tmp");
  write_file_atomic(tmp / "t", tmp / "t.tmp", "data", {.mode = 0600, .exclusive = true});
  EXPECT_EQ(test::read_file(tmp / "victim"), "keep");
  EXPECT_EQ(test::read_file(tmp / "t"), "data");
}

TEST(WriteFileAtomic, FailedRenameLeavesTargetAndNoTemporaryFile) {
  test::TempDir tmp;
  fs::create_directories(tmp / "t/inside");  // a non-empty folder in the way
  EXPECT_THROW(write_file_atomic(tmp / "t", tmp / "t.tmp", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(tmp / "t/inside"));
  EXPECT_FALSE(fs::exists(tmp / "t.tmp"));
  // Asked to, it keeps the temporary file with the new content.
  EXPECT_THROW(write_file_atomic(tmp / "t", tmp / "t.tmp", "new", {.keep_tmp_if_rename_fails = true}),
               std::system_error);
  EXPECT_EQ(test::read_file(tmp / "t.tmp"), "new");
}

}  // namespace
}  // namespace qvn::platform

#ifndef _WIN32  // the shell's flock; the lock on Windows: folder_lock_win.cpp
namespace qvn::platform {
namespace {

// Whether another process (the shell's flock, as scripts/run uses it) can
// take the folder's lock at once.
bool free_for_another_process(const fs::path& dir) {
  return std::system(("flock -n '" + dir.string() + "' true").c_str()) == 0;
}

TEST(FolderLock, OneHolderAtATimeAcrossProcessesUntilItGoes) {
  test::TempDir dir;
  {
    auto lock = FolderLock::try_lock(dir.path());
    ASSERT_TRUE(lock);
    EXPECT_FALSE(FolderLock::try_lock(dir.path()));  // a second holder, in this process too
    EXPECT_FALSE(free_for_another_process(dir.path()));
    auto moved = std::move(*lock);
    lock.reset();  // the moved-from object releases nothing
    EXPECT_FALSE(free_for_another_process(dir.path()));
  }
  EXPECT_TRUE(free_for_another_process(dir.path()));
  EXPECT_TRUE(FolderLock::try_lock(dir.path()));
  EXPECT_THROW(FolderLock::try_lock(dir / "missing"), std::system_error);
}

// A look at the lock by another program (the demo script's `flock -n`)
// must not make a starting program take itself for the second one.
TEST(FolderLock, AStartWaitsOutAMomentaryLookButNotAHolder) {
  test::TempDir dir;
  std::optional<FolderLock> look = FolderLock::try_lock(dir.path());
  ASSERT_TRUE(look);
  std::thread gone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    look.reset();
  });
  auto lock = FolderLock::lock_within(dir.path(), std::chrono::seconds(30));
  gone.join();
  ASSERT_TRUE(lock);
  EXPECT_FALSE(FolderLock::lock_within(dir.path(), std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace qvn::platform
#endif
