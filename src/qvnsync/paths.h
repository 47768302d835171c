#pragma once
// Where the data folder is, what this computer is called, which system
// this is.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qvn {

#ifdef _WIN32
inline constexpr bool IS_WIN = true;
#else
inline constexpr bool IS_WIN = false;
#endif
#ifdef __APPLE__
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_MAC = false;
#endif

enum class SystemKind { Windows, Mac, Other };
SystemKind this_system();

// Looks up an environment variable: nullopt when it is not present.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_env(const std::string& name);

// The folder rules alone, without touching the disk.
std::filesystem::path data_dir_for(const EnvLookup& env, SystemKind kind,
                                   const std::filesystem::path& home);

// The data folder, created (with any missing parents) on every call.
// Raises std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path data_dir();

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path home_dir();

// The name rules alone: the first non-empty of COMPUTERNAME, the host name
// and "Computer", made valid UTF-8 (a stray byte becomes U+FFFD), cut
// before the first "." and to 60 characters.
std::string computer_name_from(const std::optional<std::string>& env_name,
                               const std::string& host_name);
std::string computer_name();

// "windows", "mac" or "linux".
std::string platform_name();

}  // namespace qvn
