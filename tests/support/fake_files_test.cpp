// The file-service stand-in, driven over real HTTP with a plain client.
#include "support/fake_files.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

#include "qvnsync/api/sha256.h"
#include "qvnsync/product.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"

namespace qvn::test {
namespace {

using Fault = FakeFiles::Fault;

// A small client speaking the service's envelope.
struct Caller {
  // An empty token makes an anonymous caller. Every Caller has a client and so a connection of its
  // own, which is why the threaded tests build one in each thread and why tests wanting a fresh
  // connection make a second one.
  explicit Caller(const FakeFiles& f, std::string tok = "")
      : cli(f.base_url()), token(std::move(tok)) {
    // The envelope check compares the User-Agent with user_agent() and reports a different one as
    // a problem, so it is set as a default header here and goes out with GET, POST and PUT alike.
    cli.set_default_headers({{"User-Agent", user_agent()}});
    cli.set_read_timeout(10);
    // Calls made one after another share a connection. The request log test depends on it when it
    // expects the same connection number for two calls of one Caller.
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    // Paths go out exactly as the tests write them, so whoever builds a query must encode the
    // values first, as Id::to_query is used for. The log test sends a%20b+c this way and expects
    // the server to read "a b c".
    cli.set_url_encode(false);
  }

  // Without a token the header is left out altogether instead of being sent as a bare "Bearer ",
  // so anonymous calls reach the server as a client that has not signed in would send them.
  httplib::Headers auth() const {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }
  // The op always leads the query because the envelope check reports any other first parameter.
  // Further fields are appended as they are, so `query` must start with "&", and their order
  // matters to the check too.
  httplib::Result get(const std::string& op, const std::string& query = "",
                      httplib::Headers extra = {}) {
    auto h = auth();
    // Headers is a multimap, so this adds to the Authorization header and does not replace it. A
    // test passing its own Authorization in `extra` would send two.
    h.insert(extra.begin(), extra.end());
    return cli.Get("/sync-api.php?op=" + op + query, h);
  }
  // Fields go out in the order the test lists them, and the envelope check looks at that order:
  // mkdir must name parent_id before name. Logout can't use this method, since it must be sent
  // without a body.
  httplib::Result post(const std::string& op, const Json& body) {
    return cli.Post("/sync-api.php?op=" + op, auth(), body.dump(), "application/json");
  }
  // Here `query` has to be "&upload=...&offset=..." in that order. The body is the raw bytes with
  // the octet-stream type; sending a chunk as JSON is an envelope problem.
  httplib::Result put(const std::string& query, const std::string& bytes) {
    return cli.Put("/sync-api.php?op=upload_chunk" + query, auth(), bytes,
                   "application/octet-stream");
  }
  // The JSON answer of a call that must succeed.
  Json ok(const httplib::Result& r) {
    // A function that returns a value can't use ASSERT, so a missing answer is recorded as a
    // failure and a null Json is returned, which keeps the lines below from reading an empty
    // result.
    EXPECT_TRUE(r) << "no answer";
    if (!r) return Json();
    EXPECT_EQ(r->status, 200) << r->body;
    Json j = Json::parse(r->body);
    EXPECT_EQ(j["ok"], true) << r->body;
    return j;
  }
  // The kind of a call that must fail with `status`.
  std::string refused(const httplib::Result& r, int status) {
    // The defaults are chosen to fail: an answer without "ok" counts as true and breaks the next
    // check, and one without "kind" gives "", which doesn't match the kind the test names.
    EXPECT_TRUE(r) << "no answer";
    if (!r) return "";
    EXPECT_EQ(r->status, status) << r->body;
    Json j = Json::parse(r->body);
    EXPECT_EQ(j.value("ok", true), false);
    return j.value("kind", "");
  }

  // Tests use the client directly where the helpers don't fit: for the logout without a body, and
  // for downloads that collect bytes through a callback.
  httplib::Client cli;
  std::string token;
};

// Gives each test a running server of its own with one account, "ann", and a token for it.
// Envelope problems still held when the server goes away fail the test, so a test that breaks the
// envelope on purpose has to call take_violations() and compare the list.
class FakeFilesTest : public testing::Test {
 protected:
  FakeFilesTest() {
    // The account has to exist before a token can be issued for it. Both are direct calls, not
    // HTTP requests, so the request numbers that tests compare still begin at 1.
    files.add_account("ann", "pw", "Ann", "ann@example.com");
    token = files.issue_token("ann");
  }
  FakeFiles files;
  std::string token;
};

TEST_F(FakeFilesTest, ServesOnLoopbackWithAnEphemeralPort) {
  // No port was asked for, so the system picks a free one. The address must carry the port really
  // bound, which also lets several servers run side by side.
  EXPECT_GT(files.port(), 0);
  EXPECT_EQ(files.base_url(), "http://127.0.0.1:" + std::to_string(files.port()));
  Caller c(files);
  Json j = c.ok(c.get("hello"));
  EXPECT_EQ(j["api"], "1.1.0");
}

TEST_F(FakeFilesTest, LoginWhoamiLogoutRevokesTheToken) {
  Caller anon(files);
  // A wrong password is 403 with the kind bad_login. A call without a valid token is 401 with the
  // kind auth, so a client can tell a failed sign-in from a lost one.
  EXPECT_EQ(anon.refused(anon.post("login", {{"login", "ann"},
                                            {"password", "no"},
                                            {"device_name", "PC"},
                                            {"platform", "Linux"},
                                            {"app_version", "1.0.0"}}),
                         403),
            "bad_login");
  EXPECT_EQ(anon.refused(anon.get("whoami"), 401), "auth");

  // The e-mail address is accepted in the login field as well as the login name; the earlier
  // attempt used "ann" and failed for its password.
  Json in = anon.ok(anon.post("login", {{"login", "ann@example.com"},
                                        {"password", "pw"},
                                        {"device_name", "PC"},
                                        {"platform", "Linux"},
                                        {"app_version", "1.0.0"}}));
  ASSERT_TRUE(in["token"].is_string());
  // The whole object is compared, so an additional field in the user record would fail here as
  // well.
  EXPECT_EQ(in["user"], Json({{"name", "Ann"}, {"email", "ann@example.com"}}));
  EXPECT_TRUE(in.contains("device_id"));

  Caller me(files, in["token"]);
  EXPECT_EQ(me.ok(me.get("whoami"))["user"]["name"], "Ann");
  // Sent by hand because post() always attaches a JSON body and type, and the envelope check
  // reports "a body on POST logout" for that.
  auto out = me.cli.Post("/sync-api.php?op=logout", me.auth(), "", "");
  me.ok(out);
  EXPECT_FALSE(files.token_valid(in["token"]));
  EXPECT_EQ(me.refused(me.get("whoami"), 401), "auth");
  // hello needs no token, as the first test shows, but a token that is sent is still checked: a
  // revoked one is refused and not treated as anonymous.
  EXPECT_EQ(me.refused(me.get("hello"), 401), "auth");
  // The other token of the account still works.
  Caller other(files, token);
  other.ok(other.get("tree"));
}

TEST_F(FakeFilesTest, RequestLogKeepsQueryOrderHeadersBodyAndConnection) {
  Caller c(files, token);
  // Both %20 and + must be decoded to a space. The unknown fields are named z and then a so that a
  // log which sorted its parameters would be noticed.
  c.ok(c.get("tree", "&if_etag=a%20b+c&z=1&a=2", {{"X-Test", "yes"}}));
  c.ok(c.post("mkdir", {{"parent_id", nullptr}, {"name", "Docs"}}));
  auto log = files.requests();
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].number, 1);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].op, "tree");
  EXPECT_EQ(log[0].query, (FakeFiles::Pairs{{"op", "tree"}, {"if_etag", "a b c"},
                                            {"z", "1"}, {"a", "2"}}));
  // The header went out as X-Test and is looked up in lower case, so the lookup must ignore case.
  EXPECT_EQ(log[0].header("x-test"), "yes");
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + token);
  // The log keeps the body as the text received, not parsed and written again, so field order can
  // be checked from it.
  EXPECT_EQ(log[1].body, R"({"parent_id":null,"name":"Docs"})");
  EXPECT_EQ(log[1].json()["name"], "Docs");
  EXPECT_EQ(log[0].connection, log[1].connection);  // kept alive
  // Parameters the service doesn't know are answered, but break the
  // envelope.
  EXPECT_EQ(files.take_violations(),
            (std::vector<std::string>{R"(request 1 (tree): unknown query field "z")",
                                      R"(request 1 (tree): unknown query field "a")"}));

  Caller other(files, token);
  other.ok(other.get("hello"));
  EXPECT_NE(files.requests("hello").at(0).connection, log[0].connection);
  files.clear_requests();
  EXPECT_EQ(files.request_count(), 0u);
}


TEST_F(FakeFilesTest, TreeEtagChangesWithEveryChangeAndAnswersUnchanged) {
  Caller c(files, token);
  // Docs must be the first item made: the tree is compared below with literal JSON that expects it
  // to have id 1.
  Id docs = files.add_folder(std::nullopt, "Docs", "ann");
  Id a = files.add_file(docs, "a.txt", "alpha", "ann");
  Json t = c.ok(c.get("tree"));
  std::string etag = t["etag"];
  EXPECT_EQ(t["folders"], Json::parse(R"([{"id":1,"parent_id":null,"name":"Docs"}])"));
  ASSERT_EQ(t["files"].size(), 1u);
  EXPECT_EQ(t["files"][0]["sha256"], sha256_hex("alpha"));
  EXPECT_EQ(t["files"][0]["folder_id"], 1);
  // With a matching etag the answer holds nothing but these two fields; comparing the whole object
  // proves that no folder or file list comes along.
  EXPECT_EQ(c.ok(c.get("tree", "&if_etag=" + etag)), Json::parse(R"({"ok":true,"unchanged":true})"));

  // Each kind of change moves the etag; a later time sorts later as text.
  std::string before = t["files"][0]["updated_at"];
  // The order counts. forget_sha must come before hash, so that hash has a checksum to fill in and
  // thereby changes the tree although it is a GET. The trash comes last because the steps before
  // it need the file in place.
  std::vector<std::function<void()>> changes = {
      [&] { c.ok(c.post("mkdir", {{"parent_id", docs.to_json()}, {"name", "Sub"}})); },
      [&] { files.add_version(a, "beta", "ann"); },
      [&] { c.ok(c.post("move", {{"type", "file"}, {"id", a.to_json()}, {"name", "b.txt"}})); },
      [&] { files.forget_sha(a, "ann"); },
      [&] { c.ok(c.get("hash", "&id=" + a.to_query())); },
      [&] { c.ok(c.post("trash", {{"type", "file"}, {"id", a.to_json()}, {"expect_sha256", nullptr}})); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    Json now = c.ok(c.get("tree", "&if_etag=" + etag));
    // Fatal, since an "unchanged" answer carries no etag to go on with.
    ASSERT_FALSE(now.contains("unchanged")) << "change " << i;
    EXPECT_NE(now["etag"], etag);
    // Each step is compared with the state just before it. If the first etag were kept, the first
    // change alone would make all later rounds pass.
    etag = now["etag"];
  }
  EXPECT_TRUE(c.ok(c.get("tree"))["files"].empty());  // trashed
  // A trashed file leaves the tree but can still be looked up by its id on the server object, with
  // a flag that says so.
  EXPECT_TRUE(files.file(a, "ann")->trashed);
  EXPECT_LT(before, files.file(a, "ann")->updated_at);
}

TEST_F(FakeFilesTest, UnknownChecksumIsNullUntilHashIsAsked) {
  Caller c(files, token);
  Id f = files.add_file(std::nullopt, "x.bin", "xyz", "ann");
  files.forget_sha(f, "ann");
  EXPECT_TRUE(c.ok(c.get("tree"))["files"][0]["sha256"].is_null());
  Json h = c.ok(c.get("hash", "&id=" + f.to_query()));
  EXPECT_EQ(h["file"]["sha256"], sha256_hex("xyz"));
  // The computed checksum is stored and not just returned: the next tree, which gave null before,
  // now has it.
  EXPECT_EQ(c.ok(c.get("tree"))["files"][0]["sha256"], sha256_hex("xyz"));
  EXPECT_EQ(c.refused(c.get("hash", "&id=999"), 404), "not_found");
}

TEST_F(FakeFilesTest, MkdirCleansNamesAndReturnsAnExistingFolder) {
  Caller c(files, token);
  // Tab and slash become spaces, runs of spaces become one, and spaces and dots at the ends go. "
  // My\tnotes  /x. " turns into "  My notes   x. " and then "My notes x".
  Json d = c.ok(c.post("mkdir", {{"parent_id", nullptr}, {"name", "  My\tnotes  /x. "}}));
  EXPECT_EQ(d["folder"]["name"], "My notes x");
  EXPECT_TRUE(d["folder"]["parent_id"].is_null());
  // The cleaned name finds the folder made above, so mkdir can be repeated: it succeeds with the
  // same id, and the count below stays at one.
  Json again = c.ok(c.post("mkdir", {{"parent_id", nullptr}, {"name", "My notes x"}}));
  EXPECT_EQ(again["folder"]["id"], d["folder"]["id"]);
  EXPECT_EQ(files.folders("ann").size(), 1u);
  // Names in one folder are compared without regard to letter case.
  Json upper = c.ok(c.post("mkdir", {{"parent_id", nullptr}, {"name", "MY NOTES X"}}));
  EXPECT_EQ(upper["folder"], d["folder"]);
  // Case is ignored beyond ASCII: the UTF-8 bytes C3 84 are a capital A umlaut and C3 A4 the small
  // one. Lowering only A to Z would create another folder and make the count three.
  Json umlaut = c.ok(c.post("mkdir", {{"parent_id", nullptr}, {"name", "\xC3\x84rger"}}));
  EXPECT_EQ(c.ok(c.post("mkdir", {{"parent_id", nullptr}, {"name", "\xC3\xA4RGER"}}))["folder"],
            umlaut["folder"]);
  EXPECT_EQ(files.folders("ann").size(), 2u);
  EXPECT_EQ(c.refused(c.post("mkdir", {{"parent_id", 424242}, {"name", "x"}}), 404), "not_found");
  // Cleaning removes all of " ... ", and a name left empty is refused with bad_name, not replaced
  // by some default.
  EXPECT_EQ(c.refused(c.post("mkdir", {{"parent_id", nullptr}, {"name", " ... "}}), 400), "bad_name");
}

// --- the envelope -----------------------------------------------------------

FakeFiles::Request envelope(std::string method, FakeFiles::Pairs query, std::string body = "",
                            std::optional<std::string> type = std::nullopt) {
  // Builds a request in memory, so the rules can be tried without a server. The op is read back
  // from the query wherever it stands, which lets a case put it second or leave it out.
  FakeFiles::Request r;
  r.method = std::move(method);
  r.query = std::move(query);
  r.op = r.param("op").value_or("");
  r.path = "/sync-api.php";
  r.headers = {{"User-Agent", user_agent()}};
  // No type given means no header at all, which is what a GET or a logout must look like; an empty
  // header would be something else.
  if (type) r.headers.emplace_back("Content-Type", *type);
  r.body = std::move(body);
  return r;
}

// The body is taken as text, not as Json, so that a case controls the exact field order and can
// pass something that is not JSON, such as "poll=1".
FakeFiles::Request post(const std::string& op, const std::string& body) {
  return envelope("POST", {{"op", op}}, body, "application/json");
}

TEST(FakeFilesEnvelope, EveryRuleOfTheServiceIsChecked) {
  // `problems` is the exact list expected, in order. `missing` names just the absent fields that
  // must always be sent; an unknown or misplaced field adds a problem but nothing here.
  struct Case {
    const char* what;
    FakeFiles::Request r;
    std::vector<std::string> problems;
    std::vector<std::string> missing = {};
  };
  const std::string sha(64, 'a');
  const std::string json = "application/json";
  const FakeFiles::Pairs chunk_query = {{"op", "upload_chunk"}, {"upload", "5"}, {"offset", "0"}};
  auto no_agent = envelope("GET", {{"op", "hello"}});
  // This replaces the whole header list, since adding a second User-Agent would leave the right
  // one in place.
  no_agent.headers = {{"User-Agent", "curl/7.88.1"}};
  // Whether an empty value is allowed depends on the field: move accepts "" as a name but not
  // null, null as parent_id, and no "" as expect_sha256. For a wrong order the field that comes
  // too late is the one named: version_id before id reports "id".
  const std::vector<Case> cases = {
      // What the client sends.
      {"a plain GET", envelope("GET", {{"op", "tree"}}), {}},
      {"a GET with its fields",
       envelope("GET", {{"op", "download_version"}, {"id", "1"}, {"version_id", "2"}}), {}},
      {"a chunk", envelope("PUT", chunk_query, "xy", "application/octet-stream"), {}},
      {"every field of move",
       post("move", R"({"type":"file","id":1,"name":"","parent_id":null,"expect_sha256":"x"})"),
       {}},
      {"trash of a file, checksum null",
       post("trash", R"({"type":"file","id":1,"expect_sha256":null})"), {}},
      {"trash of a folder", post("trash", R"({"type":"folder","id":1})"), {}},
      {"upload of a new version",
       post("upload_start", R"({"size":1,"sha256":")" + sha +
                                R"(","replace_file_id":"","base_sha256":null})"),
       {}},
      {"logout without a body", envelope("POST", {{"op", "logout"}}), {}},

      // What breaks a rule.
      {"another User-Agent", no_agent,
       {R"(User-Agent is "curl/7.88.1", not ")" + user_agent() + "\""}},
      {"op not first", envelope("GET", {{"id", "1"}, {"op", "hash"}}),
       {"\"op\" is not the first query parameter"}},
      {"unknown op", envelope("GET", {{"op", "rm"}}), {"unknown op \"rm\""}},
      {"wrong method", envelope("POST", {{"op", "tree"}}), {"method POST instead of GET"}},
      {"fields out of order",
       envelope("GET", {{"op", "download_version"}, {"version_id", "2"}, {"id", "1"}}),
       {R"(query field "id" out of order)"}},
      {"empty etag", envelope("GET", {{"op", "tree"}, {"if_etag", ""}}),
       {R"(query field "if_etag" sent without a value)"}},
      {"a body on a GET", envelope("GET", {{"op", "hello"}}, "{}", json),
       {"a body on GET hello", "a Content-Type (application/json) without a body"}},
      {"a body on logout", envelope("POST", {{"op", "logout"}}, "{}", json),
       {"a body on POST logout", "a Content-Type (application/json) without a body"}},
      {"a form",
       envelope("POST", {{"op", "link_poll"}}, R"({"poll":1})",
                "application/x-www-form-urlencoded"),
       {"Content-Type \"application/x-www-form-urlencoded\" instead of application/json"}},
      {"a chunk as JSON", envelope("PUT", chunk_query, "xy", json),
       {"Content-Type \"application/json\" instead of application/octet-stream"}},
      {"POST fields in the query",
       envelope("POST", {{"op", "mkdir"}, {"name", "x"}}, R"({"parent_id":null,"name":"x"})",
                json),
       {R"(unknown query field "name")"}},
      {"trash without its checksum", post("trash", R"({"type":"file","id":1})"),
       {R"(missing body field "expect_sha256")"}, {"expect_sha256"}},
      {"mkdir without a parent", post("mkdir", R"({"name":"x"})"),
       {R"(missing body field "parent_id")"}, {"parent_id"}},
      {"body out of order", post("mkdir", R"({"name":"x","parent_id":null})"),
       {R"(body field "parent_id" out of order)"}},
      {"optional fields sent empty",
       post("move", R"({"type":"file","id":1,"name":null,"expect_sha256":""})"),
       {R"(body field "name" sent without a value)",
        R"(body field "expect_sha256" sent without a value)"}},
      {"the other form's field",
       post("upload_start", R"({"size":1,"sha256":")" + sha +
                                R"(","folder_id":null,"name":"n","base_sha256":null})"),
       {R"(unknown body field "base_sha256")"}},
      {"not JSON", post("link_poll", "poll=1"), {"the body is not a JSON object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The check is static and looks at the request alone, with no account or upload session. Rules
    // that need such state, like a chunk's size, are tried over HTTP further down.
    auto got = FakeFiles::check_envelope(c.r);
    EXPECT_EQ(got.problems, c.problems);
    EXPECT_EQ(got.missing, c.missing);
  }
}

// What the service refuses the stand-in refuses too: a missing "always"
// field is not read as null.
TEST_F(FakeFilesTest, MissingAlwaysFieldsAreRefusedNotReadAsNull) {
  Caller c(files, token);
  Id d = files.add_folder(std::nullopt, "D", "ann");
  Id f = files.add_file(d, "f", "f", "ann");
  // A field that must always be sent gives 400 with the general kind "error" when it is absent,
  // and nothing is changed.
  EXPECT_EQ(c.refused(c.post("trash", {{"type", "file"}, {"id", f.to_json()}}), 400), "error");
  // An explicit null is accepted by trash without comparing checksums, so reading the absent field
  // as null would have trashed the file.
  EXPECT_FALSE(files.file(f, "ann")->trashed);
  EXPECT_EQ(c.refused(c.post("mkdir", {{"name", "Top"}}), 400), "error");
  // Likewise a null parent_id means the top level; treating the absent field that way would have
  // made a folder "Top" there.
  EXPECT_FALSE(files.folder_at("Top", "ann"));
  EXPECT_EQ(files.take_violations(),
            (std::vector<std::string>{R"(request 1 (trash): missing body field "expect_sha256")",
                                      R"(request 2 (mkdir): missing body field "parent_id")"}));
}

// EXPECT_NONFATAL_FAILURE wants exactly one failure containing the given text, so each request may
// break one rule and no more. The mkdir carries no token, and its envelope problem is reported all
// the same.
TEST(FakeFilesEnvelope, AWrongRequestFailsTheTest) {
  // Each statement runs a stand-in of its own and sends it one request
  // that breaks one rule; the failure comes when the stand-in goes.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeFiles files;
        httplib::Client c(files.base_url());
        c.Post("/sync-api.php?op=mkdir", {{"User-Agent", user_agent()}},
               R"({"name":"x","parent_id":null})", "application/json");
      },
      R"(body field "parent_id" out of order)");
  // Commas in the statement have to stay inside parentheses, because the preprocessor would
  // otherwise split it into further macro arguments; braces don't protect them.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeFiles files;
        Id f = files.add_file(std::nullopt, "f", "f");
        httplib::Client c(files.base_url());
        c.Post("/sync-api.php?op=trash",
               {{"User-Agent", user_agent()}, {"Authorization", "Bearer " + files.issue_token()}},
               Json{{"type", "file"}, {"id", f.to_json()}}.dump(), "application/json");
      },
      R"(missing body field "expect_sha256")");
}

TEST_F(FakeFilesTest, ChunksPastTheSizeOrAboveTheChunkSizeAreRefused) {
  Caller c(files, token);
  files.set_chunk_size(Json("4"));  // as a text: still the limit
  const std::string data = "abcdef";
  Json st = c.ok(c.post("upload_start", {{"size", 6}, {"sha256", sha256_hex(data)},
                                         {"folder_id", nullptr}, {"name", "c.txt"}}));
  const std::string up = "&upload=" + Id::from_json(st["upload"]).to_query();
  // Five bytes against a limit of four give 413. Nothing of the chunk is kept, so the next call
  // can start at offset 0 again.
  EXPECT_EQ(c.refused(c.put(up + "&offset=0", "abcde"), 413), "error");
  EXPECT_EQ(c.ok(c.put(up + "&offset=0", "abcd"))["received"], 4);
  // Three bytes fit the chunk limit, but 4 + 3 = 7 goes past the declared size of 6, which is 400.
  // The two bytes sent next end exactly at 6.
  EXPECT_EQ(c.refused(c.put(up + "&offset=4", "efg"), 400), "error");
  EXPECT_EQ(c.ok(c.put(up + "&offset=4", "ef"))["received"], 6);
  EXPECT_EQ(files.content(Id::from_json(c.ok(c.post("upload_finish", {{"upload", st["upload"]}}))
                                             ["file"]["id"]),
                          "ann"),
            data);
  // Request 1 is the upload_start, so the two refused chunks are requests 2 and 4. These problems
  // are found by comparing a chunk with its session, which the static check can't do.
  EXPECT_EQ(files.take_violations(),
            (std::vector<std::string>{
                "request 2 (upload_chunk): a chunk larger than the chunk_size of the upload",
                "request 4 (upload_chunk): a chunk past the upload's size"}));
}

TEST(FakeFilesNames, CleanNameFollowsTheServiceRules) {
  // The last two cases show that the limit of 255 counts characters, not bytes: an e acute takes
  // two bytes, and with 254 letters after it the result is 255 characters but 256 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {" a  b .txt ", "a b .txt"},
      {"a\tb", "a b"},
      {".gitignore", "gitignore"},
      {"notes.", "notes"},
      {"...", ""},
      {"a\\b/c", "a b c"},
      {"\xc2\xa0x\xe3\x80\x80y\xc2\xa0", "x y"},  // NBSP and ideographic space
      {std::string(300, 'e'), std::string(255, 'e')},
      {"\xc3\xa9" + std::string(299, 'e'), "\xc3\xa9" + std::string(254, 'e')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FakeFiles::clean_name(in), want) << in;
}

TEST_F(FakeFilesTest, StaleBaseIsRefusedWithConflict) {
  Caller c(files, token);
  Id f = files.add_file(std::nullopt, "a.txt", "one", "ann");
  std::string old_sha = sha256_hex("one");
  // From here the current content is "two", so old_sha names a version that has been replaced.
  // Each of the four changing calls below sends it as its base and must be refused with 409.
  files.add_version(f, "two", "ann");
  Json id = f.to_json();
  EXPECT_EQ(c.refused(c.post("trash", {{"type", "file"}, {"id", id}, {"expect_sha256", old_sha}}), 409),
            "conflict");
  EXPECT_EQ(c.refused(c.post("move", {{"type", "file"}, {"id", id}, {"name", "b"},
                                      {"expect_sha256", old_sha}}),
                      409),
            "conflict");
  EXPECT_EQ(c.refused(c.post("upload_start", {{"size", 3}, {"sha256", sha256_hex("new")},
                                              {"replace_file_id", id}, {"base_sha256", old_sha}}),
                      409),
            "conflict");
  // The list holds earlier contents, not the current one, so entry 0 is "one": a valid version to
  // restore, which leaves the stale base as the reason for the refusal.
  Json vers = c.ok(c.get("versions", "&id=" + f.to_query()));
  EXPECT_EQ(c.refused(c.post("restore_version", {{"id", id}, {"version_id", vers["versions"][0]["id"]},
                                                 {"base_sha256", old_sha}}),
                      409),
            "conflict");
  // Four refusals later, content and name are as they were: a conflict is found before anything is
  // changed.
  EXPECT_EQ(files.content(f, "ann"), "two");
  EXPECT_EQ(files.file(f, "ann")->name, "a.txt");
  // With the current checksum the trash goes through.
  c.ok(c.post("trash", {{"type", "file"}, {"id", id}, {"expect_sha256", sha256_hex("two")}}));
  // A null checksum skips the comparison, so the 404 comes from the file already being in the
  // trash.
  EXPECT_EQ(c.refused(c.post("trash", {{"type", "file"}, {"id", id}, {"expect_sha256", nullptr}}), 404),
            "not_found");
}

TEST_F(FakeFilesTest, TrashFolderNeedsItEmpty) {
  Caller c(files, token);
  Id d = files.add_folder(std::nullopt, "D", "ann");
  Id f = files.add_file(d, "x", "x", "ann");
  // The folder still holds a live file. Once that file is trashed the same call passes, so trashed
  // files don't count as contents.
  EXPECT_EQ(c.refused(c.post("trash", {{"type", "folder"}, {"id", d.to_json()}}), 409), "not_empty");
  files.trash_item(f, "ann");
  c.ok(c.post("trash", {{"type", "folder"}, {"id", d.to_json()}}));
  EXPECT_TRUE(files.folder(d, "ann")->trashed);
  EXPECT_EQ(c.refused(c.post("trash", {{"type", "folder"}, {"id", d.to_json()}}), 404), "not_found");
}

TEST_F(FakeFilesTest, MoveRenamesAndReparents) {
  Caller c(files, token);
  Id a = files.add_folder(std::nullopt, "A", "ann");
  Id b = files.add_folder(a, "B", "ann");
  Id f = files.add_file(a, "f", "f", "ann");
  // parent_id null moves to the top; an absent parent_id keeps it.
  Json m = c.ok(c.post("move", {{"type", "file"}, {"id", f.to_json()}, {"parent_id", nullptr}}));
  EXPECT_TRUE(m["file"]["folder_id"].is_null());
  // The name is cleaned as in mkdir, and parent_id is absent here, so the file stays at the top
  // where the move before put it.
  m = c.ok(c.post("move", {{"type", "file"}, {"id", f.to_json()}, {"name", " g "}}));
  EXPECT_EQ(m["file"]["name"], "g");
  EXPECT_TRUE(m["file"]["folder_id"].is_null());
  EXPECT_TRUE(files.file_at("g", "ann"));
  // B lies inside A, so this move would make A its own ancestor and cut both off from the top. It
  // is refused with 400.
  EXPECT_EQ(c.refused(c.post("move", {{"type", "folder"}, {"id", a.to_json()}, {"parent_id", b.to_json()}}), 400),
            "error");
  c.ok(c.post("move", {{"type", "folder"}, {"id", b.to_json()}, {"parent_id", nullptr}}));
  EXPECT_TRUE(files.folder_at("B", "ann"));
}

TEST_F(FakeFilesTest, VersionsKeepTheLastFiveAndRestoreMakesANewCurrent) {
  Caller c(files, token);
  Id f = files.add_file(std::nullopt, "a.txt", "v1", "ann");
  // Together with v1 this makes seven contents. v7 is current, and of the six older ones the last
  // five are kept, numbers 6 down to 2; v1 is gone.
  for (int i = 2; i <= 7; ++i) files.add_version(f, "v" + std::to_string(i), "ann");
  Json v = c.ok(c.get("versions", "&id=" + f.to_query()));
  EXPECT_EQ(v["file"]["sha256"], sha256_hex("v7"));
  ASSERT_EQ(v["versions"].size(), 5u);
  EXPECT_EQ(v["versions"][0]["version"], 6);  // newest first
  EXPECT_EQ(v["versions"][4]["version"], 2);
  EXPECT_EQ(v["versions"][0]["sha256"], sha256_hex("v6"));
  EXPECT_EQ(v["versions"][0]["size"], 2);
  EXPECT_TRUE(v["versions"][0]["saved_at"].is_string());

  Json oldest = v["versions"][4];
  // The base must be the checksum of the current content, v7, not of the version being restored.
  Json r = c.ok(c.post("restore_version", {{"id", f.to_json()}, {"version_id", oldest["id"]},
                                           {"base_sha256", sha256_hex("v7")}}));
  EXPECT_EQ(r["file"]["sha256"], sha256_hex("v2"));
  EXPECT_EQ(files.content(f, "ann"), "v2");
  v = c.ok(c.get("versions", "&id=" + f.to_query()));
  // v7 joined the list when v2 became current again, yet the list still has five entries: the
  // limit applies to a restore as it does to an upload.
  ASSERT_EQ(v["versions"].size(), 5u);
  EXPECT_EQ(v["versions"][0]["sha256"], sha256_hex("v7"));  // the old current
  // The base is right this time, so the unknown version id is what gets refused.
  EXPECT_EQ(c.refused(c.post("restore_version", {{"id", f.to_json()}, {"version_id", 99999},
                                                 {"base_sha256", sha256_hex("v2")}}),
                      404),
            "not_found");
  auto dv = c.get("download_version", "&id=" + f.to_query() + "&version_id=" +
                                          Id::from_json(v["versions"][0]["id"]).to_query());
  ASSERT_TRUE(dv);
  EXPECT_EQ(dv->body, "v7");
  EXPECT_EQ(dv->get_header_value("X-QVN-SHA256"), sha256_hex("v7"));
}

TEST_F(FakeFilesTest, DownloadAnswersRanges) {
  Caller c(files, token);
  Id f = files.add_file(std::nullopt, "a.bin", "0123456789", "ann");
  std::string q = "&id=" + f.to_query();
  auto whole = c.get("download", q);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->get_header_value("Content-Length"), "10");
  EXPECT_EQ(whole->get_header_value("x-qvn-sha256"), sha256_hex("0123456789"));

  // Of ten bytes, "bytes=7-" leaves positions 7, 8 and 9. Content-Range names the last position,
  // 9, and then the full size, 10.
  auto part = c.get("download", q, {{"Range", "bytes=7-"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "789");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 7-9/10");
  // The checksum describes the whole file even on a partial answer, so a client resuming a
  // download can check the joined result.
  EXPECT_EQ(part->get_header_value("X-QVN-SHA256"), sha256_hex("0123456789"));

  // The first position past the end is 10, the size itself, so a client that already holds the
  // whole file and asks for more gets 416, not an empty 206.
  auto past = c.get("download", q, {{"Range", "bytes=10-"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);

  // These switches imitate a server that ignores Range and sends no checksum. The answer is then
  // 200 with the full body, which a client must not append to what it already has.
  files.set_ignore_range(true);
  files.set_sha_header(false);
  auto ignored = c.get("download", q, {{"Range", "bytes=7-"}});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->status, 200);
  EXPECT_EQ(ignored->body, "0123456789");
  EXPECT_FALSE(ignored->has_header("X-QVN-SHA256"));
  EXPECT_EQ(c.refused(c.get("download", "&id=4711"), 404), "not_found");
}


TEST_F(FakeFilesTest, UploadSessionFollowsTheServerCount) {
  Caller c(files, token);
  files.set_chunk_size(Json(4));
  Id d = files.add_folder(std::nullopt, "D", "ann");
  const std::string data = "hello world";
  Json st = c.ok(c.post("upload_start", {{"size", data.size()}, {"sha256", sha256_hex(data)},
                                         {"folder_id", d.to_json()}, {"name", " new.txt "}}));
  EXPECT_EQ(st["chunk_size"], 4);
  std::string up = "&upload=" + Id::from_json(st["upload"]).to_query();

  EXPECT_EQ(c.ok(c.put(up + "&offset=0", "hell"))["received"], 4);
  // A wrong offset is 416 with the count held.
  auto wrong = c.put(up + "&offset=8", "rld");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 416);
  EXPECT_EQ(Json::parse(wrong->body)["received"], 4);
  // Finishing early is refused.
  EXPECT_EQ(c.refused(c.post("upload_finish", {{"upload", st["upload"]}}), 409), "incomplete");
  // In the fault mode only a prefix of a chunk is kept, and the answer says so.
  files.set_chunk_keep(2);
  EXPECT_EQ(c.ok(c.put(up + "&offset=4", "o wo"))["received"], 6);
  // No value means whole chunks are kept again. The last two then bring the count to 10 and 11,
  // the full size.
  files.set_chunk_keep(std::nullopt);
  EXPECT_EQ(c.ok(c.get("upload_status", up))["received"], 6);
  EXPECT_EQ(c.ok(c.put(up + "&offset=6", "worl"))["received"], 10);
  EXPECT_EQ(c.ok(c.put(up + "&offset=10", "d"))["received"], 11);

  Json fin = c.ok(c.post("upload_finish", {{"upload", st["upload"]}}));
  EXPECT_EQ(fin["file"]["name"], "new.txt");
  EXPECT_EQ(fin["file"]["folder_id"], d.to_json());
  EXPECT_EQ(fin["file"]["sha256"], sha256_hex(data));
  EXPECT_EQ(files.content(Id::from_json(fin["file"]["id"]), "ann"), data);
  // A repeated finish gives the same record; the session takes no more bytes.
  EXPECT_EQ(c.ok(c.post("upload_finish", {{"upload", st["upload"]}}))["file"], fin["file"]);
  EXPECT_EQ(c.refused(c.put(up + "&offset=11", "x"), 404), "not_found");
  EXPECT_EQ(c.refused(c.put("&upload=31337&offset=0", "x"), 404), "not_found");
}

TEST_F(FakeFilesTest, UploadFinishChecksTheChecksumAndReplaceAddsAVersion) {
  Caller c(files, token);
  Id f = files.add_file(std::nullopt, "a.txt", "old", "ann");
  Json st = c.ok(c.post("upload_start", {{"size", 3}, {"sha256", sha256_hex("new")},
                                         {"replace_file_id", f.to_json()},
                                         {"base_sha256", sha256_hex("old")}}));
  EXPECT_FALSE(st.contains("chunk_size"));  // absent by default
  std::string up = "&upload=" + Id::from_json(st["upload"]).to_query();
  // "NEW" has the right length, so the upload is complete and just the checksum differs: 422, not
  // the 409 for an incomplete one.
  c.ok(c.put(up + "&offset=0", "NEW"));
  EXPECT_EQ(c.refused(c.post("upload_finish", {{"upload", st["upload"]}}), 422), "checksum");

  // "old" is still accepted as the base, which shows that the finish refused above left the file
  // alone.
  st = c.ok(c.post("upload_start", {{"size", 3}, {"sha256", sha256_hex("new")},
                                    {"replace_file_id", f.to_json()},
                                    {"base_sha256", sha256_hex("old")}}));
  up = "&upload=" + Id::from_json(st["upload"]).to_query();
  c.ok(c.put(up + "&offset=0", "new"));
  // The file changed meanwhile: the finish checks the base again.
  files.add_version(f, "other", "ann");
  // The start had accepted this base. Without the second check at the finish, the upload would
  // silently replace "other".
  EXPECT_EQ(c.refused(c.post("upload_finish", {{"upload", st["upload"]}}), 409), "conflict");
  EXPECT_EQ(files.content(f, "ann"), "other");

  st = c.ok(c.post("upload_start", {{"size", 3}, {"sha256", sha256_hex("new")},
                                    {"replace_file_id", f.to_json()},
                                    {"base_sha256", sha256_hex("other")}}));
  c.ok(c.put("&upload=" + Id::from_json(st["upload"]).to_query() + "&offset=0", "new"));
  Json fin = c.ok(c.post("upload_finish", {{"upload", st["upload"]}}));
  EXPECT_EQ(fin["file"]["id"], f.to_json());
  EXPECT_EQ(files.content(f, "ann"), "new");
  // The two earlier versions are "old" and "other". Neither of the refused uploads left one
  // behind.
  EXPECT_EQ(files.file(f, "ann")->versions.size(), 2u);
}

TEST_F(FakeFilesTest, UploadOfKnownContentIsDoneAtOnce) {
  Caller c(files, token);
  files.add_file(std::nullopt, "a.txt", "same", "ann");
  // Size and checksum match content the account already has, so the start makes the file and
  // returns its record; there are no chunks to send and no finish. A test that wants a session
  // must use new content or turn this off.
  Json st = c.ok(c.post("upload_start", {{"size", 4}, {"sha256", sha256_hex("same")},
                                         {"folder_id", nullptr}, {"name", "b.txt"}}));
  EXPECT_EQ(st["done"], true);
  EXPECT_EQ(st["file"]["name"], "b.txt");
  EXPECT_TRUE(files.file_at("b.txt", "ann"));

  files.set_dedupe(false);
  st = c.ok(c.post("upload_start", {{"size", 4}, {"sha256", sha256_hex("same")},
                                    {"folder_id", nullptr}, {"name", "c.txt"}}));
  EXPECT_FALSE(st.contains("done"));
  EXPECT_TRUE(st.contains("upload"));
}

TEST_F(FakeFilesTest, QuotaAndMissingTargetsAreRefused) {
  Caller c(files, token);
  files.add_file(std::nullopt, "a", "12345", "ann");
  files.set_quota(8);
  // The checksum is computed from a text of the declared size, so each start is consistent in
  // itself although its bytes are never sent.
  auto start = [&](std::int64_t size, Json folder) {
    return c.post("upload_start", {{"size", size}, {"sha256", sha256_hex(std::string(size, 'x'))},
                                   {"folder_id", folder}, {"name", "n"}});
  };
  // Five bytes are in use and the quota is 8: four more would make 9 and are refused, while three
  // more make exactly 8 and pass. The check comes at the start, before any chunk.
  EXPECT_EQ(c.refused(start(4, nullptr), 507), "quota");
  c.ok(start(3, nullptr));
  EXPECT_EQ(c.refused(start(1, 9999), 404), "not_found");
  EXPECT_EQ(c.refused(c.post("upload_start", {{"size", 1}, {"sha256", sha256_hex("x")},
                                              {"replace_file_id", 9999}, {"base_sha256", nullptr}}),
                      404),
            "not_found");
}

TEST_F(FakeFilesTest, ChunkSizeAnswerIsConfigurable) {
  Caller c(files, token);
  // The value is passed on unchanged even when it is null, zero or 2 to the power of 40, so that a
  // client can be tried against answers it can't use as a chunk size.
  for (Json v : {Json(nullptr), Json(0), Json(1099511627776LL)}) {
    files.set_chunk_size(v);
    Json st = c.ok(c.post("upload_start", {{"size", 1}, {"sha256", sha256_hex("q")},
                                           {"folder_id", nullptr}, {"name", "q"}}));
    // Checked first because null is one of the values: reading an absent field could give null too
    // and hide that it was left out.
    ASSERT_TRUE(st.contains("chunk_size"));
    EXPECT_EQ(st["chunk_size"], v);
  }
}

TEST_F(FakeFilesTest, TextIdsOnDemand) {
  Caller c(files, token);
  files.set_text_ids(true);
  // Fixes the id of the next item made, which is the folder below. The file after it gets a
  // generated id that is text as well.
  files.push_next_id(Id("007"));
  Id d = files.add_folder(std::nullopt, "D", "ann");
  EXPECT_EQ(d, Id("007"));
  Id f = files.add_file(d, "f", "f", "ann");
  EXPECT_TRUE(f.is_text());
  Json t = c.ok(c.get("tree"));
  EXPECT_EQ(t["folders"][0]["id"], "007");
  EXPECT_EQ(t["files"][0]["folder_id"], "007");
  // Ids travel back exactly: 7 is not "007".
  EXPECT_EQ(c.refused(c.post("mkdir", {{"parent_id", 7}, {"name", "x"}}), 404), "not_found");
  EXPECT_EQ(c.ok(c.post("mkdir", {{"parent_id", "007"}, {"name", "x"}}))["folder"]["parent_id"], "007");
  EXPECT_EQ(c.ok(c.get("hash", "&id=" + f.to_query()))["file"]["id"], f.to_json());
}

TEST_F(FakeFilesTest, BrowserSignInWalksItsScript) {
  Caller anon(files);
  // Each poll takes one step. The empty step answers without a status field, "approved" brings a
  // token and the user, and the last step repeats for every later poll.
  files.set_link_script({"pending", "", "approved", "used"});
  Json st = anon.ok(anon.post("link_start", {{"device_name", "PC"}, {"platform", "Linux"},
                                             {"app_version", "1.0.0"}}));
  EXPECT_EQ(st["expires_in"], 600);
  EXPECT_TRUE(st["code"].is_string());
  EXPECT_TRUE(st["url"].is_string());
  Json poll = {{"poll", st["poll"]}};
  EXPECT_EQ(anon.ok(anon.post("link_poll", poll))["status"], "pending");
  EXPECT_FALSE(anon.ok(anon.post("link_poll", poll)).contains("status"));
  Json yes = anon.ok(anon.post("link_poll", poll));
  EXPECT_EQ(yes["status"], "approved");
  EXPECT_TRUE(files.token_valid(yes["token"]));
  EXPECT_EQ(yes["user"]["email"], "ann@example.com");
  EXPECT_EQ(anon.ok(anon.post("link_poll", poll))["status"], "used");
  EXPECT_EQ(anon.ok(anon.post("link_poll", poll))["status"], "used");
  EXPECT_EQ(anon.refused(anon.post("link_poll", {{"poll", "nope"}}), 404), "not_found");

  // No value leaves expires_in out of the answer, so a client can be tried without it; by default
  // it is 600.
  files.set_link_expires_in(std::nullopt);
  EXPECT_FALSE(anon.ok(anon.post("link_start", {{"device_name", "PC"},
                                                {"platform", "Linux"},
                                                {"app_version", "1.0.0"}}))
                   .contains("expires_in"));
}


TEST_F(FakeFilesTest, ScriptedAnswersPerOpAndPerRequestNumber) {
  Caller c(files, token);
  // Faults for one op form a queue: the HTML answer is used once, then the second one twice, and
  // after that tree answers normally. The fault set by number waits for request 5, whatever its
  // op.
  files.fault("tree", Fault::answer(401, "<html>no</html>", "text/html"));
  files.fault("tree", Fault::answer(200, R"({"ok":false})").repeat(2));
  files.fault_at(5, Fault::error(503, "busy", "Try later"));

  auto r1 = c.get("tree");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 401);
  EXPECT_EQ(r1->body, "<html>no</html>");
  EXPECT_EQ(r1->get_header_value("Content-Type"), "text/html");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(c.get("tree")->body, R"({"ok":false})");
  c.ok(c.get("tree"));  // used up
  // Requests 1 to 4 were the tree calls: one 401, two scripted 200 answers and one real one.
  // Adding a call above would shift the fault to another request.
  EXPECT_EQ(c.refused(c.get("whoami"), 503), "busy");  // request 5
  c.ok(c.get("whoami"));

  // "*" matches any op, and a repeat of -1 never runs out, so it stays until clear_faults().
  files.fault("*", Fault::answer(502, "Bad gateway", "text/plain").repeat(-1));
  EXPECT_EQ(c.get("hello")->status, 502);
  EXPECT_EQ(c.get("whoami")->status, 502);
  files.clear_faults();
  c.ok(c.get("hello"));
  // Every request was logged, faulted or not.
  EXPECT_EQ(files.request_count(), 9u);
}

TEST_F(FakeFilesTest, ExtraHeadersGoOnTheRealAnswer) {
  Caller c(files, token);
  // This fault lets the request be handled as usual and just adds a header, unlike the scripted
  // answers that replace the whole reply.
  files.fault("whoami", Fault::header("Set-Cookie", "sid=abc; Path=/"));
  auto r = c.get("whoami");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Set-Cookie"), "sid=abc; Path=/");
  EXPECT_EQ(Json::parse(r->body)["user"]["name"], "Ann");
}

TEST_F(FakeFilesTest, CutBodyAndCloseBeforeAnswering) {
  Id f = files.add_file(std::nullopt, "a", std::string(100000, 'z'), "ann");
  {
    Caller c(files, token);
    files.fault("download", Fault::cut(1000));
    std::string got;
    // The bytes are collected by a callback because the failed result at the end has no response
    // to read a body from.
    auto r = c.cli.Get(("/sync-api.php?op=download&id=" + f.to_query()).c_str(), c.auth(),
                       [&](const char* d, size_t n) {
                         got.append(d, n);
                         return true;
                       });
    EXPECT_FALSE(r);  // the body ended early
    EXPECT_EQ(got, std::string(1000, 'z'));
  }
  {
    Caller c(files, token);
    files.fault("whoami", Fault::close_connection());
    auto r = c.get("whoami");
    EXPECT_FALSE(r);
    // The request is logged although it got no answer, and just once, so the client didn't quietly
    // send it again. The fault is then used up and the next call succeeds.
    EXPECT_EQ(files.requests("whoami").size(), 1u);
    c.ok(c.get("whoami"));  // a new connection is answered
  }
}

TEST_F(FakeFilesTest, StallHoldsTheBodyUntilReleased) {
  Id f = files.add_file(std::nullopt, "a", "0123456789", "ann");
  files.fault("download", Fault::stall(4));
  // Written by the thread that receives and read by the test thread, hence atomic.
  std::atomic<std::size_t> got{0};
  auto done = std::async(std::launch::async, [&] {
    Caller c(files, token);
    return c.cli.Get(("/sync-api.php?op=download&id=" + f.to_query()).c_str(), c.auth(),
                     [&](const char*, size_t n) {
                       got += n;
                       return true;
                     });
  });
  // The first bytes arrive, the rest waits for the test.
  for (int i = 0; i < 1000 && got < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(got.load(), 4u);
  EXPECT_NE(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // Must come before done.get(), which would otherwise wait for a body the server is still
  // holding.
  files.release_stalls();
  auto r = done.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(got.load(), 10u);
}

TEST_F(FakeFilesTest, RedirectsToTheSameOrAnotherHostName) {
  Caller c(files, token);
  // The client doesn't follow redirects unless told to, so the test sees the 307 itself. Location
  // must repeat path and query in full, or the etag would be lost on the way.
  files.fault("tree", Fault::redirect());
  auto r = c.get("tree", "&if_etag=e1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->get_header_value("Location"), files.base_url() + "/sync-api.php?op=tree&if_etag=e1");
  // The same server under another name: the port stays, but a client comparing host names sees a
  // different host, which matters for whether it sends its token along.
  files.fault("whoami", Fault::redirect("localhost"));
  r = c.get("whoami");
  EXPECT_EQ(r->get_header_value("Location"), files.base_url_as("localhost") + "/sync-api.php?op=whoami");
}

TEST_F(FakeFilesTest, GateHoldsAnswersUntilReleased) {
  auto gate = files.gate("tree");
  auto first = std::async(std::launch::async, [&] {
    Caller c(files, token);
    return c.get("tree")->status;
  });
  // Waits until the request is really held. Without it the checks below could run before the call
  // had reached the server and prove nothing.
  ASSERT_TRUE(gate->wait_arrived(1));
  // Other ops pass while tree waits; the state can change meanwhile.
  Caller c(files, token);
  c.ok(c.get("whoami"));
  files.add_folder(std::nullopt, "Late", "ann");
  EXPECT_NE(first.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // Lets a single request pass and keeps the gate closed, so the second tree call below is held
  // again.
  gate->release_one();
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(files.requests("tree").size(), 1u);

  auto second = std::async(std::launch::async, [&] {
    Caller c2(files, token);
    return Json::parse(c2.get("tree")->body);
  });
  // Arrivals are counted from the start, including the request already let go, so the second call
  // is number 2.
  ASSERT_TRUE(gate->wait_arrived(2));
  gate->release();
  EXPECT_EQ(second.get()["folders"][0]["name"], "Late");
  c.ok(c.get("tree"));  // open for good
}

TEST(FakeFilesStop, StopReleasesGatesAndStalls) {
  // Held by pointer so the test chooses when the server goes. The address is copied into each
  // thread's lambda, and the threads never touch the server object.
  auto files = std::make_unique<FakeFiles>();
  std::string tok = files->issue_token();
  auto gate = files->gate("tree");
  Id f = files->add_file(std::nullopt, "a", "0123456789");
  files->fault("download", Fault::stall(2));
  auto held = std::async(std::launch::async, [&, url = files->base_url()] {
    httplib::Client c(url);
    httplib::Headers h{{"Authorization", "Bearer " + tok}, {"User-Agent", user_agent()}};
    auto r1 = c.Get("/sync-api.php?op=tree", h);
    return r1 ? r1->status : -1;
  });
  auto stalled = std::async(std::launch::async, [&, url = files->base_url()] {
    httplib::Client c(url);
    httplib::Headers h{{"Authorization", "Bearer " + tok}, {"User-Agent", user_agent()}};
    return static_cast<bool>(c.Get(("/sync-api.php?op=download&id=" + f.to_query()).c_str(), h));
  });
  ASSERT_TRUE(gate->wait_arrived(1));
  // Both requests must be inside the server before the stop; otherwise a late one would just fail
  // to connect and the test would pass without trying anything.
  ASSERT_TRUE(files->wait_requests(2));
  files->stop();
  // No status is expected of the gated call, which may end with or without an answer. What counts
  // is that it ends: a gate left closed would block here.
  held.get();
  EXPECT_FALSE(stalled.get());  // cut short by the stop
  // Destroyed after both calls have ended, which also tries the destructor on a server already
  // stopped.
  files.reset();
}

TEST_F(FakeFilesTest, ServesManyThreadsAtOnce) {
  Id f = files.add_file(std::nullopt, "a", "content", "ann");
  std::vector<std::future<int>> runs;
  // Each of the 8 threads makes 10 downloads and 10 mkdir calls and counts its good answers. Its
  // folder has one name throughout, so the first mkdir creates it and the other nine get it back:
  // 8 folders from 160 requests.
  for (int t = 0; t < 8; ++t)
    runs.push_back(std::async(std::launch::async, [&, t] {
      Caller c(files, token);
      int good = 0;
      for (int i = 0; i < 20; ++i) {
        if (i % 2) {
          auto r = c.get("download", "&id=" + f.to_query());
          good += r && r->body == "content";
        } else {
          auto r = c.post("mkdir", {{"parent_id", nullptr}, {"name", "d" + std::to_string(t)}});
          good += r && r->status == 200;
        }
      }
      return good;
    }));
  for (auto& r : runs) EXPECT_EQ(r.get(), 20);
  EXPECT_EQ(files.folders("ann").size(), 8u);
  EXPECT_EQ(files.request_count(), 160u);
}


// A far server: every answer waits the delay, and requests on separate
// connections wait at the same time, not one after another.
TEST_F(FakeFilesTest, DelayHoldsEveryAnswerAndConnectionsWaitAtOnce) {
  using namespace std::chrono;
  // Long enough for four threads to start, connect and be counted before the first answer is due.
  // A much shorter delay could let an answer in before the check for zero.
  constexpr auto delay = milliseconds(1500);
  files.set_delay(delay);
  std::atomic<int> answered{0};
  std::vector<std::future<std::pair<int, steady_clock::duration>>> calls;
  for (int t = 0; t < 4; ++t)
    calls.push_back(std::async(std::launch::async, [&] {
      Caller c(files, token);
      auto t0 = steady_clock::now();
      auto r = c.get("whoami");
      ++answered;
      return std::pair(r ? r->status : -1, steady_clock::now() - t0);
    }));
  // All four arrived while none was answered yet: they wait side by side.
  ASSERT_TRUE(files.wait_requests(4));
  EXPECT_EQ(answered.load(), 0);
  for (auto& c : calls) {
    auto [status, took] = c.get();
    EXPECT_EQ(status, 200);
    // Just a lower bound is checked, so a busy machine that takes longer doesn't fail the test.
    EXPECT_GE(took, delay);
  }
  files.set_delay(milliseconds(0));
  Caller c(files, token);
  c.ok(c.get("whoami"));
}

// A stop does not wait out the delay of requests being served.
TEST(FakeFilesStop, StopEndsTheDelay) {
  auto files = std::make_unique<FakeFiles>();
  std::string tok = files->issue_token();
  // If stop() waited for the delay, the test would hang for an hour instead of failing by a narrow
  // margin.
  files->set_delay(std::chrono::hours(1));
  auto held = std::async(std::launch::async, [&, url = files->base_url()] {
    httplib::Client c(url);
    httplib::Headers h{{"Authorization", "Bearer " + tok}, {"User-Agent", user_agent()}};
    c.Get("/sync-api.php?op=whoami", h);
  });
  // The request must already be waiting in the server when the stop comes. Its result is ignored;
  // held.get() below returning is the proof.
  ASSERT_TRUE(files->wait_requests(1));
  files->stop();
  held.get();
}

TEST(FakeFilesTls, ServesHttpsWithTheTestsCertificate) {
  // Declared before the server, so the directory with the certificate and key outlives it.
  TempDir dir;
  TestCert cert = make_test_cert(dir.path());
  FakeFiles::Options opts;
  opts.cert_file = cert.cert_file.string();
  opts.key_file = cert.key_file.string();
  FakeFiles files(opts);
  // rfind with position 0 tests for a prefix. The port is left open because it differs from run to
  // run; giving a certificate and key is what turns the address into https.
  EXPECT_EQ(files.base_url().rfind("https://127.0.0.1:", 0), 0u);

  httplib::SSLClient trusted("127.0.0.1", files.port());
  trusted.set_default_headers({{"User-Agent", user_agent()}});
  // The certificate comes from a CA made for this test, which the system store doesn't know, so
  // the client has to be given the CA file for verification to pass.
  trusted.set_ca_cert_path(cert.ca_file.string());
  trusted.enable_server_certificate_verification(true);
  auto r = trusted.Get("/sync-api.php?op=hello");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(Json::parse(r->body)["ok"], true);

  // The same call without the CA file must fail at the handshake. The request is then never sent,
  // so its missing User-Agent doesn't show up as an envelope problem.
  httplib::SSLClient untrusted("127.0.0.1", files.port());
  untrusted.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusted.Get("/sync-api.php?op=hello"));
}

}  // namespace
}  // namespace qvn::test
