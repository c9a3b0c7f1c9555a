// Unpacking of the release archive. Entries are written below a fresh staging directory
// inside the destination, each path walked one directory at a time with O_NOFOLLOW, so no
// entry can land outside it; only when every entry is written do the staged top-level
// entries replace their namesakes in the destination.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "services/process/child_process.hpp"
#include "services/setup/release_archive.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return debug_quoted(path_text(path)); }

struct ArchiveCloser {
  // Frees the reader but does not close the descriptor given to `archive_read_open_fd`; that stays
  // with its `UniqueFd`.
  void operator()(archive* a) const { archive_read_free(a); }
};

// The staging directory; removed with everything in it unless released.
class StagingDir {
 public:
  explicit StagingDir(fs::path path) : path_(std::move(path)) {}
  ~StagingDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Opens (creating when missing) each directory of `parts` below `root`, never following a link.
std::expected<UniqueFd, int> open_directories(int root, const std::vector<std::string>& parts, std::size_t count) {
  // Works on a duplicate so the caller's `root` stays open. With `count` 0 the result is this
  // duplicate, which is what a top-level file needs.
  UniqueFd current(::dup(root));
  if (!current.valid()) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because the name may have appeared since the failed open; the second
      // open then decides whether it is a real directory.
      if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      fd = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // Also reached when a part exists as a link or a plain file, since the open flags refuse both.
    if (fd < 0) return std::unexpected(errno);
    current = UniqueFd(fd);
  }
  return current;
}

std::vector<std::string> split_parts(const fs::path& relative) {
  std::vector<std::string> parts;
  // Expects a path from `enclosed_entry_path`, without a root or "..", so each part is a plain
  // name that `openat` can take on its own.
  for (const auto& part : relative) parts.push_back(part.string());
  return parts;
}

std::string archive_cause(archive* a) {
  const char* text = archive_error_string(a);
  // libarchive may have no message set, and a null pointer must not become a `std::string`.
  return text ? text : "unknown archive error";
}

// The staged tree has its directories; the parent of the file being written is kept open
// between entries, since archives list a directory's files together.
class StagedWriter {
 public:
  // `root` is borrowed: the caller keeps it open while entries are written. `destination` only
  // serves the error texts, which name the final path and not the staging one.
  StagedWriter(int root, fs::path destination) : root_(root), destination_(std::move(destination)) {}

  std::expected<void, std::string> directory(const fs::path& relative) {
    auto parts = split_parts(relative);
    auto fd = open_directories(root_, parts, parts.size());
    if (!fd) return std::unexpected("Failed to create directory " + quoted(destination_ / relative) + ": " +
                                    os_error_text(fd.error()));
    return {};
  }

  std::expected<void, std::string> file(archive* a, const fs::path& relative) {
    auto parts = split_parts(relative);
    fs::path parent = relative.parent_path();
    // After "a/b/x", the entry "a/b/y" reuses the open directory while "a/z" opens "a". The
    // validity check matters for a first top-level file, whose empty parent already equals the
    // initial `parent_`.
    if (!parent_fd_.valid() || parent != parent_) {
      auto fd = open_directories(root_, parts, parts.size() - 1);
      if (!fd) return std::unexpected("Failed to create directory " + quoted(destination_ / parent) + ": " +
                                      os_error_text(fd.error()));
      parent_fd_ = std::move(*fd);
      parent_ = parent;
    }
    fs::path shown = destination_ / relative;
    // O_TRUNC lets a repeated entry name replace the earlier content. Permissions come from 0666
    // and the umask; the mode stored in the archive is not applied.
    UniqueFd out(::openat(parent_fd_.get(), parts.back().c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid()) return std::unexpected("Failed to create " + quoted(shown) + ": " + os_error_text(errno));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    while (true) {
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      // A result of ARCHIVE_WARN still delivers data, so only codes below it end the extraction.
      if (rc < ARCHIVE_WARN) return std::unexpected("Failed to write " + quoted(shown) + ": " + archive_cause(a));
      // Blocks may skip a run of zeros. With 4096 bytes written and the next block at 8192, the
      // seek leaves a hole that reads back as zeros.
      if (offset != written && ::lseek(out.get(), offset, SEEK_SET) < 0)
        return std::unexpected("Failed to write " + quoted(shown) + ": " + os_error_text(errno));
      int error = 0;
      if (!write_all(out.get(), std::string_view(static_cast<const char*>(block), size), error))
        return std::unexpected("Failed to write " + quoted(shown) + ": " + os_error_text(error));
      written = offset + static_cast<la_int64_t>(size);
    }
    // A seek alone does not lengthen a file. If the last block is empty at offset 8192, `written`
    // becomes 8192 and this call gives the file that size.
    if (written > 0 && ::ftruncate(out.get(), written) != 0)
      return std::unexpected("Failed to write " + quoted(shown) + ": " + os_error_text(errno));
    // Closed by hand because a delayed write error may show up only here, and a destructor could
    // not report it.
    if (int error = out.close(); error != 0)
      return std::unexpected("Failed to write " + quoted(shown) + ": " + os_error_text(error));
    return {};
  }

 private:
  int root_;
  fs::path destination_;
  UniqueFd parent_fd_;
  fs::path parent_;
};

// Swaps each staged top-level entry into the destination; what it replaces goes back into
// the staging directory and is removed with it.
std::expected<void, std::string> move_into_place(const fs::path& staging, const fs::path& destination) {
  std::vector<std::string> names;
  std::error_code ec;
  // The names are collected first, since the renames below change the directory being listed.
  for (const auto& entry : fs::directory_iterator(staging, ec)) names.push_back(entry.path().filename().string());
  if (ec) return std::unexpected("Failed to read directory " + quoted(staging) + ": " + os_error_text(ec));
  for (const auto& name : names) {
    fs::path from = staging / name;
    fs::path to = destination / name;
    // The plain move works only when the name is free. A taken name gives EEXIST and leads to the
    // exchange, which swaps both entries in one step. A directory is replaced whole, not merged:
    // old files that the archive lacks go away with it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) continue;
    int error = errno;
    if (error == EEXIST && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) continue;
    // After a failed exchange `errno` belongs to that second call, so its cause is the one
    // reported.
    if (error == EEXIST) error = errno;
    return std::unexpected("Failed to create " + quoted(to) + ": " + os_error_text(error));
  }
  return {};
}

}  // namespace

// Turns an entry name into a relative path that stays below its root, or an empty path to refuse
// it. "a/./b/../c" becomes "a/c", "dir/" becomes "dir", and "../x" is refused. "a/.." also comes
// out empty, as nothing is left to create.
fs::path LocalSetupService::enclosed_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return {};
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Tested at each "..", so a name that climbs out and comes back, like "../a/b", is refused
      // as well.
      if (parts.empty()) return {};
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out;
  for (auto part : parts) out /= std::string(part);
  return out;
}

std::expected<void, std::string> LocalSetupService::extract_zip(const fs::path& archive_path,
                                                                const fs::path& destination) {
  UniqueFd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive_fd.valid())
    return std::unexpected("Failed to open " + quoted(archive_path) + ": " + os_error_text(errno));

  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected("Failed to create directory " + quoted(destination) + ": " + os_error_text(ec));
  // Staged inside the destination's real folder: the final renames never cross a filesystem,
  // even when the destination is a link to another one.
  fs::path resolved = fs::canonical(destination, ec);
  if (ec) return std::unexpected("Failed to create directory " + quoted(destination) + ": " + os_error_text(ec));
  // `mkdtemp` writes the chosen name over the X's, so `pattern` holds the real path afterwards.
  std::string pattern = (resolved / ".unpack-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected("Failed to create directory " + quoted(fs::path(pattern)) + ": " + os_error_text(errno));
  // From here on, a return on any path removes the staging directory with whatever it holds.
  StagingDir staging(pattern);
  UniqueFd staging_fd(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd.valid())
    return std::unexpected("Failed to create directory " + quoted(staging.path()) + ": " + os_error_text(errno));

  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  // The seekable reader works from the central directory at the end of the file, so the descriptor
  // must support seeking.
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), archive_fd.get(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected("Failed to read zip: " + archive_cause(reader.get()));

  StagedWriter writer(staging_fd.get(), destination);
  bool first = true;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    // An archive without entries ends here at once and counts as success, with nothing to move.
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      // The central directory is read with the first header.
      if (first) return std::unexpected("Failed to read zip: " + archive_cause(reader.get()));
      return std::unexpected("Zip entry error: " + archive_cause(reader.get()));
    }
    first = false;
    const char* name = archive_entry_pathname(entry);
    if (!name) continue;
    fs::path relative = enclosed_entry_path(name);
    // Refused names are skipped without an error, and the remaining entries are still unpacked.
    if (relative.empty()) continue;
    // Links are never created: a link could point a later entry outside the destination.
    if (archive_entry_hardlink(entry) != nullptr) continue;
    // Only directories and regular files are written; symbolic links, devices and other types
    // match neither branch and are passed over.
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (auto ok = writer.directory(relative); !ok) return ok;
    } else if (type == AE_IFREG) {
      if (auto ok = writer.file(reader.get(), relative); !ok) return ok;
    }
  }
  staging_fd.reset();
  // Reached only after the last entry was written, so a failed unpack leaves the destination's
  // existing entries untouched. The replaced entries are deleted when `staging` goes out of scope,
  // after the swaps.
  return move_into_place(staging.path(), destination);
}

}  // namespace studio
