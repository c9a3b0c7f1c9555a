#include <gtest/gtest.h>

#include "services/updater/minisign.hpp"
#include "support/support.hpp"
#include "updater/minisign_fixture.hpp"

namespace studio {
namespace {

using test_support::TestSigner;

// Decodes a signature file's Base64, changes it and encodes it again.
std::string edit_signature_file(const std::string& encoded, const std::function<void(std::string&)>& edit) {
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
         TestSigner forger = o;
         forger.key_id = s.key_id;
         return forger.sign(kData);
       },
       kData, "trusted comment does not verify"},
      {"trusted comment swapped",
       [](auto& s, auto&) {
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
