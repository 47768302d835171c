#pragma once
// The windows' readers of JSON records and of UTF-8 bytes, one meaning each:
//
//   text_of(rec, "local")     a text field as it is; "" when the record is
//                             not an object or the field is missing, null
//                             or not a text
//   shown(bytes)              UTF-8 for the screen: bytes that are not valid
//                             UTF-8 become U+FFFD
//   shown_text(rec, "name")   shown(text_of(rec, "name"))
//   shown_value(rec, "size")  for a label: a text as it is, a number as JSON
//                             writes it, anything else ""
#include <string>
#include <string_view>

#include <QString>

#include "qvnsync/core/json.h"

namespace qvn::ui {

std::string text_of(const Json& rec, const char* key);
QString shown(std::string_view bytes);
QString shown_text(const Json& rec, const char* key);
QString shown_value(const Json& rec, const char* key);

}  // namespace qvn::ui
