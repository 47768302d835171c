#ifdef _WIN32
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "qvnsync/platform/spawn.h"

namespace fs = std::filesystem;

namespace qvn::platform {

void start_detached(const fs::path& program, const std::vector<std::string>& args) {
  const auto u8 = program.u8string();
  const std::string name(u8.begin(), u8.end());
  const std::string line = windows_command_line(name, args);
  // CreateProcessW may write into the command line: give it its own copy.
  std::wstring wline = fs::path(std::u8string(line.begin(), line.end())).wstring();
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
