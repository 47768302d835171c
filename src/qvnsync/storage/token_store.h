#pragma once
// The sign-in token between runs: in the system's credential store under
// the product's name and the server's address, or, when the store fails,
// in token.dat in the data folder, owner-only and protected for the
// current user.
//
// token.dat is tied to the server that issued the token: its text is
// TOKEN_FILE_PREFIX + base64 of the protected form of the server's address
// (4-byte big-endian length, then the bytes) followed by the token. Read
// for any other server it gives no token, so a changed `server` setting
// never sends the token to another host. Older files carry no server (a
// plain-text token, or LEGACY_TOKEN_PREFIX + the protected token alone):
// they are read for the server of the moment and written again at once in
// the tied form, so they are tied from their first use on.
//
// No failure of the credential store reaches the caller. Failures of
// token.dat do. The token never appears in a message or a log.
//
// Threads: every call runs under the store's own lock, so a compare-and-
// clear never interleaves with a sign-in's write. Writers of token.dat in
// other processes use temporary files of random names: overlapping writes
// each leave one whole token.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qvn {

namespace platform {
class CredentialStore;
class TokenProtector;
}  // namespace platform

inline constexpr const char* TOKEN_FILE_PREFIX = "QVNP2:";
inline constexpr const char* LEGACY_TOKEN_PREFIX = "QVNP1:";

class TokenStore {
 public:
  using OpenStore = std::function<std::unique_ptr<platform::CredentialStore>()>;
  using TokenFile = std::function<std::filesystem::path()>;

  TokenStore(OpenStore open_store, std::shared_ptr<platform::TokenProtector> protector,
             TokenFile token_file);

  // `account`: the credential entry's account name, the server address
  // the token belongs to; nullopt (no usable address) counts as a store
  // that fails and matches no token.dat.
  std::optional<std::string> get(const std::optional<std::string>& account);
  // A non-empty token is stored; empty or nullopt clears. Storing in
  // token.dat without an account raises std::runtime_error.
  void set(const std::optional<std::string>& account, const std::optional<std::string>& token);
  // Clears the entry and token.dat of `account` only where they still
  // hold `token`; returns whether anything was cleared.
  bool clear_if(const std::optional<std::string>& account, const std::string& token);

 private:
  // What token.dat holds: the token (nullopt when it cannot be opened) and
  // the server it is tied to (nullopt for an older, untied file).
  struct Stored {
    std::optional<std::string> token;
    std::optional<std::string> server;
  };
  Stored read_file(const std::filesystem::path& file) const;
  void write_file(const std::filesystem::path& file, const std::string& server,
                  const std::string& token);

  std::mutex m_;
  OpenStore open_store_;
  std::shared_ptr<platform::TokenProtector> protector_;
  TokenFile token_file_;
};

// Standard base64 with padding; decoding refuses anything else.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qvn
