#include "qvnsync/core/json.h"

#include "qvnsync/core/utf8.h"

namespace qvn {
namespace {

// True when `text` opens more than `limit` lists and objects inside each
// other. Brackets inside strings don't count. Runs before the parser, so a
// hostile text never reaches the recursive parts of the JSON library.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

bool nests_too_deeply(std::string_view text) { return nests_deeper_than(text, MAX_JSON_DEPTH); }

Json parse_json(std::string_view text) {
  if (nests_too_deeply(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

std::string json_brief(const Json& v) {
  constexpr std::size_t kMaxText = 64;
  switch (v.type()) {
    case Json::value_t::array:
      return "[...]";
    case Json::value_t::object:
      return "{...}";
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      std::string cut = utf8_prefix(s, kMaxText);
      std::string out = Json(cut).dump(-1, ' ', false, Json::error_handler_t::replace);
      if (cut.size() < s.size()) out.insert(out.size() - 1, "...");
      return out;
    }
    case Json::value_t::discarded:
      return "?";
    default:
      return v.dump();
  }
}

}  // namespace qvn
