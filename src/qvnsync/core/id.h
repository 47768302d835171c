#pragma once
// Identifiers made by the file service: a JSON integer or a JSON text,
// kept, compared and sent back exactly as received. 5 and "5" are two
// different ids.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <compare>
#include <utility>
#include <variant>

#include "qvnsync/core/json.h"

namespace qvn {

class OptionalId;

class Id {
 public:
  Id() noexcept : w_(small(0)) {}
  Id(std::int64_t n) : w_(fits(n) ? small(n) : boxed(new std::int64_t(n))) {}  // NOLINT(runtime/explicit)
  Id(int n) noexcept : w_(small(n)) {}                                          // NOLINT(runtime/explicit)
  Id(std::string s) : w_(boxed(new std::string(std::move(s)))) {}               // NOLINT(runtime/explicit)
  Id(const char* s) : Id(std::string(s)) {}                                     // NOLINT(runtime/explicit)
  Id(const Id& o) : w_(clone(o.w_)) {}
  Id(Id&& o) noexcept : w_(std::exchange(o.w_, small(0))) {}
  Id& operator=(const Id& o) { return *this = Id(o); }
  Id& operator=(Id&& o) noexcept {
    if (this != &o) {
      release(w_);
      w_ = std::exchange(o.w_, small(0));
    }
    return *this;
  }
  ~Id() { release(w_); }

  bool is_int() const noexcept { return !is_text(); }
  bool is_text() const noexcept { return (w_ & kTagMask) == kText; }
  std::int64_t as_int() const {
    if (is_text()) throw std::bad_variant_access();
    return int_of(w_);
  }
  const std::string& as_text() const {
    if (!is_text()) throw std::bad_variant_access();
    return *text_of(w_);
  }

  // The id as it goes into a URL query: decimal digits, or the text as is.
  std::string to_query() const;
  // For messages and logs: 5 or "5", so the two kinds stay apart. Never
  // throws, also for a text that is not valid UTF-8.
  std::string debug() const;

  Json to_json() const;
  // A JSON integer or text; anything else raises std::invalid_argument.
  static Id from_json(const Json& j);
  // As from_json, with JSON null (or a missing value) giving nullopt.
  static std::optional<Id> opt_from_json(const Json& j);

  friend bool operator==(const Id& a, const Id& b) noexcept {
    if (a.w_ == b.w_) return true;  // the same small integer
    if (a.is_text() != b.is_text()) return false;
    return a.is_text() ? *text_of(a.w_) == *text_of(b.w_) : int_of(a.w_) == int_of(b.w_);
  }
  // Integers order before texts; each kind orders by value.
  friend std::strong_ordering operator<=>(const Id& a, const Id& b) noexcept {
    if (a.is_text() != b.is_text()) return a.is_text() ? std::strong_ordering::greater
                                                       : std::strong_ordering::less;
    return a.is_text() ? *text_of(a.w_) <=> *text_of(b.w_) : int_of(a.w_) <=> int_of(b.w_);
  }

  std::size_t hash() const;

 private:
  friend class OptionalId;

  // One word, as a run holds one for every cloud file of both sides and of
  // the base. Its low bits tell what it holds:
  //   ...1  an integer of 63 bits, in the upper bits of the word;
  //   ..00  a pointer to the text, on the heap;
  //   ..10  a pointer to an integer too large for 63 bits, on the heap.
  // The word 0 (a null pointer to a text) is never an Id: OptionalId
  // takes it for "none".
  static constexpr std::uint64_t kTagMask = 3, kText = 0, kBoxedInt = 2;
  static_assert(alignof(std::string) >= 4 && alignof(std::int64_t) >= 4);
  static_assert(sizeof(void*) <= sizeof(std::uint64_t));

  struct None {};
  explicit Id(None) noexcept : w_(0) {}

  static constexpr bool fits(std::int64_t n) noexcept {
    return n >= -(std::int64_t{1} << 62) && n < (std::int64_t{1} << 62);
  }
  static constexpr std::uint64_t small(std::int64_t n) noexcept {
    return (static_cast<std::uint64_t>(n) << 1) | 1u;
  }
  static std::uint64_t boxed(const std::string* s) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s)) | kText;
  }
  static std::uint64_t boxed(const std::int64_t* n) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(n)) | kBoxedInt;
  }
  static std::uintptr_t address(std::uint64_t w) noexcept {
    return static_cast<std::uintptr_t>(w & ~kTagMask);
  }
  static const std::string* text_of(std::uint64_t w) noexcept {
    return reinterpret_cast<const std::string*>(address(w));
  }
  static std::int64_t int_of(std::uint64_t w) noexcept {
    // The shift of a negative value is arithmetic (C++20): the sign comes back.
    return (w & 1u) ? static_cast<std::int64_t>(w) >> 1
                    : *reinterpret_cast<const std::int64_t*>(address(w));
  }
  // A copy of what the word holds; the word 0 copies as 0.
  static std::uint64_t clone(std::uint64_t w);
  static void release(std::uint64_t w) noexcept {
    if (w & 1u) return;
    if ((w & kTagMask) == kText)
      delete text_of(w);  // a null pointer for the word 0
    else
      delete reinterpret_cast<const std::int64_t*>(address(w));
  }

  std::uint64_t w_;
};
static_assert(sizeof(Id) == 8);

// An id or none, in the one word of an Id: what the scan entries and base
// rows hold, one for every file of a run, where std::optional<Id> would
// take 16 bytes. It reads and writes as std::optional<Id> does (`if (x)`,
// `*x`, `x->`, `x = std::nullopt`, `x = id`, comparisons) and converts to
// and from it.
class OptionalId {
 public:
  OptionalId() noexcept : id_(Id::None{}) {}
  OptionalId(std::nullopt_t) noexcept : OptionalId() {}                     // NOLINT(runtime/explicit)
  OptionalId(Id id) noexcept : id_(std::move(id)) {}                        // NOLINT(runtime/explicit)
  // `x = 5`, `x = "abc"`: what makes an Id makes an OptionalId.
  template <class U>
    requires std::is_constructible_v<Id, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Id>)
  OptionalId(U&& v) : id_(std::forward<U>(v)) {}                             // NOLINT(runtime/explicit)
  OptionalId(const std::optional<Id>& o) : id_(o ? Id(*o) : Id(Id::None{})) {}  // NOLINT(runtime/explicit)
  OptionalId(std::optional<Id>&& o) noexcept                                // NOLINT(runtime/explicit)
      : id_(o ? Id(std::move(*o)) : Id(Id::None{})) {}
  OptionalId(const OptionalId&) = default;
  OptionalId(OptionalId&& o) noexcept : id_(std::exchange(o.id_, Id(Id::None{}))) {}
  OptionalId& operator=(const OptionalId&) = default;
  // A moved-from OptionalId holds none.
  OptionalId& operator=(OptionalId&& o) noexcept {
    id_ = std::exchange(o.id_, Id(Id::None{}));
    return *this;
  }

  operator std::optional<Id>() const& {  // NOLINT(runtime/explicit)
    return has_value() ? std::optional<Id>(id_) : std::nullopt;
  }
  operator std::optional<Id>() && {  // NOLINT(runtime/explicit)
    if (!has_value()) return std::nullopt;
    return std::optional<Id>(std::exchange(id_, Id(Id::None{})));
  }

  bool has_value() const noexcept { return id_.w_ != 0; }
  explicit operator bool() const noexcept { return has_value(); }
  // As with std::optional, reading the id of none is undefined; value()
  // raises std::bad_optional_access instead.
  const Id& operator*() const& noexcept { return id_; }
  Id& operator*() & noexcept { return id_; }
  Id&& operator*() && noexcept { return std::move(id_); }
  const Id* operator->() const noexcept { return &id_; }
  Id* operator->() noexcept { return &id_; }
  const Id& value() const& {
    if (!has_value()) throw std::bad_optional_access();
    return id_;
  }
  Id value_or(Id other) const { return has_value() ? id_ : std::move(other); }
  void reset() noexcept { *this = OptionalId(); }

  friend bool operator==(const OptionalId& a, const OptionalId& b) noexcept {
    return a.has_value() == b.has_value() && (!a.has_value() || a.id_ == b.id_);
  }
  friend bool operator==(const OptionalId& a, const std::optional<Id>& b) noexcept {
    return a.has_value() == b.has_value() && (!a.has_value() || a.id_ == *b);
  }
  friend bool operator==(const OptionalId& a, const Id& b) noexcept {
    return a.has_value() && a.id_ == b;
  }
  friend bool operator==(const OptionalId& a, std::nullopt_t) noexcept { return !a.has_value(); }

 private:
  Id id_;  // the word 0 for none
};
static_assert(sizeof(OptionalId) == 8);

// nlohmann conversions, so `Json j = id;` and `j.get<Id>()` work.
void to_json(Json& j, const Id& id);
void from_json(const Json& j, Id& id);

// A nullable id as JSON: null when absent.
Json id_json(const std::optional<Id>& id);

}  // namespace qvn

template <>
struct std::hash<qvn::Id> {
  std::size_t operator()(const qvn::Id& id) const noexcept { return id.hash(); }
};
