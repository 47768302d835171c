#pragma once
// A throw-away certificate authority and a server certificate signed by it,
// for tests of TLS against the stand-in. The server certificate names
// 127.0.0.1, ::1 and localhost.
#include <filesystem>

namespace qvn::test {

struct TestCert {
  std::filesystem::path ca_file;    // PEM: the authority, to trust
  std::filesystem::path cert_file;  // PEM: the server's certificate
  std::filesystem::path key_file;   // PEM: the server's private key
};

// Writes ca.pem, server.pem and server.key into `dir` (which must exist).
TestCert make_test_cert(const std::filesystem::path& dir);

}  // namespace qvn::test
