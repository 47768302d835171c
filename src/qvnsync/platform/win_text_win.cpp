/*
 * Converts text between UTF-8 and UTF-16 in two passes: the first call only measures, the second
 * fills a string of that size. Empty input returns early, because the Win32 functions treat a
 * length of 0 as an error.
 */
#ifdef _WIN32
#include <windows.h>

#include <limits>
#include <stdexcept>

#include "qvnsync/platform/win_text.h"

namespace qvn::platform {
namespace {

// The Win32 conversions count in int.
int int_size(std::size_t n) {
  // A larger size would turn into a wrong or negative int, and -1 means "null-terminated" to these
  // functions.
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::length_error("text too long to convert");
  return static_cast<int>(n);
}

}  // namespace

std::wstring to_utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int in = int_size(utf8.size());
  // The length is passed explicitly, so n counts no terminator: the two bytes of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int in = int_size(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace qvn::platform
#endif
