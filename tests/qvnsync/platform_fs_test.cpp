#include "qvnsync/platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
