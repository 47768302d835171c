#pragma once
// Start with the computer: the entry that starts the program, with its
// window hidden ("--tray"), when the user signs in. On Windows a value named
// NAME under the user's Run key; on Linux the desktop entry
// $XDG_CONFIG_HOME/autostart/QuilvaneVeltry.desktop.
//
// Callers pass the `autostart` setting: the start-up code after the first
// setup (ignoring failures), the settings window on saving (showing the
// failure's text). Nothing reads the entry back. GUI thread; no state.
#include <string>
#include <vector>

namespace qvn::autostart {

// The name of the registry value, and of the desktop entry file.
inline constexpr const char* NAME = "QuilvaneVeltry";

// Writes the entry (`on`) or removes it; removing an entry that is not
// there succeeds. Failures raise std::system_error carrying the system's
// message (or std::invalid_argument for a program path that no entry can
// hold).
void set_enabled(bool on);

// The entry's command: the running program's full path, then "--tray".
std::vector<std::string> _exe();

}  // namespace qvn::autostart
