// Sign-in entries on Windows: a REG_SZ value under the user's Run key. The
// key is opened, never created: a system without it has no place for the
// entry, and that is reported.
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <system_error>

#include "qvnsync/platform/autostart.h"
#include "qvnsync/platform/win_text.h"

namespace qvn::platform {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// An error that carries the system's own message for `err`.
[[noreturn]] void fail(LONG err, const std::string& what) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&msg),
                           0, nullptr);
  std::string text = n ? to_utf8(std::wstring_view(msg, n)) : "error " + std::to_string(err);
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  throw std::system_error(static_cast<int>(err), std::system_category(), what + ": " + text);
}

// The Run key, open for setting values; closed when it goes.
struct RunKey {
  HKEY key = nullptr;
  RunKey() {
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) fail(rc, "cannot open the registry key HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  }
  ~RunKey() { RegCloseKey(key); }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;
};

}  // namespace

std::string running_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) fail(static_cast<LONG>(GetLastError()), "cannot find the running program");
    if (n < buf.size()) return to_utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // cut short: try a larger buffer
  }
}

void write_login_entry(const std::string& name, const std::vector<std::string>& command) {
  const std::wstring data = to_utf16(run_command_line(command));
  RunKey run;
  LONG rc = RegSetValueExW(run.key, to_utf16(name).c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) fail(rc, "cannot write the registry value " + name);
}

void remove_login_entry(const std::string& name) {
  RunKey run;
  LONG rc = RegDeleteValueW(run.key, to_utf16(name).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    fail(rc, "cannot remove the registry value " + name);
}

}  // namespace qvn::platform
#endif
