// The service's file-change watcher: which links are watched, which events
// wake the sync loop, and rebuilding while events still arrive. The real
// watcher runs on real folders; a tap around it notes every delivered path
// after the service's handler has run, so a sentinel there proves that the
// events before it have had their effect.
#include "qvnsync/service/watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/watch_log.h"

namespace fs = std::filesystem;

namespace qvn::test {
namespace {

using platform::DirWatcher;

// The system's watcher, noting the folders added and the paths delivered.
class Tapped : public DirWatcher {
 public:
  explicit Tapped(std::shared_ptr<PathLog> log)
      : inner(platform::make_dir_watcher()), log_(std::move(log)) {}
  void add(const fs::path& root, Handler h) override {
    inner->add(root, [h, log = log_](const std::string& p) {
      h(p);
      log->add(p);
    });
    added.push_back(root.string());
  }
  void set_notice(Notice n) override { inner->set_notice(std::move(n)); }
  void start() override {
    inner->start();
    started = true;
  }
  void stop() noexcept override { inner->stop(); }

  std::shared_ptr<DirWatcher> inner;
  std::vector<std::string> added;
  bool started = false;

 private:
  std::shared_ptr<PathLog> log_;
};

// What the service holds for the watcher: the deadline and the wake flag.
struct Wakeable {
  std::atomic<double> kick_at{0.0};
  EventFlag wake;
  std::atomic<int> kicks{0};
};

class WatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<DirWatcher> build(const Json& links, DirWatcher::Notice notice = {}) {
    auto w = build_watcher(
        links,
        [s = svc] {
          ++s->kicks;
          kick(s->kick_at, s->wake, real_clock());
        },
        std::move(notice), [this] { return tapped = std::make_shared<Tapped>(log); });
    if (w) {
      EXPECT_TRUE(ready.wait(*tapped->inner));
    }
    return w;
  }
  static Json link(const fs::path& local, Json enabled = true) {
    Json l = {{"id", "0123456789ab"}, {"local", local.string()}, {"mode", "sync"}};
    if (!enabled.is_null()) l["enabled"] = enabled;
    return l;
  }
  // Makes a new folder in `dir` (one event) and waits until the watcher
  // has delivered it; returns the kicks it caused itself (0 or 1).
  int sentinel(const fs::path& dir) {
    fs::path s = dir / ("sentinel-" + std::to_string(++sentinels_));
    fs::create_directory(s);
    EXPECT_TRUE(log->wait_for(s.string())) << "the sentinel never arrived";
    return wakes_sync(s.string()) ? 1 : 0;
  }

  TempDir tmp;
  std::shared_ptr<Wakeable> svc = std::make_shared<Wakeable>();
  std::shared_ptr<PathLog> log = std::make_shared<PathLog>();
  std::shared_ptr<Tapped> tapped;
  WatchReady ready;
  std::shared_ptr<DirWatcher> watcher;

  void TearDown() override {
    if (watcher) watcher->stop();
    platform::testing::set_watch_budget(-1);
  }

 private:
  int sentinels_ = 0;
};

TEST(WakesSync, EveryPathButThoseOfDownloadTemporariesWakes) {
  struct Case {
    const char* path;
    bool wakes;
  } cases[] = {
      {"/home/u/Docs/report.txt", true},
      {"/home/u/Docs/.qvndl-report.txt", false},
      {"/home/u/Docs/.qvndl-folder/inside.txt", false},  // all inside such a folder
      {"/home/u/.qvndl-Docs/report.txt", false},          // a linked folder so named
      {"/home/u/Docs/name.qvndl-x", false},               // anywhere in the path
      {"/home/u/Docs/.QVNDL-report.txt", true},           // case counts
      {"/home/u/Docs/.qvndl", true},
      {"/home/u/Docs", true},                             // lost events: the root
  };
  for (const auto& c : cases) EXPECT_EQ(wakes_sync(c.path), c.wakes) << c.path;
}

TEST(Kick, PutsTheDeadlineFourSecondsAheadOnTheSteadyClockAndWakes) {
  FakeClock clock;
  std::atomic<double> kick_at{0.0};
  EventFlag wake;
  const double t0 = clock.steady();
  kick(kick_at, wake, clock);
  EXPECT_DOUBLE_EQ(kick_at.load(), t0 + 4);
  EXPECT_TRUE(wake.is_set());
  wake.clear();
  clock.advance(1.5);  // a later event moves the deadline with it
  clock.set_wall_ns(0);  // the wall clock set back changes nothing
  kick(kick_at, wake, clock);
  EXPECT_DOUBLE_EQ(kick_at.load(), t0 + 5.5);
  EXPECT_TRUE(wake.is_set());
}

TEST_F(WatchTest, OnlyEnabledLinksWhoseFolderExistsAreWatched) {
  for (const char* d : {"on", "off", "no-key", "text-true"}) fs::create_directories(tmp / d);
  write_file(tmp / "file", "x");
  Json links = Json::array({link(tmp / "on"), link(tmp / "off", false),
                            link(tmp / "no-key", nullptr), link(tmp / "missing"),
                            link(tmp / "file"), link(tmp / "text-true", "true"),
                            Json{{"local", 42}, {"enabled", true}}, "not a record"});
  watcher = build(links);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(tapped->added, std::vector<std::string>{(tmp / "on").string()});
  // A folder that was missing at the rebuild stays unwatched when it comes.
  fs::create_directories(tmp / "missing");
  write_file(tmp / "missing/x", "1");
  write_file(tmp / "off/x", "1");
  int expected = sentinel(tmp / "on");
  EXPECT_EQ(svc->kicks.load(), expected);
}

TEST_F(WatchTest, NothingToWatchStillStartsAWatcher) {
  watcher = build(Json::array());
  ASSERT_TRUE(watcher);
  EXPECT_TRUE(tapped->started);
  EXPECT_TRUE(tapped->added.empty());
  EXPECT_EQ(svc->kicks.load(), 0);
}

TEST_F(WatchTest, DownloadTemporariesDoNotKickAndOrdinaryChangesDo) {
  const fs::path root = tmp / "Docs";
  const fs::path odd = tmp / ".qvndl-link";  // a linked folder with the prefix in its path
  fs::create_directories(root);
  fs::create_directories(odd);
  write_file(root / "y", "1");
  watcher = build(Json::array({link(root), link(odd)}));
  ASSERT_TRUE(watcher);
  struct Case {
    const char* what;
    std::function<void()> change;
    bool kicks;
  } cases[] = {
      {"download written", [&] { write_file(root / ".qvndl-x", "data"); }, false},
      {"download put in place", [&] { fs::rename(root / ".qvndl-x", root / "x"); }, false},
      {"inside a folder so named", [&] { write_file(root / ".qvndl-dir/f", "1"); }, false},
      {"ordinary file", [&] { write_file(root / "z", "1"); }, true},
      {"renamed to the prefix", [&] { fs::rename(root / "y", root / ".qvndl-y"); }, true},
      {"the prefix in capitals", [&] { write_file(root / ".QVNDL-x", "1"); }, true},
  };
  for (const auto& c : cases) {
    const int before = svc->kicks.load();
    c.change();
    const int own = sentinel(root);
    EXPECT_EQ(svc->kicks.load() - before - own > 0, c.kicks) << c.what;
  }
  const int before = svc->kicks.load();
  write_file(odd / "f", "1");
  EXPECT_EQ(sentinel(odd), 0);
  EXPECT_EQ(svc->kicks.load(), before) << "a linked folder whose path holds the prefix";
  EXPECT_GT(svc->kick_at.load(), 0.0);
  EXPECT_TRUE(svc->wake.is_set());
}

TEST_F(WatchTest, RebuildingWhileTheOldWatcherDeliversOnlyKicks) {
  const fs::path root = tmp / "busy";
  fs::create_directories(root);
  const Json links = Json::array({link(root)});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done.load(); ++i) {
      write_file(root / ("f" + std::to_string(i % 50)), std::to_string(i));
      if (i % 7 == 0) fs::remove(root / ("f" + std::to_string((i + 25) % 50)));
    }
  });
  for (int i = 0; i < 15; ++i) {
    if (watcher) watcher->stop();
    watcher = build(links);
    ASSERT_TRUE(watcher);
  }
  done = true;
  writer.join();
  EXPECT_EQ(sentinel(root), 1);  // the last watcher works and kicks
  EXPECT_GT(svc->kicks.load(), 0);
}

TEST_F(WatchTest, TheWatchLimitIsToldOnce) {
  const fs::path root = tmp / "deep";
  for (const char* d : {"a", "b", "c"}) fs::create_directories(root / d);
  platform::testing::set_watch_budget(1);  // the linked folder itself only
  auto told = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  watcher = build(Json::array({link(root)}), [told, m](const std::string& t) {
    std::lock_guard lk(*m);
    told->push_back(t);
  });
  ASSERT_TRUE(watcher);
  fs::create_directories(root / "d");
  sentinel(root);
  std::lock_guard lk(*m);
#ifdef _WIN32
  // One watch covers a whole tree there: no limit to reach.
  EXPECT_TRUE(told->empty());
#else
  ASSERT_EQ(told->size(), 1u);
  EXPECT_NE(told->front().find("limit"), std::string::npos);
#endif
}

// A watcher at the seam that fails where it is told to.
class Failing : public DirWatcher {
 public:
  void add(const fs::path& root, Handler) override {
    if (root.filename() == "bad") throw std::system_error(EACCES, std::generic_category(), "no");
    added.push_back(root.filename().string());
  }
  void set_notice(Notice) override {}
  void start() override {
    if (fail_start) throw std::system_error(EMFILE, std::generic_category(), "cannot start");
  }
  void stop() noexcept override { stopped = true; }
  std::vector<std::string> added;
  bool fail_start = false;
  bool stopped = false;
};

TEST_F(WatchTest, AFolderThatFailsIsSkippedAndAWatcherThatCannotStartIsNone) {
  for (const char* d : {"bad", "good"}) fs::create_directories(tmp / d);
  const Json links = Json::array({link(tmp / "bad"), link(tmp / "good")});
  auto fake = std::make_shared<Failing>();
  auto w = build_watcher(links, [] {}, {}, [&] { return fake; });
  EXPECT_EQ(w, fake);
  EXPECT_EQ(fake->added, std::vector<std::string>{"good"});

  fake = std::make_shared<Failing>();
  fake->fail_start = true;
  std::string told;
  w = build_watcher(links, [] {}, [&](const std::string& t) { told = t; }, [&] { return fake; });
  EXPECT_EQ(w, nullptr);  // no watcher: rounds come from the timer
  EXPECT_TRUE(fake->stopped);
  EXPECT_NE(told.find("cannot start"), std::string::npos) << told;

  // A system without a watcher.
  EXPECT_EQ(build_watcher(links, [] {}, {}, [] { return nullptr; }), nullptr);
}

}  // namespace
}  // namespace qvn::test
