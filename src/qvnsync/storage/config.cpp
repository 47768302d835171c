#include "qvnsync/storage/config.h"


#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "qvnsync/api/throttle.h"
#include "qvnsync/core/random.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/paths.h"
#include "qvnsync/platform/credential_store.h"
#include "qvnsync/platform/fs.h"
#include "qvnsync/platform/token_protect.h"
#include "qvnsync/product.h"
#include "qvnsync/storage/token_store.h"

namespace fs = std::filesystem;

namespace qvn {

const Json DEFAULTS = {
    {"server", DEFAULT_SERVER},
    {"account", Json::object()},
    {"links", Json::array()},
    {"speed", {{"up_kbps", 0}, {"down_kbps", 0}}},
    {"schedule",
     {{"enabled", false}, {"days", {0, 1, 2, 3, 4}}, {"start", "08:00"}, {"end", "17:00"}}},
    {"autostart", true},
    {"interval", 30},
    {"setup_done", false},
};

namespace {

// The saved document, or nullopt when the file is to be ignored: it cannot
// be read, is not UTF-8, starts with a byte-order mark, is not JSON (or is
// nested too deep), or its top level is not an object.
std::optional<Json> read_saved(const fs::path& file) {
  std::string text;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // e.g. a folder where the file should be
  }
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!valid_utf8(text)) return std::nullopt;
  // Nesting deeper than MAX_JSON_DEPTH is refused like any damage: a value
  // that deep would overflow the stack when it is copied or saved.
  Json doc = parse_json(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::int64_t> json_to_int(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    if (b == e) return std::nullopt;
    try {
      std::size_t used = 0;
      long long n = std::stoll(s.substr(b, e - b), &used, 10);
      if (used != e - b) return std::nullopt;
      return static_cast<std::int64_t>(n);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<bool> json_to_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (auto n = v.is_number() ? json_to_int(v) : std::nullopt; n && (*n == 0 || *n == 1))
    return *n == 1;
  return std::nullopt;
}

std::string settings_text(const Json& doc) {
  // nlohmann writes "{}" and "[]" for empty containers, two-character
  // escapes for \b \f \n \r \t, and lower-case \u escapes (surrogate
  // pairs above U+FFFF) for everything else outside space..'~'.
  std::string text = doc.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::strict);
#ifdef _WIN32
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  text = std::move(crlf);
#endif
  return text;
}

// ------------------------------------------------------------------ Config

Config::Config() : Config(ConfigOptions{}) {}

Config::Config(ConfigOptions opt) {
  own_dir_ = opt.dir.empty();
  if (own_dir_) {
    path_ = data_dir() / "settings.json";
  } else {
    fixed_dir_ = opt.dir;
    fs::create_directories(fixed_dir_);
    path_ = fixed_dir_ / "settings.json";
  }
  auto doc = std::make_shared<Json>(DEFAULTS);
  if (auto saved = read_saved(path_)) {
    for (auto& [k, v] : saved->items()) (*doc)[k] = std::move(v);
  }
  data_ = std::move(doc);

  auto open = opt.open_store ? std::move(opt.open_store) : platform::open_credential_store;
  auto protector = opt.protector ? std::move(opt.protector) : platform::system_token_protector();
  tokens_ = std::make_unique<TokenStore>(std::move(open), std::move(protector),
                                         [this] { return _token_file(); });
}

Config::~Config() = default;

fs::path Config::dir() const {
  if (own_dir_) return data_dir();
  fs::create_directories(fixed_dir_);
  return fixed_dir_;
}

std::shared_ptr<const Json> Config::snapshot() const {
  std::lock_guard g(snap_m_);
  return data_;
}

void Config::publish(std::shared_ptr<const Json> doc) {
  std::lock_guard g(snap_m_);
  data_ = std::move(doc);
}

Json Config::get(const std::string& key) const {
  auto doc = snapshot();
  auto it = doc->find(key);
  if (it == doc->end()) throw std::out_of_range("no setting named " + key);
  return *it;
}

void Config::set(const std::string& key, Json value) {
  std::lock_guard g(lock_);
  auto doc = std::make_shared<Json>(*snapshot());
  (*doc)[key] = std::move(value);
  // A text that is not UTF-8 could never be saved: refuse it before it is
  // published, or every later save would fail too.
  std::string text = settings_text(*doc);
  publish(std::move(doc));
  write_settings(text);
}

void Config::write_settings(const std::string& text) {
  // A failed rename leaves settings.json as it was and settings.tmp holding
  // the new document; the next save overwrites it.
  platform::write_file_atomic(path_, path_.parent_path() / "settings.tmp", text,
                              {.keep_tmp_if_rename_fails = true});
}

void Config::save() {
  std::lock_guard g(lock_);
  std::string text = settings_text(*snapshot());
  write_settings(text);
}

// --------------------------------------------------------- typed readers

std::string Config::server() const {
  auto doc = snapshot();
  auto it = doc->find("server");
  if (it != doc->end() && it->is_string()) return it->get<std::string>();
  return DEFAULT_SERVER;
}

namespace {

const Json* member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::int64_t speed_of(const Json& doc, const char* which) {
  const Json* speed = member(doc, "speed");
  if (!speed || !speed->is_object()) return 0;
  const Json* v = member(*speed, which);
  auto n = v ? kbps_from_json(*v) : std::nullopt;
  return n.value_or(0);
}

bool bool_of(const Json& doc, const char* key, bool fallback) {
  const Json* v = member(doc, key);
  auto b = v ? json_to_bool(*v) : std::nullopt;
  return b.value_or(fallback);
}

}  // namespace

std::int64_t Config::interval() const {
  const Json* v = member(*snapshot(), "interval");
  auto n = v ? json_to_int(*v) : std::nullopt;
  return n && *n >= 1 ? *n : 30;
}

std::int64_t Config::up_kbps() const { return speed_of(*snapshot(), "up_kbps"); }
std::int64_t Config::down_kbps() const { return speed_of(*snapshot(), "down_kbps"); }
bool Config::autostart() const { return bool_of(*snapshot(), "autostart", true); }
bool Config::setup_done() const { return bool_of(*snapshot(), "setup_done", false); }

Schedule Config::schedule() const {
  const Json* j = member(*snapshot(), "schedule");
  return j ? read_schedule(*j) : Schedule{};
}

bool is_hhmm(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 5 || s[2] != ':' || !digit(s[0]) || !digit(s[1]) || !digit(s[3]) ||
      !digit(s[4]))
    return false;
  return (s[0] - '0') * 10 + (s[1] - '0') <= 23 && s[3] <= '5';
}

Schedule read_schedule(const Json& j) {
  Schedule s;
  if (!j.is_object()) return s;
  bool ok = true;
  if (const Json* v = member(j, "enabled"); v && json_to_bool(*v)) {
    s.enabled = *json_to_bool(*v);
  } else {
    ok = false;
  }
  if (const Json* v = member(j, "days"); v && v->is_array()) {
    for (const auto& d : *v) {
      if (auto n = json_to_int(d); n && *n >= 0 && *n <= 6)
        s.days.push_back(static_cast<int>(*n));
      else
        ok = false;
    }
  } else {
    ok = false;
  }
  // The window compares these as texts, so only the one exact form counts.
  for (auto [key, field] : {std::pair{"start", &s.start}, std::pair{"end", &s.end}}) {
    const Json* v = member(j, key);
    if (v && v->is_string() && is_hhmm(v->get_ref<const std::string&>()))
      *field = v->get<std::string>();
    else
      ok = false;
  }
  s.usable = ok;
  return s;
}

Json Config::links() const {
  const Json* v = member(*snapshot(), "links");
  return v && v->is_array() ? *v : Json::array();
}

Json Config::account() const {
  const Json* v = member(*snapshot(), "account");
  return v && v->is_object() ? *v : Json::object();
}

// ------------------------------------------------------------------ token

fs::path Config::_token_file() const { return dir() / "token.dat"; }

// The credential entry's account name: the `server` setting as it stands;
// nullopt (a failure of the store) when the document holds no text there.
std::optional<std::string> Config::token_account() const {
  auto doc = snapshot();
  const Json* v = member(*doc, "server");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> Config::get_token() const { return tokens_->get(token_account()); }

void Config::set_token(const std::optional<std::string>& token) {
  tokens_->set(token_account(), token);
}

bool Config::clear_token_if(const std::string& token) {
  return tokens_->clear_if(token_account(), token);
}

// ------------------------------------------------------------------- links

Json new_link(const std::string& local, const std::optional<Id>& remote_folder_id,
              const std::string& remote_name, const std::string& mode, const std::string& target,
              const std::string& nas_path) {
  return Json{{"id", random_hex(6)},
              {"local", local},
              {"remote_folder_id", id_json(remote_folder_id)},
              {"remote_name", remote_name},
              {"mode", mode},
              {"target", target},
              {"nas_path", nas_path},
              {"enabled", true}};
}

}  // namespace qvn
