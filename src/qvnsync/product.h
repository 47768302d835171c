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

// The update server's Ed25519 public key: its 32 bytes as URL-safe base64
// (the closing "=" optional), fixed when the program is built (the CMake
// setting QVN_UPDATE_KEY). Empty when the build has none: every update is
// then refused.
const std::string& UPDATE_KEY();

// "Quilvane Veltry 1.0.0": the User-Agent of every request we make.
std::string user_agent();

}  // namespace qvn
