#include "qvnsync/core/event.h"

#include <chrono>

namespace qvn {

void EventFlag::set() {
  {
    std::lock_guard lk(m_);
    set_ = true;
  }
  cv_.notify_all();
}

void EventFlag::clear() {
  std::lock_guard lk(m_);
  set_ = false;
}

bool EventFlag::is_set() const {
  std::lock_guard lk(m_);
  return set_;
}

bool EventFlag::wait(double seconds) {
  std::unique_lock lk(m_);
  if (!(seconds > 0)) return set_;  // NaN too
  // Beyond what the clock can count in nanoseconds (a hand-edited interval,
  // or infinity): wait for the flag alone. Converting such a value would
  // overflow and end the wait at once.
  if (seconds >= kForeverSeconds) {
    cv_.wait(lk, [&] { return set_; });
    return true;
  }
  auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  return cv_.wait_for(lk, d, [&] { return set_; });
}

}  // namespace qvn
