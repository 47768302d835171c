/*
 * Computes SHA-256 digests with OpenSSL's EVP functions and writes them as hexadecimal text.
 * Reading from a path, a descriptor or a callback ends in one loop, which polls the stop callback,
 * fills a buffer kept per thread and feeds each piece to a Sha256. That object owns one OpenSSL
 * context, started by the constructor, fed by update() and finished by hex().
 */
#include "qvnsync/api/sha256.h"

#include <openssl/evp.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/fs.h"

namespace qvn {
namespace {

// One buffer per thread, reused: a scan hashes many small files.
std::vector<char>& buffer(std::size_t size) {
  thread_local std::vector<char> buf;
  // Grows but never shrinks, so it can be longer than `size` and callers pass on their own length.
  // A read callback must not call sha256_read itself: both would write into this buffer.
  if (buf.size() < size) buf.resize(size);
  return buf;
}

// The digest's implementation, looked up once: handed EVP_sha256(), every
// start of a digest looks it up again among the providers (OpenSSL 3), which
// costs more than hashing a small file.
const EVP_MD* sha256_md() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch is remembered as null, and each call then falls back to EVP_sha256().
  if (fetched) return fetched;
#endif
  return EVP_sha256();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // freeing null does nothing.
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  // Moving onto itself would otherwise free the context and keep the dangling pointer.
  if (this != &o) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(const void* data, std::size_t n) {
  if (EVP_DigestUpdate(ctx_, data, n) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) throw std::runtime_error("SHA-256 failed");
  return to_hex(md, len);
}

std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 0xAF gives 10, then 15, so "af".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 md;
  md.update(bytes.data(), bytes.size());
  return md.hex();
}

std::string sha256_read(const ReadFn& read, const StopFn& stop, std::size_t chunk) {
  // A read of 0 bytes returns 0, which the loop takes for the end, giving the digest of no data.
  if (chunk == 0) chunk = HASH_CHUNK;
  Sha256 md;
  auto& buf = buffer(chunk);
  for (;;) {
    check_stop(stop);
    std::size_t got = read(buf.data(), chunk);
    if (got == 0) break;
    md.update(buf.data(), got);
  }
  return md.hex();
}

#ifndef _WIN32
std::string sha256_fd(int fd, const std::string& what, const StopFn& stop,
                      std::size_t chunk) {
  return sha256_read(
      [&](void* buf, std::size_t n) {
        ssize_t got;
        // A signal can interrupt a read before any byte arrives, so EINTR means try again.
        do {
          got = ::read(fd, buf, n);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw_os_error(errno, "cannot read " + what);
        return static_cast<std::size_t>(got);
      },
      stop, chunk);
}
#endif

std::string sha256_file(const std::filesystem::path& path, const StopFn& stop,
                        std::size_t chunk) {
  Sha256 probe;  // fail early if the digest is unavailable
  platform::File f = platform::open_read(path);
  if (f.status().kind == platform::FileKind::Directory)
    throw_os_error(EISDIR, "cannot read " + utf8_of(path));
#if defined(POSIX_FADV_SEQUENTIAL) && !defined(_WIN32)
  ::posix_fadvise(static_cast<int>(f.native()), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return sha256_read([&](void* buf, std::size_t n) { return f.read(buf, n); }, stop, chunk);
}

}  // namespace qvn
