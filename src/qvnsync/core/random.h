#pragma once
// Random names: temporary files two writers must never share, new link ids.
#include <cstddef>
#include <string>

namespace qvn {

// 2 * `bytes` lower-case hexadecimal digits from the system's random
// source. Raises std::runtime_error when it gives none.
std::string random_hex(std::size_t bytes);

}  // namespace qvn
