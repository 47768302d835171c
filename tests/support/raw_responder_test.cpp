// The raw-socket responder, driven with a plain client.
#include "support/raw_responder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

namespace qvn::test {
namespace {

using Script = RawResponder::Script;

// Keep-alive lets successive requests from one client share a connection, which the connection
// checks below rely on. The read timeout turns an answer that never completes into a failed
// request after ten seconds.
httplib::Client client(const RawResponder& raw) {
  httplib::Client c(raw.base_url());
  c.set_keep_alive(true);
  c.set_read_timeout(10);
  return c;
}

TEST(RawResponder, AnswersScriptsInOrderAndLogsRequests) {
  RawResponder raw;
  raw.push(Script().send(RawResponder::http(200, R"({"ok":true})", "application/json",
                                            {{"Set-Cookie", "a=1"}})));
  // The answer goes out in two send steps. Content-Length 4 matches "nope", so the client knows
  // where the body ends and can use the same connection for the third request.
  raw.push(Script().send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\n").send("nope"));
  auto c = client(raw);
  auto r1 = c.Post("/sync-api.php?op=login", R"({"x":1})", "application/json");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->get_header_value("Set-Cookie"), "a=1");
  auto r2 = c.Get("/sync-api.php?op=tree");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 401);
  EXPECT_EQ(r2->body, "nope");
  auto r3 = c.Get("/x");  // no script left: the default answer
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 404);

  auto log = raw.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/sync-api.php?op=login");
  EXPECT_EQ(log[0].body, R"({"x":1})");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[1].connection, log[0].connection);  // kept alive
  EXPECT_EQ(raw.connections(), 1);
}

TEST(RawResponder, CutsBodiesAndClosesEarly) {
  RawResponder raw;
  raw.push(Script().send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc").close());
  raw.push(Script().close());
  auto c = client(raw);
  std::string got;
  // The receiver collects the body as it arrives, because a failed result carries no response to
  // read the three bytes from.
  auto r = c.Get("/a", [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(got, "abc");
  auto c2 = client(raw);
  EXPECT_FALSE(c2.Get("/b"));
  // The second request got no answer at all but still counts, since it is logged before its script
  // runs.
  EXPECT_EQ(raw.request_count(), 2u);
}

TEST(RawResponder, StallsUntilReleased) {
  RawResponder raw;
  raw.push(Script().send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc").stall().send("def"));
  auto done = std::async(std::launch::async, [&] {
    auto c = client(raw);
    auto r = c.Get("/a");
    return r ? r->body : std::string("failed");
  });
  // Without this wait, a future that is not ready could just mean that the client had not
  // connected yet.
  ASSERT_TRUE(raw.wait_requests(1));
  EXPECT_NE(done.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  raw.release();
  EXPECT_EQ(done.get(), "abcdef");
}

TEST(RawResponder, StopEndsAStalledConnection) {
  auto raw = std::make_unique<RawResponder>();
  raw->push(Script().send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\na").stall());
  // The URL is copied into the task before it starts, so the task never touches the responder that
  // is being destroyed.
  auto done = std::async(std::launch::async, [url = raw->base_url()] {
    httplib::Client c(url);
    return static_cast<bool>(c.Get("/a"));
  });
  ASSERT_TRUE(raw->wait_requests(1));
  raw.reset();
  EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace qvn::test
