#pragma once
// Callbacks that long operations take. An empty function means "none":
// no stop test, no progress report.
#include <cstdint>
#include <functional>

namespace qvn {

// Returns true when the caller wants the operation to give up. Polled
// between pieces of work, never signalled.
using StopFn = std::function<bool()>;

// Receives the byte count of each piece once it is done (on disk, or
// accepted by the server).
using ProgressFn = std::function<void(std::int64_t)>;

// Polls `stop` and raises Interrupted when it asks to give up.
void check_stop(const StopFn& stop);

}  // namespace qvn
