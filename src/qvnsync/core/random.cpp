/*
 * Draws bytes from OpenSSL and spells them as lower-case hex text, throwing when the draw fails so
 * that unfilled bytes never become a name.
 */
#include "qvnsync/core/random.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace qvn {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("no random numbers");
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace qvn
