// AES-256-GCM under a random per-user key that lives outside the data
// folder, so a copied or moved data folder carries no usable token.
#ifndef _WIN32
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/random.h"
#include "qvnsync/paths.h"
#include "qvnsync/platform/fs.h"
#include "qvnsync/platform/token_protect.h"

namespace fs = std::filesystem;

namespace qvn::platform {

namespace {

constexpr std::size_t kKey = 32, kNonce = 12, kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Reads at most `max` bytes of a regular file, never through a link.
// nullopt when it does not exist; raises on other failures.
std::optional<std::string> read_small(const fs::path& p, std::size_t max) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_os_error(errno, "cannot read " + p.string());
  }
  std::string out(max + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw_os_error(e, "cannot read " + p.string());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

AesTokenProtector::AesTokenProtector(fs::path key_file) : key_file_(std::move(key_file)) {}

fs::path AesTokenProtector::default_key_file() {
  fs::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute())
    base = x;
  else
    base = home_dir() / ".local" / "share";
  return base / "quilvane-veltry" / "protect.key";
}

std::optional<std::string> AesTokenProtector::load_key() {
  auto key = read_small(key_file_, kKey);
  if (key && key->size() != kKey) return std::nullopt;  // not a key of ours
  return key;
}

std::string AesTokenProtector::load_or_create_key() {
  // One maker at a time in this process, so two first sign-ins never
  // replace each other's new key.
  static std::mutex making;
  std::lock_guard g(making);
  if (auto key = read_small(key_file_, kKey)) {
    if (key->size() == kKey) return *key;
    // A damaged key opens nothing that was protected with it. Left in
    // place it would refuse every later sign-in too: a new key takes its
    // place, and the old token reads as none (the user signs in again).
    if (::unlink(key_file_.c_str()) != 0 && errno != ENOENT)
      throw_os_error(errno, "cannot replace the damaged key file " + key_file_.string());
  }
  fs::path dir = key_file_.parent_path();
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);  // best effort: the key file itself is 0600
  std::string key(kKey, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKey) != 1)
    throw std::runtime_error("no random numbers for the key");
  // Written aside, then linked into place: a key that another process or
  // thread made at the same moment wins, and nobody ever reads half a key.
  // The aside name is random, so two makers never share it.
  fs::path tmp = dir / ("protect.key." + random_hex(8) + ".tmp");
  write_file_atomic(tmp, tmp.string() + "~", key, {.mode = 0600, .exclusive = true});
  int rc = ::link(tmp.c_str(), key_file_.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) throw_os_error(err, "cannot create " + key_file_.string());
  fsync_dir(dir);
  auto now = load_key();
  if (!now) throw std::runtime_error("the key file " + key_file_.string() + " is damaged");
  return *now;
}

std::string AesTokenProtector::protect(std::string_view plain) {
  std::string key = load_or_create_key();
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, kNonce) != 1) throw std::runtime_error("no random numbers");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonce, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + plain.size()) != 1)
    throw std::runtime_error("cannot protect the data");
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

std::optional<std::string> AesTokenProtector::unprotect(std::string_view data) {
  if (data.size() < kNonce + kTag) return std::nullopt;
  std::optional<std::string> key;
  try {
    key = load_key();
  } catch (const std::system_error&) {
    return std::nullopt;  // no key we can read: nothing we can open
  }
  if (!key) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size() - kNonce - kTag;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key->data()), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), o, &len, in + kNonce, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag,
                                const_cast<unsigned char*>(in + kNonce + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), o + len, &len) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return std::nullopt;
  return out;
}

std::shared_ptr<TokenProtector> system_token_protector() {
  return std::make_shared<AesTokenProtector>(AesTokenProtector::default_key_file());
}

}  // namespace qvn::platform
#endif
