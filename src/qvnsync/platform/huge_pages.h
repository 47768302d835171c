#pragma once
// Large arrays filled once (the rows of a scan or of the base) cost one
// page fault for every 4 KiB page they take, and a fault is dear (more so
// in a virtual machine). Asking for transparent huge pages turns 512 of
// those faults into one wherever the system grants them; where it does not
// (another system, huge pages turned off) nothing changes. Contents and
// sizes are never affected.
#include <cstddef>
#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace qvn::platform {

// Asks for huge pages for the whole 2 MiB pages inside [p, p + n), none
// around them: call it on memory not yet touched (a vector just reserved).
inline void prefer_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#ifdef __linux__
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t to = (begin + n) & ~(HUGE_PAGE - 1);
  if (p && to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

// The same for the room reserved in a vector.
template <class Vec>
void prefer_huge_pages(Vec& v) {
  prefer_huge_pages(v.data(), v.capacity() * sizeof(typename Vec::value_type));
}

}  // namespace qvn::platform
