// The Windows Credential Manager: one generic credential per entry. The
// plain target is the service name; when it already belongs to another
// account, the entry lives under "<account>@<service>".
#ifdef _WIN32
#include <windows.h>
#include <wincred.h>

#include <vector>

#include "qvnsync/platform/credential_store.h"
#include "qvnsync/platform/win_text.h"

namespace qvn::platform {

namespace {

[[noreturn]] void fail(const char* what) {
  const DWORD err = GetLastError();  // before anything else can change it
  throw CredentialError(std::string(what) + " (Windows error " + std::to_string(err) + ")");
}

struct Found {
  std::wstring user;
  std::wstring secret;  // UTF-16LE as stored
};

// The credential under `target`, or nullopt when there is none.
std::optional<Found> get(const std::wstring& target) {
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    if (GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
    fail("cannot read from the Credential Manager");
  }
  Found f;
  if (cred->UserName) f.user = cred->UserName;
  f.secret.assign(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                  cred->CredentialBlobSize / sizeof(wchar_t));
  CredFree(cred);
  return f;
}

void put(const std::wstring& target, const std::wstring& user, const std::wstring& secret) {
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t*>(target.c_str());
  c.UserName = const_cast<wchar_t*>(user.c_str());
  c.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
  c.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<wchar_t*>(secret.data()));
  c.Persist = CRED_PERSIST_ENTERPRISE;
  if (!CredWriteW(&c, 0)) fail("cannot write to the Credential Manager");
}

class WinCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service,
                                  const std::string& account) override {
    std::wstring svc = to_utf16(service), acc = to_utf16(account);
    auto plain = get(svc);
    if (plain && plain->user == acc) return to_utf8(plain->secret);
    auto compound = get(acc + L"@" + svc);
    if (!compound) return std::nullopt;
    return to_utf8(compound->secret);
  }

  void write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    std::wstring svc = to_utf16(service), acc = to_utf16(account);
    // An entry of another account under the plain target moves aside first.
    if (auto old = get(svc); old && old->user != acc)
      put(old->user + L"@" + svc, old->user, old->secret);
    put(svc, acc, to_utf16(secret));
  }

  void remove(const std::string& service, const std::string& account) override {
    std::wstring svc = to_utf16(service), acc = to_utf16(account);
    bool removed = false;
    for (const std::wstring& target : {svc, acc + L"@" + svc}) {
      auto c = get(target);
      if (!c || c->user != acc) continue;
      if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0))
        fail("cannot remove from the Credential Manager");
      removed = true;
    }
    if (!removed) throw CredentialError("no such entry in the Credential Manager");
  }
};

}  // namespace

std::unique_ptr<CredentialStore> open_credential_store() {
  return std::make_unique<WinCredentialStore>();
}

}  // namespace qvn::platform
#endif
