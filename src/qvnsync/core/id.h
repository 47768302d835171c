#pragma once
// Identifiers made by the file service: a JSON integer or a JSON text,
// kept, compared and sent back exactly as received. 5 and "5" are two
// different ids.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "qvnsync/core/json.h"

namespace qvn {

class Id {
 public:
  Id() : v_(std::int64_t{0}) {}
  Id(std::int64_t n) : v_(n) {}                 // NOLINT(runtime/explicit)
  Id(int n) : v_(std::int64_t{n}) {}            // NOLINT(runtime/explicit)
  Id(std::string s) : v_(std::move(s)) {}       // NOLINT(runtime/explicit)
  Id(const char* s) : v_(std::string(s)) {}     // NOLINT(runtime/explicit)

  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_text() const { return !is_int(); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }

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

  friend bool operator==(const Id&, const Id&) = default;
  // Integers order before texts; each kind orders by value.
  friend auto operator<=>(const Id& a, const Id& b) = default;

  std::size_t hash() const;

 private:
  std::variant<std::int64_t, std::string> v_;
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
