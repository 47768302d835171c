#pragma once
// How the platform layer names files to Win32. Windows only.
//
// Paths go to the "W" functions in the \\?\ form: no 260-character limit
// applies, and Win32 takes every name as it is instead of trimming a
// trailing dot or blank or reading CON or NUL as a device. Names that
// Windows programs cannot hold are refused before they get that far.
#ifdef _WIN32
#include <filesystem>
#include <string>
#include <string_view>

#include "qvnsync/platform/fs.h"

namespace qvn::platform {

// `p` made absolute (against the working folder), "." and ".." resolved,
// every separator a backslash, then prefixed with \\?\ (a share's
// \\server\share with \\?\UNC\). A path already in that form stays as it is.
std::wstring long_path(const std::filesystem::path& p);

// Whether Windows can hold `name` as one entry of a folder: not empty, no
// control character and none of \ / : * ? " < > |, no trailing dot or
// blank, and not a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// CONIN$, CONOUT$), whatever follows its first dot and in any letter case.
bool valid_name(std::wstring_view name);

// Raises std::system_error with errc::invalid_argument, naming `name`,
// when valid_name(name) is false.
void check_name(std::wstring_view name);

// The kind of an entry with these attributes and reparse tag (the tag
// counts only when FILE_ATTRIBUTE_REPARSE_POINT is set). Only symbolic
// links and junctions are links: other reparse points (deduplicated files,
// cloud files, folders of sync programs) are what the attributes say.
FileKind kind_of(unsigned long attributes, unsigned long reparse_tag);

// Whether these attributes mark a file whose content is not on this
// computer (a cloud placeholder, an offline file): reading it would fetch
// it first.
bool content_elsewhere(unsigned long attributes);

}  // namespace qvn::platform
#endif
