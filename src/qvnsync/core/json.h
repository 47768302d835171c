#pragma once
// The one JSON type of the program. Key order is kept: it is part of
// settings.json and of every record we write.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn {
using Json = nlohmann::ordered_json;

// The deepest nesting of lists and objects taken from outside. Copying,
// printing and comparing a Json value recurse once per level, so a value
// nested tens of thousands deep would overflow the stack; nothing we read
// (service answers, settings.json) comes near this.
inline constexpr int MAX_JSON_DEPTH = 512;

// True when `text` opens more than MAX_JSON_DEPTH lists and objects inside
// each other (brackets inside strings don't count): what parse_json
// refuses besides text that is no JSON.
bool nests_too_deeply(std::string_view text);

// Parses text that came from outside (a server answer, a settings file).
// Returns a discarded value (is_discarded()) when the text is not JSON or
// nests lists and objects deeper than MAX_JSON_DEPTH; never throws for
// bad input.
Json parse_json(std::string_view text);

// A short form of `v` for error texts, never the whole of a large value:
// a number, true, false or null as JSON, a text quoted and cut to about 64
// characters, and a list or an object as "[...]" or "{...}".
std::string json_brief(const Json& v);

}  // namespace qvn
