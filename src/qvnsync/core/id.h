#pragma once
// Identifiers made by the file service: a JSON integer or a JSON text,
// kept, compared and sent back exactly as received. 5 and "5" are two
// different ids.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <compare>
#include <memory>
#include <variant>

#include "qvnsync/core/json.h"

namespace qvn {

class Id {
 public:
  Id() = default;
  Id(std::int64_t n) : n_(n) {}                                            // NOLINT(runtime/explicit)
  Id(int n) : n_(n) {}                                                     // NOLINT(runtime/explicit)
  Id(std::string s) : text_(std::make_unique<std::string>(std::move(s))) {}  // NOLINT(runtime/explicit)
  Id(const char* s) : Id(std::string(s)) {}                                // NOLINT(runtime/explicit)
  Id(const Id& o) : n_(o.n_), text_(o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr) {}
  Id(Id&&) noexcept = default;
  Id& operator=(const Id& o) { return *this = Id(o); }
  Id& operator=(Id&&) noexcept = default;

  bool is_int() const { return !text_; }
  bool is_text() const { return !is_int(); }
  std::int64_t as_int() const {
    if (text_) throw std::bad_variant_access();
    return n_;
  }
  const std::string& as_text() const {
    if (!text_) throw std::bad_variant_access();
    return *text_;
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

  friend bool operator==(const Id& a, const Id& b) {
    return a.text_ ? b.text_ && *a.text_ == *b.text_ : !b.text_ && a.n_ == b.n_;
  }
  // Integers order before texts; each kind orders by value.
  friend std::strong_ordering operator<=>(const Id& a, const Id& b) {
    if (!a.text_ || !b.text_) return a.text_ ? std::strong_ordering::greater
                                   : b.text_ ? std::strong_ordering::less
                                             : a.n_ <=> b.n_;
    return *a.text_ <=> *b.text_;
  }

  std::size_t hash() const;

 private:
  // 16 bytes, as a run holds one for every cloud file of both sides and
  // of the base: a text id lives on the heap, an integer one in `n_`.
  std::int64_t n_ = 0;
  std::unique_ptr<std::string> text_;
};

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
