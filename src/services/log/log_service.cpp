/*
 * Appends UTC-stamped lines to log files, shifting a file into numbered copies once it reaches a
 * size limit, and reads those files back as tails, singly or merged by time. A write goes through
 * one path: lock the file's path, check its size, rotate if due, open, append, close. The size
 * check, the rotation and the open take no lock themselves and rely on write_log_line holding it.
 * The stamp's fixed layout ties the two halves together, since the merged tail parses it back into
 * a sort key. Rotation limits come from the environment on each use, so nothing is cached but the
 * table of path locks.
 */
#include "services/log/log_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// Appends and rotations of one path are serialised inside the process, so concurrent writers
// never lose a line to a rotation in progress nor interleave partial lines.
std::mutex& path_lock(const fs::path& path) {
  // The table has its own mutex, held only for the lookup. Entries are never erased and each mutex
  // sits behind a unique_ptr, so the returned reference stays valid when the table rehashes.
  static std::mutex table_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  // Normalising is purely textual: "logs/./a.log" and "logs/a.log" share one mutex.
  auto& slot = table[path.lexically_normal().native()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// An unset variable and an unparsable one both give nullopt, so the caller keeps its default in
// either case.
std::optional<std::uint64_t> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return LogService::parse_rotation_value(v);
}


bool is_regular_following_links(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_regular_file(entry.path(), ec);
}

}  // namespace

std::optional<std::uint64_t> LogService::parse_rotation_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The largest 64-bit value has 20 digits, so longer text is refused before the loop, even when
  // it is only padded with zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
    // value 1844674407370955161 a next digit of 5 passes and gives the maximum, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RotationSettings LogService::rotation_settings() {
  RotationSettings s;
  // Zero bytes is ignored because every existing file would then be due for rotation on each line.
  // Zero files is accepted below and turns rotation off.
  if (auto b = env_value("TANDRELL_LOG_MAX_BYTES"); b && *b > 0) s.max_bytes = *b;
  if (auto f = env_value("TANDRELL_LOG_MAX_FILES")) s.max_files = *f;
  return s;
}

std::string LogService::format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // Times before the epoch are clamped to it, which keeps the remainder below from being negative.
  if (ms < 0) ms = 0;
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // The stamp is UTC, and timestamp_key reverses it with timegm; changing one side to local time
  // would shift the keys. 1500 ms becomes "1970-01-01 00:00:01.500".
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string LogService::get_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

fs::path LogService::rotated_path(const fs::path& path, std::uint64_t n) {
  return fs::path(fmt::format("{}.{}", path_text(path), n));
}

bool LogService::should_rotate(const fs::path& path) {
  struct stat st{};
  // A file that cannot be examined, such as one not created yet, is not due for rotation.
  if (::stat(path.c_str(), &st) != 0) return false;
  // The size is compared before the new line is added, so a file can end up over the limit by its
  // last line.
  return static_cast<std::uint64_t>(st.st_size) >= rotation_settings().max_bytes;
}

std::expected<void, std::string> LogService::rotate_log_files(const fs::path& path) {
  std::uint64_t n = rotation_settings().max_files;
  // Keeping no old files means no rotation at all: the call succeeds and the file goes on growing.
  if (n == 0) return {};
  auto exists = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
  };
  fs::path oldest = rotated_path(path, n);
  if (exists(oldest) && ::unlink(oldest.c_str()) != 0)
    return std::unexpected(
        fmt::format("Failed to remove old log file {}: {}", debug_quoted(path_text(oldest)), os_error_text(errno)));
  // Works from the highest number down so that each rename lands on a name already vacated; going
  // upwards would overwrite copies. With n = 3, ".3" is removed, ".2" becomes ".3", ".1" becomes
  // ".2", and the live file then becomes ".1". Gaps in the numbering are skipped, and a failure
  // returns with the earlier renames left in place.
  for (std::uint64_t i = n; i >= 2; --i) {
    fs::path from = rotated_path(path, i - 1);
    if (exists(from) && ::rename(from.c_str(), rotated_path(path, i).c_str()) != 0)
      return std::unexpected(
          fmt::format("Failed to rotate log file {}: {}", debug_quoted(path_text(from)), os_error_text(errno)));
  }
  if (exists(path) && ::rename(path.c_str(), rotated_path(path, 1).c_str()) != 0)
    return std::unexpected(
        fmt::format("Failed to rotate log file {}: {}", debug_quoted(path_text(path)), os_error_text(errno)));
  return {};
}

std::expected<UniqueFd, std::string> LogService::open_log_file(const fs::path& path) {
  // A bare file name has no parent to create and is opened relative to the working directory.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create log directory: " + os_error_text(ec));
  }
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected("Failed to open log file: " + os_error_text(errno));
  return fd;
}

void LogService::print_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  static std::mutex stdout_mutex;
  std::lock_guard lock(stdout_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void LogService::write_log_line(const fs::path& path, std::optional<std::string_view> prefix, std::string_view line) {
  // Held until the function returns, so no other writer of this path can rotate the file between
  // the size check and the append.
  std::lock_guard lock(path_lock(path));
  if (should_rotate(path)) {
    // A failed rotation is only reported; the line is still appended to whatever file is at the
    // path.
    if (auto rotated = rotate_log_files(path); !rotated)
      std::cerr << fmt::format("Failed to rotate log file {}: {}\n", path_text(path), rotated.error());
  }
  // Opened anew for each line and only after the rotation: a descriptor kept from before would
  // follow the renamed file.
  auto fd = open_log_file(path);
  if (!fd) {
    std::cerr << fmt::format("Failed to open log file {}: {}\n", path_text(path), fd.error());
    return;
  }
  // The stamp is taken under the lock, so writers that had to wait are stamped in the order they
  // append.
  std::string text = prefix ? fmt::format("{} [{}] {}\n", get_timestamp(), *prefix, line)
                            : fmt::format("{} {}\n", get_timestamp(), line);
  int error = 0;
  if (!write_all(fd->get(), text, error))
    std::cerr << fmt::format("Failed to write to log file {}: {}\n", path_text(path), os_error_text(error));
}

std::expected<fs::path, std::string> LogService::resolve_log_dir(Application& app) {
  fs::path base;
  if (auto dir = app.app_data_dir()) {
    base = *dir;
  } else {
    auto root = DirectoryService::get_current_dir();
    if (!root) return std::unexpected("Failed to resolve log directory: " + root.error());
    base = *root;
  }
  fs::path logs = base / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return std::unexpected("Failed to create log dir: " + os_error_text(ec));
  return logs;
}

std::expected<void, std::string> LogService::write_app_log_line(Application& app, std::string_view file_name,
                                                                std::optional<std::string_view> prefix,
                                                                std::string_view line) {
  // The fallback here is the process's working directory, whereas resolve_log_dir asks
  // DirectoryService.
  fs::path base;
  if (auto dir = app.app_data_dir()) {
    base = *dir;
  } else {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) return std::unexpected("Failed to resolve cwd: " + os_error_text(ec));
  }
  fs::path logs = base / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return std::unexpected("Failed to create log dir: " + os_error_text(ec));
  // Only directory failures reach the caller; a failure in the write itself goes to standard error
  // and this still returns success.
  write_log_line(logs / fs::path(std::string(file_name)), prefix, line);
  return {};
}

std::expected<std::vector<std::string>, std::string> LogService::read_log_tail(const fs::path& path,
                                                                               std::size_t max_lines) {
  std::vector<std::string> out;
  struct stat st{};
  // A missing file yields an empty tail, not an error.
  if (max_lines == 0 || ::stat(path.c_str(), &st) != 0) return out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected("Failed to open log file: " + os_error_text(errno));
  // Holds at most max_lines lines, so the whole file is read but only its tail stays in memory.
  std::deque<std::string> ring;
  std::string current;
  char buffer[8192];
  auto push = [&](std::string line) -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // One invalid line fails the whole read, even if it would later have dropped out of the tail.
    if (!is_valid_utf8(line)) return false;
    if (ring.size() == max_lines) ring.pop_front();
    ring.push_back(std::move(line));
    return true;
  };
  const std::string invalid = "Failed to read log file: stream did not contain valid UTF-8";
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Failed to read log file: " + os_error_text(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // The unfinished line is carried into the next read. UTF-8 is checked only on complete
        // lines, so a character split between two buffers is not mistaken for an invalid one.
        current.append(chunk);
        break;
      }
      current.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!push(std::move(current))) return std::unexpected(invalid);
      // A moved-from string has unspecified content, so it is cleared before the next line is
      // gathered.
      current.clear();
    }
  }
  fd.reset();
  // A last line without a newline still counts, while a file ending in a newline gains no empty
  // extra line.
  if (!current.empty() && !push(std::move(current))) return std::unexpected(invalid);
  out.assign(std::make_move_iterator(ring.begin()), std::make_move_iterator(ring.end()));
  return out;
}

std::int64_t LogService::timestamp_key(std::string_view line) {
  constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
  // A stamp takes 23 characters: 19 for date and time, the dot at index 19, and three for the
  // milliseconds.
  if (line.size() < 23 || line[19] != '.') return none;
  std::tm tm{};
  std::string head(line.substr(0, 19));
  const char* end = strptime(head.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return none;
  std::string_view frac = line.substr(20, 3);
  bool negative = false;
  std::size_t i = 0;
  // A sign may take the first place of the fraction, leaving two digits: "-05" counts as minus 5
  // ms.
  if (frac[0] == '+' || frac[0] == '-') {
    negative = frac[0] == '-';
    i = 1;
  }
  std::int64_t ms = 0;
  for (; i < 3; ++i) {
    if (frac[i] < '0' || frac[i] > '9') return none;
    ms = ms * 10 + (frac[i] - '0');
  }
  if (negative) ms = -ms;
  std::int64_t secs = static_cast<std::int64_t>(timegm(&tm));
  return secs * 1000 + ms;
}

std::expected<std::vector<std::string>, std::string> LogService::read_log_tail_all(const fs::path& dir,
                                                                                   std::size_t max_lines,
                                                                                   std::size_t max_lines_per_file) {
  std::vector<std::string> out;
  std::error_code ec;
  if (max_lines == 0 || max_lines_per_file == 0 || !fs::exists(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("Failed to read log dir: " + os_error_text(ec));
  struct Entry {
    std::int64_t key;
    // Reading order, used to break ties: lines with the same millisecond, or with no stamp, keep
    // their order within a file.
    std::uint64_t seq;
    std::string text;
  };
  std::vector<Entry> entries;
  std::uint64_t seq = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read log dir entry: " + os_error_text(ec));
    const auto& entry = *it;
    std::string name = entry.path().filename().native();
    // Matches ".log" anywhere in the name, so rotated copies such as "app.log.1" are merged too.
    if (!is_valid_utf8(name) || name.find(".log") == std::string::npos) continue;
    if (!is_regular_following_links(entry)) continue;
    // The per-file limit applies before the merge, so one busy file cannot contribute more than
    // its share.
    auto lines = read_log_tail(entry.path(), max_lines_per_file);
    if (!lines) return std::unexpected(lines.error());
    for (auto& line : *lines) {
      std::int64_t key = timestamp_key(line);
      entries.push_back(Entry{key, seq++, std::move(line)});
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs; this one catches the error.
  if (ec) return std::unexpected("Failed to read log dir entry: " + os_error_text(ec));
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.seq < b.seq; });
  // Keeps the newest entries: with 120 entries and a limit of 100, output starts at index 20.
  // Lines without a stamp have the lowest key, sort first and are the first to be cut.
  std::size_t start = entries.size() > max_lines ? entries.size() - max_lines : 0;
  for (std::size_t i = start; i < entries.size(); ++i) out.push_back(std::move(entries[i].text));
  return out;
}

std::expected<std::uint64_t, std::string> LogService::clear_log_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("Failed to read log dir: " + os_error_text(ec));
  std::uint64_t deleted = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("Failed to read log dir entry: " + os_error_text(ec));
    const auto& entry = *it;
    std::string name = entry.path().filename().native();
    if (!is_valid_utf8(name)) continue;
    // Stricter than the merged read: "app.log" and "app.log.2" match, but "app.log-old" is left
    // alone.
    bool is_log = name.ends_with(".log") || name.find(".log.") != std::string::npos;
    if (!is_log || !is_regular_following_links(entry)) continue;
    // For a symbolic link this removes the link, not its target. A file that cannot be removed is
    // left out of the count and does not stop the loop.
    if (::unlink(entry.path().c_str()) == 0) ++deleted;
  }
  if (ec) return std::unexpected("Failed to read log dir entry: " + os_error_text(ec));
  return deleted;
}

}  // namespace studio
