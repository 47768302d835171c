// The extra certificate authority of a session: trusted beside the
// system's roots with every TLS backend (OpenSSL's context hook on Linux,
// one root blob on Schannel), and no other unknown one.
#include <gtest/gtest.h>

#include "qvnsync/api/files_api.h"
#include "qvnsync/core/errors.h"
#include "support/fake_clock.h"
#include "support/fake_files.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"

namespace qvn::test {
namespace {

TEST(ApiTls, TrustsAnAddedAuthorityAndNothingElse) {
  TempDir dir;
  TestCert tls = make_test_cert(dir.path());
  FakeFiles::Options o;
  o.cert_file = tls.cert_file.string();
  o.key_file = tls.key_file.string();
  FakeFiles files(o);
  FakeClock clock;
  ASSERT_EQ(files.base_url().rfind("https://", 0), 0u);

  FilesAPI trusted(files.base_url(), std::nullopt, 60, clock, tls.ca_file.string());
  EXPECT_TRUE(trusted.hello()["ok"].get<bool>());
  FilesAPI by_name(files.base_url_as("localhost"), std::nullopt, 60, clock,
                   tls.ca_file.string());
  EXPECT_TRUE(by_name.hello()["ok"].get<bool>());

  FilesAPI untrusted(files.base_url(), std::nullopt, 60, clock);
  try {
    untrusted.hello();
    ADD_FAILURE() << "an unknown authority was trusted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, "offline");
    EXPECT_EQ(std::string(e.what()), "Can't reach " + files.base_url() + " (ConnectError).");
  }
}

}  // namespace
}  // namespace qvn::test
