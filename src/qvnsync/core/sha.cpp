/*
 * Converts 32-byte digests to and from hex text, and gives Sha one buffer that holds either a
 * digest or the address of a heap string. The flag odd_ says which, so it must be right whenever
 * the buffer is read, compared or released. Text that digest_from_hex refuses takes the heap form.
 */
#include "qvnsync/core/sha.h"

#include <array>
#include <cstring>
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

namespace {

// The value of each lower-case hex digit; 0x10 marks every other byte.
constexpr std::array<unsigned char, 256> NIBBLE = [] {
  std::array<unsigned char, 256> t{};
  t.fill(0x10);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 10);
  return t;
}();

}  // namespace

// Every checksum a scan or base read meets passes here: one table look-up
// per digit, and one test for a bad digit at the end.
bool digest_from_hex(std::string_view hex, Digest& d) {
  if (hex.size() != 64) return false;
  unsigned bad = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const unsigned hi = NIBBLE[static_cast<unsigned char>(hex[2 * i])];
    const unsigned lo = NIBBLE[static_cast<unsigned char>(hex[2 * i + 1])];
    // A bad digit reads as 0x10, a bit that no value from 0 to 15 has, so OR-ing the look-ups
    // keeps the mark.
    bad |= hi | lo;
    d[i] = static_cast<unsigned char>(hi << 4 | (lo & 0xf));
  }
  return (bad & 0x10) == 0;
}

static_assert(sizeof(Sha) == 33 && alignof(Sha) == 1, "a checksum packs into 33 bytes");

Sha::Sha(std::string_view text) {
  if (digest_from_hex(text, b_)) return;
  b_.fill(0);
  const std::string* own = new std::string(text);
  std::memcpy(b_.data(), &own, sizeof own);
  odd_ = true;
}

Sha::Sha(const Sha& o) : b_(o.b_) {
  // odd_ is still false here, so the assignment's release() leaves alone the string of `o`, whose
  // address b_ already holds; the temporary brings a string of its own.
  if (o.odd_) *this = Sha(std::string_view(*o.odd_text()));
}

Sha& Sha::operator=(const Sha& o) {
  if (this != &o) *this = Sha(o);
  return *this;
}

Sha& Sha::operator=(Sha&& o) noexcept {
  if (this != &o) {
    release();
    b_ = o.b_;
    odd_ = o.odd_;
    // The string now belongs to this object; clearing the flag keeps the destructor of `o` from
    // deleting it too.
    o.odd_ = false;
  }
  return *this;
}

const std::string* Sha::odd_text() const noexcept {
  const std::string* p = nullptr;
  std::memcpy(&p, b_.data(), sizeof p);
  return p;
}

void Sha::release() noexcept {
  if (odd_) delete odd_text();
  odd_ = false;
}

std::string Sha::hex() const { return odd_ ? *odd_text() : digest_hex(b_); }

bool operator==(const Sha& a, const Sha& b) {
  // The two forms never hold equal texts, since a well-formed text is never kept on the heap.
  if (a.odd_ != b.odd_) return false;
  return a.odd_ ? *a.odd_text() == *b.odd_text() : a.b_ == b.b_;
}

std::ostream& operator<<(std::ostream& out, const Sha& sha) { return out << sha.hex(); }

}  // namespace qvn
