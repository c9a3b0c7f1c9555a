/*
 * Keeps the files a session shares with its child in a directory closed to other users.
 * private_dir picks that directory and remembers the ones it made in PrivateDirs, under its mutex;
 * create_session_file then makes a file there under a random name. Rewriting, comparing and
 * removing work on the returned path alone, so creation has to come first.
 */
#include "modules/control/services/remote_control/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/random_name.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace studio {
namespace fs = std::filesystem;

// "José 1" becomes "Jos__1": one "_" for the two bytes of "é" and one for the space.
std::string SessionFiles::sanitize_nickname(std::string_view nickname) {
  std::string out;
  // One "_" per character, also for a multi-byte UTF-8 sequence.
  for (std::size_t i = 0; i < nickname.size();) {
    unsigned char c = static_cast<unsigned char>(nickname[i]);
    std::size_t length = 1;
    if (c >= 0xF0) length = 4;
    else if (c >= 0xE0) length = 3;
    else if (c >= 0xC0) length = 2;
    // Only real continuation bytes are taken in, so a broken sequence does not swallow what
    // follows: 0xC3 before "a" gives "_a".
    if (length > 1) {
      std::size_t n = 1;
      while (n < length && i + n < nickname.size() &&
             (static_cast<unsigned char>(nickname[i + n]) & 0xC0) == 0x80)
        ++n;
      length = n;
    }
    bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += length;
  }
  return out;
}

std::expected<void, std::string> SessionFiles::ensure_private_dir(const fs::path& dir) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("Failed to prepare private directory {}: {}", path_text(dir), why));
  };
  // A directory that already exists is not yet accepted; it has to pass the same checks as a new
  // one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  struct stat st;
  // lstat looks at a link itself, so a link to a directory fails the directory test.
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a directory");
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  // The mask covers the group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return fail("open to other users");
  return {};
}

std::expected<fs::path, std::string> SessionFiles::private_dir(PrivateDirs& dirs) {
  // The per-user runtime directory, when it is set and is really ours.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    struct stat st;
    if (::lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
      fs::path dir = fs::path(runtime) / "halvex-studio";
      if (ensure_private_dir(dir)) return dir;
    }
  }
  // Otherwise a fresh directory of this process: a predictable shared name would let another
  // local user block every start by creating it first.
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // Held until the new path is stored, so two starts at once cannot each make a directory. A
  // remembered one that was deleted is made again under its old name; one that fails the checks is
  // replaced.
  std::lock_guard lock(dirs.mutex);
  if (auto it = dirs.made.find(base); it != dirs.made.end() && ensure_private_dir(it->second)) return it->second;
  std::string pattern = path_text(base / fmt::format("halvex-studio-{}-XXXXXX", ::geteuid()));
  // mkdtemp writes the chosen name into `pattern` itself, so the path is taken from it only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(
        fmt::format("Failed to prepare private directory {}: {}", pattern, os_error_text(errno)));
  fs::path dir = pattern;
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  dirs.made[base] = dir;
  return dir;
}

std::expected<fs::path, std::string> SessionFiles::create_session_file(const fs::path& dir, std::string_view stem,
                                                                       std::string_view extension,
                                                                       std::string_view content) {
  // A name already in use leads to a new random one, for at most 17 tries; other errors end the
  // loop at once.
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / fmt::format("{}-{}{}", stem, random_name(), extension);
    auto written = write_whole_file(path, content, O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (written) return path;
    if (written.error() == EEXIST && attempt < 16) continue;
    return std::unexpected(fmt::format("{}: {}", path_text(path), os_error_text(written.error())));
  }
}

std::expected<fs::path, std::string> SessionFiles::create_session_file(PrivateDirs& dirs, std::string_view stem,
                                                                       std::string_view extension,
                                                                       std::string_view content) {
  auto dir = private_dir(dirs);
  if (!dir) return std::unexpected(dir.error());
  return create_session_file(*dir, stem, extension, content);
}

std::expected<void, std::string> SessionFiles::rewrite_session_file(const fs::path& path, std::string_view content) {
  auto written = write_whole_file(path, content, O_TRUNC | O_NOFOLLOW);
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

bool SessionFiles::session_file_holds(const fs::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  // The extra byte exposes a longer file: for "[]" the buffer takes 3 bytes, so a file holding
  // ["w"] yields 3 instead of 2 and does not match.
  std::string held(content.size() + 1, '\0');
  std::size_t got = 0;
  while (got < held.size()) {
    ssize_t n = ::read(fd.get(), held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == content.size() && std::string_view(held.data(), got) == content;
}

void SessionFiles::remove_session_file(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace studio
