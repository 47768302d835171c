#pragma once
// The entry that starts a program when the user signs in to the computer:
// a value under the user's Run key in the registry on Windows, a desktop
// entry in the XDG autostart folder elsewhere. The entry holds the command
// as it was written; nothing reads it back.
#include <filesystem>
#include <string>
#include <vector>

namespace qvn::platform {

// The full path of the running program, as UTF-8 text. Raises
// std::system_error when the system does not say.
std::string running_executable();

// Writes the entry `name` that runs `command` (the program, then its
// arguments), replacing an earlier one of that name. On Windows the Run key
// is opened, never created. Raises std::system_error carrying the system's
// message, or std::invalid_argument for a command the entry cannot hold.
void write_login_entry(const std::string& name, const std::vector<std::string>& command);

// Removes the entry `name`; an entry that is not there counts as removed.
// Other failures raise std::system_error carrying the system's message.
void remove_login_entry(const std::string& name);

// --- the formats, as pure functions

// The command line of a Run value: a part that holds a blank is put in
// double quotes (nothing inside is escaped), other parts stay as they are,
// and the parts are joined by one blank.
std::string run_command_line(const std::vector<std::string>& command);

// The Exec value of a desktop entry: arguments that hold a reserved
// character are put in double quotes with `"`, `` ` ``, `$` and `\`
// escaped; `%` is doubled; the result is then escaped as a string value
// (`\` becomes `\\`). Raises std::invalid_argument for a control character
// or text that is not UTF-8: no desktop entry can hold those.
std::string desktop_exec(const std::vector<std::string>& command);

// The whole desktop entry that starts `command` at sign-in.
std::string desktop_entry(const std::vector<std::string>& command);

// Where the desktop entry `name` lives: $XDG_CONFIG_HOME/autostart (only an
// absolute XDG_CONFIG_HOME counts), else ~/.config/autostart, with the file
// name `name` + ".desktop".
std::filesystem::path desktop_entry_path(const std::string& name);

}  // namespace qvn::platform
