#include "common/replace_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/file_io.hpp"
#include "common/random_name.hpp"
#include "common/unique_fd.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempTag = ".tmp-";
constexpr std::size_t kRandomLength = 12;

// ".<name>.tmp-", the name cut short where the sibling's name would not fit a folder entry.
std::string temp_prefix(const fs::path& path) {
  std::string name = path.filename().native();
  constexpr std::size_t room = NAME_MAX - 1 - kTempTag.size() - kRandomLength;
  if (name.size() > room) name.resize(room);
  return "." + name + std::string(kTempTag);
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomLength || !name.starts_with(prefix)) return false;
  return std::ranges::all_of(name.substr(prefix.size()),
                             [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

int lock_exclusive(int fd, int flags) {
  while (::flock(fd, LOCK_EX | flags) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the siblings earlier saves of this target left when they died. One whose lock cannot
// be taken belongs to a live writer and stays; so does anything that is not a plain file.
void remove_stale_temps(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path candidate = it->path();
    if (!is_temp_name(candidate.filename().native(), prefix)) continue;
    // Writable where it can be: where locks are emulated (NFS) an exclusive one needs that.
    UniqueFd fd(::open(candidate.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) fd.reset(::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held{};
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (lock_exclusive(fd.get(), LOCK_NB) != 0) continue;
    // The name may have been renamed over the target meanwhile; only the file locked here goes.
    struct stat named{};
    if (::lstat(candidate.c_str(), &named) == 0 && same_file(named, held)) ::unlink(candidate.c_str());
  }
}

// A new sibling, created and locked. A cleaner that took the lock between the two calls has
// unlinked the file: the writer sees no link left and makes another.
std::expected<std::pair<UniqueFd, fs::path>, int> create_temp(const fs::path& dir, const std::string& prefix,
                                                               mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temp = dir / (prefix + random_name(kRandomLength));
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    // A file system without locks fails the cleaner's lock as well, which then keeps its hands off.
    if (lock_exclusive(fd.get(), 0) == 0) {
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(error);
      }
      if (st.st_nlink == 0) continue;
    }
    return std::pair{std::move(fd), std::move(temp)};
  }
  return std::unexpected(EEXIST);
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file(const fs::path& path, std::string_view content,
                                                 const ReplaceOptions& options) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = temp_prefix(path);
  remove_stale_temps(dir, prefix);

  auto created = create_temp(dir, prefix, options.mode.value_or(0666));
  if (!created) return std::unexpected(ReplaceFailure{ReplaceStep::Write, created.error()});
  auto& [fd, temp] = *created;
  auto fail = [&](ReplaceStep step, int error) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFailure{step, error});
  };
  // The umask may only take bits away; the caller asked for exactly these.
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return fail(ReplaceStep::Secure, errno);
  if (int error = 0; !write_all(fd.get(), content, error)) return fail(ReplaceStep::Write, error);
  auto sync = [&](int descriptor) { return options.sync ? options.sync(descriptor) : ::fsync(descriptor); };
  if (sync(fd.get()) != 0) return fail(ReplaceStep::Write, errno);
  if (options.before_rename) options.before_rename(temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(ReplaceStep::Write, errno);
  // Held open up to here so the sibling stays locked until it is renamed; the sync above has
  // already reported any write error, so this close only drops the lock.
  fd.reset();
  // The new name is durable once the folder is; a file system that cannot sync a folder still
  // holds the new file, so that failure is not the save's.
  if (UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.valid())
    sync(folder.get());
  return {};
}

std::expected<void, ReplaceFailure> replace_file(const fs::path& path, std::string_view content,
                                                 std::optional<mode_t> mode) {
  ReplaceOptions options;
  options.mode = mode;
  return replace_file(path, content, options);
}

}  // namespace studio
