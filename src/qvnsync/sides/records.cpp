#include "qvnsync/sides/records.h"

#include <limits>
#include <stdexcept>

#include "qvnsync/core/errors.h"

namespace qvn {

void bad_record(std::string_view what, std::string_view field, std::string_view problem) {
  throw ApiError(0, ErrorKind::Server,
                 "The Files server sent a " + std::string(what) + " record " +
                     std::string(problem) + " \"" + std::string(field) + "\".");
}

const Json& record_field(const Json& rec, std::string_view what, const char* name) {
  if (!rec.is_object()) bad_record(what, name, "that is not an object, without");
  auto it = rec.find(name);
  if (it == rec.end()) bad_record(what, name, "without");
  return *it;
}

namespace {

Id id_field(const Json& rec, std::string_view what, const char* name) {
  const Json& v = record_field(rec, what, name);
  try {
    return Id::from_json(v);
  } catch (const std::invalid_argument&) {
    bad_record(what, name, "with an invalid");
  }
}

std::optional<Id> opt_id_field(const Json& rec, std::string_view what, const char* name) {
  const Json& v = record_field(rec, what, name);
  if (v.is_null()) return std::nullopt;
  return id_field(rec, what, name);
}

}  // namespace

bool is_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Id record_id(const Json& rec, std::string_view what) { return id_field(rec, what, "id"); }

std::optional<Id> record_parent(const Json& folder) {
  return opt_id_field(folder, "folder", "parent_id");
}

std::optional<Id> record_folder(const Json& file) {
  return opt_id_field(file, "file", "folder_id");
}

const std::string& record_name(const Json& rec, std::string_view what) {
  const Json& v = record_field(rec, what, "name");
  if (!v.is_string()) bad_record(what, "name", "with an invalid");
  return v.get_ref<const std::string&>();
}

std::int64_t record_size(const Json& file) {
  const Json& v = record_field(file, "file", "size");
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n);
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return v.get<std::int64_t>();
  }
  bad_record("file", "size", "with an invalid");
}

std::optional<std::string> record_sha(const Json& file) {
  const Json& v = record_field(file, "file", "sha256");
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) bad_record("file", "sha256", "with an invalid");
  const auto& s = v.get_ref<const std::string&>();
  if (!is_digest(s)) return std::nullopt;
  return s;
}

std::string record_updated_at(const Json& file) {
  if (!file.is_object()) bad_record("file", "updated_at", "that is not an object, without");
  auto it = file.find("updated_at");
  if (it == file.end() || it->is_null()) return {};
  if (!it->is_string()) bad_record("file", "updated_at", "with an invalid");
  return it->get<std::string>();
}

}  // namespace qvn
