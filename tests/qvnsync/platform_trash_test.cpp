#include "qvnsync/platform/trash.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

TEST(SystemTrash, MovesAFileOnTheHomeVolumeIntoTheHomeTrash) {
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", tmp / "share");
  fs::create_directories(tmp / "share");
  test::write_file(tmp / "linked/report.txt", "x");
  system_trash().move_to_trash(tmp / "linked/report.txt");
  EXPECT_FALSE(fs::exists(tmp / "linked/report.txt"));
  EXPECT_TRUE(fs::exists(tmp / "share/Trash/files/report.txt"));
  EXPECT_TRUE(fs::exists(tmp / "share/Trash/info/report.txt.trashinfo"));
}

// Runs `fn` with the working folder set to `dir`, as the program's may be.
template <class F>
void in_folder(const fs::path& dir, F&& fn) {
  const fs::path was = fs::current_path();
  fs::current_path(dir);
  try {
    fn();
  } catch (...) {
    fs::current_path(was);
    throw;
  }
  fs::current_path(was);
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Where the home Trash, or the folders above it, are not there yet, they
// are made (for this user alone) and the file lands in them: never in
// "files" and "info" below the working folder, which may be a linked one.
TEST(SystemTrash, MakesAMissingHomeTrashAndMovesTheFileThere) {
  struct Case {
    const char* what;
    const char* data_home;  // below the test's folder
    bool exists;
  } cases[] = {
      {"no Trash", "share", true},
      {"no data folder", "share", false},
      {"no parents of the data folder", "new/deep/share", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const fs::path home = tmp / c.data_home;
    if (c.exists) fs::create_directories(home);
    test::ScopedEnv env("XDG_DATA_HOME", home.c_str());
    test::write_file(tmp / "linked/report.txt", "x");
    in_folder(tmp / "linked", [&] { system_trash().move_to_trash(tmp / "linked/report.txt"); });
    EXPECT_EQ(test::read_file(home / "Trash/files/report.txt"), "x");
    EXPECT_TRUE(fs::exists(home / "Trash/info/report.txt.trashinfo"));
    for (const char* sub : {"Trash", "Trash/files", "Trash/info"})
      EXPECT_EQ(mode_of(home / sub), 0700u) << sub;
    if (!c.exists) {
      EXPECT_EQ(mode_of(home), 0700u);
    }
    EXPECT_TRUE(fs::is_empty(tmp / "linked"));  // nothing left, nothing added
  }
}

// A Trash that cannot be made is an error, and the file stays where it was
// (the caller then keeps it in its keep folder).
TEST(SystemTrash, ATrashThatCannotBeMadeLeavesTheFileInPlace) {
  test::TempDir tmp;
  test::write_file(tmp / "share", "a file where the data folder should be");
  test::ScopedEnv env("XDG_DATA_HOME", tmp / "share");
  test::write_file(tmp / "linked/report.txt", "x");
  in_folder(tmp / "linked", [&] {
    EXPECT_THROW(system_trash().move_to_trash(tmp / "linked/report.txt"), std::system_error);
  });
  EXPECT_EQ(test::read_file(tmp / "linked/report.txt"), "x");
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(tmp / "linked"), {}),
            std::vector<fs::path>{tmp / "linked/report.txt"});
}

// A relative data folder would be taken from the working folder.
TEST(SystemTrash, NeverMakesATrashBelowTheWorkingFolder) {
  test::TempDir tmp;
  test::ScopedEnv home("HOME", tmp / "home");
  fs::create_directories(tmp / "home");
  test::ScopedEnv env("XDG_DATA_HOME", "share");
  test::write_file(tmp / "linked/report.txt", "x");
  in_folder(tmp / "linked", [&] {
    try {
      system_trash().move_to_trash(tmp / "linked/report.txt");
    } catch (const std::system_error&) {
      // refused: the keep folder takes it
    }
  });
  for (const char* made : {"share", "files", "info", "Trash"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "linked" / made))) << made;
  EXPECT_NE(fs::exists(tmp / "linked/report.txt"),
            fs::exists(tmp / "home/.local/share/Trash/files/report.txt"));
}

TEST(SystemTrash, RefusesAFileOnAnotherVolume) {
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", tmp / "share");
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

// A bind mount of a folder of the home device is another volume to the
// system's Trash (it compares mount points): a file there would go to a
// ".Trash-<uid>" at the top of the mount, that is inside the linked folder.
// The bind mount is made in a mount namespace of a child process of its
// own, so nothing of it outlives the test.
TEST(SystemTrash, RefusesAFileBelowABindMountOfTheHomeDevice) {
  test::TempDir tmp;
  fs::create_directories(tmp / "home/share");
  fs::create_directories(tmp / "data");
  fs::create_directories(tmp / "linked");
  test::write_file(tmp / "data/report.txt", "x");
  test::write_file(tmp / "home/notes.txt", "y");
  enum : int { Ok = 0, Moved = 1, LeftTrash = 2, HomeFileRefused = 3, NoMount = 77 };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((tmp / "data").c_str(), (tmp / "linked").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(NoMount);
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp / "home/share").c_str(), 1);
    try {
      system_trash().move_to_trash(tmp / "linked/report.txt");
      ::_exit(Moved);
    } catch (const std::system_error&) {
    }
    if (!fs::exists(tmp / "linked/report.txt") || fs::exists(tmp / "linked/.Trash-0") ||
        fs::exists(tmp / ("linked/.Trash-" + std::to_string(::getuid()))))
      ::_exit(LeftTrash);
    try {
      system_trash().move_to_trash(tmp / "home/notes.txt");  // the home mount: fine
    } catch (const std::exception&) {
      ::_exit(HomeFileRefused);
    }
    ::_exit(Ok);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == NoMount) GTEST_SKIP() << "no bind mount allowed here";
  EXPECT_EQ(WEXITSTATUS(status), Ok);
  EXPECT_TRUE(fs::exists(tmp / "data/report.txt"));
  EXPECT_FALSE(fs::exists(tmp / "data/.Trash-0"));
  EXPECT_TRUE(fs::exists(tmp / "home/share/Trash/files/notes.txt"));
}

}  // namespace
}  // namespace qvn::platform
