#pragma once
// Small UTF-8 helpers that need no Unicode tables.
#include <cstddef>
#include <string>
#include <string_view>

namespace qvn {

// Whether `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool valid_utf8(std::string_view s);

// Number of code points (a stray byte counts as one).
std::size_t utf8_length(std::string_view s);

// The first `n` code points of `s`, never cutting a character in half.
std::string utf8_prefix(std::string_view s, std::size_t n);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a
// code-point boundary.
std::string utf8_prefix_bytes(std::string_view s, std::size_t max_bytes);

}  // namespace qvn
