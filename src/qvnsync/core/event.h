#pragma once
// A flag that threads set, clear and wait on (wake and stop flags of the
// sync service). Waits use real time; a Clock waits on it in virtual time.
#include <condition_variable>
#include <mutex>

namespace qvn {

// Waits at least this long (about 31 years) last until they are woken.
inline constexpr double kForeverSeconds = 1e9;

class EventFlag {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `seconds` have passed (real time).
  // Returns whether the flag is set. From kForeverSeconds on (infinity
  // included) only the flag ends the wait; NaN counts as zero.
  bool wait(double seconds);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace qvn
