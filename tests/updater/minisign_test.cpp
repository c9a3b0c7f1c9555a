/*
 * Checks Minisign's parsing and verification against signatures made on the spot with fresh keys.
 * One table takes each signature through parsing, then through both the in-memory and the file
 * check, which must agree. A separate test limits the data memory of a child process and verifies
 * a 96 MiB file there, to show that the file check needs no copy of it. The last test covers
 * public keys, which may come as Base64 or as the key file's plain text.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include "services/updater/minisign.hpp"
#include "support/support.hpp"
#include "updater/minisign_fixture.hpp"

namespace studio {
namespace {

using test_support::TestSigner;

// Decodes a signature file's Base64, changes it and encodes it again.
std::string edit_signature_file(const std::string& encoded, const std::function<void(std::string&)>& edit) {
  // Decoding never yields more bytes than the Base64 has characters, so this size is enough. The
  // later cut to the real length keeps the unused zero bytes out of what is edited and encoded
  // again.
  std::string text(encoded.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), encoded.data(), encoded.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  text.resize(length);
  edit(text);
  return test_support::base64(text);
}

struct VerifyCase {
  const char* what;
  std::function<std::string(const TestSigner& signer, const TestSigner& other)> signature;
  std::string data;
  const char* error;  // nullptr: verifies
};

const std::string kData = "#!/bin/sh\necho new release\n";

TEST(Minisign, VerifiesOnlyTheTrustedKeysUntamperedSignature) {
  // The seeds show up in the key ids: 0x10 gives the bytes 10 to 17, printed last byte first as
  // 1716151413121110.
  TestSigner signer(0x10);
  TestSigner other(0x40);
  const VerifyCase cases[] = {
      {"pre-hashed signature", [](auto& s, auto&) { return s.sign(kData, true); }, kData, nullptr},
      {"plain signature", [](auto& s, auto&) { return s.sign(kData, false); }, kData, nullptr},
      {"changed data", [](auto& s, auto&) { return s.sign(kData); }, kData + " ", "does not match the downloaded file"},
      {"plain signature, changed data", [](auto& s, auto&) { return s.sign(kData, false); }, "x" + kData,
       "does not match the downloaded file"},
      {"another key's signature", [](auto&, auto& o) { return o.sign(kData); }, kData,
       "signed with key 4746454443424140, but this build trusts key 1716151413121110"},
      {"another key under the trusted key id",
       [](auto& s, auto& o) {
         // Both signatures in the file come from the wrong secret key here, and the copied id gets
         // them past the key comparison. The error expected is the comment's, not the data's.
         TestSigner forger = o;
         forger.key_id = s.key_id;
         return forger.sign(kData);
       },
       kData, "trusted comment does not verify"},
      {"trusted comment swapped",
       [](auto& s, auto&) {
         // Both texts have 11 characters and the data signature stays good: only the second
         // signature, which also covers the comment, can catch this.
         return edit_signature_file(s.sign(kData), [](std::string& text) {
           text.replace(text.find("file:studio"), 11, "file:other!");
         });
       },
       kData, "trusted comment does not verify"},
      {"not a signature file", [](auto&, auto&) { return test_support::base64("hello\n"); }, kData,
       "not a minisign signature"},
  };
  auto key = Minisign::parse_public_key(signer.public_key_setting());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(Minisign::key_id_text(key->key_id), "1716151413121110");
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto signature = Minisign::parse_signature(c.signature(signer, other));
    // Holds the refusal of either stage, parsing or verifying; empty means the signature verified.
    std::string error;
    if (!signature) {
      error = signature.error();
    } else {
      auto in_memory = Minisign::verify(*key, *signature, c.data);
      test_support::write_file(dir / "archive", c.data);
      auto from_file = Minisign::verify_file(*key, *signature, dir / "archive");
      EXPECT_EQ(in_memory.has_value(), from_file.has_value());
      if (!in_memory) error = in_memory.error();
    }
    if (!c.error) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos)
          << "expected '" << c.error << "' in '" << error << "'";
    }
  }
}

// The size of the process's data (heap and writable private mappings), from /proc.
std::size_t data_bytes() {
  std::ifstream status("/proc/self/status");
  // The line gives kilobytes, as in "VmData:   1234 kB": std::stoull skips the blanks after the
  // 7-character label and stops at the unit.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmData:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// A plain signature over 96 MiB, checked with the data limit set 32 MiB above what the
// process holds, so no copy of the file fits. An empty text: it verified.
std::string verify_a_large_file_under_a_data_limit(const std::filesystem::path& dir) {
  TestSigner signer(0x10);
  auto key = Minisign::parse_public_key(signer.public_key_setting());
  if (!key) return key.error();
  std::optional<MinisignSignature> signature;
  {
    // The block frees the 96 MiB before data_bytes() is read. Memory freed after that reading
    // would add to the 32 MiB of headroom, and a copy of the file could fit unnoticed.
    std::string data(96u << 20, '\0');
    // The pattern repeats every 251 bytes, a prime, so it never lines up with blocks of a
    // power-of-two size, and a block read twice or out of place changes the data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    test_support::write_file(dir / "package", data);
    // The plain form signs the data itself, not a digest that could be built up in pieces.
    auto parsed = Minisign::parse_signature(signer.sign(data, false));
    if (!parsed) return parsed.error();
    signature = *parsed;
  }
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = data_bytes() + (32u << 20);
  if (::setrlimit(RLIMIT_DATA, &limit) != 0) return "failed to set the data limit";
  try {
    auto verified = Minisign::verify_file(*key, *signature, dir / "package");
    if (!verified) return "the signature did not verify: " + verified.error();
  } catch (const std::bad_alloc&) {
    return "the check held the file in memory";
  }
  return "";
}

// The limit stays with the process, so the check runs in a death test's child.
[[noreturn]] void verify_a_large_file_in_a_child() {
  test_support::TempDir dir;
  std::string error = verify_a_large_file_under_a_data_limit(dir.path());
  std::error_code ignored;
  // std::_Exit below runs no destructors, so the folder is removed by hand.
  std::filesystem::remove_all(dir.path(), ignored);
  std::fprintf(stderr, "%s\n", error.c_str());
  std::fflush(stderr);
  std::_Exit(error.empty() ? 0 : 1);
}

TEST(Minisign, APlainSignatureOfALargeFileIsCheckedWithoutCopyingIt) {
  // This style starts the test program afresh for the child, so the memory measured there does not
  // include what earlier tests left behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(verify_a_large_file_in_a_child(), ::testing::ExitedWithCode(0), "");
}

TEST(Minisign, RejectsKeysThatAreNotMinisignEd25519Keys) {
  for (const char* text : {"", "not base64 at all", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldR\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Minisign::parse_public_key(text));
  }
  // The key file's plain text is taken as well as its Base64.
  TestSigner signer(1);
  std::string setting = signer.public_key_setting();
  std::string text(setting.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), setting.data(), setting.size(),
                    nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  text.resize(length);
  auto from_text = Minisign::parse_public_key(text);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(from_text->key, signer.public_key);
}

}  // namespace
}  // namespace studio
