/*
 * Makes and removes scratch folders, points the process at a private home through environment
 * variables, and writes, reads and dates files for tests. TempDir and the sandbox both get their
 * folder from make_unique_dir, and the sandbox and ScopedEnv both change variables through set_env
 * and unset_env, which hide the platform differences. Cleanup ignores errors, while the file
 * helpers throw std::runtime_error. Environment changes affect the whole process, so no other
 * thread should be using the environment meanwhile.
 */
#include "support/temp_dir.h"

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>

#include "qvnsync/platform/win_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "qvnsync/core/path_text.h"
#include "qvnsync/core/random.h"

namespace fs = std::filesystem;

namespace qvn::test {

namespace {

// A new folder `stem` plus six random characters under `under`, made by
// this call alone and open to this user only: mkdtemp, or its like on
// Windows (where a new folder under the user's temporary folder is the
// user's own).
fs::path make_unique_dir(const fs::path& under, const std::string& stem) {
#ifndef _WIN32
  // mkdtemp overwrites the six X characters in this buffer, so the string must be writable and
  // afterwards holds the real name.
  std::string tmpl = (under / (stem + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed under " + under.string());
  return tmpl;
#else
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = stem + random_hex(3);
    std::error_code ec;
    // A false result without an error means that a folder of this name already exists, so another
    // name is tried. A real error ends the loop at once.
    if (fs::create_directory(under / name, ec)) return under / name;
    if (ec) throw std::runtime_error("cannot make a folder under " + under.string());
  }
  throw std::runtime_error("no free temporary name under " + under.string());
#endif
}

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _wputenv_s(platform::to_utf16(name).c_str(), platform::to_utf16(value).c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
  // An empty value removes the variable here, so on Windows set_env with an empty string also
  // unsets it.
  _wputenv_s(platform::to_utf16(name).c_str(), L"");
#else
  unsetenv(name);
#endif
}

}  // namespace

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& under) : path_(make_unique_dir(under, "qvn-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path memory_temp_base() {
  std::error_code ec;
#ifndef _WIN32
  const fs::path shm = "/dev/shm";
  // With the error code, a missing /dev/shm yields false instead of an exception, and the system's
  // temporary folder is used.
  if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return shm;
#endif
  return fs::temp_directory_path();
}

void sandbox_environment() {
  // A child process inherits the marker and returns here, so it keeps its parent's home and does
  // not register its removal. A second call in the same process does nothing either.
  if (std::getenv("QVN_TEST_SANDBOX")) return;
  // Static storage lets the captureless exit handler below reach the path. The handler is
  // registered after the path is constructed, so it runs before the path is destroyed.
  static const fs::path home = make_unique_dir(fs::temp_directory_path(), "qvn-home-");
  const auto put = [](const char* name, const fs::path& value) {
    set_env(name, utf8_of(value));
  };
  put("QVN_TEST_SANDBOX", home);
  put("HOME", home);
  put("XDG_CONFIG_HOME", home / ".config");
  put("XDG_DATA_HOME", home / ".local/share");
  put("XDG_CACHE_HOME", home / ".cache");
  // Windows' own names for the same folders.
  put("USERPROFILE", home);
  put("APPDATA", home / "AppData" / "Roaming");
  put("LOCALAPPDATA", home / "AppData" / "Local");
  put("QVNSYNC_HOME", home / "data");
  set_env("TZ", "UTC");
  set_env("COMPUTERNAME", "TESTPC");
#ifdef _WIN32
  _tzset();
#else
  // Makes the C library take up the new TZ value for its local time conversions.
  tzset();
#endif
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(home, ec);
  });
}

void write_file(const fs::path& path, std::string_view content) {
  // A bare file name has no parent, and an empty path is not a folder that could be created.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void set_mtime_ns(const fs::path& path, std::int64_t unix_ns) {
#ifdef _WIN32
  // SetFileTime, not fs::last_write_time: MinGW's libstdc++ sets whole
  // seconds only. Windows keeps 100-ns ticks from 1601; earlier ones floor.
  constexpr std::int64_t kTicksTo1970 = 116'444'736'000'000'000;
  // Integer division truncates toward zero, so negative times are shifted by 99 first to round
  // down: -1 becomes -100 / 100 = -1 tick, where plain division would give 0.
  const std::int64_t ticks = (unix_ns >= 0 ? unix_ns / 100 : (unix_ns - 99) / 100) + kTicksTo1970;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  // Backup semantics are needed to open a folder, and the reparse point flag opens a link itself
  // instead of its target.
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const bool ok = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, &ft, &ft);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot set the time of " + path.string());
#else
  constexpr std::int64_t kSec = 1'000'000'000;
  // The first entry is the access time, the second the modification time. 1,500,000,000 splits
  // into 1 second and 500,000,000 ns.
  timespec ts[2] = {{unix_ns / kSec, unix_ns % kSec}, {unix_ns / kSec, unix_ns % kSec}};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the time of " + path.string());
#endif
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  // For an empty file this sets the stream's fail bit, but str() still returns the empty string
  // that is wanted.
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  const char* old = std::getenv(name_.c_str());
  had_ = old != nullptr;
  // Copied before the variable changes, because the pointer from getenv may not survive that. had_
  // keeps a variable that was unset apart from one that was empty.
  if (had_) old_ = old;
  if (value)
    set_env(name_.c_str(), value);
  else
    unset_env(name_.c_str());
}

ScopedEnv::ScopedEnv(std::string name, const fs::path& value)
    : ScopedEnv(std::move(name), utf8_of(value).c_str()) {}

ScopedEnv::~ScopedEnv() {
  if (had_)
    set_env(name_.c_str(), old_);
  else
    unset_env(name_.c_str());
}

}  // namespace qvn::test
