#pragma once
// Temporary folders and small file helpers for tests.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvn::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  // The same below `under`.
  explicit TempDir(const std::filesystem::path& under);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// A folder in memory for temporary trees (/dev/shm when it can be written,
// else the system's temporary folder): for tests that write many files and
// check what the code does, not what survives a power cut, where each
// fsync on a disk would cost them their speed.
std::filesystem::path memory_temp_base();

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// Sets a file's modification (and access) time to `unix_ns`, nanoseconds
// since 1970, on the entry itself (a symbolic link is not followed where the
// system can tell). Throws when the system refuses.
void set_mtime_ns(const std::filesystem::path& path, std::int64_t unix_ns);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  // A path, as UTF-8 (what the program reads back on every system).
  ScopedEnv(std::string name, const std::filesystem::path& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// Gives this test process a home of its own: a fresh folder under the
// system's temporary folder (removed at exit) as HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_CACHE_HOME and QVNSYNC_HOME (its "data" subfolder), and
// TZ=UTC, COMPUTERNAME=TESTPC. ctest runs every case as its own process and
// many at once, so no two cases share a data folder, and none touches the
// real home of whoever runs them. A process started by a test inherits its
// parent's environment and keeps it (QVN_TEST_SANDBOX marks it). Call first
// thing in main(), before any thread starts.
void sandbox_environment();

}  // namespace qvn::test
