/*
 * Limits transfer speed with token buckets and reads speed settings from JSON. take() credits
 * tokens for the time passed, then either spends them or sleeps with the lock released and tries
 * again. The lock guards the tokens and their time stamp; the rate is atomic, so it can be read
 * without it.
 */
#include "qvnsync/api/throttle.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qvn {

Bucket UP;
Bucket DOWN;

Bucket::Bucket(Clock& clock) : clock_(clock), last_(clock.steady()) {}

void Bucket::set_kbps(double kb_per_s) {
  if (std::isnan(kb_per_s)) throw std::invalid_argument("speed limit is not a number");
  double whole = std::trunc(kb_per_s);
  // Clamped before the cast, which is undefined for a double out of range. 1.9 becomes 1, and 0.5
  // becomes 0, no limit.
  std::int64_t kb = whole <= 0 ? 0
                    : whole >= static_cast<double>(MAX_KBPS)
                        ? MAX_KBPS
                        : static_cast<std::int64_t>(whole);
  std::lock_guard lk(lock_);
  rate_.store(kb * 1024, std::memory_order_relaxed);
  tokens_ = 0;
  last_ = clock_.steady();
}

void Bucket::take(std::int64_t n, const StopFn& stop) {
  if (n <= 0 || rate_.load(std::memory_order_relaxed) <= 0) return;
  for (;;) {
    double wait;
    {
      std::lock_guard lk(lock_);
      const double rate = static_cast<double>(rate_.load(std::memory_order_relaxed));
      const double now = clock_.steady();
      tokens_ = std::min(rate, tokens_ + (now - last_) * rate);
      last_ = now;
      // Capped because tokens never exceed `rate`. If the limit is lifted during a wait, both are
      // 0 and the call returns before dividing by zero.
      const double need = std::min(static_cast<double>(n), rate);
      if (tokens_ >= need) {
        tokens_ -= need;
        return;
      }
      wait = (need - tokens_) / rate;
    }
    if (stop && stop()) return;
    clock_.sleep(std::min(wait, 0.25));
  }
}

std::optional<std::int64_t> kbps_from_json(const Json& v) {
  double d;
  if (v.is_number_integer()) {
    // Read as signed, a value above the int64 range could turn negative and be clamped to 0, no
    // limit.
    if (v.is_number_unsigned()) return std::min<std::uint64_t>(v.get<std::uint64_t>(), MAX_KBPS);
    return std::clamp<std::int64_t>(v.get<std::int64_t>(), 0, MAX_KBPS);
  } else if (v.is_number_float()) {
    d = v.get<double>();
    if (std::isnan(d)) return std::nullopt;
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    auto first = s.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    // MAX_KBPS has 10 digits, so anything longer than 12 is above it, and stoll cannot overflow
    // below.
    if (s.size() - first > 12) return MAX_KBPS;
    return std::min<std::int64_t>(std::stoll(s), MAX_KBPS);
  } else {
    return std::nullopt;
  }
  d = std::trunc(d);
  if (d <= 0) return 0;
  if (d >= static_cast<double>(MAX_KBPS)) return MAX_KBPS;
  return static_cast<std::int64_t>(d);
}

}  // namespace qvn
