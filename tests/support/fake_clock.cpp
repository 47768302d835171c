/*
 * Keeps virtual time in two nanosecond counters, steady and wall, guarded by one mutex. In auto
 * mode sleep and wait pass a deadline to run_until, which jumps the counters from event to event
 * on the caller's thread; in manual mode they park in block_until until advance has moved the
 * steady counter far enough. Deadlines are measured on the steady counter alone, so set_wall_ns
 * ends no sleep.
 */
#include "support/fake_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "qvnsync/core/event.h"

namespace qvn::test {

FakeClock::FakeClock(Mode mode, std::int64_t wall_ns)
    : mode_(mode), wall_ns_(wall_ns) {}

std::int64_t FakeClock::to_ns(double seconds) {
  // NaN counts as zero; "forever" is capped as the real clock caps it.
  if (!(seconds > 0)) return 0;
  // Rounded up so that a positive sleep always moves the clock: 1e-10 s is 0.1 ns and becomes 1
  // ns.
  return static_cast<std::int64_t>(std::ceil(std::min(seconds, kForeverSeconds) * 1e9));
}

double FakeClock::steady() {
  std::lock_guard lk(m_);
  return static_cast<double>(steady_ns_) / 1e9;
}

std::int64_t FakeClock::wall_ns() {
  std::lock_guard lk(m_);
  return wall_ns_;
}

std::tm FakeClock::local(std::int64_t unix_seconds) {
  int offset;
  {
    std::lock_guard lk(m_);
    offset = local_offset_;
  }
  // Shifting first and then converting as UTC keeps the machine's own time zone out: offset 3600
  // turns second 0 into 01:00.
  std::time_t t = static_cast<std::time_t>(unix_seconds + offset);
  std::tm out{};
#ifdef _WIN32
  gmtime_s(&out, &t);
#else
  gmtime_r(&t, &out);
#endif
  return out;
}

void FakeClock::advance(double seconds) {
  {
    std::lock_guard lk(m_);
    steady_ns_ += to_ns(seconds);
    wall_ns_ += to_ns(seconds);
  }
  cv_.notify_all();
}

void FakeClock::set_wall_ns(std::int64_t ns) {
  std::lock_guard lk(m_);
  wall_ns_ = ns;
}

void FakeClock::set_local_offset(int seconds) {
  std::lock_guard lk(m_);
  local_offset_ = seconds;
}

std::vector<double> FakeClock::sleeps() const {
  std::lock_guard lk(m_);
  return sleeps_;
}

void FakeClock::clear_sleeps() {
  std::lock_guard lk(m_);
  sleeps_.clear();
}

void FakeClock::block_until(std::int64_t deadline, EventFlag* flag) {
  std::unique_lock lk(m_);
  ++sleepers_;
  // Wakes wait_for_sleepers, which watches this count.
  cv_.notify_all();
  while (steady_ns_ < deadline && !(flag && flag->is_set()))
    // A flag set by another thread does not notify us; look again soon.
    cv_.wait_for(lk, std::chrono::milliseconds(flag ? 1 : 50));
  --sleepers_;
}

void FakeClock::at(double steady_seconds, std::function<void()> fn) {
  std::lock_guard lk(m_);
  events_.emplace(static_cast<std::int64_t>(std::llround(steady_seconds * 1e9)), std::move(fn));
}

void FakeClock::run_until(std::int64_t deadline, EventFlag* flag) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(m_);
      // Looked up afresh in each round, so an event that fn adds before the deadline still runs in
      // this call.
      auto it = events_.begin();
      if (it == events_.end() || it->first > deadline) break;
      // An event already due runs now, without turning the clock back.
      if (it->first > steady_ns_) {
        wall_ns_ += it->first - steady_ns_;
        steady_ns_ = it->first;
      }
      // Taken out and erased under the lock but run after it is released, so fn may itself call
      // at(), steady() or sleep().
      fn = std::move(it->second);
      events_.erase(it);
    }
    fn();
    // Returns with the clock at the event's time, not at the deadline.
    if (flag && flag->is_set()) return;
  }
  {
    std::lock_guard lk(m_);
    // An event may have moved the clock past the deadline; it must not go back.
    if (deadline > steady_ns_) {
      wall_ns_ += deadline - steady_ns_;
      steady_ns_ = deadline;
    }
  }
  cv_.notify_all();
}

void FakeClock::sleep(double seconds) {
  {
    std::lock_guard lk(m_);
    // Recorded before the test below, so sleeps of zero or less are listed too.
    sleeps_.push_back(seconds);
  }
  if (seconds <= 0) return;
  if (mode_ == Mode::Auto) {
    std::int64_t deadline;
    {
      std::lock_guard lk(m_);
      deadline = steady_ns_ + to_ns(seconds);
    }
    run_until(deadline, nullptr);
    return;
  }
  std::int64_t deadline;
  {
    std::lock_guard lk(m_);
    deadline = steady_ns_ + to_ns(seconds);
  }
  block_until(deadline, nullptr);
}

bool FakeClock::wait(EventFlag& flag, double seconds) {
  if (flag.is_set()) return true;
  if (mode_ == Mode::Auto) {
    std::int64_t deadline;
    {
      std::lock_guard lk(m_);
      deadline = steady_ns_ + to_ns(seconds);
    }
    run_until(deadline, &flag);
    return flag.is_set();
  }
  std::int64_t deadline;
  {
    std::lock_guard lk(m_);
    deadline = steady_ns_ + to_ns(seconds);
  }
  block_until(deadline, &flag);
  return flag.is_set();
}

bool FakeClock::wait_for_sleepers(int n, double timeout) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout),
                      [&] { return sleepers_ >= n; });
}

}  // namespace qvn::test
