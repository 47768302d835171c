// The Secret Service through libsecret's synchronous calls. Each call runs
// its own D-Bus exchange, so they work from any thread and need no event
// loop of ours.
#ifndef _WIN32
#include <libsecret/secret.h>

#include "qvnsync/platform/credential_store.h"

namespace qvn::platform {

namespace {

// Keeps secrets in the Secret Service, each entry found by a service and an account attribute.
// Callers get a store from open_credential_store(), and its read, write and remove each make one
// blocking libsecret call with the same static schema, so an entry written by one is found by the
// others. The store holds no state of its own. Errors libsecret reports go through fail(), which
// turns them into CredentialError.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.quilvane.Veltry.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of `err`, which may be null; the message is copied into `msg` before the error
// that holds it is freed.
[[noreturn]] void fail(const char* what, GError* err) {
  std::string msg = std::string(what) + ": " + (err && err->message ? err->message : "failed");
  if (err) g_error_free(err);
  throw CredentialError(msg);
}

class SecretServiceStore : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service,
                                  const std::string& account) override {
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(),
                                            "account", account.c_str(), nullptr);
    // A null password means either a failure or no match, so the error is checked first; only a
    // null without one becomes nullopt.
    if (err) fail("cannot read from the Secret Service", err);
    if (!pw) return std::nullopt;
    std::string out(pw);
    secret_password_free(pw);
    return out;
  }

  void write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    GError* err = nullptr;
    // The label is only for display, such as "mail (ann)"; lookups go by the two attributes, and
    // storing the same pair again replaces the secret.
    std::string label = service + " (" + account + ")";
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &err, "service",
                                             service.c_str(), "account", account.c_str(),
                                             nullptr);
    if (err || !ok) fail("cannot write to the Secret Service", err);
  }

  void remove(const std::string& service, const std::string& account) override {
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service",
                                                  service.c_str(), "account", account.c_str(),
                                                  nullptr);
    if (err) fail("cannot remove from the Secret Service", err);
    // Without an error, false means that nothing matched.
    if (!removed) throw CredentialError("no such entry in the Secret Service");
  }
};

}  // namespace

std::unique_ptr<CredentialStore> open_credential_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace qvn::platform
#endif
