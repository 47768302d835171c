#pragma once
// Charging a speed limiter for a whole transfer piece.
#include <algorithm>
#include <cstdint>

#include "qvnsync/api/throttle.h"

namespace qvn {

// Waits until all `n` bytes may pass. A Bucket charges one take() at most
// one second's worth of its rate, so a piece larger than that is charged
// in slices; otherwise an 8 MiB upload chunk would pass every second at
// any lower limit. Returns early when `stop` asks to; the caller tests
// `stop` again before its next piece.
inline void take_all(Bucket& bucket, std::int64_t n, const StopFn& stop) {
  while (n > 0) {
    const std::int64_t rate = bucket.rate();
    const std::int64_t part = rate > 0 ? std::min(n, rate) : n;
    bucket.take(part, stop);
    if (rate <= 0) return;
    n -= part;
    if (n > 0 && stop && stop()) return;
  }
}

}  // namespace qvn
