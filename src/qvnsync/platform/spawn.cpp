// Parts of the process start that are the same on every system.
#include "qvnsync/platform/spawn.h"

namespace qvn::platform {
namespace {

bool needs_quotes(const std::string& s) {
  return s.empty() || s.find_first_of(" \t\n\v\"") != std::string::npos;
}

void append_quoted(std::string& out, const std::string& arg) {
  if (!needs_quotes(arg)) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a double quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // ...and the closing quote follows the last ones.
  out.append(2 * backslashes, '\\');
  out += '"';
}

}  // namespace

std::string windows_command_line(const std::string& program,
                                 const std::vector<std::string>& args) {
  std::string line = needs_quotes(program) ? '"' + program + '"' : program;
  for (const auto& a : args) {
    line += ' ';
    append_quoted(line, a);
  }
  return line;
}

}  // namespace qvn::platform
