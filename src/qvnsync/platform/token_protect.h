#pragma once
// Protection of data for the current user, so that a copy of the file that
// holds it is of no use to anyone else. On Linux: AES-256-GCM under a random
// per-user key kept outside the data folder; on Windows: DPAPI, bound to the
// user's logon.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::platform {

class TokenProtector {
 public:
  virtual ~TokenProtector() = default;
  // The protected form of `plain` (binary). Raises when it cannot protect.
  virtual std::string protect(std::string_view plain) = 0;
  // The original data, or nullopt when `data` cannot be opened by this
  // user (another key, altered bytes, no key at all).
  virtual std::optional<std::string> unprotect(std::string_view data) = 0;
};

// The protection of this system for the current user.
std::shared_ptr<TokenProtector> system_token_protector();

#ifndef _WIN32
// AES-256-GCM under the 32-byte key in `key_file`, which protect() creates
// (owner-only, in an owner-only folder) when it does not exist yet, or
// replaces when it is damaged (not 32 bytes long).
// Layout of the result: 12-byte nonce, ciphertext, 16-byte tag.
class AesTokenProtector : public TokenProtector {
 public:
  explicit AesTokenProtector(std::filesystem::path key_file);
  std::string protect(std::string_view plain) override;
  std::optional<std::string> unprotect(std::string_view data) override;
  // $XDG_DATA_HOME/quilvane-veltry/protect.key (XDG_DATA_HOME defaults to
  // ~/.local/share).
  static std::filesystem::path default_key_file();

 private:
  std::optional<std::string> load_key();
  std::string load_or_create_key();
  std::filesystem::path key_file_;
};
#endif

}  // namespace qvn::platform
