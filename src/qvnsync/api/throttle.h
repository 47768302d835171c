#pragma once
// The two process-wide speed limiters: token buckets limited in KiB per
// second, 0 meaning no limit. Every transfer loop takes from its
// direction's bucket once per piece.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "qvnsync/core/callbacks.h"
#include "qvnsync/core/clock.h"
#include "qvnsync/core/json.h"

namespace qvn {

// The largest limit we keep; larger settings are clamped to it.
inline constexpr std::int64_t MAX_KBPS = std::int64_t{1} << 31;

class Bucket {
 public:
  explicit Bucket(Clock& clock = real_clock());
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // Sets the limit in KiB per second; the fraction is cut toward zero, a
  // negative value means no limit, a huge one is clamped to MAX_KBPS.
  // Empties the bucket, also when the limit did not change. A NaN raises
  // std::invalid_argument and leaves the bucket unchanged.
  void set_kbps(double kb_per_s);

  // Returns once `n` bytes may pass (at once without a limit), or early,
  // with nothing taken, when `stop` returns true. A request larger than
  // one second's worth is charged one second's worth.
  void take(std::int64_t n, const StopFn& stop = {});

  // Bytes per second; 0 means no limit.
  std::int64_t rate() const { return rate_.load(std::memory_order_relaxed); }

 private:
  Clock& clock_;
  std::atomic<std::int64_t> rate_{0};
  double tokens_ = 0;
  double last_;
  std::mutex lock_;
};

// A speed setting read from settings.json: a number (cut toward zero) or a
// text of decimal digits; anything else gives nullopt. The result lies in
// [0, MAX_KBPS].
std::optional<std::int64_t> kbps_from_json(const Json& v);

extern Bucket UP;
extern Bucket DOWN;

}  // namespace qvn
