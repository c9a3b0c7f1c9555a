#pragma once
// The fork's release archive: download over HTTP, the expected SHA-256 digest (a variable or
// a checksum file beside the archive), the digest check, and unpacking with path safety.
//
//   if (auto ok = LocalSetupService::download_file(url, archive); !ok) ...
//   auto digest = LocalSetupService::resolve_lerobot_zip_sha256(url);
//   if (digest) ok = LocalSetupService::verify_file_sha256(archive, *digest);
//   ok = LocalSetupService::extract_zip(archive, modules_dir);
//
// Nothing here leaves a half result where a whole one is expected: a download is written to
// a temporary sibling and renamed over the destination only when the body is complete, and
// an archive is unpacked into a fresh hidden directory inside the destination (on its
// filesystem, wherever a link leads) whose top-level entries replace those of the
// destination only once every entry was written.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/http/http_client.hpp"

namespace studio {
namespace LocalSetupService {

// `cancel` (the program's quit) ends the transfer; nothing is left at `destination`.
std::expected<void, std::string> download_file(const std::string& url, const std::filesystem::path& destination,
                                               const HttpTimeouts& timeouts = {}, std::stop_token cancel = {});

// From TANDRELL_LEROBOT_ZIP_SHA256, else the first word of the checksum file at
// TANDRELL_LEROBOT_ZIP_SHA256_URL (default: the archive address + ".sha256").
std::expected<std::string, std::string> resolve_lerobot_zip_sha256(const std::string& zip_url);
// Trimmed, lower-cased, exactly 64 hexadecimal characters.
std::expected<std::string, std::string> normalize_sha256(std::string_view text);
std::expected<void, std::string> verify_file_sha256(const std::filesystem::path& path, std::string_view expected);
// Lower-case hexadecimal SHA-256 of a file, streamed.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

// Stored, deflate, bzip2 and zstd entries. Entries with absolute names or ".." climbing out,
// and link entries, are skipped; files come out with 0666 before the umask, directories
// 0777, whatever the archive says. On failure the destination is as it was.
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination);

// The relative path an entry name stands for, or empty when the entry must be skipped.
std::filesystem::path enclosed_entry_path(std::string_view name);

}  // namespace LocalSetupService
}  // namespace studio
