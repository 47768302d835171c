// The directory watcher on Windows (ReadDirectoryChangesW) in real folders.
// What must not be reported is checked with a sentinel: the events of one
// folder arrive in order, so once a later sentinel's event is in, an
// earlier change that was going to be reported would have been.
#include "qvnsync/platform/dir_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qvnsync/core/path_text.h"
#include "windows/win_kit.h"

namespace fs = std::filesystem;

namespace qvn::platform {
namespace {

using wintest::read_file;
using wintest::TempDir;
using wintest::write_file;

class WinDirWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    testing::set_ready_hook([this](const DirWatcher&) {
      std::lock_guard lk(m);
      ready = true;
      cv.notify_all();
    });
  }
  void TearDown() override {
    if (w) w->stop();
    testing::set_ready_hook({});
  }
  void start() {
    w = make_dir_watcher();
    ASSERT_TRUE(w);
    w->add(root, [this](const std::string& p) {
      std::lock_guard lk(m);
      seen.push_back(p);
      cv.notify_all();
    });
    w->start();
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return ready; }));
  }
  std::string at(std::string_view rel) const { return utf8_of(root / path_from_utf8(rel)); }
  // Waits for an event of `path` (the limit only ends a hang).
  bool wait_for(const std::string& path) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] {
      return std::find(seen.begin(), seen.end(), path) != seen.end();
    });
  }
  // Writes a new file at the root and waits for its event.
  void settle() {
    const std::string s = "sentinel-" + std::to_string(++sentinels);
    write_file(root / s, "");
    ASSERT_TRUE(wait_for(at(s))) << "the sentinel never arrived";
  }
  std::vector<std::string> events() {
    std::lock_guard lk(m);
    return seen;
  }
  bool seen_path(const std::string& p) {
    auto e = events();
    return std::find(e.begin(), e.end(), p) != e.end();
  }

  TempDir tmp;
  fs::path root = tmp.path() / L"wätched";
  std::shared_ptr<DirWatcher> w;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::vector<std::string> seen;
  int sentinels = 0;
};

TEST_F(WinDirWatcher, ReportsCreateModifyRenameAndDeleteWithTheFullPath) {
  write_file(root / "old", "x");
  start();
  write_file(root / "new.txt", "1");
  EXPECT_TRUE(wait_for(at("new.txt")));
  settle();
  {
    std::lock_guard lk(m);
    seen.clear();
  }
  write_file(root / "old", "changed");
  EXPECT_TRUE(wait_for(at("old")));
  fs::rename(root / "new.txt", root / "renamed.txt");
  EXPECT_TRUE(wait_for(at("new.txt")));  // by its path before the move
  settle();
  EXPECT_FALSE(seen_path(at("renamed.txt"))) << "a rename is reported once, by its old path";
  fs::remove(root / "old");
  settle();
  auto e = events();
  EXPECT_GE(std::count(e.begin(), e.end(), at("old")), 2);  // changed, then deleted
}

TEST_F(WinDirWatcher, ReadingAFileIsNoEvent) {
  write_file(root / "quiet", "content");
  start();
  EXPECT_EQ(read_file(root / "quiet"), "content");
  settle();
  EXPECT_FALSE(seen_path(at("quiet")));
}

TEST_F(WinDirWatcher, ChangesBelowTheTopFolderAreReported) {
  SKIP_WHERE_WINE_LACKS(wintest::limit_subtree_watch());
  fs::create_directories(root / "a/b");
  start();
  write_file(root / "a/b/deep.txt", "x");
  EXPECT_TRUE(wait_for(at("a\\b\\deep.txt")));
  fs::create_directory(root / "a/new");
  write_file(root / "a/new/inside.txt", "x");
  EXPECT_TRUE(wait_for(at("a\\new\\inside.txt")));
}

TEST(WinDirWatcherAdd, AFolderThatCannotBeWatchedIsRefused) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  auto w = make_dir_watcher();
  EXPECT_THROW(w->add(tmp / "missing", [](const std::string&) {}), std::system_error);
  EXPECT_THROW(w->add(tmp / "file", [](const std::string&) {}), std::system_error);
  w->start();  // with none
  w->stop();
}

}  // namespace
}  // namespace qvn::platform
