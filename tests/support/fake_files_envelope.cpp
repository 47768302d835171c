// The request envelope the service expects of a client, checked by the
// stand-in for every request to its endpoint.
#include <algorithm>
#include <functional>
#include <map>

#include "qvnsync/product.h"
#include "support/fake_files.h"

namespace qvn::test {
namespace {

// When a field is sent.
enum class When {
  Always,    // present, even when null
  NotNull,   // only when set: never null
  NotEmpty,  // only when set: neither null nor the empty text
  Any,       // optional, any value (null included)
};

struct Field {
  // Implicit on purpose: the tables below can list a plain "id" for a field that must be present
  // and spell out a `When` only for the others.
  Field(const char* n, When w = When::Always) : name(n), when(w) {}  // NOLINT
  const char* name;
  When when;
};
using Fields = std::vector<Field>;

enum class Body { None, Json, Bytes };

// What one op accepts. All arguments have defaults because `m[op]` in rules() first
// default-constructs a Rule and then assigns over it.
struct Rule {
  Rule(const char* m = "GET", Fields q = {}, Body b = Body::None, std::vector<Fields> s = {},
       std::function<std::size_t(const Json&)> p = {})
      : method(m), query(std::move(q)), body(b), shapes(std::move(s)), pick(std::move(p)) {}
  const char* method;
  Fields query;  // after "op", in order
  Body body;
  // The JSON body's shape; `pick` chooses one of several by the body.
  std::vector<Fields> shapes;
  // Returns an index into `shapes`; left empty when there is a single shape, and then shape 0 is
  // used.
  std::function<std::size_t(const Json&)> pick;
};

// Built once on first use and only read afterwards. Initialisation of a local static is
// thread-safe, so concurrent callers need no lock.
const std::map<std::string, Rule>& rules() {
  static const std::map<std::string, Rule> r = [] {
    std::map<std::string, Rule> m;
    m["hello"] = Rule("GET");
    m["whoami"] = Rule("GET");
    m["tree"] = Rule("GET", {{"if_etag", When::NotEmpty}});
    m["hash"] = Rule("GET", {"id"});
    m["versions"] = Rule("GET", {"id"});
    m["download"] = Rule("GET", {"id"});
    m["download_version"] = Rule("GET", {"id", "version_id"});
    m["upload_status"] = Rule("GET", {"upload"});
    m["upload_chunk"] = Rule("PUT", {"upload", "offset"}, Body::Bytes);
    m["logout"] = Rule("POST");
    auto post = [&](const char* op, std::vector<Fields> shapes,
                    std::function<std::size_t(const Json&)> pick = {}) {
      m[op] = Rule("POST", {}, Body::Json, std::move(shapes), std::move(pick));
    };
    post("login", {{"login", "password", "device_name", "platform", "app_version"}});
    post("link_start", {{"device_name", "platform", "app_version"}});
    post("link_poll", {{"poll"}});
    post("mkdir", {{"parent_id", "name"}});
    // A null `parent_id` passes because null is itself a value here, distinct from leaving the
    // field out; a null `name` is reported.
    post("move", {{"type",
                   "id",
                   {"name", When::NotNull},
                   {"parent_id", When::Any},
                   {"expect_sha256", When::NotEmpty}}});
    // A file is trashed only on a stated checksum (null included); a
    // folder takes nothing more.
    post("trash", {{"type", "id", "expect_sha256"}, {"type", "id"}},
         [](const Json& b) { return b.value("type", Json()) == "folder" ? 1u : 0u; });
    post("restore_version", {{"id", "version_id", "base_sha256"}});
    post("upload_start",
         {{"size", "sha256", "replace_file_id", "base_sha256"},
          {"size", "sha256", "folder_id", "name"}},
         [](const Json& b) { return b.contains("replace_file_id") ? 0u : 1u; });
    post("upload_finish", {{"upload"}});
    return m;
  }();
  return r;
}

// Query values arrive as JSON strings, so `if_etag=` with nothing after it fails as the empty
// text, not as null.
bool is_set(const Json& v, When when) {
  if (when == When::NotNull) return !v.is_null();
  if (when == When::NotEmpty) return !v.is_null() && v != "";
  return true;
}

// Checks name/value pairs against `want`: known names only, each once, in
// the order of `want`, "always" ones present, optional ones only when set.
void check_fields(const std::vector<std::pair<std::string, Json>>& got, const Fields& want,
                  const std::string& where, FakeFiles::EnvelopeCheck& out) {
  // One past the highest position in `want` met so far. For login, password, device_name sent as
  // password, login, device_name: password sets it to 2, login (position 0) is reported,
  // device_name (position 2) passes. The blame falls on the field that was overtaken, not on the
  // one sent early.
  std::size_t next = 0;
  std::vector<bool> seen(want.size(), false);
  for (const auto& [name, value] : got) {
    auto it = std::find_if(want.begin(), want.end(),
                           [&](const Field& f) { return name == f.name; });
    if (it == want.end()) {
      out.problems.push_back("unknown " + where + " field \"" + name + "\"");
      continue;
    }
    const auto i = static_cast<std::size_t>(it - want.begin());
    // A repeat is reported once and skipped, so its order and value add no further problems.
    if (seen[i]) {
      out.problems.push_back(where + " field \"" + name + "\" sent twice");
      continue;
    }
    seen[i] = true;
    if (i < next) out.problems.push_back(where + " field \"" + name + "\" out of order");
    next = std::max(next, i + 1);
    if (!is_set(value, it->when))
      out.problems.push_back(where + " field \"" + name + "\" sent without a value");
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A field sent with a bad value or out of order still counts as seen; only true absence
    // reaches `missing`, which is what gets a request refused.
    if (seen[i] || want[i].when != When::Always) continue;
    out.problems.push_back("missing " + where + " field \"" + std::string(want[i].name) + "\"");
    out.missing.push_back(want[i].name);
  }
}

}  // namespace

FakeFiles::EnvelopeCheck FakeFiles::check_envelope(const Request& r) {
  EnvelopeCheck out;
  auto problem = [&](std::string p) { out.problems.push_back(std::move(p)); };

  // An absent header is an empty optional, which compares unequal to any string, so it is reported
  // too.
  if (r.header("User-Agent") != user_agent())
    problem("User-Agent is \"" + r.header("User-Agent").value_or("") + "\", not \"" +
            user_agent() + "\"");
  if (r.query.empty() || r.query.front().first != "op") {
    problem("\"op\" is not the first query parameter");
    // Without a known op there is no rule to compare with, so both early returns leave `missing`
    // empty.
    return out;
  }
  auto rule = rules().find(r.op);
  if (rule == rules().end()) {
    problem("unknown op \"" + r.op + "\"");
    return out;
  }
  const Rule& want = rule->second;
  // A wrong method does not end the check; the fields are still compared, so one request can
  // report several problems.
  if (r.method != want.method)
    problem("method " + r.method + " instead of " + want.method);

  std::vector<std::pair<std::string, Json>> query;
  // Starts at 1 to skip the leading "op"; a second "op" later on is reported as an unknown field.
  for (std::size_t i = 1; i < r.query.size(); ++i)
    query.emplace_back(r.query[i].first, Json(r.query[i].second));
  check_fields(query, want.query, "query", out);

  const auto type = r.header("Content-Type");
  switch (want.body) {
    case Body::None:
      if (!r.body.empty()) problem("a body on " + r.method + " " + r.op);
      if (type) problem("a Content-Type (" + *type + ") without a body");
      break;
    case Body::Bytes:
      // Only the type is judged here: this static check sees a single request and no upload to
      // measure the bytes against.
      if (type != "application/octet-stream")
        problem("Content-Type \"" + type.value_or("") + "\" instead of application/octet-stream");
      break;
    case Body::Json: {
      // The whole header value must match, so "application/json; charset=utf-8" is reported.
      if (type != "application/json")
        problem("Content-Type \"" + type.value_or("") + "\" instead of application/json");
      // With exceptions off, malformed text yields a discarded value, which is not an object and
      // so ends in the branch below.
      Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_object()) {
        problem("the body is not a JSON object");
        break;
      }
      // Must follow the object check, since the pick functions look up members by key. For trash,
      // an absent `type` reads as null and selects shape 0, the one that requires `expect_sha256`.
      const std::size_t shape = want.pick ? want.pick(body) : 0;
      std::vector<std::pair<std::string, Json>> fields;
      // The order check relies on `items()` giving the members in the order they were sent.
      for (auto& [k, v] : body.items()) fields.emplace_back(k, v);
      check_fields(fields, want.shapes.at(shape), "body", out);
      break;
    }
  }
  return out;
}

}  // namespace qvn::test
