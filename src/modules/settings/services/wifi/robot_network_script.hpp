#pragma once
// The robot's own network scripts (leave the access point and join Wi-Fi, or start the access
// point), run through sudo from the robot application directory; each prints one JSON reply.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace studio {

// TANDRELL_ROBOT_APP_DIR, else the built-in kiosk project root.
std::filesystem::path robot_app_dir();

struct RobotScriptCall {
  std::string_view script;  // "set_wifi.py"
  std::string ssid;
  // The scripts take the password as "--password": their interface, which puts it on the
  // script's command line (visible to the system's process list and sudo's log).
  std::optional<std::string> password;
  // The failure text without an "ERROR:" line, "{}" taking the exit status.
  std::string_view status_failure;
};

// The reply object of a script that ended with "status": "SUCCESS", or the user-facing error.
std::expected<Json, std::string> run_robot_network_script(const RobotScriptCall& call);

// Reads a script's output after it ended: the "ERROR:" line rules, then the JSON reply and its
// status. Pure, for the tests.
std::expected<Json, std::string> read_robot_script_reply(bool succeeded, std::string_view exit_status,
                                                         std::string_view out, std::string_view err,
                                                         std::string_view status_failure);

}  // namespace studio
