/*
 * The open handle itself is the lock: try_lock opens a file with share mode 0, and the returned
 * object closes it when destroyed.
 */
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <system_error>

#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/folder_lock.h"

namespace qvn::platform {

std::optional<FolderLock> FolderLock::try_lock(const std::filesystem::path& folder) {
  // The file outlives the lock: OPEN_ALWAYS accepts a leftover one, so its presence alone locks
  // nothing.
  const std::filesystem::path file = std::filesystem::absolute(folder) / L"instance.lock";
  // No sharing: a second open fails for as long as this handle lives.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h != INVALID_HANDLE_VALUE) return FolderLock(reinterpret_cast<std::intptr_t>(h));
  const DWORD err = GetLastError();
  // Other errors, such as a missing folder, raise rather than pass for a held lock.
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return std::nullopt;
  throw std::system_error(static_cast<int>(err), std::system_category(),
                          "cannot lock the folder " + utf8_of(folder));
}

FolderLock::~FolderLock() {
  if (handle_ != NONE) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace qvn::platform
#endif
