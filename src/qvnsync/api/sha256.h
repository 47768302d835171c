#pragma once
// Content identity: the lower-case hexadecimal SHA-256 of a file.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "qvnsync/core/callbacks.h"
#include "qvnsync/core/sha.h"

struct evp_md_ctx_st;

namespace qvn {

inline constexpr std::size_t HASH_CHUNK = 1048576;

// An incremental SHA-256, for bytes that pass by once (a file being read,
// a download being written): feed them with update(), then read the
// digest once with hex(). Raises std::runtime_error when the digest is not
// available. Move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  void update(const void* data, std::size_t n);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The lower-case hexadecimal digest of everything fed so far. Call it
  // once: it ends the computation.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

// The digest of the file at `path`, read in pieces of `chunk` bytes.
// `stop` is polled before every read, the final empty one included, and
// raises Interrupted. Opening or reading errors (a missing file, a folder)
// raise std::system_error naming the file.
std::string sha256_file(const std::filesystem::path& path,
                        const StopFn& stop = {},
                        std::size_t chunk = HASH_CHUNK);

#ifndef _WIN32
// The same, over a file that is already open, read from its current
// position to its end. `what` names the file in error messages.
std::string sha256_fd(int fd, const std::string& what, const StopFn& stop = {},
                      std::size_t chunk = HASH_CHUNK);
#endif

// The same, over any byte source: `read(buf, n)` fills up to n bytes and
// returns how many (0 at the end), raising on failure.
using ReadFn = std::function<std::size_t(void*, std::size_t)>;
std::string sha256_read(const ReadFn& read, const StopFn& stop = {},
                        std::size_t chunk = HASH_CHUNK);

// The digest of bytes in memory.
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal text of raw bytes.
std::string to_hex(const unsigned char* data, std::size_t n);

// True for 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view s);

}  // namespace qvn
