/*
 * Turns minisign key and signature text into fixed-size structs and checks bytes or a file against
 * them with libsodium. Both parsers take the same path: file_text undoes an optional Base64
 * wrapping, lines_of splits the text, and base64_decode unpacks the binary lines, whose exact
 * lengths are tested before the copies. Both public verify functions first call
 * check_key_and_comment, which readies libsodium and settles the key id and the comment, and then
 * have check_data judge the content. Failures come back as message text in std::expected.
 */
#include "services/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.hpp"

namespace studio::Minisign {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  text = trim(text);
  std::vector<unsigned char> out(text.size() + 1);
  std::size_t length = 0;
  // The first null means that no characters are skipped, so a blank inside the text fails. The
  // second stands where an end pointer could go and makes leftover characters an error instead of
  // a silent stop.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The views point into the caller's text, which must outlive them. Blank lines are dropped, so a
// final newline does not change the line count the parsers test. Only a carriage return is cut
// from the end of a kept line: other blanks stay, because the trusted comment is signed byte for
// byte.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim(line).empty()) lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A key or signature file arrives as its text or as the Base64 of its text.
std::string file_text(std::string_view text_or_base64) {
  std::string_view t = trim(text_or_base64);
  if (t.starts_with("untrusted comment:")) return std::string(t);
  // Only a single line is tried as Base64, and the result counts only if it starts like a minisign
  // file. Other input is returned as it came, and the parsers' line checks then reject it.
  if (t.find('\n') == std::string_view::npos)
    if (auto decoded = base64_decode(t)) {
      std::string text(decoded->begin(), decoded->end());
      if (trim(text).starts_with("untrusted comment:")) return text;
    }
  return std::string(t);
}

bool ensure_sodium() {
  // sodium_init gives 0 the first time, 1 when already done and -1 on failure. The static runs it
  // once, even with several threads, and a failure stays in force for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
  std::string text;
  // For example, the stored bytes 01 02 03 04 05 06 07 08 read 0807060504030201.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text_or_base64) {
  std::string text = file_text(text_or_base64);
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string("The update public key is not a minisign public key."));
  auto bytes = base64_decode(lines[1]);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the copy
  // offsets 2 and 10 below. The exact size test keeps those copies in bounds.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(std::string("The update public key is not a minisign Ed25519 key."));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text_or_base64) {
  std::string text = file_text(text_or_base64);
  auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("The update signature is not a minisign signature."));
  auto bytes = base64_decode(lines[1]);
  // Here the 74 bytes are 2 + 8 + 64. The second letter tells what was signed: d the data itself,
  // D its 64-byte hash.
  if (!bytes || bytes->size() != 74 || (*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
    return std::unexpected(std::string("The update signature is not a minisign Ed25519 signature."));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return std::unexpected(std::string("The update signature's trusted comment is not signed."));
  MinisignSignature signature;
  signature.prehashed = (*bytes)[1] == 'D';
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
  // The global signature does not cover the prefix, so only the text after it is kept, unchanged.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

std::expected<void, std::string> check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (key.key_id != signature.key_id)
    return std::unexpected(fmt::format("The update was signed with key {}, but this build trusts key {}.",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  return {};
}

namespace {

std::expected<void, std::string> check_key_and_comment(const MinisignPublicKey& key,
                                                       const MinisignSignature& signature) {
  if (!ensure_sodium()) return std::unexpected(std::string("The signature library could not be initialised."));
  if (auto same = check_key_id(key, signature); !same) return same;
  // The message is the 64 signature bytes and then the comment, so a 20-byte comment makes 84
  // bytes. This ties the comment to this one signature.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("The update signature's trusted comment does not verify."));
  return {};
}

std::expected<void, std::string> check_data(const MinisignPublicKey& key, const MinisignSignature& signature,
                                            const unsigned char* data, std::size_t size) {
  if (crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data()) != 0)
    return std::unexpected(std::string("The update signature does not match the downloaded file."));
  return {};
}

}  // namespace

std::expected<void, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                        std::string_view data) {
  if (auto ok = check_key_and_comment(key, signature); !ok) return ok;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!signature.prehashed) return check_data(key, signature, bytes, data.size());
  std::array<unsigned char, 64> digest{};
  crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
  return check_data(key, signature, digest.data(), digest.size());
}

namespace {

// A plain Ed25519 check hashes the signature's R, the key and then the message as one input,
// and libsodium takes that message only whole (its pre-hashed form is another scheme). Rather
// than redo the curve check by hand, the file is mapped read-only: its pages come from the
// page cache and can be dropped again under pressure, so no copy of the package is held.
std::expected<void, std::string> verify_mapped(const MinisignPublicKey& key, const MinisignSignature& signature,
                                               const std::filesystem::path& file) {
  auto unreadable = [&](int error) {
    return std::unexpected(fmt::format("Failed to read the downloaded update {}: {}", file.string(), std::strerror(error)));
  };
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return unreadable(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unreadable(errno);
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of 0, so an empty file is checked as an empty message through a valid
  // pointer.
  if (size == 0) {
    static const unsigned char kNothing = 0;
    return check_data(key, signature, &kNothing, 0);
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) return unreadable(errno);
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  // The result owns its message and so outlives the mapping. The file must keep its length until
  // munmap, since touching a mapped page past its end raises SIGBUS.
  auto checked = check_data(key, signature, static_cast<const unsigned char*>(mapped), size);
  ::munmap(mapped, size);
  return checked;
}

}  // namespace

std::expected<void, std::string> verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                             const std::filesystem::path& file) {
  if (auto ok = check_key_and_comment(key, signature); !ok) return ok;
  if (!signature.prehashed) return verify_mapped(key, signature, file);
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("Failed to read the downloaded update {}", file.string()));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<char> block(1 << 16);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // A short last read sets the stream's fail state, yet its bytes still count: a 100000-byte
    // file gives 65536 and then 34464. A file that is an exact multiple of the block ends with a
    // read of 0 bytes, which is skipped.
    if (in.gcount() > 0)
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                                static_cast<unsigned long long>(in.gcount()));
  }
  // Reaching the end also sets failbit, so badbit is what tells a real read error.
  if (in.bad()) return std::unexpected(fmt::format("Failed to read the downloaded update {}", file.string()));
  std::array<unsigned char, 64> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check_data(key, signature, digest.data(), digest.size());
}

}  // namespace studio::Minisign
