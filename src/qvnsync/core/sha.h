#pragma once
// Checksums as values. A sync run holds one for every file of both sides
// and of the base, so a well-formed one (64 lower-case hexadecimal digits)
// is kept as its 32 bytes; any other text (a server may send anything) is
// kept as it came, so that comparing and printing give back exactly what
// was read.
#include <array>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qvn {

// A digest as its 32 bytes.
using Digest = std::array<unsigned char, 32>;
// The 64 lower-case hexadecimal digits of `d`.
std::string digest_hex(const Digest& d);
// Reads 64 lower-case hexadecimal digits into `d`; false (and `d` left
// undefined) for anything else, so digest_hex gives back the same text.
bool digest_from_hex(std::string_view hex, Digest& d);

// A SHA-256 checksum as it is compared and stored: made from its text
// (implicitly, so texts and Shas mix in comparisons and calls), turned back
// into the same text by hex(). Equal when the texts are equal.
class Sha {
 public:
  Sha() noexcept { b_.fill(0); }
  Sha(std::string_view text);  // NOLINT: implicit on purpose
  Sha(const std::string& text) : Sha(std::string_view(text)) {}  // NOLINT
  Sha(const char* text) : Sha(std::string_view(text)) {}         // NOLINT
  explicit Sha(const Digest& d) noexcept : b_(d) {}
  Sha(const Sha& o);
  Sha(Sha&& o) noexcept : b_(o.b_), odd_(o.odd_) { o.odd_ = false; }
  Sha& operator=(const Sha& o);
  Sha& operator=(Sha&& o) noexcept;
  ~Sha() { release(); }

  std::string hex() const;
  // True for a well-formed checksum, kept as its 32 bytes alone.
  bool is_digest() const noexcept { return !odd_; }
  operator std::string() const { return hex(); }  // NOLINT: for text interfaces

  friend bool operator==(const Sha& a, const Sha& b);

 private:
  // 33 bytes with no padding, so an optional one stays small: the digest,
  // or, for any other text, a pointer to that text (owned) in its first
  // bytes.
  Digest b_;
  bool odd_ = false;

  const std::string* odd_text() const noexcept;
  void release() noexcept;
};

std::ostream& operator<<(std::ostream& out, const Sha& sha);

}  // namespace qvn
