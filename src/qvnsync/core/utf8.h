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

// Decodes UTF-8; a byte that does not start a well-formed sequence becomes
// U+FFFD on its own.
std::u32string utf8_decode(std::string_view s);

// `s` as well-formed UTF-8: every byte that does not start a well-formed
// sequence becomes U+FFFD. Text that is already UTF-8 comes back as is.
// For texts that go on to JSON, a log or a window (names from the disk may
// hold any bytes).
std::string utf8_repair(std::string_view s);

// Appends one code point as UTF-8.
void utf8_append(std::string& out, char32_t cp);
std::string utf8_encode(std::u32string_view cps);

}  // namespace qvn
