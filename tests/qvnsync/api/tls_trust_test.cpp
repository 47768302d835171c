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

// A stand-in on TLS under a throw-away authority of its own.
struct TlsServer {
  TempDir dir;
  TestCert tls = make_test_cert(dir.path());
  FakeFiles files{options()};
  FakeClock clock;
  FakeFiles::Options options() const {
    FakeFiles::Options o;
    o.cert_file = tls.cert_file.string();
    o.key_file = tls.key_file.string();
    return o;
  }
};

TEST(ApiTls, TrustsAnAddedAuthority) {
  TlsServer s;
  ASSERT_EQ(s.files.base_url().rfind("https://", 0), 0u);
#ifndef _WIN32
  // libcurl 7.88's own check on Schannel, which a root of our own needs,
  // matches host names only, never an address: there a server with an
  // authority of its own must be reached by name.
  FilesAPI trusted(s.files.base_url(), std::nullopt, 60, s.clock, s.tls.ca_file.string());
  EXPECT_TRUE(trusted.hello()["ok"].get<bool>());
#endif
  FilesAPI by_name(s.files.base_url_as("localhost"), std::nullopt, 60, s.clock,
                   s.tls.ca_file.string());
  EXPECT_TRUE(by_name.hello()["ok"].get<bool>());
}

TEST(ApiTls, RefusesAnUnknownAuthority) {
  TlsServer s;
  FilesAPI untrusted(s.files.base_url_as("localhost"), std::nullopt, 60, s.clock);
  try {
    untrusted.hello();
    ADD_FAILURE() << "an unknown authority was trusted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, "offline");
    EXPECT_EQ(std::string(e.what()),
              "Can't reach " + s.files.base_url_as("localhost") + " (ConnectError).");
  }
}

}  // namespace
}  // namespace qvn::test
