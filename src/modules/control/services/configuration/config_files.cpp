/*
 * Loads and saves a robot's two JSON settings files and supplies defaults where one is absent.
 * Both readers follow the same order: resolve the path, take the robot-files lock, check for a
 * nickname a rename has given up, create the directory, then look at the file. They differ on
 * damaged content: read_config reports it and leaves the file alone, while read_remote_config
 * moves it to a backup and writes defaults in its place.
 */
#include "modules/control/services/configuration/config_files.hpp"

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "common/text.hpp"
#include "modules/control/services/configuration/robot_file.hpp"
#include "services/directory/directory_service.hpp"
#include "services/robot_files/robot_files_service.hpp"

namespace studio::ConfigurationService {
namespace fs = std::filesystem;

namespace {

// A read for the nickname a rename has just left, still on its way: the files went with the
// robot, and defaults written here would bring back the folder the rename emptied.
bool left_behind(std::string_view nickname, const fs::path& file) {
  if (!RobotFilesService::nickname_retired(nickname)) return false;
  auto present = RobotFile::exists(file);
  // A failed look counts as not left behind, so the reader goes on to its own checks and reports
  // the error there.
  return present && !*present;
}

}  // namespace

Config create_default_config() {
  Config config;
  config.leader_arms.emplace("main", Arm{"COM18"});
  config.follower_arms.emplace("main", Arm{"COM21"});
  // Values follow the member order of Camera: index 0, 30 fps, 640 wide, 480 high.
  config.cameras.emplace("main", Camera{"opencv", 0, 30, 640, 480, "rgb"});
  return config;
}

RemoteConfig create_default_remote_config() {
  return RemoteConfig{"", "22", "COM3", "COM8", "keyboard", 30, false, true};
}

// Takes no lock itself; read_config calls it while holding the robot-files lock.
std::expected<void, std::string> write_config(std::string_view nickname, const Config& config) {
  auto path = DirectoryService::get_robot_config_path(nickname);
  if (!path) return std::unexpected(path.error());
  return RobotFile::write(*path, write_json(config));
}

std::expected<void, std::string> write_remote_config(std::string_view nickname, const RemoteConfig& config) {
  auto path = DirectoryService::get_remote_config_path(nickname);
  if (!path) return std::unexpected(path.error());
  return RobotFile::write(*path, write_json(config));
}

std::expected<Config, std::string> read_config(std::string_view nickname) {
  auto path = DirectoryService::get_robot_config_path(nickname);
  if (!path) return std::unexpected(path.error());
  // Held until the function returns, so the check for a retired nickname, the creation of defaults
  // and the read form one step for others who take this lock.
  auto files = RobotFilesService::lock_robot_files();
  if (left_behind(nickname, *path)) return create_default_config();
  // Has to come after the check above, since creating the directory would itself bring back a
  // folder that a rename moved away.
  if (auto made = RobotFile::create_directories(path->parent_path()); !made) return std::unexpected(made.error());

  auto present = RobotFile::exists(*path);
  // A file whose presence cannot be determined ends the read here; treating it as missing would
  // overwrite it with defaults.
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    Config defaults = create_default_config();
    if (auto written = write_config(nickname, defaults); !written) return std::unexpected(written.error());
    return defaults;
  }

  auto text = RobotFile::read_text(*path);
  if (!text) return std::unexpected(text.error());
  auto config = RobotFile::parse<Config>(*text);
  if (!config) return std::unexpected("Failed to parse config file: " + config.error());
  return config;
}

std::expected<RemoteConfig, std::string> read_remote_config(std::string_view nickname) {
  auto path = DirectoryService::get_remote_config_path(nickname);
  if (!path) return std::unexpected(path.error());
  auto files = RobotFilesService::lock_robot_files();
  if (left_behind(nickname, *path)) return create_default_remote_config();
  if (auto made = RobotFile::create_directories(path->parent_path()); !made) return std::unexpected(made.error());

  auto present = RobotFile::exists(*path);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    RemoteConfig defaults = create_default_remote_config();
    if (auto written = write_remote_config(nickname, defaults); !written) return std::unexpected(written.error());
    return defaults;
  }

  // A file that cannot be opened or read is reported as it is: only damaged content is
  // replaced, and never without keeping it.
  auto bytes = RobotFile::read_bytes(*path);
  if (!bytes) return std::unexpected(bytes.error());

  std::string reason;
  // Encoding is tested here rather than through read_text, whose single error text would not tell
  // an I/O failure, which must be returned, from bad content, which is replaced.
  if (!is_valid_utf8(*bytes)) {
    reason = std::string(RobotFile::kInvalidUtf8);
  } else {
    auto config = RobotFile::parse<RemoteConfig>(*bytes);
    if (config) return config;
    reason = "Failed to parse config file: " + config.error();
  }

  std::cerr << fmt::format("Remote config at '{}' is unreadable ({}). Recreating it with defaults.\n",
                           path_text(*path), reason);
  // The backup must succeed before the defaults are written, because that write replaces whatever
  // stands at the path. If it fails, the function returns and writes nothing.
  auto backup = RobotFile::keep_as_backup(*path, std::chrono::system_clock::now());
  if (!backup)
    return std::unexpected(fmt::format("Failed to recreate unreadable remote config ({}): {}", reason,
                                       "Failed to keep a backup: " + backup.error()));
  std::cerr << fmt::format("The unreadable remote config was kept as '{}'.\n", path_text(*backup));

  RemoteConfig defaults = create_default_remote_config();
  // Should this write fail, the old content is still in the backup, and the next read finds no
  // file and tries the defaults again.
  if (auto written = write_remote_config(nickname, defaults); !written)
    return std::unexpected(fmt::format("Failed to recreate unreadable remote config ({}): {}", reason, written.error()));
  return defaults;
}

}  // namespace studio::ConfigurationService
