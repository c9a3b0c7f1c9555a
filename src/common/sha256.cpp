/*
 * Wraps OpenSSL's incremental digest calls: the constructor starts a SHA-256 context, update feeds
 * it bytes in call order and digest finishes it. The object owns the context through a unique_ptr,
 * so it can be moved but not copied, and one moved from holds no context until it is assigned
 * again.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace studio {

void Sha256::Free::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Only an allocation failure stops SHA-256 from starting.
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(context_.get(), data, size);
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }

Sha256::Digest Sha256::digest() {
  Digest out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), out.data(), &length);
  return out;
}

std::string Sha256::hex_of(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    // High four bits first: 0x3f becomes "3", then "f".
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xf]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) { return Sha256().update(bytes).hex(); }

}  // namespace studio
