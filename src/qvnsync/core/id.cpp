#include "qvnsync/core/id.h"

#include <stdexcept>

namespace qvn {

std::uint64_t Id::clone(std::uint64_t w) {
  if (w & 1u || w == 0) return w;
  if ((w & kTagMask) == kText) return boxed(new std::string(*text_of(w)));
  return boxed(new std::int64_t(int_of(w)));
}

std::string Id::to_query() const {
  return is_int() ? std::to_string(as_int()) : as_text();
}

std::string Id::debug() const {
  // A text that is not valid UTF-8 shows its bad bytes as U+FFFD instead
  // of making the message itself fail.
  return is_int() ? std::to_string(as_int())
                  : Json(as_text()).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Id::to_json() const {
  return is_int() ? Json(as_int()) : Json(as_text());
}

Id Id::from_json(const Json& j) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() &&
        j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw std::invalid_argument("identifier out of range: " + json_brief(j));
    return Id(j.get<std::int64_t>());
  }
  if (j.is_string()) return Id(j.get<std::string>());
  throw std::invalid_argument("not an identifier: " + json_brief(j));
}

std::optional<Id> Id::opt_from_json(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return from_json(j);
}

std::size_t Id::hash() const {
  // Texts and integers hash apart, so 5 and "5" rarely share a bucket.
  if (is_int()) return std::hash<std::int64_t>{}(as_int()) * 31u + 1u;
  return std::hash<std::string>{}(as_text()) * 31u + 2u;
}

void to_json(Json& j, const Id& id) { j = id.to_json(); }
void from_json(const Json& j, Id& id) { id = Id::from_json(j); }

Json id_json(const std::optional<Id>& id) {
  return id ? id->to_json() : Json(nullptr);
}

}  // namespace qvn
