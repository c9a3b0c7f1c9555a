#pragma once
// A minisign key pair made by the test, and signature files made with it, as the release
// tooling writes them (Base64 of the file text, as the manifest carries them).
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace studio::test_support {

inline std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

inline std::string base64(std::string_view text) {
  return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

struct TestSigner {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};

  explicit TestSigner(unsigned char id_seed) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key.data(), secret_key.data());
    for (std::size_t i = 0; i < key_id.size(); ++i) key_id[i] = static_cast<unsigned char>(id_seed + i);
  }

  // The key file's Base64, as the build setting holds it.
  std::string public_key_setting() const {
    std::array<unsigned char, 42> line{'E', 'd'};
    std::copy(key_id.begin(), key_id.end(), line.begin() + 2);
    std::copy(public_key.begin(), public_key.end(), line.begin() + 10);
    return base64("untrusted comment: minisign public key test\n" + base64(line.data(), line.size()) + "\n");
  }

  // The signature file's Base64; `prehashed` picks the "ED" form (BLAKE2b-512 of the data).
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1765800000\tfile:studio.AppImage") const {
    std::array<unsigned char, 64> digest{};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::array<unsigned char, 74> line{'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    std::copy(key_id.begin(), key_id.end(), line.begin() + 2);
    if (prehashed) {
      crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
      crypto_sign_detached(line.data() + 10, nullptr, digest.data(), digest.size(), secret_key.data());
    } else {
      crypto_sign_detached(line.data() + 10, nullptr, bytes, data.size(), secret_key.data());
    }
    std::string signed_comment(reinterpret_cast<const char*>(line.data() + 10), 64);
    signed_comment += trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), secret_key.data());
    std::string file = "untrusted comment: signature from minisign secret key\n" + base64(line.data(), line.size()) +
                       "\ntrusted comment: " + trusted_comment + "\n" + base64(global.data(), global.size()) + "\n";
    return base64(file);
  }
};

}  // namespace studio::test_support
