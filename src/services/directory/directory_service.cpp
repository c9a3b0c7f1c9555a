/*
 * Builds the program's shared paths from two roots: the project root, found by trying candidates
 * in turn, and the home directory, which holds the library cache. Longer paths are appended to
 * these, and a root that can't be found sends its error text up through the callers. Names passed
 * in are validated as single path segments before they are joined. Apart from the candidates for
 * the project root, no path is checked to exist. The only state kept is the root override, behind
 * a mutex.
 */
#include "services/directory/directory_service.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// This mutex and the override below are function-local statics, built on first use, so code that
// runs during static initialisation finds them ready.
std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& project_root_override() {
  static std::optional<fs::path> value;
  return value;
}

}  // namespace

// Judges the text of the path alone: "/w/target/debug/studio" is a development build,
// "/w/target/debug/deps/studio" is not, since its directory is "deps".
bool BuildService::is_dev_build_path(const fs::path& executable) {
  fs::path dir = executable.parent_path();
  auto name = dir.filename().native();
  if (name != "debug" && name != "release") return false;
  return dir.parent_path().filename().native() == "target";
}

bool BuildService::is_dev_mode() {
  std::error_code ec;
  // The link names the running binary itself, whatever name it was started under. If it can't be
  // read, the program counts as installed and the candidate search applies.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return is_dev_build_path(exe);
}

void DirectoryService::set_project_root_override(const fs::path& path) {
  std::lock_guard lock(override_mutex());
  project_root_override() = path;
}

bool DirectoryService::is_valid_project_root(const fs::path& path) {
  std::error_code ec;
  // With the error code overload, a directory that can't be examined counts as not valid instead
  // of throwing.
  return fs::exists(path / "modules" / "lerobot-halvex", ec);
}

PathResult DirectoryService::get_current_dir_dev() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected("Failed to get current directory: " + os_error_text(ec));
  // "/" has no relative part and so no parent to go to. Otherwise the root is one level up:
  // started in /w/studio, the result is /w.
  if (!cwd.has_relative_path()) return std::unexpected(std::string("Failed to get parent directory"));
  return cwd.parent_path();
}

PathResult DirectoryService::get_current_dir() {
  // A development build looks no further: the override, the environment and the kiosk root are not
  // consulted, and the parent directory is returned without the validity check.
  if (BuildService::is_dev_mode()) return get_current_dir_dev();

  // The first valid candidate wins, in the order override, environment, kiosk root. Each is noted
  // before its check, so the final error can list what was tried.
  std::vector<std::string> tried;
  {
    std::lock_guard lock(override_mutex());
    if (const auto& o = project_root_override()) {
      tried.push_back(path_text(*o));
      if (is_valid_project_root(*o)) return *o;
    }
  }
  // A variable that is unset, not valid UTF-8 or only whitespace is passed over and does not
  // appear in the error's list.
  if (const char* env = std::getenv("TANDRELL_PROJECT_ROOT"); env && is_valid_utf8(env)) {
    std::string trimmed = trim_unicode_whitespace(env);
    if (!trimmed.empty()) {
      tried.push_back(trimmed);
      if (is_valid_project_root(trimmed)) return fs::path(trimmed);
    }
  }
  fs::path kiosk_root = STUDIO_KIOSK_PROJECT_ROOT;
  tried.push_back(path_text(kiosk_root));
  if (is_valid_project_root(kiosk_root)) return kiosk_root;

  return std::unexpected(fmt::format(
      "Project root not found. Expected modules/lerobot-halvex in one of: {}. Set TANDRELL_PROJECT_ROOT to override.",
      debug_list(tried)));
}

// Returns the trimmed value, so callers must join the result and not their input: " bot1 " comes
// back as "bot1", while "a/b" and ".." fail. `field` serves only to word the error.
std::expected<std::string, std::string> DirectoryService::validate_path_segment(std::string_view value,
                                                                                std::string_view field) {
  std::string trimmed = trim_unicode_whitespace(value);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} cannot be empty", field));
  if (trimmed == "." || trimmed == "..")
    return std::unexpected(fmt::format("Invalid {}: relative path segment is not allowed", field));
  // The length is given explicitly because a plain C string would end at the null byte and leave
  // it out of the set.
  if (trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::unexpected(fmt::format("Invalid {}: path separators and null bytes are not allowed", field));
  return trimmed;
}

std::expected<std::string, std::string> DirectoryService::validate_nickname(std::string_view value) {
  auto nickname = validate_path_segment(value, "nickname");
  if (!nickname) return nickname;
  // Refused here rather than stored: every write of the robot's files would fail after.
  if (nickname->size() > kMaxNicknameBytes)
    return std::unexpected(
        fmt::format("Invalid nickname: names longer than {} bytes are not allowed", kMaxNicknameBytes));
  for (std::string_view shared : kSharedCacheFolders)
    if (*nickname == shared)
      return std::unexpected(fmt::format("Invalid nickname: '{}' is a folder shared by all robots", shared));
  return nickname;
}

PathResult DirectoryService::get_lerobot_halvex_dir() {
  auto root = get_current_dir();
  if (!root) return root;
  return *root / "modules" / "lerobot-halvex";
}

PathResult DirectoryService::get_virtual_env_bin_path() {
  auto dir = get_lerobot_halvex_dir();
  if (!dir) return dir;
  return *dir / ".venv" / "bin";
}

PathResult DirectoryService::get_dataset_sync_dir() {
  auto root = get_current_dir();
  if (!root) return root;
  return *root / "modules" / "lerobot-dataset-sync";
}

PathResult DirectoryService::get_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // HOME unset or empty: the user database's entry for our user id.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when there is no fixed limit, hence the fallback size. The strings in
  // `entry` point into this buffer, so the directory is copied into a path before the buffer goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user id without an entry also gives a return value of 0, with `found` left null, so both
  // have to be tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::unexpected(std::string("Could not determine home directory"));
}

PathResult DirectoryService::get_lerobot_cache_dir() {
  auto home = get_home_dir();
  if (!home) return home;
  return *home / ".cache" / "huggingface" / "lerobot";
}

PathResult DirectoryService::get_robot_config_path(std::string_view nickname) {
  // The name is checked before the home directory is looked up, so a bad nickname is reported even
  // where no home is known.
  auto nick = validate_path_segment(nickname, "nickname");
  if (!nick) return std::unexpected(nick.error());
  auto cache = get_lerobot_cache_dir();
  if (!cache) return cache;
  return *cache / *nick / "config.json";
}

PathResult DirectoryService::get_remote_config_path(std::string_view nickname) {
  auto nick = validate_path_segment(nickname, "nickname");
  if (!nick) return std::unexpected(nick.error());
  auto cache = get_lerobot_cache_dir();
  if (!cache) return cache;
  return *cache / *nick / "remote_config.json";
}

PathResult DirectoryService::get_robot_calibration_path(std::string_view robot_type, std::string_view filename) {
  auto type = validate_path_segment(robot_type, "robot_type");
  if (!type) return std::unexpected(type.error());
  auto file = validate_path_segment(filename, "filename");
  if (!file) return std::unexpected(file.error());
  auto cache = get_lerobot_cache_dir();
  if (!cache) return cache;
  return *cache / "calibration" / "robots" / *type / *file;
}

// Names the model folder after the last part of the id that is not blank: "org/model/" first
// yields the empty text after the final slash, then "model". The owner is dropped, so ids that
// differ only in it share a folder.
PathResult DirectoryService::get_lerobot_ai_model_repository_path(std::string_view repo_id) {
  auto cache = get_lerobot_cache_dir();
  if (!cache) return cache;
  std::string_view chosen = repo_id;
  std::size_t end = repo_id.size();
  while (true) {
    // rfind includes its start position, so end - 1 skips the slash already handled. With `end` at
    // 0 no text is left, and the next line discards whatever the search found.
    std::size_t slash = repo_id.rfind('/', end == 0 ? std::string_view::npos : end - 1);
    if (end == 0) slash = std::string_view::npos;
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view part = repo_id.substr(start, end - start);
    if (!blank(part)) {
      chosen = part;
      break;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  // If each part was blank, `chosen` is still the whole id and fails here: "" as empty, "//" for
  // its separators.
  auto name = validate_path_segment(chosen, "repo_id");
  if (!name) return std::unexpected(name.error());
  return *cache / "ai_models" / *name;
}

PathResult DirectoryService::get_lerobot_ai_model_path(std::string_view repo_id, std::string_view model_name) {
  auto model = validate_path_segment(model_name, "model_name");
  if (!model) return std::unexpected(model.error());
  auto repo = get_lerobot_ai_model_repository_path(repo_id);
  if (!repo) return repo;
  return *repo / *model;
}

}  // namespace studio
