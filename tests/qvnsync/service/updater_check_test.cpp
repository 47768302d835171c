/*
 * Checks how version texts become comparable keys and how the update check turns a server's answer
 * into an offer, no offer or an error. The key tests call the parser directly. The check tests run
 * against a local scripted server: a test queues a raw HTTP answer, points a config at that
 * server, then calls the check, so the answer must be queued first. Both halves meet in the offer
 * rule, which compares the record's version with the running one, 1.0.0 in the request these tests
 * expect.
 */
#include <gtest/gtest.h>

#include "qvnsync/api/api_test_util.h"
#include "qvnsync/service/updater.h"
#include "support/raw_responder.h"
#include "support/update_fixture.h"

namespace qvn::test {
namespace {

using updater::_vkey;
using updater::VersionKey;
using Script = RawResponder::Script;

// The defaults describe a plain release. The four numbers are text, so a part too long for 64 bits
// keeps all its digits.
VersionKey key(std::array<std::string, 4> n, int release = 1, std::string pre = "") {
  return VersionKey{std::move(n), release, std::move(pre)};
}

// Within a dotted part only the digits count: "1a2" gives 12 and "x" gives 0. Missing parts become
// 0 and a fifth is dropped. The first hyphen starts the pre-release text, so "beta-2" stays whole,
// but a hyphen with nothing after it still means a release.
TEST(VersionKey, ReadsNumbersReleaseFlagAndPreRelease) {
  struct Case {
    const char* text;
    VersionKey want;
  } cases[] = {
      {"1.0.0", key({"1", "0", "0", "0"})},
      {"1.0", key({"1", "0", "0", "0"})},
      {"V2.1", key({"2", "1", "0", "0"})},
      {"vVv3", key({"3", "0", "0", "0"})},
      {"1.2.3.4.5", key({"1", "2", "3", "4"})},
      {"1.0.0-rc.2", key({"1", "0", "0", "0"}, 0, "rc.2")},
      {"1.0.0-beta-2", key({"1", "0", "0", "0"}, 0, "beta-2")},
      {"1.0-", key({"1", "0", "0", "0"})},
      {"-beta", key({"0", "0", "0", "0"}, 0, "beta")},
      {"1.x.3", key({"1", "0", "3", "0"})},
      {"1a2.b3c", key({"12", "3", "0", "0"})},
      {"007.0010.000", key({"7", "10", "0", "0"})},
      {"12345678901234567890123.1", key({"12345678901234567890123", "1", "0", "0"})},
      {"", key({"0", "0", "0", "0"})},
      {"v", key({"0", "0", "0", "0"})},
  };
  for (const auto& c : cases) EXPECT_EQ(_vkey(c.text), c.want) << c.text;
}

// Pre-release text compares character by character, which puts rc.10 before rc.9, while the dotted
// numbers compare by value, which puts 1.0.9 before 1.0.10.
TEST(VersionKey, OrdersPreReleasesBeforeReleasesAndLongNumbersByValue) {
  // Ascending; texts in one group have equal keys.
  const std::vector<std::vector<const char*>> groups = {
      {"-beta"},
      {"0.9"},
      {"1.0.0-alpha"},
      {"1.0.0-beta"},
      {"1.0.0-rc.10"},
      {"1.0.0-rc.9"},
      {"1.0.0", "1.0", "v1", "01.00.000.0", "1.0.0.0.9"},
      {"1.0.1-alpha"},
      {"1.0.9"},
      {"1.0.10"},
      {"18446744073709551615"},  // the largest 64-bit number
      {"18446744073709551616", "018446744073709551616"},
      {"99999999999999999999999"},
      {"100000000000000000000000"},
  };
  // Compares each text with every other in both directions and with itself. The group indexes give
  // the expected result, so i == j demands equal keys.
  for (std::size_t i = 0; i < groups.size(); ++i)
    for (std::size_t j = 0; j < groups.size(); ++j)
      for (const char* a : groups[i])
        for (const char* b : groups[j])
          EXPECT_EQ(_vkey(a) <=> _vkey(b), i <=> j) << a << " vs " << b;
}

class UpdateCheck : public ::testing::Test {
 protected:
  RawResponder raw;
  updater::UpdateConfig cfg() {
    updater::UpdateConfig c;
    c.server = raw.base_url();
    return c;
  }
  void answer(int status, const std::string& body, const std::string& type = "application/json") {
    raw.push(Script().send(RawResponder::http(status, body, type)));
  }
};

// A version of null, "" or 0 means no offer and no error, unlike the number 2 in the next test,
// which is refused as not text.
TEST_F(UpdateCheck, OffersTheRecordUnchangedOnlyWhenItsVersionIsNewer) {
  struct Case {
    const char* version;  // JSON
    bool offered;
  } cases[] = {
      {R"("1.0")", false},        {R"("1.0.0")", false}, {R"("1.0.0-rc.1")", false},
      {R"("1.0.0.0.9")", false},  {"null", false},       {R"("")", false},
      {"0", false},               {R"("1.0.1-beta")", true}, {R"("1.1")", true},
      {R"("2")", true},           {R"("V1.0.1")", true},
  };
  for (const auto& c : cases) {
    const std::string latest = std::string(R"({"version":)") + c.version +
                               R"(,"url":"/dl/x.exe","notes":"New","extra":[1,{"b":2,"a":1}]})";
    // The record is spliced in as text, so the same string can serve below as the expected value.
    answer(200, R"({"ok":true,"latest":)" + latest + "}");
    auto got = updater::check(cfg());
    if (c.offered) {
      ASSERT_TRUE(got) << c.version;
      EXPECT_EQ(got->dump(), Json::parse(latest).dump()) << "key order and extra fields kept";
    } else {
      EXPECT_FALSE(got) << c.version;
    }
  }
}

// The "ok" field is read by truthiness: "yes" passes and 0 fails, whatever the HTTP status. On
// failure a non-empty "message" wins over "error", and a fixed text covers neither. An empty
// record is no offer, but a filled one without a version is an error.
TEST_F(UpdateCheck, ReadsTheAnswerWhateverItsStatus) {
  struct Case {
    int status;
    const char* body;
    const char* error;  // nullptr: no UpdateError
    bool offered;
  } cases[] = {
      {200, R"({"ok":true})", nullptr, false},
      {200, R"({"ok":true,"latest":null})", nullptr, false},
      {200, R"({"ok":true,"latest":{}})", nullptr, false},
      {200, R"({"ok":"yes","latest":{"version":"1.2"}})", nullptr, true},
      {500, R"({"ok":true,"latest":{"version":"1.2"}})", nullptr, true},
      {200, R"({"ok":false,"message":"","error":"Unknown product"})", "Unknown product", false},
      {200, R"({"ok":0,"message":"Try later","error":"x"})", "Try later", false},
      {200, R"({"ok":false})", "update check failed", false},
      {503, R"({"ok":false,"message":"Down for maintenance"})", "Down for maintenance", false},
      {200, R"({"ok":true,"latest":{"url":"/x"}})",
       R"(The update server's record has no "version".)", false},
      {200, R"({"ok":true,"latest":{"version":2}})",
       R"(The update server's record has a "version" that is not text.)", false},
      {200, R"({"ok":true,"latest":[1]})", "The update server's record is not a JSON object.",
       false},
      {200, "[]", "The update server's answer is not a JSON object.", false},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    if (c.error) {
      EXPECT_EQ(update_error([&] { updater::check(cfg()); }), c.error) << c.body;
    } else {
      EXPECT_EQ(updater::check(cfg()).has_value(), c.offered) << c.body;
    }
  }
}

// These two failures keep their own exception types and do not become an UpdateError, so callers
// must handle them separately.
TEST_F(UpdateCheck, LetsParseAndConnectionErrorsThrough) {
  answer(502, "<html><body>Bad gateway</body></html>", "text/html");
  EXPECT_THROW(updater::check(cfg()), Json::parse_error);
  updater::UpdateConfig nowhere;
  nowhere.server = "http://127.0.0.1:" + std::to_string(refused_port());
  EXPECT_THROW(updater::check(nowhere), ConnectError);
}

TEST_F(UpdateCheck, SendsOneGetWithProductVersionAndUserAgentAfterTheBaseAsGiven) {
  answer(200, R"({"ok":true})");
  auto c = cfg();
  c.server += "/";  // kept: the path begins with a doubled slash
  EXPECT_FALSE(updater::check(c));
  auto reqs = raw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "//api/v1/update/latest?product=veltry&v=1.0.0");
  EXPECT_EQ(reqs[0].header("User-Agent"), "Quilvane Veltry 1.0.0");
  EXPECT_FALSE(reqs[0].header("Authorization"));
}

TEST_F(UpdateCheck, RefusesAnswersOverOneMebibyteOrNestedTooDeeply) {
  const std::string head = R"({"ok":true})";
  // Pads to exactly 1048576 bytes, the largest size accepted. Trailing spaces are valid JSON, so
  // the extra one below can only trip the size limit.
  const std::string fits = head + std::string(1048576 - head.size(), ' ');
  answer(200, fits);
  EXPECT_FALSE(updater::check(cfg()));
  answer(200, fits + " ");
  EXPECT_EQ(update_error([&] { updater::check(cfg()); }),
            "The update server's answer is too large.");
  // Copying a record this deep would overflow the stack.
  const int depth = 200000;
  // The brackets take about 400,000 bytes, well under the size limit, so the depth check is what
  // refuses this answer.
  answer(200, R"({"ok":true,"latest":{"version":"2","notes":)" + std::string(depth, '[') +
                  std::string(depth, ']') + "}}");
  EXPECT_EQ(update_error([&] { updater::check(cfg()); }),
            "The update server's answer is nested too deeply.");
}

}  // namespace
}  // namespace qvn::test
