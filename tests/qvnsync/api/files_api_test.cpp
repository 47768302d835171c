// The file-service client core and its operations, over real HTTP against
// the stand-in, with retries in virtual time.
#include "qvnsync/api/files_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "api_test_util.h"
#include "qvnsync/product.h"
#include "support/fake_clock.h"
#include "support/fake_files.h"
#include "support/raw_responder.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"

namespace qvn::test {
namespace {

using Fault = FakeFiles::Fault;

class ApiTest : public testing::Test {
 protected:
  ApiTest() {
    files.add_account("ann", "pw", "Ann", "ann@example.com");
    token = files.issue_token("ann");
    api = make(token);
  }
  // Builds a further client against the same server and clock, so the sleeps of all clients in a
  // test land in one list. The time-out is in seconds of real time, not of the virtual clock.
  std::unique_ptr<FilesAPI> make(std::optional<std::string> tok, double timeout = 60) {
    return std::make_unique<FilesAPI>(files.base_url(), std::move(tok), timeout, clock);
  }

  // Members are destroyed in reverse order, so the client goes first, while the clock and the
  // server it works with still exist. Keep api declared last.
  FakeFiles files;
  FakeClock clock;
  std::string token;
  std::unique_ptr<FilesAPI> api;
};

TEST_F(ApiTest, ConstructorTrimsTrailingSlashes) {
  // No slash, one slash and several must all give the same base. The hello call then shows that
  // the trimmed address really reaches the server.
  for (const char* tail : {"", "/", "///"}) {
    FilesAPI a(files.base_url() + tail, token, 60, clock);
    EXPECT_EQ(a.base, files.base_url());
    EXPECT_EQ(a.url, files.base_url() + "/sync-api.php");
    EXPECT_EQ(a.chunk_size, 8388608);
    EXPECT_TRUE(a.hello()["ok"].get<bool>());
  }
}

// How _check reads every shape of answer: through a real call, so the
// status and body travel over HTTP first.
TEST_F(ApiTest, CheckTurnsAnswersIntoResultsOrErrors) {
  // One answer from the server and what the client must make of it. The fields from err_status on
  // are the expectation.
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string type;
    // expected
    int err_status;  // 0: success
    std::string kind;
    std::string message;
    // Whether the error must be an AuthError. The table ties this to status 401 with a JSON object
    // as body: it holds even without a kind, but not for a 401 page of HTML.
    bool auth = false;
  };
  const std::string html = "<html><body>Sign in</body></html>";
  // The value of "ok" counts by its truth: 1 and "yes" pass, 0 and an empty list fail, and status
  // 500 fails even with true. A JSON object without an error text gives "HTTP 500", while a body
  // that is no JSON object gives kind "server" and the longer sentence.
  const std::vector<Case> cases = {
      {"200 ok", 200, R"({"ok":true,"api":"1.1.0"})", "application/json", 0, "", ""},
      {"ok as a non-empty text", 200, R"({"ok":"yes"})", "application/json", 0, "", ""},
      {"ok as a number", 200, R"({"ok":1})", "text/plain", 0, "", ""},
      {"200 without ok", 200, R"({"x":1})", "application/json", 200, "error", "HTTP 200"},
      {"ok zero", 200, R"({"ok":0})", "application/json", 200, "error", "HTTP 200"},
      {"ok empty list", 200, R"({"ok":[],"kind":"quota","error":"Full"})", "application/json",
       200, "quota", "Full"},
      {"500 with ok true", 500, R"({"ok":true})", "application/json", 500, "error", "HTTP 500"},
      {"403 JSON", 403, R"({"ok":false,"kind":"bad_login","error":"Wrong password."})",
       "application/json", 403, "bad_login", "Wrong password."},
      {"401 JSON", 401, R"({"ok":false,"kind":"auth","error":"Please sign in again."})",
       "application/json", 401, "auth", "Please sign in again.", true},
      {"401 JSON without kind", 401, R"({"ok":false})", "application/json", 401, "error",
       "HTTP 401", true},
      {"401 HTML", 401, html, "text/html", 401, "server", "The server answered HTTP 401."},
      {"200 HTML", 200, html, "text/html", 200, "server", "The server answered HTTP 200."},
      {"200 empty", 200, "", "application/json", 200, "server",
       "The server answered HTTP 200."},
      {"200 JSON list", 200, "[1,2]", "application/json", 200, "server",
       "The server answered HTTP 200."},
      {"502 text", 502, "Bad Gateway", "text/plain", 502, "server",
       "The server answered HTTP 502."},
      // A kind or text that is no text is shown short, never dumped whole.
      {"kind and error not texts", 409,
       R"({"ok":false,"kind":7,"error":{"text":")" + std::string(5000, 'e') + R"("}})",
       "application/json", 409, "7", "{...}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files.clear_requests();
    // Two answers are queued because an error case calls hello twice, once for the error's fields
    // and once for its type.
    files.fault("hello", Fault::answer(c.status, c.body, c.type).repeat(2));
    if (c.err_status == 0) {
      Json j = api->hello();
      EXPECT_EQ(j, Json::parse(c.body));  // whole, "ok" included
    } else {
      // The helper hands back a plain ApiError, so a more special type is lost in e. That is why
      // the call is made again below, with AuthError caught ahead of ApiError.
      ApiError e = expect_api_error([&] { api->hello(); });
      EXPECT_EQ(e.status, c.err_status);
      EXPECT_EQ(e.kind, c.kind);
      EXPECT_STREQ(e.what(), c.message.c_str());
      bool is_auth = false;
      try {
        api->hello();
      } catch (const AuthError&) {
        is_auth = true;
      } catch (const ApiError&) {
      }
      EXPECT_EQ(is_auth, c.auth);
      // data: the answer when it was a JSON object, else an empty object
      Json parsed = Json::parse(c.body, nullptr, false);
      // Parsing with exceptions off turns HTML or an empty body into a discarded value, which is
      // no object, so the expected data is then the empty object.
      EXPECT_EQ(e.data, parsed.is_object() ? parsed : Json::object());
    }
    // An answer is never retried, whatever it says.
    EXPECT_EQ(files.requests("hello").size(), c.err_status == 0 ? 1u : 2u);
    EXPECT_TRUE(clock.sleeps().empty());
    // A success case uses only one of its two queued answers. The other would otherwise be served
    // to the next case.
    files.clear_faults();
  }
}

TEST_F(ApiTest, RefusedConnectionsAreRetriedWithGrowingSleeps) {
  FilesAPI dead("http://127.0.0.1:" + std::to_string(refused_port()) + "/", token, 60, clock);
  ApiError e = expect_api_error([&] { dead.hello(); });
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.kind, "offline");
  EXPECT_EQ(std::string(e.what()), "Can't reach " + dead.base + " (ConnectError).");
  // The sleep is 1.5 seconds times the number of the attempt, and it follows the last failed
  // attempt too. Three attempts therefore leave 1.5, 3.0 and 4.5.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, 3.0, 4.5}));
  EXPECT_TRUE(e.data.is_object() && e.data.empty());

  // Operations that must not be sent twice make one attempt and one sleep.
  clock.clear_sleeps();
  EXPECT_EQ(expect_api_error([&] { dead.login("ann", "pw", "PC", "Linux"); }).kind, "offline");
  EXPECT_EQ(expect_api_error([&] { dead.logout(); }).kind, "offline");
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, 1.5}));
}

TEST_F(ApiTest, DroppedConnectionThenAnswerSleepsOnce) {
  // The fault serves one request and closes the connection before any answer, so the second
  // attempt is answered normally. Nothing had been answered, which is what makes a retry allowed
  // here.
  files.fault("whoami", Fault::close_connection());
  EXPECT_TRUE(api->whoami()["ok"].get<bool>());
  EXPECT_EQ(files.requests("whoami").size(), 2u);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5}));
}

TEST_F(ApiTest, CutBodyIsNotRetried) {
  // Here the answer has begun before the connection ends. That is no longer a failure to connect,
  // so the call ends with BodyCutShort after one request and without a sleep.
  files.fault("tree", Fault::cut(5));
  EXPECT_THROW(api->tree(), BodyCutShort);
  EXPECT_EQ(files.requests("tree").size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ApiTest, StalledAnswerTimesOutNearItsTimeout) {
  // The limit of 2 seconds runs in real time, so the test measures it with the system's steady
  // clock and not with the virtual one.
  auto quick = make(token, 2);
  files.fault("logout", Fault::stall());
  const auto start = std::chrono::steady_clock::now();
  ApiError e = expect_api_error([&] { quick->logout(); });
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  files.release_stalls();
  // The wait ends about a second after its limit at most; libcurl's
  // low-speed check would take some 8 seconds here.
  EXPECT_GE(took.count(), 1.9);
  EXPECT_LT(took.count(), 4.0);
  EXPECT_EQ(e.kind, "offline");
  EXPECT_EQ(std::string(e.what()), "Can't reach " + quick->base + " (TimeoutError).");
  // Sent once and never again; on a loaded machine the time limit can end
  // the request before the stand-in has read it at all.
  EXPECT_LE(files.requests("logout").size(), 1u);
  // Logout makes a single attempt, and the one sleep after it is virtual, so it adds nothing to
  // the time measured above.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5}));
}

TEST(ApiTimeout, SlowAnswerThatKeepsMovingIsNeverCut) {
  RawResponder raw;
  // These are 28 bytes, so the loop below sends six pieces, the last of 3 bytes, with 3.6 seconds
  // of pauses against a time-out of 1 second. The time-out limits silence, not the length of the
  // whole answer.
  const std::string body = R"({"ok":true,"pad":"abcdefgh"})";
  RawResponder::Script s;
  s.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  // Four times the time-out in all, but never a second without a byte.
  for (std::size_t i = 0; i < body.size(); i += 5)
    s.pause(std::chrono::milliseconds(600)).send(body.substr(i, 5));
  raw.push(s);
  FakeClock clock;
  FilesAPI api(raw.base_url(), "tok", 1, clock);
  EXPECT_EQ(api.hello(), Json::parse(body));
  // A single request shows that the slow answer itself was read to its end, not one fetched by a
  // retry.
  EXPECT_EQ(raw.request_count(), 1u);
}

// A header line that begins with a blank or a tab continues the one before;
// as the first line of an answer it continues nothing. Sent on a kept-alive
// connection after a normal answer, it must end that call with an error and
// leave the client working, never touch what the last answer left behind.
TEST(ApiHostileHeads, FoldedFirstHeaderAfterAReusedConnectionIsAnError) {
  for (const char* fold : {" ", "\t"}) {
    SCOPED_TRACE(testing::Message() << "fold " << int(fold[0]));
    RawResponder raw;
    const std::string ok = R"({"ok":true})";
    // The pushed script answers the first request only. Its long header gives the folded line of
    // the next answer something left over that it could wrongly be joined to.
    raw.push(RawResponder::Script().send(RawResponder::http(
        200, ok, "application/json", {{"X-Long-Header", std::string(300, 'a')}})));
    const std::string folded = std::string("HTTP/1.1 200 OK\r\n") + fold +
                               "folded: " + std::string(400, 'b') +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(ok.size()) + "\r\n\r\n" + ok;
    // The default answers each request after the pushed one, so a retry of whoami meets the folded
    // line again and cannot succeed by chance.
    raw.set_default(RawResponder::Script().send(folded).close());
    FakeClock clock;
    FilesAPI api(raw.base_url(), "tok", 60, clock);
    EXPECT_EQ(api.hello(), Json::parse(ok));
    try {
      api.whoami();
      ADD_FAILURE() << "a folded first header line was taken";
    } catch (const std::exception& e) {
      // Either kind will do, since a broken head may be taken as a bad answer or as a failed
      // connection. What counts is that the call ends in an error and no answer is returned.
      const ErrorKind kind = item_failure(e).kind;
      EXPECT_TRUE(kind == ErrorKind::Server || kind == ErrorKind::Offline) << e.what();
    }
    const auto reqs = raw.requests();
    ASSERT_GE(reqs.size(), 2u);
    // Without reuse of the connection the test would prove little, because the case of interest is
    // a bad head that follows a good answer on the same connection.
    EXPECT_EQ(reqs[1].connection, reqs[0].connection);  // the kept-alive one
    // And the client still works.
    raw.set_default(RawResponder::Script().send(RawResponder::http(200, ok)));
    EXPECT_EQ(api.hello(), Json::parse(ok));
  }
}

TEST_F(ApiTest, OversizedOrDeeplyNestedAnswersAreServerErrors) {
  // These are 60000 nested lists in only 120000 bytes, so it is the depth that must be refused and
  // not the size. The endless body covers the size.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  struct Case {
    const char* what;
    Fault fault;
    int status;
  };
  // The status of the answer is kept even when its body is refused. In the "deep error" case the
  // body has a kind of its own, yet the error is kind "server", as for any body that can't be
  // read.
  const std::vector<Case> cases = {
      {"endless", Fault::endless_body(200, R"({"ok":true,"pad":")"), 200},
      {"deep", Fault::answer(200, R"({"ok":true,"x":)" + deep + "}"), 200},
      {"deep error", Fault::answer(500, R"({"ok":false,"kind":)" + deep + "}"), 500},
      {"deep at the top", Fault::answer(200, deep), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files.clear_requests();
    files.fault("whoami", c.fault);
    ApiError e = expect_api_error([&] { api->whoami(); });
    EXPECT_EQ(e.kind, "server");
    EXPECT_EQ(e.status, c.status);
    EXPECT_TRUE(e.data.empty());
    EXPECT_EQ(files.requests("whoami").size(), 1u);  // an answer: not retried
  }
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ApiTest, PlainHttpRedirectsStayOnThisComputer) {
  // A password must never leave the computer in the clear because a local
  // server sent it elsewhere.
  auto anon = make(std::nullopt);
  // The redirect points to a host outside this computer over plain http. The client must stop with
  // InvalidUrl, naming the target, before it sends the password there.
  files.fault("login", Fault::redirect("files.example.invalid"));
  try {
    anon->login("ann", "pw", "PC", "Linux");
    ADD_FAILURE() << "followed";
  } catch (const InvalidUrl& e) {
    EXPECT_NE(std::string(e.what()).find("plain http://files.example.invalid"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(files.requests("login").size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
  // To another loopback address the redirect is followed, body and all.
  files.fault("login", Fault::redirect("localhost"));
  EXPECT_TRUE(anon->login("ann", "pw", "PC", "Linux").contains("token"));
  auto reqs = files.requests("login");
  // The first is the login whose redirect was refused. The other two are the redirected login and
  // the one that followed it to localhost, so these last two are compared.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body, reqs[1].body);
}

TEST_F(ApiTest, HeadersCarryUserAgentAndTokenOnlyWhenSet) {
  auto anon = make(std::nullopt);
  // An empty token counts as no token: this client must send no Authorization header, rather than
  // a "Bearer " with nothing behind it.
  auto empty = make(std::string());
  anon->hello();
  empty->hello();
  api->hello();
  auto reqs = files.requests("hello");
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("User-Agent"), "Quilvane Veltry 1.0.0");
    EXPECT_FALSE(r.header("Expect"));
  }
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_FALSE(reqs[1].header("Authorization"));
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + token);
  // _h holds the Authorization header alone. The User-Agent reaches the server from all three
  // clients, though _h is empty for two of them.
  EXPECT_TRUE(api->_h().size() == 1 && anon->_h().empty() && empty->_h().empty());
}

TEST_F(ApiTest, RedirectsKeepTheTokenOnlyOnTheSameHost) {
  files.fault("whoami", Fault::redirect());  // same host name
  api->whoami();
  files.fault("whoami", Fault::redirect("localhost"));  // another host name
  EXPECT_THROW(api->whoami(), AuthError);  // the stand-in wants the token
  auto reqs = files.requests("whoami");
  // Each call makes two requests, the redirected one and the one that follows it. Requests 0 and 1
  // belong to the first call, 2 and 3 to the second, so request 3 is the one that reached the
  // other host name.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(reqs[3].header("Host").value_or("").rfind("localhost", 0), 0u);
  EXPECT_FALSE(reqs[3].header("Authorization"));
}

TEST_F(ApiTest, ThirtyRedirectsAreFollowedButNotThirtyOne) {
  // Thirty redirects and the final answer make 31 requests.
  files.fault("hello", Fault::redirect().repeat(30));
  EXPECT_NO_THROW(api->hello());
  EXPECT_EQ(files.requests("hello").size(), 31u);

  files.clear_requests();
  // The redirects now never end. The first request and the 30 followed ones again make 31, and the
  // 31st redirect raises the error without being followed or retried.
  files.fault("hello", Fault::redirect().repeat(-1));
  EXPECT_THROW(api->hello(), TooManyRedirects);
  EXPECT_EQ(files.requests("hello").size(), 31u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ApiTest, PostRedirectedWithSameMethodKeepsItsBody) {
  // The redirect must not turn the POST into a GET or drop its body, or the folder would not be
  // created.
  files.fault("mkdir", Fault::redirect());  // 307
  Json folder = api->mkdir(std::nullopt, "Docs");
  auto reqs = files.requests("mkdir");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(folder["name"], "Docs");
}

TEST_F(ApiTest, OneClientServesEightThreadsAndSharesCookies) {
  // The cookie is set once, before the threads start. Each later request must carry it, which
  // shows that all connections of the client draw on one cookie store.
  files.fault("hello", Fault::header("Set-Cookie", "sid=abc123; Path=/"));
  api->hello();
  // The threads only count failures, and the check comes after they are joined. The catch-all
  // matters, since an exception that leaves a thread's function ends the whole program.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        try {
          if (!api->whoami()["ok"].get<bool>()) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto reqs = files.requests("whoami");
  ASSERT_EQ(reqs.size(), 80u);
  std::set<int> connections;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Cookie"), "sid=abc123");
    connections.insert(r.connection);
  }
  // Kept-alive connections are reused: far fewer connections than calls.
  EXPECT_LE(connections.size(), 16u);
}

TEST(ApiAddress, PlainHttpOnlyForThisComputer) {
  FakeClock clock;
  const std::string port = std::to_string(refused_port());
  for (const std::string& bad : std::vector<std::string>{"http://example.com", "http://10.0.0.1:" + port, "http://127.0.0.1@evil.example",
        "http://128.0.0.1", "ftp://127.0.0.1", "127.0.0.1:" + port, "files.example", ""}) {
    SCOPED_TRACE(bad);
    // The constructor accepts any address. The refusal comes with the first call, and as kind
    // "error", not "offline", because no connection was tried.
    FilesAPI a(bad, "tok", 60, clock);
    ApiError e = expect_api_error([&] { a.hello(); });
    EXPECT_EQ(e.kind, "error");
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(std::string(e.what()).find("https://"), std::string::npos);
    EXPECT_EQ(expect_api_error([&] { a.download(1, "/nonexistent/x"); }).kind, "error");
  }
  EXPECT_TRUE(clock.sleeps().empty());  // nothing was sent
  for (const std::string& good : std::vector<std::string>{"http://127.0.0.1:" + port, "http://127.9.8.7:" + port,
                                 "http://LOCALHOST:" + port, "http://[::1]:" + port}) {
    SCOPED_TRACE(good);
    FilesAPI a(good, "tok", 60, clock);
    // Being "offline" is the proof that the address was accepted: the client went on to connect
    // and the port refused. The list covers the whole 127 range, a host name in capitals and the
    // IPv6 loopback address.
    EXPECT_EQ(expect_api_error([&] { a.login("a", "b", "c", "d"); }).kind, "offline");
  }
}

// --- the operations: what goes over the wire -------------------------------

class OpsTest : public ApiTest {
 protected:
  // The one request the last operation sent.
  FakeFiles::Request last(const std::string& op) {
    // Takes the requests of one operation and then forgets those of all operations, so the next
    // check sees only its own. An operation sent twice, by a retry for example, fails here.
    auto reqs = files.requests(op);
    EXPECT_EQ(reqs.size(), 1u) << op;
    files.clear_requests();
    // With no request recorded the count check has already failed. The empty request only keeps
    // back() from being called on an empty list.
    return reqs.empty() ? FakeFiles::Request{} : reqs.back();
  }
  // Expects a POST whose body is exactly `body` (field order included).
  void expect_post(const FakeFiles::Request& r, const std::string& op, const Json& body) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.query, (FakeFiles::Pairs{{"op", op}}));
    // Compares the text of the body and not its parsed value, so a change in the order of the
    // fields fails too.
    EXPECT_EQ(r.body, body.dump()) << op;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  void expect_get(const FakeFiles::Request& r, const FakeFiles::Pairs& query) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, query);
    EXPECT_EQ(r.body, "");
  }
};

TEST_F(OpsTest, SignInOperations) {
  auto anon = make(std::nullopt);
  Json a = anon->login("ann", "pw", "TESTPC", "Linux");
  EXPECT_TRUE(a["token"].is_string());
  auto r = last("login");
  expect_post(r, "login",
              Json::parse(R"({"login":"ann","password":"pw","device_name":"TESTPC",)"
                          R"("platform":"Linux","app_version":"1.0.0"})"));
  EXPECT_FALSE(r.header("Authorization"));

  Json s = anon->link_start("TESTPC", "Linux");
  expect_post(last("link_start"), "link_start",
              Json::parse(R"({"device_name":"TESTPC","platform":"Linux","app_version":"1.0.0"})"));
  // The poll id goes back to the server in the JSON form in which it came, whether that is a
  // number or a text.
  Id poll = Id::from_json(s.at("poll"));
  anon->link_poll(poll);
  Json pb = Json::object();
  pb["poll"] = poll.to_json();
  expect_post(last("link_poll"), "link_poll", pb);

  // A refused password is shown, and tried once only.
  ApiError e = expect_api_error([&] { anon->login("ann", "wrong", "TESTPC", "Linux"); });
  EXPECT_GE(e.status, 400);
  EXPECT_EQ(files.requests("login").size(), 1u);
  // This login was not taken through last(), so its record is cleared by hand.
  files.clear_requests();

  api->whoami();
  expect_get(last("whoami"), {{"op", "whoami"}});
  api->hello();
  expect_get(last("hello"), {{"op", "hello"}});
  api->logout();
  auto lo = last("logout");
  EXPECT_EQ(lo.method, "POST");
  EXPECT_EQ(lo.body, "");
  EXPECT_FALSE(lo.header("Content-Type"));
  // A POST without a body may leave the length out or give it as 0, and both are accepted.
  EXPECT_EQ(lo.header("Content-Length").value_or("0"), "0");
  // Logout ends the token on the server, so the signed-in calls have to come before it in this
  // test.
  EXPECT_FALSE(files.token_valid(token));
  EXPECT_THROW(api->whoami(), AuthError);
}

TEST_F(OpsTest, OnlyPostCarriesABody) {
  Id f = files.add_file(std::nullopt, "a.txt", "x");
  // The body handed to a GET is dropped, and a parameter whose value is null is left out of the
  // query.
  api->call("hash", "GET", Json::parse(R"({"x":1})"), {{"id", f.to_json()}, {"skip", nullptr}});
  auto r = last("hash");
  expect_get(r, {{"op", "hash"}, {"id", f.to_query()}});
  EXPECT_FALSE(r.header("Content-Type"));
}

TEST_F(OpsTest, TreeSendsTheEtagOnlyWhenThereIsOne) {
  Id docs = files.add_folder(std::nullopt, "Docs");
  files.add_file(docs, "a.txt", "hello");
  Json t = api->tree();
  expect_get(last("tree"), {{"op", "tree"}});
  ASSERT_TRUE(t.contains("etag"));
  EXPECT_EQ(t["folders"].size(), 1u);
  EXPECT_EQ(t["files"].size(), 1u);
  // An empty etag is treated like none, so the request asks for the full tree.
  api->tree("");
  expect_get(last("tree"), {{"op", "tree"}});
  const std::string etag = t["etag"].get<std::string>();
  Json same = api->tree(etag);
  expect_get(last("tree"), {{"op", "tree"}, {"if_etag", etag}});
  // With a matching etag the answer has no folders or files, so a caller has to keep the tree it
  // got before.
  EXPECT_EQ(same, Json::parse(R"({"ok":true,"unchanged":true})"));
}

TEST_F(OpsTest, FileAndFolderOperationsSendTheirFieldsInOrder) {
  // The ids are now texts, and each request below must send them as texts and not turn them into
  // numbers.
  files.set_text_ids(true);
  Id docs = files.add_folder(std::nullopt, "Docs");
  Id f = files.add_file(docs, "a.txt", "one");
  // Both digests are SHA-256. The numbers in the names stand for the first content, "one", and the
  // second, "two".
  const std::string sha1 = files.file(f)->sha256;
  files.add_version(f, "two");
  const std::string sha2 = files.file(f)->sha256;
  ASSERT_TRUE(docs.is_text());

  Json rec = api->file_hash(f);
  expect_get(last("hash"), {{"op", "hash"}, {"id", f.as_text()}});
  EXPECT_EQ(rec["id"], f.to_json());  // the record alone, its id as sent
  EXPECT_EQ(rec["sha256"], sha2);

  Json top = api->mkdir(std::nullopt, "Top");
  expect_post(last("mkdir"), "mkdir", Json::parse(R"({"parent_id":null,"name":"Top"})"));
  EXPECT_EQ(top["name"], "Top");
  EXPECT_TRUE(top["parent_id"].is_null());
  Json sub = api->mkdir(docs, "Sub");
  Json body = Json::object();
  body["parent_id"] = docs.to_json();
  body["name"] = "Sub";
  expect_post(last("mkdir"), "mkdir", body);
  EXPECT_EQ(sub["parent_id"], docs.to_json());

  Json vers = api->versions(f);
  expect_get(last("versions"), {{"op", "versions"}, {"id", f.as_text()}});
  // The list holds the replaced content only. The current one, "two", is not among its versions,
  // so the single entry is "one".
  ASSERT_EQ(vers["versions"].size(), 1u);
  Id v = Id::from_json(vers["versions"][0]["id"]);
  // The last argument is the digest of the content being replaced, here still "two". The record
  // that comes back carries the digest of "one".
  Json restored = api->restore_version(f, v, sha2);
  body = Json::object();
  body["id"] = f.to_json();
  body["version_id"] = v.to_json();
  body["base_sha256"] = sha2;
  expect_post(last("restore_version"), "restore_version", body);
  EXPECT_EQ(restored["sha256"], sha1);
  EXPECT_FALSE(restored.contains("ok"));

  Id g = files.add_file(docs, "b.txt", "other");
  // Without an expected digest the field is still sent, as null. In move a missing digest leaves
  // the field out.
  api->trash_file(g, std::nullopt);
  body = Json::object();
  body["type"] = "file";
  body["id"] = g.to_json();
  body["expect_sha256"] = nullptr;
  expect_post(last("trash"), "trash", body);
  // The current content is the restored one: the older digest is refused.
  EXPECT_EQ(expect_api_error([&] { api->trash_file(f, sha2); }).kind, "conflict");
  // Assigning to a field that exists keeps its place, so the order type, id, expect_sha256 stays
  // as it was built above.
  body["id"] = f.to_json();
  body["expect_sha256"] = sha2;
  expect_post(last("trash"), "trash", body);
  api->trash_file(f, sha1);
  files.clear_requests();

  body = Json::object();
  body["type"] = "folder";
  body["id"] = sub["id"];
  api->trash_folder(Id::from_json(sub["id"]));
  expect_post(last("trash"), "trash", body);
}

TEST_F(OpsTest, MoveSendsOnlyTheFieldsGiven) {
  Id docs = files.add_folder(std::nullopt, "Docs");
  Id f = files.add_file(std::nullopt, "a.txt", "x");
  const std::string sha = files.file(f)->sha256;
  struct Case {
    std::optional<std::string> name;
    // Three states: no value leaves parent_id out, a JSON null sends null, and an id sends that
    // folder.
    MoveParent parent;
    std::optional<std::string> expect;
    std::string body;
  };
  const std::string fid = f.to_json().dump();
  // An empty text means different things by field. An empty expect is left out, as in the second
  // case, while an empty name is sent as it is, as in the third.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, R"({"type":"file","id":)" + fid + "}"},
      {"b.txt", Json(docs), "", R"({"type":"file","id":)" + fid +
                                    R"(,"name":"b.txt","parent_id":)" + docs.to_json().dump() + "}"},
      {"", Json(nullptr), sha, R"({"type":"file","id":)" + fid +
                                   R"(,"name":"","parent_id":null,"expect_sha256":")" + sha +
                                   "\"}"},
  };
  for (const auto& c : cases) {
    try {
      api->move("file", f, c.name, c.parent, c.expect);
    } catch (const ApiError&) {
      // the stand-in may refuse an empty name; only the request matters here
    }
    auto r = last("move");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(OpsTest, ServiceErrorsKeepTheirKind) {
  EXPECT_EQ(expect_api_error([&] { api->file_hash(Id(424242)); }).kind, "not_found");
  Id docs = files.add_folder(std::nullopt, "Docs");
  files.add_file(docs, "a.txt", "x");
  // The folder still holds a file, so the server refuses, and its kind reaches the caller
  // unchanged.
  EXPECT_EQ(expect_api_error([&] { api->trash_folder(docs); }).kind, "not_empty");
}

// A successful answer without the record the operation returns (or with
// something else in its place) is kind "server" naming the member.
TEST_F(OpsTest, AnswersWithoutTheirRecordAreServerErrors) {
  Id f = files.add_file(std::nullopt, "a.txt", "x");
  // The version id need not exist, because the queued answer takes the place of the real
  // operation.
  const std::vector<std::pair<std::string, std::function<void()>>> ops = {
      {"hash", [&] { api->file_hash(f); }},
      {"mkdir", [&] { api->mkdir(std::nullopt, "D"); }},
      {"restore_version", [&] { api->restore_version(f, Id(1), std::nullopt); }},
  };
  for (const auto& [op, run] : ops) {
    // The first answer lacks the member altogether. The second has both members, but as a list and
    // a text, so it is the type that must be checked and not just the presence.
    for (const char* answer : {R"({"ok":true})", R"({"ok":true,"file":[1],"folder":"x"})"}) {
      SCOPED_TRACE(op + " " + answer);
      files.fault(op, Fault::answer(200, answer));
      ApiError e = expect_api_error(run);
      EXPECT_EQ(e.kind, "server");
      const std::string field = op == "mkdir" ? "folder" : "file";
      EXPECT_NE(std::string(e.what()).find("\"" + field + "\""), std::string::npos) << e.what();
      // The whole answer stays in the error's data, although the record was missing from it.
      EXPECT_EQ(e.data, Json::parse(answer));
    }
  }
}

}  // namespace
}  // namespace qvn::test
