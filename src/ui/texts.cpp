/*
 * Turns fields of JSON records into text for display; a record that is no object, a missing key or
 * an unsuitable type gives empty text instead of an exception.
 */
#include "ui/texts.h"

namespace qvn::ui {

std::string text_of(const Json& rec, const char* key) {
  if (!rec.is_object()) return {};
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QString shown(std::string_view bytes) {
  // The length is passed because a view need not end in a null; invalid UTF-8 becomes replacement
  // characters.
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString shown_text(const Json& rec, const char* key) { return shown(text_of(rec, key)); }

QString shown_value(const Json& rec, const char* key) {
  if (!rec.is_object()) return {};
  auto it = rec.find(key);
  if (it == rec.end()) return {};
  if (it->is_string()) return shown(it->get_ref<const std::string&>());
  // A number 42 shows as "42"; true, null, arrays and objects fall through to empty.
  if (it->is_number()) return shown(it->dump());
  return {};
}

}  // namespace qvn::ui
