#include "qvnsync/platform/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

TEST(SystemTrash, MovesAFileOnTheHomeVolumeIntoTheHomeTrash) {
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", (tmp / "share").c_str());
  fs::create_directories(tmp / "share");
  test::write_file(tmp / "linked/report.txt", "x");
  system_trash().move_to_trash(tmp / "linked/report.txt");
  EXPECT_FALSE(fs::exists(tmp / "linked/report.txt"));
  EXPECT_TRUE(fs::exists(tmp / "share/Trash/files/report.txt"));
  EXPECT_TRUE(fs::exists(tmp / "share/Trash/info/report.txt.trashinfo"));
}

TEST(SystemTrash, RefusesAFileOnAnotherVolume) {
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", (tmp / "share").c_str());
  fs::create_directories(tmp / "share");
  const fs::path other = "/dev/shm";
  struct stat a{}, b{};
  if (::stat(other.c_str(), &a) != 0 || ::stat(tmp.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second volume to test with (/dev/shm)";
  fs::path file = other / ("qvn-trash-test-" + std::to_string(::getpid()));
  test::write_file(file, "x");
  EXPECT_THROW(system_trash().move_to_trash(file), std::system_error);
  EXPECT_TRUE(fs::exists(file));  // left where it was
  fs::remove(file);
}

}  // namespace
}  // namespace qvn::platform
