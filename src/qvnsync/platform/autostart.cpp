// The formats of the sign-in entries; the writing is in autostart_linux.cpp
// and autostart_win.cpp.
#include "qvnsync/platform/autostart.h"

#include <stdexcept>
#include <string_view>

#include "qvnsync/core/path_text.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/paths.h"
#include "qvnsync/product.h"

namespace fs = std::filesystem;

namespace qvn::platform {

std::string run_command_line(const std::vector<std::string>& command) {
  std::string out;
  for (const std::string& part : command) {
    if (!out.empty()) out += ' ';
    // Only the blank counts: a tab does not make a part quoted.
    if (part.find(' ') != std::string::npos) out += '"' + part + '"';
    else out += part;
  }
  return out;
}

namespace {

// The characters that make an argument of an Exec value need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#`()";
// The characters that need a backslash inside quotes.
constexpr std::string_view kEscaped = "\"`$\\";

std::string exec_argument(const std::string& arg) {
  if (!valid_utf8(arg))
    throw std::invalid_argument("A start-up entry cannot hold a path that is not UTF-8 text: " + arg);
  for (unsigned char c : arg)
    if (c < 0x20 || c == 0x7f)
      throw std::invalid_argument("A start-up entry cannot hold a control character: " + arg);
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') out += '%';  // "%%" is a literal percent sign
    else if (quote && kEscaped.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

std::string desktop_exec(const std::vector<std::string>& command) {
  std::string quoted;
  for (const std::string& arg : command) {
    if (!quoted.empty()) quoted += ' ';
    quoted += exec_argument(arg);
  }
  // Readers undo the string escapes first, then the quoting: every
  // backslash is written twice.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string desktop_entry(const std::vector<std::string>& command) {
  return std::string("[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=") +
         APP_NAME + "\n" +
         "Exec=" + desktop_exec(command) + "\n" +
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

fs::path desktop_entry_path(const std::string& name) {
  fs::path base;
  if (auto x = process_env("XDG_CONFIG_HOME"); x && path_from_utf8(*x).is_absolute())
    base = path_from_utf8(*x);
  else
    base = home_dir() / ".config";
  return base / "autostart" / path_from_utf8(name + ".desktop");
}

}  // namespace qvn::platform
