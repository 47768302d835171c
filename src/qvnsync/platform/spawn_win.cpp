#ifdef _WIN32
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/spawn.h"
#include "qvnsync/platform/win_text.h"

namespace fs = std::filesystem;

namespace qvn::platform {

void start_detached(const fs::path& program, const std::vector<std::string>& args) {
  const std::string name = utf8_of(program);
  const std::string line = windows_command_line(name, args);
  // CreateProcessW may write into the command line: give it its own copy.
  const std::wstring wline = to_utf16(line);
  std::vector<wchar_t> buf(wline.begin(), wline.end());
  buf.push_back(L'\0');

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The program is named outright, so no search path is tried; the
  // environment and working folder are ours; no handle is inherited.
  if (!CreateProcessW(program.c_str(), buf.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot start " + name);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace qvn::platform
#endif
