#pragma once
// Product constants, fixed when the program is built.
#include <string>

namespace qvn {

inline constexpr const char* APP_NAME = "Quilvane Veltry";
inline constexpr const char* APP_VERSION = "1.0.0";
inline constexpr const char* PRODUCT = "veltry";  // id on the update server
inline constexpr const char* DEFAULT_SERVER = "https://files.quilvane.example";
inline constexpr const char* BUILTIN_UPDATE_URL = "https://updates.quilvane.example";

// The update server's base URL: BUILTIN_UPDATE_URL, or the value of
// QVNSYNC_UPDATE_URL when that is present in the environment (an empty
// value included). Read once, when the program is loaded.
const std::string& UPDATE_URL();

// "Quilvane Veltry 1.0.0": the User-Agent of every request we make.
std::string user_agent();

}  // namespace qvn
