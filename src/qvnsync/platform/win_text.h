#pragma once
// UTF-8 <-> UTF-16 for the Win32 calls (the "W" functions), which take and
// give UTF-16; the rest of the program speaks UTF-8. Windows only.
//
// Both are lenient, as Windows is: a sequence that cannot be converted
// becomes U+FFFD. They are for names of registry values, credentials,
// command lines and messages; paths go through qvn::path_from_utf8 and
// qvn::utf8_of (core/path_text.h), which refuse such text.
#ifdef _WIN32
#include <string>
#include <string_view>

namespace qvn::platform {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace qvn::platform
#endif
