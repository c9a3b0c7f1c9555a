#pragma once
// The robot's system information and its login account: network address, board temperature,
// battery, the account's name and password, and the marker that the password was changed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_codec.hpp"
#include "modules/status/services/battery/battery_data.hpp"
#include "modules/status/services/battery/battery_service.hpp"

namespace studio {

struct SystemInfo {
  std::string ip_address;
  std::string temperature;
  BatteryData battery_data;
};

template <>
struct JsonCodec<SystemInfo> {
  static Json write(const SystemInfo& info);
};

// Where the readings come from; tests point them at files of their own.
struct SystemSources {
  std::filesystem::path route_table = "/proc/net/route";
  std::filesystem::path thermal_zone = "/sys/class/thermal/thermal_zone0/temp";
};

namespace KioskSystemService {

// The IPv4 address of the default route's interface, or "Disconnected".
std::string current_ip_address(const SystemSources& sources = {});
// "47.2°C" from the thermal zone, or "Unknown".
std::string current_temperature(const SystemSources& sources = {});
SystemInfo get_system_info(BatteryReader& battery_reader, const SystemSources& sources = {});

// The account this program runs as.
std::string get_pi_username();
// Sets the password of the account `get_pi_username` reports, through `sudo -n chpasswd`
// with the pair on its standard input; the password is never logged or put on a command line.
std::expected<std::string, std::string> set_pi_password(const std::optional<std::string>& username,
                                                        const std::string& password);

std::filesystem::path get_ssh_password_status_file_path();
bool get_ssh_password_changed_status();
std::expected<void, std::string> set_ssh_password_changed_status(bool changed);

}  // namespace KioskSystemService
}  // namespace studio
