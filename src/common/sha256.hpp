#pragma once
// SHA-256, whole or fed in pieces. The one place that hashes: checksums of downloads and of the
// uv installer, upload payload digests, content-security-policy sources and the bundle
// fingerprint. Depends on nothing but OpenSSL, so the bundle packer can build it too.
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace studio {

class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(std::string_view bytes);
  Sha256& update(const void* data, std::size_t size);
  // Finishes the digest; call it once.
  Digest digest();
  std::string hex() { return hex_of(digest()); }

  static std::string hex_of(const Digest& digest);

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// Lowercase hexadecimal digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace studio
