#pragma once
// The one JSON type of the program. Key order is kept: it is part of
// settings.json and of every record we write.
#include <nlohmann/json.hpp>

namespace qvn {
using Json = nlohmann::ordered_json;
}  // namespace qvn
