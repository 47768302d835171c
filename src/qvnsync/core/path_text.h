#pragma once
// UTF-8 text <-> std::filesystem::path. Names, keys and settings are UTF-8
// `std::string` everywhere in the program; a path is made from one, or
// turned back into one, only through these two functions.
//
// Why: `path(std::string)` and `path.string()` use the narrow encoding of
// the system. On Linux that is the bytes as they are, which is what the
// program wants. On Windows it is the ANSI code page, so a name outside it
// comes out mangled or raises. Both functions go through char8_t there and
// convert exactly between UTF-8 and the system's UTF-16.
//
// On Linux they copy the bytes and nothing else, so a name that is not
// valid UTF-8 (a file name on the disk may hold any bytes) comes back
// exactly as it went in. On Windows such text cannot name a file: the
// conversion raises std::filesystem::filesystem_error.
#include <filesystem>
#include <string>
#include <string_view>

namespace qvn {

// The path named by UTF-8 text: a name, a relative path with "/", or a
// whole path.
inline std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
  return std::filesystem::path(text);
#endif
}

// A path (or a part of one, such as `p.filename()`) as UTF-8 text, for
// keys, settings and messages.
inline std::string utf8_of(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
#else
  return p.native();
#endif
}

}  // namespace qvn
