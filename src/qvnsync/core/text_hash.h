#pragma once
// Maps keyed by std::string that are looked up by a std::string_view
// without copying it into a std::string first.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qvn {

// Hashes text of any kind alike.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace qvn
