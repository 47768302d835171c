#include "qvnsync/paths.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "qvnsync/core/path_text.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/platform/win_text.h"

namespace fs = std::filesystem;

namespace qvn {

SystemKind this_system() {
  if (IS_WIN) return SystemKind::Windows;
  if (IS_MAC) return SystemKind::Mac;
  return SystemKind::Other;
}

std::optional<std::string> process_env(const std::string& name) {
#ifdef _WIN32
  // getenv() would give the ANSI code page; the UTF-16 block holds it all.
  const wchar_t* v = _wgetenv(platform::to_utf16(name).c_str());
  if (!v) return std::nullopt;
  return platform::to_utf8(v);
#else
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

fs::path data_dir_for(const EnvLookup& env, SystemKind kind,
                      const fs::path& home) {
  if (auto h = env("QVNSYNC_HOME"); h && !h->empty()) return path_from_utf8(*h);
  switch (kind) {
    case SystemKind::Windows: {
      // An APPDATA that is present but empty is used as it is.
      auto app = env("APPDATA");
      fs::path base = app ? path_from_utf8(*app) : home / "AppData" / "Roaming";
      return base / "Quilvane" / "Veltry";
    }
    case SystemKind::Mac:
      return home / "Library" / "Application Support" / "Quilvane" / "Veltry";
    case SystemKind::Other: {
      auto xdg = env("XDG_CONFIG_HOME");
      fs::path base = (xdg && !xdg->empty()) ? path_from_utf8(*xdg) : home / ".config";
      return base / "quilvane-veltry";
    }
  }
  return {};
}

fs::path home_dir() {
#ifdef _WIN32
  if (auto p = process_env("USERPROFILE"); p && !p->empty()) return path_from_utf8(*p);
  auto d = process_env("HOMEDRIVE"), h = process_env("HOMEPATH");
  return path_from_utf8(d.value_or("")) / path_from_utf8(h.value_or(""));
#else
  if (auto h = process_env("HOME"); h && !h->empty()) return path_from_utf8(*h);
  struct passwd pw{};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res &&
      res->pw_dir)
    return res->pw_dir;
  return {};
#endif
}

fs::path data_dir() {
  fs::path dir = data_dir_for(process_env, this_system(), home_dir());
  // Another thread may create it at the same moment: that counts as success.
  // A file in the way raises.
  fs::create_directories(dir);
  if (!fs::is_directory(dir))
    throw fs::filesystem_error("cannot create the data folder", dir,
                               std::make_error_code(std::errc::not_a_directory));
  return dir;
}

std::string computer_name_from(const std::optional<std::string>& env_name,
                               const std::string& host_name) {
  std::string name;
  if (env_name && !env_name->empty())
    name = *env_name;
  else if (!host_name.empty())
    name = host_name;
  else
    name = "Computer";
  // The name goes into the sign-in request's JSON and into file names: a
  // stray byte in the environment must not make either fail.
  name = utf8_repair(name);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return utf8_prefix(name, 60);
}

namespace {

// The network host name, or "" when the system cannot tell.
std::string host_name() {
#ifdef _WIN32
  // gethostname() would need Winsock started first; this asks the system
  // for the same DNS host name, as UTF-16.
  wchar_t w[256] = {};
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, w, &n) || n == 0) return {};
  return platform::to_utf8(std::wstring_view(w, n));
#else
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
#endif
}

}  // namespace

std::string computer_name() {
  return computer_name_from(process_env("COMPUTERNAME"), host_name());
}

std::string platform_name() {
  if (IS_WIN) return "windows";
  if (IS_MAC) return "mac";
  return "linux";
}

}  // namespace qvn
