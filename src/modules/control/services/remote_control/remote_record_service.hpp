#pragma once
// Recording: the library's recording program captures episodes of a dataset; its stop asks
// the program through the key-state file to finish and save, and a cleanly saved dataset is
// handed to dataset sync.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "modules/control/services/remote_control/remote_record_config.hpp"

namespace studio {

class Application;
class Connection;

namespace RemoteRecordService {

std::expected<void, std::string> validate_config(const RemoteRecordConfig& config);
// The twenty-one arguments after the uv program.
std::vector<std::string> build_command_args(const RemoteRecordConfig& config, const std::filesystem::path& key_state_file);
std::string start_line(const RemoteRecordConfig& config);
void emit_record_info(Application& app, std::string_view nickname, std::string_view message);

std::expected<std::string, std::string> start_record(Application& app, const std::shared_ptr<RemoteRecordProcess>& registry,
                                                     std::shared_ptr<Connection> db, const RemoteRecordConfig& config);
std::string stop_record(Application& app, RemoteRecordProcess& registry, std::shared_ptr<Connection> db,
                        const std::string& nickname);

}  // namespace RemoteRecordService
}  // namespace studio
