/*
 * Creates a short-lived test CA and a server certificate signed by it, by running the openssl
 * command three times in order. The first run makes a self-signed CA. The second makes a server
 * key and signing request. The third signs that request using an extension file written just
 * before it. Each step reads files the step before wrote, so the order cannot change. The CA key,
 * request and extension file stay in `dir` beside the three returned paths.
 */
#include "base/testing_tls.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <stdexcept>

#include "base/process.hpp"
#include "base/testing.hpp"

namespace base::testing {

namespace {

// Prepends "openssl" to `args` and runs it with a 30-second limit. It throws when the program
// cannot run or exits unsuccessfully; the second message quotes its stderr. `args` must not be
// empty, because its first element names the step in that message.
void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::run(argv, std::chrono::seconds(30));
  if (!out) throw std::runtime_error("openssl: " + out.error());
  if (!out->status.success()) throw std::runtime_error("openssl " + args.front() + " failed: " + out->err);
}

// True when `name` parses as an IPv4 or IPv6 literal; `buffer` holds the 16 bytes an IPv6 address
// needs.
bool is_ip(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  std::filesystem::create_directories(dir);
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  // EC keys: quick to make, and every TLS stack here speaks them.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", ca_key.string(), "-out", c.ca_cert.string(), "-days", "2", "-subj", "/CN=Quellon Test CA",
               "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // The common name is `names.front()`, so `names` must hold at least one entry.
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               c.server_key.string(), "-out", csr.string(), "-subj", "/CN=" + names.front()});
  std::string alt;
  for (const auto& name : names) alt += (alt.empty() ? "" : ",") + std::string(is_ip(name) ? "IP:" : "DNS:") + name;
  write(ext, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
             "subjectAltName=" + alt + "\n");
  // -CAcreateserial lets openssl create the CA's serial number file on first use instead of
  // failing.
  run_openssl({"x509", "-req", "-in", csr.string(), "-CA", c.ca_cert.string(), "-CAkey", ca_key.string(),
               "-CAcreateserial", "-out", c.server_cert.string(), "-days", "2", "-extfile", ext.string()});
  return c;
}

}  // namespace base::testing
