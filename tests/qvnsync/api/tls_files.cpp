// A throw-away certificate authority and server certificate for TLS tests.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "api_test_util.h"

namespace qvn::test {
namespace {

// Throws on false, so a failed step ends the set-up with its own name in the message, for example
// "TLS test files: sign".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS test files: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  // The context hands OpenSSL the subject and issuer certificates, because values such as "hash"
  // and "keyid:always" are worked out from them rather than taken literally.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                long serial, bool ca) {
  X509* c = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself, so the caller must then pass the certificate's
  // own key as issuer_key.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  // Needs the public key set above, and comes first because a self-signed certificate's authority
  // identifier is taken from this one.
  add_ext(c, iss, NID_subject_key_identifier, "hash");
  add_ext(c, iss, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, iss, NID_basic_constraints, "CA:FALSE");
    add_ext(c, iss, NID_ext_key_usage, "serverAuth");
    add_ext(c, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last, since the signature covers the fields and extensions set above.
  check(X509_sign(c, issuer_key, EVP_sha256()) > 0, "sign");
  return c;
}

void write_pem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  check(f != nullptr, "open");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, so a failed write doesn't leak the handle.
  std::fclose(f);
  check(ok, "write");
}

}  // namespace

TlsFiles make_tls_files(const std::filesystem::path& dir) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* srv_key = EVP_EC_gen("P-256");
  check(ca_key && srv_key, "key");
  // The authority signs itself; its key then signs the server certificate.
  X509* ca = make_cert(ca_key, "Veltry Test CA", nullptr, ca_key, 1, true);
  X509* srv = make_cert(srv_key, "127.0.0.1", ca, ca_key, 2, false);
  TlsFiles out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(out.ca_cert, ca, nullptr);
  write_pem(out.server_cert, srv, nullptr);
  write_pem(out.server_key, nullptr, srv_key);
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(srv_key);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace qvn::test
