#pragma once
// A Clock in virtual time.
//
// Auto mode: sleep() and wait() move the clock forward at once, so code
// that retries with sleeps runs instantly and the sleeps are recorded.
// Manual mode: sleep() and wait() block until the test moves the clock
// with advance(); wait_for_sleepers() lets the test see that a thread is
// parked before it acts.
//
// A script in auto mode: at(t, fn) runs fn when sleeps and waits carry the
// steady clock to t, so a loop driven on the test's own thread meets
// events (a kick, a stop) at exact virtual times:
//
//   clock.at(clock.steady() + 10, [&] { svc._kick(); });
//   clock.at(clock.steady() + 60, [&] { svc.stop(); });
//   svc._loop();  // returns at the stop, 60 virtual seconds later
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "qvnsync/core/clock.h"

namespace qvn::test {

class FakeClock : public Clock {
 public:
  enum class Mode { Auto, Manual };
  explicit FakeClock(Mode mode = Mode::Auto,
                     std::int64_t wall_ns = 1'700'000'000'000'000'000);

  double steady() override;
  std::int64_t wall_ns() override;
  // UTC shifted by set_local_offset().
  std::tm local(std::int64_t unix_seconds) override;
  void sleep(double seconds) override;
  bool wait(EventFlag& flag, double seconds) override;

  // Moves both the steady and the wall clock forward.
  void advance(double seconds);
  // Auto mode: runs `fn` (on the sleeping thread, once) when a sleep or a
  // wait reaches the steady time `steady_seconds`; events run in time
  // order, and a wait whose flag an event sets returns at that time.
  void at(double steady_seconds, std::function<void()> fn);
  void set_wall_ns(std::int64_t ns);
  void set_local_offset(int seconds);
  // Every sleep() requested so far, in order (waits not included).
  std::vector<double> sleeps() const;
  void clear_sleeps();
  // Manual mode: blocks (real time, at most `timeout` s) until at least
  // `n` threads are inside sleep() or wait(). Returns whether they are.
  bool wait_for_sleepers(int n, double timeout = 10.0);

 private:
  void block_until(std::int64_t deadline_ns, EventFlag* flag);
  // Auto mode: moves to `deadline_ns` through the events due until then;
  // stops early, at an event, once `flag` is set.
  void run_until(std::int64_t deadline_ns, EventFlag* flag);
  static std::int64_t to_ns(double seconds);

  const Mode mode_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::int64_t steady_ns_ = 1000'000'000'000;  // whole ns: tiny sleeps still move it
  std::int64_t wall_ns_;
  int local_offset_ = 0;
  int sleepers_ = 0;
  std::vector<double> sleeps_;
  std::multimap<std::int64_t, std::function<void()>> events_;  // by steady ns
};

}  // namespace qvn::test
