#pragma once
// Certificates for TLS tests, made with the `openssl` command into a test's
// own folder: a test CA and a server certificate it signed. A client trusts
// the CA only when pointed at it (SSL_CERT_FILE), so the same files also
// serve the "not trusted" cases. Linked only into test programs.
#include <filesystem>
#include <string>
#include <vector>

namespace base::testing {

struct TestCertificates {
  std::filesystem::path ca_cert;      // PEM, the CA to trust
  std::filesystem::path server_cert;  // PEM, signed by the CA
  std::filesystem::path server_key;   // PEM, unencrypted
};

// Makes the CA and a server certificate for `names` (DNS names and IP
// addresses, as subject alternative names) in `dir`. Throws when openssl
// fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& names = {"localhost", "127.0.0.1"});

}  // namespace base::testing
