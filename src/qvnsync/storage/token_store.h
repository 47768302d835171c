#pragma once
// The sign-in token between runs: in the system's credential store under
// the product's name and the server's address, or, when the store fails,
// in token.dat in the data folder, owner-only and protected for the
// current user ("QVNP1:" + base64 of the protected bytes). A token.dat
// without that prefix is read as plain text.
//
// No failure of the credential store reaches the caller. Failures of
// token.dat do. The token never appears in a message or a log.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qvn {

namespace platform {
class CredentialStore;
class TokenProtector;
}  // namespace platform

inline constexpr const char* TOKEN_FILE_PREFIX = "QVNP1:";

class TokenStore {
 public:
  using OpenStore = std::function<std::unique_ptr<platform::CredentialStore>()>;
  using TokenFile = std::function<std::filesystem::path()>;

  TokenStore(OpenStore open_store, std::shared_ptr<platform::TokenProtector> protector,
             TokenFile token_file);

  // `account`: the credential entry's account name (the server address);
  // nullopt counts as a store that fails.
  std::optional<std::string> get(const std::optional<std::string>& account) const;
  // A non-empty token is stored; empty or nullopt clears.
  void set(const std::optional<std::string>& account, const std::optional<std::string>& token);

 private:
  std::optional<std::string> read_file(const std::filesystem::path& file) const;
  void write_file(const std::filesystem::path& file, const std::string& token);

  OpenStore open_store_;
  std::shared_ptr<platform::TokenProtector> protector_;
  TokenFile token_file_;
};

// Standard base64 with padding; decoding refuses anything else.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qvn
