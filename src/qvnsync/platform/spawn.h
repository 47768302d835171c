#pragma once
// Starting another program that outlives us (an installer, for one).
#include <filesystem>
#include <string>
#include <vector>

namespace qvn::platform {

// Starts the program at `program` with `args` after its own name and
// returns at once, without waiting for it or keeping a handle on it. No
// shell is involved. The new process gets this process's environment and
// working folder, but none of its open files or handles other than the
// standard input, output and error; on Linux it runs in a new session, so
// it is not ended with ours. A failure to start it (a missing file, no
// permission, not a program) raises std::system_error naming `program`.
void start_detached(const std::filesystem::path& program,
                    const std::vector<std::string>& args);

// The Windows command line for `program` and `args` (UTF-8), quoted so that
// the system's usual parsing (CommandLineToArgvW and the C runtime) gives
// back exactly these texts: a text with blanks, tabs or double quotes, or
// an empty one, is enclosed in double quotes; inside them a double quote
// is escaped with a backslash, and backslashes before one are doubled. The
// program's name is only enclosed, never escaped: Windows reads it up to
// the next double quote, and a path holds none.
std::string windows_command_line(const std::string& program,
                                 const std::vector<std::string>& args);

}  // namespace qvn::platform
