#pragma once
// A test update server's signing side: an Ed25519 key pair made for the
// test, signed release records, and update records built from them.
//
//   ReleaseSigner signer;
//   Json latest = signer.update_record(release("1.2.0", sha256_hex(exe), "Setup.exe"),
//                                      "/dl/Setup.exe");
//   updater::UpdateConfig cfg{.server = raw.base_url(), .key = signer.key()};
//   std::string path = updater::download_and_verify(latest, {}, cfg);
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/json.h"

namespace qvn::test {

// URL-safe base64; without the closing "=" unless `pad`.
inline std::string b64url(std::string_view bytes, bool pad = false) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!pad)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The release record the server signs.
inline Json release(const std::string& ver, const std::string& sha256, const std::string& file) {
  return Json{{"prd", "veltry"}, {"ver", ver}, {"sha256", sha256}, {"file", file}};
}

class ReleaseSigner {
 public:
  ReleaseSigner() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!k) throw std::runtime_error("no Ed25519 key");
    key_.reset(k);
  }

  // The public key as the program takes it: 32 bytes, URL-safe base64.
  std::string key() const {
    std::string raw(32, '\0');
    std::size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &n);
    return b64url(raw);
  }

  // The 64-byte signature of `text`.
  std::string signature(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
      throw std::runtime_error("signing failed");
    return sig;
  }

  // prefix "." payload "." signature, as the update server writes it.
  std::string sign_text(std::string_view payload, std::string_view prefix = "QVNR1") const {
    std::string head = std::string(prefix) + "." + b64url(payload);
    return head + "." + b64url(signature(head));
  }
  std::string sign(const Json& record) const { return sign_text(record.dump()); }

  // An update record as check() returns it, vouched for by `rel`.
  Json update_record(const Json& rel, const std::string& url) const {
    return Json{{"version", rel.at("ver")},
                {"url", url},
                {"sha256", rel.at("sha256")},
                {"signature", sign(rel)},
                {"notes", "Fixes."}};
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

// Runs `f`, expects an UpdateError and returns its text.
template <class F>
std::string update_error(F&& f) {
  try {
    f();
  } catch (const UpdateError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected UpdateError, got: " << e.what();
    return "<other>";
  }
  ADD_FAILURE() << "expected UpdateError, nothing was thrown";
  return "<none>";
}

}  // namespace qvn::test
