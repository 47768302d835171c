// The directory watcher on real inotify in temporary folders. What must not
// be reported is checked with a sentinel: the events of one tree arrive in
// order, so once a later sentinel file's event is in, an earlier change
// that was going to be reported would have been.
#include "qvnsync/platform/dir_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "qvnsync/core/event.h"
#include "support/temp_dir.h"
#include "support/watch_log.h"

namespace fs = std::filesystem;

namespace qvn::test {
namespace {

using platform::DirWatcher;

class DirWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override {
    if (w) w->stop();
    platform::testing::set_watch_budget(-1);
  }

  // Watches `root` with `handler` (the log's by default) and waits until
  // every folder below it is watched.
  void start(DirWatcher::Handler handler = {}) {
    w = platform::make_dir_watcher();
    ASSERT_TRUE(w);
    w->set_notice([n = notices](const std::string&) { ++*n; });
    w->add(root, handler ? handler : log->handler());
    w->start();
    ASSERT_TRUE(ready.wait(*w));
  }
  std::string at(const std::string& rel) const { return (root / rel).string(); }
  // Writes a new file at the root and waits for its event: everything
  // changed before it has been delivered by then.
  void settle() {
    fs::path s = root / ("sentinel-" + std::to_string(++sentinels_));
    write_file(s, "");
    ASSERT_TRUE(log->wait_for(s.string())) << "the sentinel never arrived";
  }
  bool logged_containing(const std::string& part) const {
    for (const auto& p : log->paths())
      if (p.find(part) != std::string::npos) return true;
    return false;
  }

  TempDir tmp;
  fs::path root = tmp / "root";
  std::shared_ptr<PathLog> log = std::make_shared<PathLog>();
  std::shared_ptr<std::atomic<int>> notices = std::make_shared<std::atomic<int>>(0);
  WatchReady ready;
  std::shared_ptr<DirWatcher> w;

 private:
  int sentinels_ = 0;
};

TEST_F(DirWatcherTest, ReportsEveryKindOfChangeWithTheFullPathBelowTheRoot) {
  write_file(root / "old.txt", "1");
  write_file(root / "a/b/deep.txt", "1");
  start();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string path;
  } cases[] = {
      {"created", [&] { write_file(root / "new.txt", "x"); }, at("new.txt")},
      {"created deep", [&] { write_file(root / "a/b/more.txt", "x"); }, at("a/b/more.txt")},
      {"content", [&] { std::ofstream(root / "a/b/deep.txt", std::ios::app) << "more"; }, at("a/b/deep.txt")},
      {"metadata", [&] { fs::permissions(root / "old.txt", fs::perms::owner_all); }, at("old.txt")},
      {"folder made", [&] { fs::create_directory(root / "a/c"); }, at("a/c")},
      {"deleted", [&] { fs::remove(root / "old.txt"); }, at("old.txt")},
  };
  for (auto& c : cases) {
    c.change();
    EXPECT_TRUE(log->wait_for(c.path)) << c.what;
  }
  // The watched folder itself going away is reported as itself.
  fs::remove_all(root);
  EXPECT_TRUE(log->wait_for(root.string()));
}

TEST_F(DirWatcherTest, FoldersMadeAfterStartAreWatchedWithWhatIsAlreadyInThem) {
  start();
  fs::create_directories(root / "new/d/e");
  write_file(root / "new/d/e/inside.txt", "x");
  EXPECT_TRUE(log->wait_for(at("new/d/e/inside.txt")));
  // ...and they stay watched.
  settle();
  write_file(root / "new/d/later.txt", "x");
  EXPECT_TRUE(log->wait_for(at("new/d/later.txt")));
}

TEST_F(DirWatcherTest, ReadingAFileIsNoEvent) {
  write_file(root / "read.txt", "content");
  start();
  EXPECT_EQ(read_file(root / "read.txt"), "content");
  int fd = ::open((root / "read.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const auto& e : fs::directory_iterator(root)) (void)e;
  settle();
  EXPECT_EQ(log->count(at("read.txt")), 0u);
}

TEST_F(DirWatcherTest, MovesAreReportedOnceByTheirOldPathAndRenamedFoldersKeepWorking) {
  write_file(root / "a.txt", "1");
  fs::create_directories(root / "dir/sub");
  start();
  fs::rename(root / "a.txt", root / "b.txt");
  fs::rename(root / "dir", root / "renamed");
  settle();
  EXPECT_EQ(log->count(at("a.txt")), 1u);
  EXPECT_EQ(log->count(at("b.txt")), 0u);
  EXPECT_EQ(log->count(at("dir")), 1u);
  EXPECT_EQ(log->count(at("renamed")), 0u);
  // The watches below the renamed folder report under its new name.
  write_file(root / "renamed/sub/f.txt", "x");
  EXPECT_TRUE(log->wait_for(at("renamed/sub/f.txt")));
  EXPECT_FALSE(logged_containing("/dir/"));
}

TEST_F(DirWatcherTest, FoldersMovedOutAreDroppedAndFoldersMovedInAreWatched) {
  fs::create_directories(root / "leaving");
  fs::create_directories(tmp / "incoming/sub");
  start();
  fs::rename(root / "leaving", tmp / "away");
  fs::rename(tmp / "incoming", root / "incoming");
  EXPECT_TRUE(log->wait_for(at("incoming")));  // from outside: by its new path
  settle();  // the moved-in folder is walked before the sentinel is handled
  write_file(tmp / "away/f.txt", "x");
  write_file(root / "incoming/sub/f.txt", "x");
  EXPECT_TRUE(log->wait_for(at("incoming/sub/f.txt")));
  settle();
  EXPECT_EQ(log->count(at("leaving")), 1u);
  EXPECT_FALSE(logged_containing("leaving/"));  // what happens away is not ours
}

TEST_F(DirWatcherTest, LinksBelowTheRootAreNeverFollowed) {
  fs::create_directories(tmp / "outside");
  fs::create_directories(tmp / "outside2");
  fs::create_directory_symlink(tmp / "outside", root / "link");
  start();
  fs::create_directory_symlink(tmp / "outside2", root / "link2");
  EXPECT_TRUE(log->wait_for(at("link2")));  // the link itself is an item
  settle();
  write_file(tmp / "outside/f.txt", "x");
  write_file(tmp / "outside2/g.txt", "x");
  settle();
  EXPECT_FALSE(logged_containing("link/"));
  EXPECT_FALSE(logged_containing("link2/"));
}

TEST_F(DirWatcherTest, LostEventsAreReportedAsTheRootAndWatchingGoesOn) {
  long queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued <= 0 || queued > 200000) GTEST_SKIP() << "queue size " << queued;
  // The handler holds the thread on the first event while the kernel's
  // queue for the tree fills up and overflows.
  fs::create_directories(root / "flood");
  auto gate = std::make_shared<EventFlag>();
  start([log = log, gate](const std::string& p) {
    gate->wait(60);
    log->add(p);
  });
  // Two events a file or more: twice the queue, also when the thread read
  // a bufferful out of it before it stopped in the handler.
  for (long i = 0; i < queued; ++i)
    write_file(root / "flood" / std::to_string(i), "");
  gate->set();
  EXPECT_TRUE(log->wait_for(root.string(), 60));
  write_file(root / "flood/after.txt", "x");
  EXPECT_TRUE(log->wait_for(at("flood/after.txt")));
}

TEST_F(DirWatcherTest, AtTheWatchLimitWhatIsWatchedStaysAndTheNoticeComesOnce) {
  for (const char* d : {"a", "b", "c"}) fs::create_directories(root / d);
  platform::testing::set_watch_budget(2);  // the root and one folder
  start();
  fs::create_directories(root / "d");  // cannot be watched either
  write_file(root / "top.txt", "x");
  EXPECT_TRUE(log->wait_for(at("top.txt")));
  EXPECT_EQ(notices->load(), 1);
}

TEST_F(DirWatcherTest, StopReturnsWhileAHandlerIsBusy) {
  auto gate = std::make_shared<EventFlag>();
  auto entered = std::make_shared<EventFlag>();
  start([gate, entered](const std::string&) {
    entered->set();
    gate->wait(60);
  });
  write_file(root / "x", "1");
  ASSERT_TRUE(entered->wait(10));
  w->stop();  // would hang here if it waited for the thread
  w->stop();  // twice is harmless
  gate->set();
}

TEST_F(DirWatcherTest, DescriptorsCloseOnExec) {
  start();
  int inotify = 0, eventfd = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    bool ours = target == "anon_inode:inotify" || target == "anon_inode:[eventfd]";
    if (!ours) continue;
    (target == "anon_inode:inotify" ? inotify : eventfd)++;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  EXPECT_GE(inotify, 1);
  EXPECT_GE(eventfd, 1);
}

TEST_F(DirWatcherTest, AFolderThatCannotBeWatchedIsRefusedAndTheOthersWork) {
  write_file(tmp / "plain.txt", "x");
  auto watcher = platform::make_dir_watcher();
  EXPECT_THROW(watcher->add(tmp / "missing", log->handler()), std::system_error);
  EXPECT_THROW(watcher->add(tmp / "plain.txt", log->handler()), std::system_error);
  watcher->add(root, log->handler());
  watcher->start();
  ASSERT_TRUE(ready.wait(*watcher));
  write_file(root / "x", "1");
  EXPECT_TRUE(log->wait_for(at("x")));
  watcher->stop();
  // No folder at all still starts.
  auto empty = platform::make_dir_watcher();
  empty->start();
  EXPECT_TRUE(ready.wait(*empty));
  empty->stop();
}

}  // namespace
}  // namespace qvn::test
