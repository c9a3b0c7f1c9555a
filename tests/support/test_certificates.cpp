/*
 * Makes short-lived key and certificate files by running openssl step by step in the given folder.
 * A self-signed request takes one run; otherwise a CA is made first, then a signing request, then
 * the certificate the CA signs from it. Later steps read the files of earlier ones, so their order
 * matters.
 */
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include "services/process/program_runner.hpp"
#include "support/support.hpp"

namespace studio::test_support {

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& host, bool self_signed) {
  std::filesystem::create_directories(dir);
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  // A failed run marks the test failed but does not stop it, so the paths are returned even when
  // files are absent.
  auto openssl = [](std::vector<std::string> args) {
    RunOptions options;
    options.spawn.argv = {"openssl"};
    options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(30);
    auto out = ProgramRunner::run(std::move(options));
    if (!out || out->status.code != 0)
      ADD_FAILURE() << "openssl " << args.at(0) << ": " << (out ? out->stderr_text : out.error());
  };
  // "-nodes" leaves the key unencrypted, so no step asks for a passphrase.
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string san = "subjectAltName=DNS:" + host;
  if (self_signed) {
    openssl(with({"req", "-x509"}, with(ec_key, {"-keyout", c.key.string(), "-out", c.cert.string(), "-days", "2",
                                                 "-subj", "/CN=" + host, "-addext", san})));
    // The certificate is its own issuer, so a client that is to accept it must trust this very
    // file.
    c.ca = c.cert;
    return c;
  }
  const auto ca_key = dir / "ca.key";
  openssl(with({"req", "-x509"}, with(ec_key, {"-keyout", ca_key.string(), "-out", c.ca.string(), "-days", "2",
                                               "-subj", "/CN=Studio test CA"})));
  const auto csr = dir / "server.csr";
  openssl(with({"req"}, with(ec_key, {"-keyout", c.key.string(), "-out", csr.string(), "-subj", "/CN=" + host})));
  // Signing a request does not by default carry over its extensions, so the host name is supplied
  // here through a file.
  write_file(dir / "san.cnf", san + "\n");
  openssl({"x509", "-req", "-in", csr.string(), "-CA", c.ca.string(), "-CAkey", ca_key.string(), "-CAcreateserial",
           "-out", c.cert.string(), "-days", "2", "-extfile", (dir / "san.cnf").string()});
  return c;
}

}  // namespace studio::test_support
