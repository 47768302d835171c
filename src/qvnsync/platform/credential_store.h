#pragma once
// The system's credential store: secrets kept by service name and account
// name. On Linux the Secret Service (libsecret); on Windows the Credential
// Manager. Every operation raises CredentialError when the store cannot be
// reached or refuses.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qvn::platform {

class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of the entry, or nullopt when there is none.
  virtual std::optional<std::string> read(const std::string& service,
                                          const std::string& account) = 0;
  // Creates or replaces the entry.
  virtual void write(const std::string& service, const std::string& account,
                     const std::string& secret) = 0;
  // Removes the entry; finding none raises too.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// Opens the system's store for one operation; raises CredentialError when
// there is none.
std::unique_ptr<CredentialStore> open_credential_store();

}  // namespace qvn::platform
