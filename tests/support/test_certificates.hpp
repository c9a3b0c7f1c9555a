#pragma once
// Certificates for loopback TLS servers, made by the test with the openssl program.
#include <filesystem>
#include <string>

namespace studio::test_support {

// A CA made for the test and a server certificate it signed for `host` (or, with
// `self_signed`, one that no CA vouches for).
struct TestCertificates {
  std::filesystem::path ca, cert, key;
};

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& host,
                                        bool self_signed = false);

}  // namespace studio::test_support
