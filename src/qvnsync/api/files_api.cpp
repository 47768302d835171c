/*
 * Turns the operations of the Files server into HTTP requests and their answers into JSON objects
 * or exceptions. The operation methods only gather a body or query parameters and pass them to
 * call(), which builds one request, sends it through send_json(), has _check() judge the answer
 * and repeats the send after transport failures that allow it. The server address is judged once,
 * in the constructor, but a bad one is only reported when check_address() runs at the start of a
 * call. Methods that need a single member of the answer take it out with record().
 */
#include "qvnsync/api/files_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "qvnsync/product.h"

namespace qvn {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Why `base` cannot be used as a server address, or "" when it can.
std::string address_problem(const std::string& base) {
  const std::string invalid = "The server address \"" + base +
                              "\" is not valid: it must start with https://.";
  CURLU* u = curl_url();
  if (!u) throw std::bad_alloc();
  // Releases the URL handle on every way out of the function, the early returns included.
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } f{u};
  // The flag lets schemes libcurl does not support parse too; they are turned down by the
  // comparisons below. An address with no scheme, such as "example.com", already fails here,
  // because libcurl is not told to assume one.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return invalid;
  char* scheme = nullptr;
  char* host = nullptr;
  std::string sch, hst;
  // Both parts are copied into strings because the buffers libcurl hands out are freed just below.
  // The scheme is lowered so that the comparisons hold for any spelling.
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) sch = lower(scheme);
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) hst = host;
  curl_free(scheme);
  curl_free(host);
  if (hst.empty()) return invalid;
  if (sch == "https") return "";
  if (sch == "http") {
    if (http::is_loopback_host(hst)) return "";
    return "The server address " + base +
           " must start with https://. Plain http:// is only allowed for a "
           "server on this computer.";
  }
  return invalid;
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Texts are returned raw because dump() would put JSON quotes around them, and those would end up
// in the URL.
std::string param_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();  // numbers in decimal
}

std::string http_status_text(long status) { return "HTTP " + std::to_string(status); }

// The text of a "kind" or "error" member: a text as it is, anything else
// in a short form (never a whole list or object).
std::string member_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json_brief(v);
}

}  // namespace

// False for null, false, zero and an empty text, list or object. A text counts by its length
// alone, so "0" and "false" are true.
bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

// The address url and address_error_ are worked out from base, not base_url, so base has to be
// initialised before them; the order of declaration in the class decides that.
FilesAPI::FilesAPI(const std::string& base_url, std::optional<std::string> token_,
                   double timeout_, Clock& clock, std::string extra_ca_file)
    : base(trim_slashes(base_url)),
      url(base + "/sync-api.php"),
      token(std::move(token_)),
      timeout(timeout_),
      clock_(clock),
      address_error_(address_problem(base)),
      s_(std::make_unique<http::Session>(
          http::SessionOptions{user_agent(), std::move(extra_ca_file), 30})) {}

void FilesAPI::check_address() const {
  if (!address_error_.empty()) throw ApiError(0, ErrorKind::Error, address_error_);
}

// An empty token counts as none, so no Authorization header with a bare "Bearer " goes out.
http::Headers FilesAPI::_h() const {
  if (token && !token->empty()) return {{"Authorization", "Bearer " + *token}};
  return {};
}

// With op "hash" and id 7 the result ends in "?op=hash&id=7". The separator changes only after a
// parameter is written, so skipped nulls leave no stray "&".
std::string FilesAPI::query_url(const Params& query) const {
  std::string out = url;
  char sep = '?';
  for (const auto& [k, v] : query) {
    if (v.is_null()) continue;
    out += sep;
    out += http::url_encode(k);
    out += '=';
    out += http::url_encode(param_text(v));
    sep = '&';
  }
  return out;
}

// Builds the error without throwing it; the caller throws.
ApiError FilesAPI::too_large(long status) {
  return ApiError(static_cast<int>(status), ErrorKind::Server,
                  "The server's answer (" + http_status_text(status) + ") is too large.");
}

// Moves the member out, so the caller's answer must not be used for that field afterwards. When
// the member is missing or not an object, the error carries the whole answer.
Json FilesAPI::record(Json& answer, const char* op, const char* field) {
  auto it = answer.find(field);
  if (it == answer.end() || !it->is_object())
    throw ApiError(0, ErrorKind::Server,
                   "The Files server answered " + std::string(op) + " without \"" + field + "\".",
                   answer);
  return std::move(*it);
}

// The status comes from the exception, as no Response exists when the body passes the request's
// max_body.
http::Response FilesAPI::send_json(const http::Request& req) {
  try {
    return s_->send(req);
  } catch (const http::BodyTooLarge& e) {
    throw too_large(e.status);
  }
}

Json FilesAPI::_check(const http::Response& r) const {
  // Not JSON, or nested too deep to handle safely: the same as any other
  // answer that is not a JSON object.
  Json j = parse_json(r.body);
  if (!j.is_object())
    throw ApiError(static_cast<int>(r.status), ErrorKind::Server,
                   "The server answered " + http_status_text(r.status) + ".");
  auto ok = j.find("ok");
  // A status below 400 is not enough: a 200 answer with "ok" missing or false fails as well.
  // Without usable members the error falls back to the general kind and a text such as "HTTP 500".
  // download() relies on a status of 400 or more always throwing here.
  if (r.status >= 400 || ok == j.end() || !json_truthy(*ok)) {
    std::string kind(kind_text(ErrorKind::Error));
    if (auto k = j.find("kind"); k != j.end() && !k->is_null())
      kind = member_text(*k);
    std::string msg = http_status_text(r.status);
    if (auto e = j.find("error"); e != j.end() && !e->is_null())
      msg = member_text(*e);
    if (r.status == 401) throw AuthError(401, kind, msg, std::move(j));
    throw ApiError(static_cast<int>(r.status), kind, msg, std::move(j));
  }
  return j;
}

// The body is sent only with POST. The retries value counts all attempts, not the extra ones.
Json FilesAPI::call(const std::string& op, const std::string& method,
                    const std::optional<Json>& body, const Params& params,
                    int retries) {
  check_address();
  Params query{{"op", op}};
  for (const auto& [k, v] : params) {
    auto it = std::find_if(query.begin(), query.end(),
                           [&](const auto& e) { return e.first == k; });
    // A parameter with a key already present replaces its value, so each key appears once in the
    // URL, "op" included.
    if (it != query.end())
      it->second = v;
    else
      query.emplace_back(k, v);
  }
  http::Request req;
  req.method = method;
  req.url = query_url(query);
  req.headers = _h();
  req.timeout = timeout;
  // An operation that must not be sent twice never rides on a kept-alive
  // connection that may have died (libcurl would resend it).
  req.fresh_connection = retries <= 1;
  req.max_body = MAX_ANSWER;
  std::string text;
  if (method == "POST" && body) {
    text = body->dump();
    req.body = text;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  std::string last = "ConnectError";
  // Zero or negative retries still send the request once.
  const int attempts = std::max(1, retries);
  for (int i = 0; i < attempts; ++i) {
    try {
      return _check(send_json(req));
    } catch (const TransportError& e) {
      if (!retry_request(e)) throw;
      last = e.type_name();
    }
    // The pause grows with each failure: 1.5, then 3, then 4.5.
    clock_.sleep(1.5 * (i + 1));
  }
  throw ApiError(0, ErrorKind::Offline, "Can't reach " + base + " (" + last + ").");
}

// --- operations ---

Json FilesAPI::hello() { return call("hello", "GET"); }

// Sent once only, like link_poll() and logout(): the final 1 rules out a repeat.
Json FilesAPI::login(const std::string& login_, const std::string& password,
                     const std::string& device, const std::string& platform) {
  Json body = Json::object();
  body["login"] = login_;
  body["password"] = password;
  body["device_name"] = device;
  body["platform"] = platform;
  body["app_version"] = APP_VERSION;
  return call("login", "POST", body, {}, 1);
}

Json FilesAPI::link_start(const std::string& device, const std::string& platform) {
  Json body = Json::object();
  body["device_name"] = device;
  body["platform"] = platform;
  body["app_version"] = APP_VERSION;
  return call("link_start", "POST", body);
}

Json FilesAPI::link_poll(const Id& poll) {
  Json body = Json::object();
  body["poll"] = poll.to_json();
  return call("link_poll", "POST", body, {}, 1);
}

Json FilesAPI::whoami() { return call("whoami", "GET"); }

Json FilesAPI::logout() { return call("logout", "POST", std::nullopt, {}, 1); }

// An empty if_etag is left out of the query altogether.
Json FilesAPI::tree(const std::string& if_etag) {
  Params p;
  if (!if_etag.empty()) p.emplace_back("if_etag", if_etag);
  return call("tree", "GET", std::nullopt, p);
}

Json FilesAPI::file_hash(const Id& fid) {
  Json a = call("hash", "GET", std::nullopt, {{"id", fid.to_json()}});
  return record(a, "hash", "file");
}

Json FilesAPI::mkdir(const std::optional<Id>& parent_id, const std::string& name) {
  Json body = Json::object();
  body["parent_id"] = id_json(parent_id);
  body["name"] = name;
  Json a = call("mkdir", "POST", body);
  return record(a, "mkdir", "folder");
}

// An unset name or parent_id leaves its key out of the body, while a parent_id holding JSON null
// is sent as null, so the server can tell the two apart. A parent of another type, a fraction for
// example, throws before anything is sent.
Json FilesAPI::move(const std::string& kind, const Id& item_id,
                    const std::optional<std::string>& name,
                    const MoveParent& parent_id,
                    const std::optional<std::string>& expect_sha) {
  Json body = Json::object();
  body["type"] = kind;
  body["id"] = item_id.to_json();
  if (name) body["name"] = *name;
  if (parent_id) {
    if (!parent_id->is_null() && !parent_id->is_string() && !parent_id->is_number_integer())
      throw std::invalid_argument("move: parent must be null or an identifier");
    body["parent_id"] = *parent_id;
  }
  if (expect_sha && !expect_sha->empty()) body["expect_sha256"] = *expect_sha;
  return call("move", "POST", body);
}

// Unlike move(), which drops a missing or empty hash, this always sends "expect_sha256", as null
// when none is given.
Json FilesAPI::trash_file(const Id& fid, const std::optional<std::string>& expect_sha) {
  Json body = Json::object();
  body["type"] = "file";
  body["id"] = fid.to_json();
  body["expect_sha256"] = expect_sha ? Json(*expect_sha) : Json(nullptr);
  return call("trash", "POST", body);
}

Json FilesAPI::trash_folder(const Id& folder_id) {
  Json body = Json::object();
  body["type"] = "folder";
  body["id"] = folder_id.to_json();
  return call("trash", "POST", body);
}

Json FilesAPI::versions(const Id& fid) {
  return call("versions", "GET", std::nullopt, {{"id", fid.to_json()}});
}

// The "base_sha256" key is always present, null when the caller has no hash. Only the "file"
// object of the answer is returned, whereas versions() returns the whole answer.
Json FilesAPI::restore_version(const Id& fid, const Id& version_id,
                               const std::optional<std::string>& base_sha) {
  Json body = Json::object();
  body["id"] = fid.to_json();
  body["version_id"] = version_id.to_json();
  body["base_sha256"] = base_sha ? Json(*base_sha) : Json(nullptr);
  Json a = call("restore_version", "POST", body);
  return record(a, "restore_version", "file");
}

}  // namespace qvn
