/*
 * Reads, replaces, inspects and sets aside files, turning system failures into error text. A JSON
 * write is rendered by format and handed to write_bytes, which follows symbolic links and replaces
 * the final target as a whole. Text reads add a UTF-8 check on top of the raw read. No lock is
 * taken here, so callers that need several calls to act as one must hold their own.
 */
#include "modules/control/services/configuration/robot_file.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/replace_file.hpp"
#include "common/text.hpp"

namespace studio::RobotFile {
namespace fs = std::filesystem;

namespace {

// ENOTDIR means that a parent in the path is not a directory, so nothing can exist below it
// either.
bool is_not_found(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

std::expected<std::string, std::string> format(const Json& value) {
  try {
    // With the strict handler, dump throws on a string that is not valid UTF-8 instead of altering
    // it; the catch turns that into an error. Non-ASCII characters are written as they are, not as
    // escapes.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& ex) {
    return std::unexpected(json_error_text(ex));
  }
}

std::expected<void, std::string> create_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

namespace {

// A symbolic link is followed to the file it names, so the replacement lands there and the
// link stays a link.
std::expected<fs::path, std::string> replaced_file(const fs::path& path) {
  fs::path current = path;
  // The limit ends link cycles: a pointing to b and b back to a runs through 40 hops and gives
  // ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    // lstat looks at the link itself, where stat would follow it. A name that does not exist also
    // ends the walk, so writing through a dangling link creates the file it names.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    // A relative target counts from the link's own directory: /x/a/link naming ../b/f becomes
    // /x/a/../b/f.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return std::unexpected(os_error_text(ELOOP));
}

}  // namespace

std::expected<void, std::string> write_bytes(const fs::path& requested, std::string_view bytes) {
  fs::path dir = requested.parent_path();
  if (!dir.empty())
    if (auto made = RobotFile::create_directories(dir); !made) return made;
  auto resolved = replaced_file(requested);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& path = *resolved;
  // A file replaced keeps its permission bits: a private file stays private. A new one gets
  // the process's default permissions, as any newly created file.
  ReplaceOptions options;
  // The mask drops the file type and keeps the permission and special bits: 0100600 becomes 0600.
  if (struct stat old{}; ::stat(path.c_str(), &old) == 0) options.mode = old.st_mode & 07777;
  auto replaced = replace_file(path, bytes, options);
  if (!replaced) return std::unexpected(os_error_text(replaced.error().error));
  return {};
}

std::expected<void, std::string> write(const fs::path& path, const Json& value) {
  fs::path dir = path.parent_path();
  if (!dir.empty())
    if (auto made = RobotFile::create_directories(dir); !made) return made;
  // Rendered before the file is touched, so a value that cannot be written as JSON leaves the old
  // content in place.
  auto text = format(value);
  if (!text) return std::unexpected(text.error());
  return write_bytes(path, *text);
}

std::expected<bool, std::string> exists(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (is_not_found(errno)) return false;
  return std::unexpected(os_error_text(errno));
}

std::expected<std::string, std::string> read_bytes(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  return std::move(*bytes);
}

std::expected<std::uint64_t, std::string> modified_at_millis(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  // The result is unsigned, so a time before 1970 is refused rather than wrapped to a huge number.
  if (st.st_mtim.tv_sec < 0) return std::unexpected(std::string("second time provided was later than self"));
  // Nanoseconds are cut to whole milliseconds: 1700000000 s and 123456789 ns give 1700000000123.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string(kInvalidUtf8));
  return bytes;
}

std::expected<Json, std::string> parse_text(std::string_view text) { return parse_json(text); }

std::expected<fs::path, std::string> keep_as_backup(const fs::path& path, std::chrono::system_clock::time_point now) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // For 1700000000123 ms the stamp is 20231114T221320123Z, so names sort by time.
  std::string stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis % 1000);
  std::string base = path.filename().native() + ".damaged-" + stamp;
  // Tries the plain name, then the suffixes -1 to -99, before giving up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path target = path.parent_path() / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
    // A hard link never replaces an existing name, so an older backup is never lost.
    if (::link(path.c_str(), target.c_str()) == 0) {
      // Between link and unlink the file has both names. If the old one cannot be removed, the new
      // one is taken away again, so a failure leaves the file where it was.
      if (::unlink(path.c_str()) != 0) {
        int error = errno;
        ::unlink(target.c_str());
        return std::unexpected(os_error_text(error));
      }
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV || errno == EMLINK) {
      // File systems without hard links: check, then rename.
      std::error_code ec;
      if (fs::exists(target, ec)) continue;
      if (::rename(path.c_str(), target.c_str()) == 0) return target;
    }
    // A failed rename also arrives here, with errno still set by it.
    return std::unexpected(os_error_text(errno));
  }
  return std::unexpected(std::string("no free backup name"));
}

}  // namespace studio::RobotFile
