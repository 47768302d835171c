#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace qvn::test {

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& under) {
  std::string tmpl = (under / "qvn-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path memory_temp_base() {
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return shm;
  return fs::temp_directory_path();
}

void sandbox_environment() {
  if (std::getenv("QVN_TEST_SANDBOX")) return;
  std::string tmpl = (fs::temp_directory_path() / "qvn-home-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  static const fs::path home = tmpl;
  const auto put = [](const char* name, const fs::path& value) {
    setenv(name, value.c_str(), 1);
  };
  put("QVN_TEST_SANDBOX", home);
  put("HOME", home);
  put("XDG_CONFIG_HOME", home / ".config");
  put("XDG_DATA_HOME", home / ".local/share");
  put("XDG_CACHE_HOME", home / ".cache");
  put("QVNSYNC_HOME", home / "data");
  setenv("TZ", "UTC", 1);
  setenv("COMPUTERNAME", "TESTPC", 1);
  tzset();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(home, ec);
  });
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  const char* old = std::getenv(name_.c_str());
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace qvn::test
