// The upload module: `python -m halvex_hf_upload <sub-command>` from the dataset-sync module
// directory, one JSON report on standard output; and the guarded reader of a dataset's info file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"
#include "services/directory/directory_service.hpp"
#include "services/process/program_runner.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::uintmax_t kInfoSizeLimit = 1048576;

// Report must be readable by read_json and have a protocol_version member. Both directories are
// checked before anything is started, so a missing installation gives a message naming the path
// instead of a failed spawn.
template <class Report>
std::expected<Report, std::string> run_upload_module(const std::vector<std::string>& sub_command) {
  auto module_dir = DirectoryService::get_dataset_sync_dir();
  if (!module_dir) return std::unexpected(module_dir.error());
  fs::path source_dir = *module_dir / "src";
  std::error_code ec;
  if (!fs::is_directory(source_dir / "halvex_hf_upload", ec))
    return std::unexpected(
        fmt::format("LeRobot Dataset Sync module is unavailable at {}", debug_quoted(path_text(*module_dir))));
  auto bin = DirectoryService::get_virtual_env_bin_path();
  if (!bin) return std::unexpected(bin.error());
  fs::path python = *bin / "python";
  if (!fs::is_regular_file(python, ec))
    return std::unexpected(fmt::format("Tandrell Python environment is unavailable at {}", debug_quoted(path_text(python))));

  RunOptions options;
  options.spawn.argv = {python.string(), "-m", "halvex_hf_upload"};
  // The sub-command words are appended as separate arguments, so a database path with spaces stays
  // one argument.
  options.spawn.argv.insert(options.spawn.argv.end(), sub_command.begin(), sub_command.end());
  options.spawn.cwd = *module_dir;
  // The package is found through this path, so it need not be installed in the virtual
  // environment.
  options.spawn.env = {{"PYTHONPATH", source_dir.string()}};
  options.spawn.stdin_mode = StdioMode::Null;
  // Both streams are read to their end, whole: the report may be large and a chatty helper must
  // never stall on a full pipe.
  options.max_capture_bytes = std::numeric_limits<std::size_t>::max();
  auto ran = ProgramRunner::run(std::move(options));
  if (!ran) return std::unexpected(fmt::format("Failed to start upload module: {}", ran.error()));
  // The exit status is judged before standard output is parsed: a report printed by a failed run
  // is dropped. The message prefers what the module wrote to standard error, cut to 4096
  // characters, and falls back to the exit status when that is blank.
  if (!ran->status.success()) {
    std::string detail = first_characters(trim_unicode_whitespace(lossy_utf8(ran->stderr_text)), 4096);
    if (!detail.empty()) return std::unexpected(fmt::format("Upload module failed: {}", detail));
    return std::unexpected(fmt::format("Upload module exited with status {}", describe_exit_status(ran->status)));
  }
  auto json = parse_json(ran->stdout_text);
  if (!json) return std::unexpected(fmt::format("Upload module returned invalid JSON: {}", json.error()));
  auto report = read_json<Report>(*json);
  if (!report) return std::unexpected(fmt::format("Upload module returned invalid JSON: {}", report.error()));
  // Checked only once the report has been read into its type, so a reply whose shape does not fit
  // Report is reported as invalid JSON and not as a version mismatch. The match is exact: newer
  // versions are refused as well as older ones.
  if (report->protocol_version != kProtocolVersion)
    return std::unexpected(fmt::format("Unsupported upload protocol version {}; expected {}", report->protocol_version,
                                       kProtocolVersion));
  return report;
}

// Compares whole path components, so /data/lerobot2 does not lie under /data/lerobot although the
// text starts the same. It is purely lexical: both paths must already be canonical, or links and
// ".." would make the answer meaningless. A path equal to the root counts as under it.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Opens `relative` below the directory `root_fd` one component at a time, never following a
// link, so what is read is the file that was checked even if the tree changes meanwhile.
std::expected<UniqueFd, int> open_below(int root_fd, const fs::path& relative) {
  // Works on a duplicate, so the caller keeps ownership of root_fd while this handle is replaced
  // at each step. `relative` must hold no ".." component, since openat would climb out through it;
  // the caller's lies_under check ensures that.
  UniqueFd dir(dup(root_fd));
  if (!dir.valid()) return std::unexpected(errno);
  std::vector<fs::path> parts(relative.begin(), relative.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // For a/meta/info.json, "a" and "meta" must be real directories and only "info.json" is opened
    // as the target. O_NONBLOCK keeps the open from hanging if the target has been swapped for a
    // FIFO with no writer; the caller's fstat then refuses it.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    UniqueFd next(openat(dir.get(), parts[i].c_str(), flags));
    if (!next.valid()) return std::unexpected(errno);
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

std::expected<DiscoveryReport, std::string> UploadService::discover_datasets() {
  return run_upload_module<DiscoveryReport>({"discover"});
}

std::expected<JobsReport, std::string> UploadService::list_jobs(const fs::path& job_database) {
  return run_upload_module<JobsReport>({"jobs", "--database", job_database.string()});
}

fs::path UploadService::job_database_path(const fs::path& app_data_dir) {
  return app_data_dir / "uploads" / "uploads.sqlite3";
}

// Checks the path first, then opens it and checks the open file again, because the tree can change
// between the two. Everything read afterwards comes from that one descriptor and never from the
// path.
std::expected<Json, std::string> UploadService::read_discovered_info(const fs::path& root, const fs::path& info_path) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(fmt::format("Failed to validate dataset root: {}", os_error_text(ec)));
  struct stat entry;
  // lstat does not follow a final link, so a linked info file is seen as a link and refused. The
  // entry is kept to be compared with the file opened later.
  if (lstat(info_path.c_str(), &entry) != 0)
    return std::unexpected(fmt::format("Failed to inspect dataset metadata: {}", os_error_text(errno)));
  if (!S_ISREG(entry.st_mode)) return std::unexpected(std::string("Dataset metadata must be a regular, non-symlink file"));
  if (static_cast<std::uintmax_t>(entry.st_size) > kInfoSizeLimit)
    return std::unexpected(std::string("Dataset metadata exceeds the 1 MiB safety limit"));
  fs::path canonical_info = fs::canonical(info_path, ec);
  if (ec) return std::unexpected(fmt::format("Failed to validate dataset metadata path: {}", os_error_text(ec)));
  // Both sides are resolved by now, so a linked parent directory that leads outside the root is
  // caught here. The equality test is needed because lies_under accepts the root itself.
  if (!lies_under(canonical_info, canonical_root) || canonical_info == canonical_root)
    return std::unexpected(std::string("Dataset metadata path escapes the approved LeRobot root"));

  auto read_failure = [](int error) {
    return std::unexpected(fmt::format("Failed to read completed dataset metadata: {}", os_error_text(error)));
  };
  UniqueFd root_fd(open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return read_failure(errno);
  auto opened = open_below(root_fd.get(), canonical_info.lexically_relative(canonical_root));
  root_fd.reset();
  if (!opened) return read_failure(opened.error());
  UniqueFd fd = std::move(*opened);
  struct stat file;
  if (fstat(fd.get(), &file) != 0) return read_failure(errno);
  // Device and inode together identify a file, so one swapped in after the lstat is refused even
  // if it is a regular file too.
  if (!S_ISREG(file.st_mode) || file.st_dev != entry.st_dev || file.st_ino != entry.st_ino)
    return std::unexpected(std::string("Dataset metadata must be a regular, non-symlink file"));
  if (static_cast<std::uintmax_t>(file.st_size) > kInfoSizeLimit)
    return std::unexpected(std::string("Dataset metadata exceeds the 1 MiB safety limit"));

  std::string content;
  char buffer[65536];
  while (true) {
    // A read interrupted by a signal is repeated. Content of exactly 1048576 bytes passes; beyond
    // that the loop stops, having gathered at most one buffer more than the limit.
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failure(errno);
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // A file that grew after the check is still held to the limit.
    if (content.size() > kInfoSizeLimit) return std::unexpected(std::string("Dataset metadata exceeds the 1 MiB safety limit"));
  }
  auto json = parse_json(content);
  if (!json) return std::unexpected(fmt::format("Completed dataset metadata is invalid JSON: {}", json.error()));
  return std::move(*json);
}

// " acme/pick-cube/ " gives "pick-cube", and an ID without a slash is its own name. An ID of
// blanks or slashes only ends up empty and is refused, as are "." and "..".
std::expected<std::string, std::string> UploadService::dataset_name_from_repo_id(std::string_view repo_id) {
  std::string text = trim_unicode_whitespace(repo_id);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(std::string("Recording repo ID does not contain a valid dataset name"));
  return name;
}

// The result points into `datasets`, so it is valid only while that vector lives unchanged. The
// first match wins, and nullptr means none.
const UploadDataset* UploadService::find_discovered_dataset(const std::vector<UploadDataset>& datasets,
                                                            std::string_view name) {
  for (const auto& dataset : datasets)
    if (dataset.name == name) return &dataset;
  return nullptr;
}

}  // namespace studio
