#include "qvnsync/core/sha.h"

#include <ostream>

namespace qvn {

std::string digest_hex(const Digest& d) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = DIGITS[d[i] >> 4];
    out[2 * i + 1] = DIGITS[d[i] & 0xf];
  }
  return out;
}

bool digest_from_hex(std::string_view hex, Digest& d) {
  if (hex.size() != 64) return false;
  auto nibble = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (std::size_t i = 0; i < d.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

Sha::Sha(std::string_view text) {
  Digest d;
  if (digest_from_hex(text, d))
    v_ = d;
  else
    v_ = std::string(text);
}

std::string Sha::hex() const {
  if (const Digest* d = std::get_if<Digest>(&v_)) return digest_hex(*d);
  return std::get<std::string>(v_);
}

std::ostream& operator<<(std::ostream& out, const Sha& sha) { return out << sha.hex(); }

}  // namespace qvn
