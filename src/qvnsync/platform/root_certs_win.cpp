/*
 * Joins the ROOT store's certificates into one PEM text, skipping any that fail to convert.
 */
#ifdef _WIN32
#include "qvnsync/platform/root_certs.h"

#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace qvn::platform {

std::string system_root_certs_pem() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return {};
  std::string pem;
  // Each call frees the context passed in, so `continue` leaks nothing.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c)) {
    DWORD n = 0;
    const DWORD flags = CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCR;
    if (!CryptBinaryToStringA(c->pbCertEncoded, c->cbCertEncoded, flags, nullptr, &n) || n == 0)
      continue;
    std::string one(n, '\0');
    if (!CryptBinaryToStringA(c->pbCertEncoded, c->cbCertEncoded, flags, one.data(), &n))
      continue;
    // The sizing call counted the final NUL; the second call's n leaves it out.
    one.resize(n);
    pem += one;
  }
  CertCloseStore(store, 0);
  return pem;
}

}  // namespace qvn::platform
#endif
