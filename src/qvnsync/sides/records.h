#pragma once
// Typed reads of the records the file service sends (files, folders), for
// the cloud tree, the cloud side and the engine. Kept apart from the tree,
// which fetches, so that reading a record never links the HTTP client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qvnsync/core/id.h"
#include "qvnsync/core/json.h"

namespace qvn {

// Each raises ApiError (status 0, kind "server") naming the record and the
// field when the field is missing or has the wrong type. `what` names the
// record in that message ("folder", "file").

// Raises the ApiError above: `problem` says what is wrong with `field`
// ("without", "with an invalid").
[[noreturn]] void bad_record(std::string_view what, std::string_view field, std::string_view problem);
// The field `name` of an object record, raising when there is none.
const Json& record_field(const Json& rec, std::string_view what, const char* name);

// "id": an identifier (a JSON integer or text).
Id record_id(const Json& rec, std::string_view what);
// "parent_id" of a folder record: an identifier, or null for the top.
std::optional<Id> record_parent(const Json& folder);
// "folder_id" of a file record: an identifier, or null for the top.
std::optional<Id> record_folder(const Json& file);
// "name": a text.
const std::string& record_name(const Json& rec, std::string_view what);
// "size" of a file record: a whole number >= 0.
std::int64_t record_size(const Json& file);
// "sha256" of a file record: null or a text. Anything but 64 lower-case
// hexadecimal characters counts as not known yet (nullopt).
std::optional<std::string> record_sha(const Json& file);
// "updated_at" of a file record: a text; null (or no such field) gives "".
std::string record_updated_at(const Json& file);

// True for a text of exactly 64 lower-case hexadecimal characters.
bool is_digest(std::string_view s);

}  // namespace qvn
