#pragma once
// Minisign (Ed25519) signatures of update archives, checked with libsodium.
//
// The public key is a minisign key file ("untrusted comment: ..." then the key line), given
// either as its text or as the single-line Base64 of that text, as the build setting holds it.
// A signature file has four lines: an untrusted comment, the signature line (algorithm, key id,
// 64 signature bytes), "trusted comment: ..." and the global signature over the signature bytes
// followed by the trusted comment. Both the plain ("Ed") and the pre-hashed ("ED", BLAKE2b-512
// of the data) forms are accepted; the trusted comment is checked too, so it cannot be swapped.
//
//   auto key = Minisign::parse_public_key(build_setting);
//   auto signature = Minisign::parse_signature(manifest_text);
//   if (auto ok = Minisign::verify_file(*key, *signature, archive); !ok) ... ok.error() ...
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace studio {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

namespace Minisign {

// Key ids are shown as minisign shows them: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text_or_base64);
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text_or_base64);

// The signature names the trusted key (checked before a download is worth making).
std::expected<void, std::string> check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature);

// Checks the key id, the signature over `data` and the trusted comment's signature.
std::expected<void, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                        std::string_view data);
// The same over a file's content: read in blocks for the pre-hashed form, mapped read-only
// for the plain one (never copied into memory whole).
std::expected<void, std::string> verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                             const std::filesystem::path& file);

}  // namespace Minisign
}  // namespace studio
