#ifdef _WIN32
#include <windows.h>

#include <fstream>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/fs.h"

namespace fs = std::filesystem;

namespace qvn::platform {

void fsync_dir(const fs::path&) noexcept {}  // NTFS journals renames itself

void write_file_atomic(const fs::path& target, const fs::path& tmp,
                       std::string_view data, const AtomicWriteOptions& opt) {
  if (opt.exclusive) DeleteFileW(tmp.c_str());
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr,
                         opt.exclusive ? CREATE_NEW : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot create " + tmp.string());
  auto fail = [&](const std::string& what) {
    DWORD err = GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(tmp.c_str());
    throw std::system_error(static_cast<int>(err), std::system_category(), what);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(h, data.data() + done, want, &n, nullptr)) fail("cannot write " + tmp.string());
    done += n;
  }
  if (!FlushFileBuffers(h)) fail("cannot write " + tmp.string());
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!MoveFileExW(tmp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail("cannot replace " + target.string() + " with " + tmp.string());
}

}  // namespace qvn::platform
#endif
