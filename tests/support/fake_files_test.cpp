// The file-service stand-in, driven over real HTTP with a plain client.
#include "support/fake_files.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

#include "qvnsync/api/sha256.h"

namespace qvn::test {
namespace {

using Fault = FakeFiles::Fault;

// A small client speaking the service's envelope.
struct Caller {
  explicit Caller(const FakeFiles& f, std::string tok = "")
      : cli(f.base_url()), token(std::move(tok)) {
    cli.set_read_timeout(10);
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    cli.set_url_encode(false);
  }

  httplib::Headers auth() const {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }
  httplib::Result get(const std::string& op, const std::string& query = "",
                      httplib::Headers extra = {}) {
    auto h = auth();
    h.insert(extra.begin(), extra.end());
    return cli.Get("/sync-api.php?op=" + op + query, h);
  }
  httplib::Result post(const std::string& op, const Json& body) {
    return cli.Post("/sync-api.php?op=" + op, auth(), body.dump(), "application/json");
  }
  httplib::Result put(const std::string& query, const std::string& bytes) {
    return cli.Put("/sync-api.php?op=upload_chunk" + query, auth(), bytes,
                   "application/octet-stream");
  }
  // The JSON answer of a call that must succeed.
  Json ok(const httplib::Result& r) {
    EXPECT_TRUE(r) << "no answer";
    if (!r) return Json();
    EXPECT_EQ(r->status, 200) << r->body;
    Json j = Json::parse(r->body);
    EXPECT_EQ(j["ok"], true) << r->body;
    return j;
  }
  // The kind of a call that must fail with `status`.
  std::string refused(const httplib::Result& r, int status) {
    EXPECT_TRUE(r) << "no answer";
    if (!r) return "";
    EXPECT_EQ(r->status, status) << r->body;
    Json j = Json::parse(r->body);
    EXPECT_EQ(j.value("ok", true), false);
    return j.value("kind", "");
  }

  httplib::Client cli;
  std::string token;
};

class FakeFilesTest : public testing::Test {
 protected:
  FakeFilesTest() {
    files.add_account("ann", "pw", "Ann", "ann@example.com");
    token = files.issue_token("ann");
  }
  FakeFiles files;
  std::string token;
};

TEST_F(FakeFilesTest, ServesOnLoopbackWithAnEphemeralPort) {
  EXPECT_GT(files.port(), 0);
  EXPECT_EQ(files.base_url(), "http://127.0.0.1:" + std::to_string(files.port()));
  Caller c(files);
  Json j = c.ok(c.get("hello"));
  EXPECT_EQ(j["api"], "1.1.0");
}

TEST_F(FakeFilesTest, LoginWhoamiLogoutRevokesTheToken) {
  Caller anon(files);
  EXPECT_EQ(anon.refused(anon.post("login", {{"login", "ann"}, {"password", "no"}}), 403),
            "bad_login");
  EXPECT_EQ(anon.refused(anon.get("whoami"), 401), "auth");

  Json in = anon.ok(anon.post("login", {{"login", "ann@example.com"},
                                        {"password", "pw"},
                                        {"device_name", "PC"},
                                        {"platform", "Linux"},
                                        {"app_version", "1.0.0"}}));
  ASSERT_TRUE(in["token"].is_string());
  EXPECT_EQ(in["user"], Json({{"name", "Ann"}, {"email", "ann@example.com"}}));
  EXPECT_TRUE(in.contains("device_id"));

  Caller me(files, in["token"]);
  EXPECT_EQ(me.ok(me.get("whoami"))["user"]["name"], "Ann");
  auto out = me.cli.Post("/sync-api.php?op=logout", me.auth(), "", "");
  me.ok(out);
  EXPECT_FALSE(files.token_valid(in["token"]));
  EXPECT_EQ(me.refused(me.get("whoami"), 401), "auth");
  EXPECT_EQ(me.refused(me.get("hello"), 401), "auth");
  // The other token of the account still works.
  Caller other(files, token);
  other.ok(other.get("tree"));
}

TEST_F(FakeFilesTest, RequestLogKeepsQueryOrderHeadersBodyAndConnection) {
  Caller c(files, token);
  c.ok(c.get("tree", "&if_etag=a%20b+c&z=1&a=2", {{"X-Test", "yes"}}));
  c.ok(c.post("mkdir", {{"parent_id", nullptr}, {"name", "Docs"}}));
  auto log = files.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].number, 1);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].op, "tree");
  EXPECT_EQ(log[0].query, (FakeFiles::Pairs{{"op", "tree"}, {"if_etag", "a b c"},
                                            {"z", "1"}, {"a", "2"}}));
  EXPECT_EQ(log[0].header("x-test"), "yes");
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(log[1].body, R"({"parent_id":null,"name":"Docs"})");
  EXPECT_EQ(log[1].json()["name"], "Docs");
  EXPECT_EQ(log[0].connection, log[1].connection);  // kept alive

  Caller other(files, token);
  other.ok(other.get("hello"));
  EXPECT_NE(files.requests("hello").at(0).connection, log[0].connection);
  files.clear_requests();
  EXPECT_EQ(files.request_count(), 0u);
}

}  // namespace
}  // namespace qvn::test
