/*
 * Provides the real clock, built on the system's steady and wall clocks, and a sleep that a stop
 * callback can cut short.
 */
#include "qvnsync/core/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "qvnsync/core/event.h"

namespace qvn {
namespace {

class RealClock final : public Clock {
 public:
  double steady() override {
    return std::chrono::duration<double>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t wall_ns() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  std::tm local(std::int64_t unix_seconds) override {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm out{};
#ifdef _WIN32
    localtime_s(&out, &t);
#else
    localtime_r(&t, &out);
#endif
    return out;
  }
  void sleep(double seconds) override {
    // Capped so the conversion to the system's ticks cannot overflow.
    if (seconds > 0)
      std::this_thread::sleep_for(
          std::chrono::duration<double>(std::min(seconds, kForeverSeconds)));
  }
  bool wait(EventFlag& flag, double seconds) override {
    return flag.wait(seconds);
  }
};

}  // namespace

Clock& real_clock() {
  // Built on first use, so the global buckets can take it during static initialisation, whatever
  // the order of the source files.
  static RealClock clock;
  return clock;
}

void sleep_unless_stopped(Clock& clock, double seconds, const StopFn& stop) {
  if (!stop) {
    clock.sleep(seconds);
    return;
  }
  // The end is fixed once, so late wake-ups do not add up. 0.6 seconds is slept as about 0.25,
  // 0.25 and 0.1, with `stop` asked before each and once more at the end.
  const double end = clock.steady() + std::min(seconds, kForeverSeconds);
  for (;;) {
    check_stop(stop);
    const double left = end - clock.steady();
    if (!(left > 0)) return;
    clock.sleep(std::min(left, STOP_POLL));
  }
}

}  // namespace qvn
