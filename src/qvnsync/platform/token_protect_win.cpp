// DPAPI: data protection bound to the current user's logon.
#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>

#include <stdexcept>

#include "qvnsync/platform/token_protect.h"

namespace qvn::platform {

namespace {

// Both methods follow one path: DPAPI allocates the output blob, its bytes are copied into a
// string, and LocalFree releases it.
class DpapiProtector : public TokenProtector {
 public:
  std::string protect(std::string_view plain) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    // The entropy argument is null here and in unprotect; the two must match or decryption fails.
    // CRYPTPROTECT_UI_FORBIDDEN turns a needed prompt into a failure.
    if (!CryptProtectData(&in, L"Quilvane Veltry", nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out))
      throw std::runtime_error("cannot protect the data (Windows error " +
                               std::to_string(GetLastError()) + ")");
    std::string r(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return r;
  }

  std::optional<std::string> unprotect(std::string_view data) override {
    DATA_BLOB in{static_cast<DWORD>(data.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    DATA_BLOB out{};
    // Bytes DPAPI cannot decrypt, such as another user's, give nullopt, whereas a failure in
    // protect throws.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
      return std::nullopt;
    std::string r(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // This blob holds the plain text, so it is wiped before it is freed; protect's output is
    // encrypted.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return r;
  }
};

}  // namespace

std::shared_ptr<TokenProtector> system_token_protector() {
  return std::make_shared<DpapiProtector>();
}

}  // namespace qvn::platform
#endif
