#pragma once
// Private folders for files that must not be swapped under us: a program
// downloaded to be started, for one. A file made here by create_new() is
// the file we wrote until we remove it: nobody else can enter the folder,
// and creating never reuses or follows anything already at the path.
#include <filesystem>
#include <string_view>

#include "qvnsync/platform/fs.h"

namespace qvn::platform {

// Makes a new folder below `parent`, named `prefix` and a random suffix,
// that only this user may enter (0700; on Windows an access list granting
// this user alone). Never returns a folder that existed before. Raises
// std::system_error naming `parent` on failure.
std::filesystem::path make_private_dir(const std::filesystem::path& parent,
                                       std::string_view prefix);

// Creates the file `p` for writing with permission bits `mode` (ignored on
// Windows). Anything already at `p`, a link included, raises
// std::system_error with errc::file_exists; a link is never followed.
File create_new(const std::filesystem::path& p, unsigned mode);

}  // namespace qvn::platform
