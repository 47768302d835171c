#pragma once
// Helpers for tests of the directory watcher: a log of delivered paths that
// a test can wait on, and a wait for a watcher to have set up its watches.
//
//   auto log = std::make_shared<PathLog>();
//   WatchReady ready;
//   auto w = platform::make_dir_watcher();
//   w->add(root, log->handler());
//   w->start();
//   ASSERT_TRUE(ready.wait(*w));
//   write_file(root / "x", "1");
//   ASSERT_TRUE(log->wait_for((root / "x").string()));
//
// Handlers hold the log by shared_ptr: a watcher's thread may deliver an
// event after the test has stopped it, and must not find the log gone.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qvnsync/platform/dir_watcher.h"

namespace qvn::test {

class PathLog : public std::enable_shared_from_this<PathLog> {
 public:
  void add(const std::string& path) {
    {
      std::lock_guard lk(m_);
      paths_.push_back(path);
    }
    cv_.notify_all();
  }
  // A handler that appends to this log (and keeps it alive).
  platform::DirWatcher::Handler handler() {
    return [self = shared_from_this()](const std::string& p) { self->add(p); };
  }
  std::vector<std::string> paths() const {
    std::lock_guard lk(m_);
    return paths_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(std::count(paths_.begin(), paths_.end(), path));
  }
  // Waits (real time) until `path` has been delivered; false on time-out.
  bool wait_for(const std::string& path, double seconds = 10) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] {
      return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
    });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
};

// While it exists, notes every watcher that has set up its watches.
class WatchReady {
 public:
  WatchReady() : s_(std::make_shared<Shared>()) {
    platform::testing::set_ready_hook([s = s_](const platform::DirWatcher& w) {
      {
        std::lock_guard lk(s->m);
        s->ready.insert(&w);
      }
      s->cv.notify_all();
    });
  }
  ~WatchReady() { platform::testing::set_ready_hook({}); }
  WatchReady(const WatchReady&) = delete;
  WatchReady& operator=(const WatchReady&) = delete;

  // Waits until `w` is ready. Each readiness is taken once: a later
  // watcher at the same address must report its own.
  bool wait(const platform::DirWatcher& w, double seconds = 10) {
    std::unique_lock lk(s_->m);
    bool ok = s_->cv.wait_for(lk, std::chrono::duration<double>(seconds),
                              [&] { return s_->ready.count(&w) > 0; });
    s_->ready.erase(&w);
    return ok;
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::set<const platform::DirWatcher*> ready;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace qvn::test
