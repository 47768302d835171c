#pragma once
// Time as the program sees it. Every retry sleep, limiter wait, busy test,
// debounce and schedule test goes through a Clock, so tests can run in
// virtual time (see tests/support/fake_clock.h).
#include <cstdint>
#include <ctime>

#include "qvnsync/core/callbacks.h"

namespace qvn {

class EventFlag;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds; only differences mean anything.
  virtual double steady() = 0;
  // Wall-clock time in nanoseconds since 1970-01-01 UTC.
  virtual std::int64_t wall_ns() = 0;
  // Wall-clock time in seconds since 1970-01-01 UTC.
  double wall() { return static_cast<double>(wall_ns()) / 1e9; }
  // The local broken-down time of a moment given in seconds since 1970.
  virtual std::tm local(std::int64_t unix_seconds) = 0;
  // Sleeps for `seconds` (nothing for zero or less).
  virtual void sleep(double seconds) = 0;
  // Waits until `flag` is set or `seconds` have passed; returns whether
  // the flag is set.
  virtual bool wait(EventFlag& flag, double seconds) = 0;
};

// The process-wide real clock.
Clock& real_clock();

// How often a stoppable sleep looks at its stop callback, in seconds.
inline constexpr double STOP_POLL = 0.25;

// Sleeps `seconds` on `clock`, asking `stop` first and then every
// STOP_POLL seconds; raises Interrupted as soon as it returns true. A retry
// wait inside a transfer thus ends as soon as the user pauses or quits.
// Without `stop`, one plain sleep.
void sleep_unless_stopped(Clock& clock, double seconds, const StopFn& stop);

}  // namespace qvn
