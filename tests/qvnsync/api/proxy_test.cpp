// The client behind an HTTPS proxy (https_proxy, a real CONNECT tunnel) in
// front of the stand-in over TLS: failures before the answer are connection
// failures there too, retried like without a proxy.
#include <gtest/gtest.h>

#include "api_test_util.h"
#include "qvnsync/api/files_api.h"
#include "qvnsync/api/sha256.h"
#include "support/connect_proxy.h"
#include "support/fake_clock.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"

namespace qvn::test {
namespace {

using Fault = FakeFiles::Fault;

FakeFiles::Options tls_options(const TestCert& tls) {
  FakeFiles::Options o;
  o.cert_file = tls.cert_file.string();
  o.key_file = tls.key_file.string();
  return o;
}

class BehindProxyTest : public testing::Test {
 protected:
  BehindProxyTest() : tls(make_test_cert(dir.path())), files(tls_options(tls)) {
    files.add_account("ann", "pw");
    token = files.issue_token("ann");
    // By name: libcurl 7.88 on Schannel checks a server under an authority
    // of our own by host name only, never by address.
    api = std::make_unique<FilesAPI>(files.base_url_as("localhost"), token, 60, clock,
                                     tls.ca_file.string());
  }
  void TearDown() override {
    // Every request went through the tunnel, none around it.
    auto targets = proxy.targets();
    ASSERT_FALSE(targets.empty());
    for (const auto& t : targets) EXPECT_EQ(t, "localhost:" + std::to_string(files.port()));
  }

  TempDir dir;
  TestCert tls;
  FakeFiles files;
  ConnectProxy proxy;
  ScopedEnv via{"https_proxy", proxy.url().c_str()};
  ScopedEnv no_bypass{"no_proxy", nullptr};
  ScopedEnv no_bypass_upper{"NO_PROXY", nullptr};
  FakeClock clock;
  std::string token;
  std::unique_ptr<FilesAPI> api;
};

TEST_F(BehindProxyTest, EveryAttemptDroppedEndsOfflineAfterTheRetries) {
  files.fault("whoami", Fault::close_connection().repeat(-1));
  ApiError e = expect_api_error([&] { api->whoami(); });
  EXPECT_EQ(e.kind, "offline");
  EXPECT_EQ(std::string(e.what()), "Can't reach " + api->base + " (ConnectError).");
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, 3.0, 4.5}));
  EXPECT_EQ(files.requests("whoami").size(), 3u);
}

TEST_F(BehindProxyTest, OneDroppedAttemptIsRetried) {
  files.fault("whoami", Fault::close_connection());
  EXPECT_TRUE(api->whoami()["ok"].get<bool>());
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5}));
  EXPECT_EQ(files.requests("whoami").size(), 2u);
}

TEST_F(BehindProxyTest, DroppedChunkGoesOnFromTheServersCount) {
  files.set_chunk_size(Json(1000));
  const std::string data(3000, 'q');
  UploadOptions o;
  o.name = "q.bin";
  int accepted = 0;
  // Twice: libcurl itself sends a request again once when a reused
  // connection dies before any answer; the second drop reaches us.
  o.progress = [&](std::int64_t) {
    if (++accepted == 1) files.fault("upload_chunk", Fault::close_connection().repeat(2));
  };
  TempDir src;
  write_file(src / "q.bin", data);
  Json rec = api->upload(src / "q.bin", sha256_hex(data), 3000, o);
  EXPECT_EQ(files.content(Id::from_json(rec["id"])), data);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{2}));
  EXPECT_EQ(files.requests("upload_status").size(), 1u);
  // After the status request the upload went on at the server's 1000.
  std::vector<std::string> offsets;
  for (const auto& r : files.requests("upload_chunk")) offsets.push_back(*r.param("offset"));
  ASSERT_GE(offsets.size(), 3u);
  EXPECT_EQ(offsets.end()[-2], "1000");
  EXPECT_EQ(offsets.back(), "2000");
}

}  // namespace
}  // namespace qvn::test
