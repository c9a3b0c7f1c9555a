/*
 * Downloads a file over HTTP so that it appears under its final name only when whole, and checks
 * files against SHA-256 digests. download_file streams the body into a temporary sibling and
 * renames it at the end; it does not look at digests, so a caller that needs the check must run
 * verify_file_sha256 afterwards. resolve_lerobot_zip_sha256 supplies the expected digest from the
 * environment or the network. Expected digests pass through normalize_sha256, which lets them be
 * compared as plain strings with the output of file_sha256. The functions share no state.
 */
#include "services/setup/release_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/file_io.hpp"
#include "common/random_name.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "services/process/child_process.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return debug_quoted(path_text(path)); }

// Text that is not valid UTF-8 counts as unset, but a variable set to nothing comes back as an
// empty string, which callers must tell apart themselves.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A new file beside `destination`, created exclusively with 0666 before the umask.
std::expected<std::pair<UniqueFd, fs::path>, int> create_sibling(const fs::path& destination) {
  // Only a name collision is worth another random name; other errors, such as a missing directory,
  // would repeat and are returned at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temp = destination;
    // The suffix is added to the full name, so a.zip gets a sibling in the same directory and the
    // final rename stays within one filesystem.
    temp += ".download-" + random_name();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{UniqueFd(fd), temp};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace

std::expected<void, std::string> LocalSetupService::download_file(const std::string& url, const fs::path& destination,
                                                                  const HttpTimeouts& timeouts,
                                                                  std::stop_token cancel) {
  // These three are shared with the sink below. The file is created at the first chunk, so a
  // request that fails before any body arrives touches nothing on disk; local_error keeps the disk
  // error, because the sink can only hand false back to the client.
  std::optional<UniqueFd> file;
  fs::path temp;
  std::optional<std::string> local_error;
  auto sink = [&](std::string_view chunk) {
    if (!file) {
      auto created = create_sibling(destination);
      if (!created) {
        local_error = "Failed to create " + quoted(destination) + ": " + os_error_text(created.error());
        return false;
      }
      file = std::move(created->first);
      temp = created->second;
    }
    int error = 0;
    if (!write_all(file->get(), chunk, error)) {
      local_error = "Failed to write download to " + quoted(destination) + ": " + os_error_text(error);
      return false;
    }
    return true;
  };
  // Works at any stage: with no file created yet, temp is empty and nothing is unlinked.
  auto discard = [&] {
    file.reset();
    if (!temp.empty()) ::unlink(temp.c_str());
  };

  auto request = HttpClient::download_request(url, timeouts);
  request.cancel = std::move(cancel);
  auto head = HttpClient::send_streamed(request, sink);
  // Checked before head, since the client knows only that the sink refused a chunk, while this
  // text names the actual cause.
  if (local_error) {
    discard();
    return std::unexpected(*local_error);
  }
  if (!head) {
    discard();
    if (head.error().body_started)
      return std::unexpected("Failed to write download to " + quoted(destination) + ": " + head.error().cause);
    return std::unexpected("Failed to download " + url + ": " + head.error().cause);
  }
  // The sink may already have stored the body of an error reply, so that file is dropped too.
  if (!head->success()) {
    discard();
    return std::unexpected("Download failed (" + head->status_text() + "): " + url);
  }
  if (!file && !sink(std::string_view())) {  // an empty body still makes a file
    discard();
    return std::unexpected(*local_error);
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // contents that never reached the disk.
  int error = ::fsync(file->get()) == 0 ? 0 : errno;
  // The file is closed in either case, but a close error counts only when the flush succeeded, so
  // the first failure is the one reported.
  if (int closed = file->close(); error == 0) error = closed;
  if (error != 0) {
    discard();
    return std::unexpected("Failed to write download to " + quoted(destination) + ": " + os_error_text(error));
  }
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    // Saved first, because closing and unlinking in discard can change errno.
    error = errno;
    discard();
    return std::unexpected("Failed to write download to " + quoted(destination) + ": " + os_error_text(error));
  }
  return {};
}

std::expected<std::string, std::string> LocalSetupService::normalize_sha256(std::string_view text) {
  std::string normalized = ascii_lowercase(trim_unicode_whitespace(text));
  // The length decides the starting value and the loop can only turn it false, so 63 valid digits
  // fail just as 64 characters with one "g" do.
  bool hex = normalized.size() == 64;
  for (char c : normalized) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return std::unexpected("Invalid SHA-256 checksum format: " + std::string(text));
  return normalized;
}

std::expected<std::string, std::string> LocalSetupService::resolve_lerobot_zip_sha256(const std::string& zip_url) {
  if (auto digest = env_text("TANDRELL_LEROBOT_ZIP_SHA256")) {
    std::string trimmed = trim_unicode_whitespace(*digest);
    // A blank variable falls through to the checksum file, but a malformed one is an error and
    // does not lead to a request.
    if (!trimmed.empty()) return normalize_sha256(trimmed);
  }
  std::string checksum_url = env_text("TANDRELL_LEROBOT_ZIP_SHA256_URL").value_or(zip_url + ".sha256");
  auto response = HttpClient::send(HttpClient::document_request(checksum_url));
  if (!response)
    return std::unexpected("Failed to download zip checksum " + checksum_url + ": " + response.error().cause);
  if (!response->success())
    return std::unexpected("Checksum download failed (" + response->status_text() + "): " + checksum_url +
                           ". Set TANDRELL_LEROBOT_ZIP_SHA256 or provide a valid TANDRELL_LEROBOT_ZIP_SHA256_URL.");
  if (!is_valid_utf8(response->body))
    return std::unexpected("Failed to read checksum payload " + checksum_url + ": stream did not contain valid UTF-8");
  // Checksum files often hold the digest followed by a file name; only the digest is taken.
  std::string word = first_unicode_word(response->body);
  if (word.empty()) return std::unexpected("Checksum payload is empty: " + checksum_url);
  return normalize_sha256(word);
}

// Reads through one fixed buffer, so memory use does not grow with the file. An empty file yields
// the digest of zero bytes.
std::expected<std::string, std::string> LocalSetupService::file_sha256(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected("Failed to open " + quoted(path) + " for checksum verification: " + os_error_text(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 digest;
  // Larger than a page-cache read-ahead step, so the digest rather than the reads sets the pace.
  std::vector<unsigned char> buffer(256 * 1024);
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected("Failed to read " + quoted(path) + " during checksum verification: " + os_error_text(errno));
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return digest.hex();
}

std::expected<void, std::string> LocalSetupService::verify_file_sha256(const fs::path& path, std::string_view expected) {
  // A malformed expected digest is reported before the file is opened, which spares reading a
  // large archive for nothing.
  auto normalized = normalize_sha256(expected);
  if (!normalized) return std::unexpected(normalized.error());
  auto actual = file_sha256(path);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != *normalized)
    return std::unexpected("Checksum verification failed for " + quoted(path) + ": expected " + *normalized + ", got " +
                           *actual);
  return {};
}

}  // namespace studio
