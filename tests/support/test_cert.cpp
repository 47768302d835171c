/*
 * Uses OpenSSL to make a self-signed authority and a server certificate signed by it, then writes
 * both certificates and the server's key as PEM files. The authority comes first, because the
 * server certificate takes its issuer name, key identifier and signature from it. Smart pointers
 * free the OpenSSL objects when a failed check throws. The authority's key is not written out, so
 * nothing more can be signed with it after the call.
 */
#include "support/test_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace qvn::test {

namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("make_test_cert: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation failed");
  return k;
}

// The context names issuer and subject because values such as "hash" and "keyid" are computed from
// those certificates. X509_add_ext stores a copy, so ext still frees its own object.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension failed");
}

// A null issuer makes a self-signed authority, and issuer_key must then be the certificate's own
// key. Otherwise issuer_key must belong to issuer.
Cert new_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert c(X509_new());
  check(c != nullptr, "X509_new failed");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour ago, which tolerates small clock differences, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24 * 30);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (!issuer) {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key, so the key must be set before. The server certificate's "keyid" is
    // taken from this extension of the authority.
    add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    add_ext(c.get(), iss, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(c.get(), issuer_key, EVP_sha256()) > 0, "signing failed");
  return c;
}

template <class Fn>
void write_pem(const std::filesystem::path& path, Fn fn) {
#ifdef _WIN32
  FILE* f = _wfopen(path.c_str(), L"wb");
#else
  FILE* f = std::fopen(path.c_str(), "wb");
#endif
  check(f != nullptr, "cannot write a PEM file");
  bool ok = fn(f);
  // fclose stands first so that the file is closed even when fn failed. Its result counts too,
  // since buffered data may only be written then.
  ok = (std::fclose(f) == 0) && ok;
  check(ok, "cannot write a PEM file");
}

}  // namespace

TestCert make_test_cert(const std::filesystem::path& dir) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Quilvane Test CA", 1, nullptr, ca_key.get());
  Key key = new_key();
  Cert cert = new_cert(key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  TestCert out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(out.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  write_pem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
  write_pem(out.key_file, [&](FILE* f) {
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return out;
}

}  // namespace qvn::test
