#pragma once
// The robot's own access point: started through its script, asked about through nmcli, and its
// name and password kept in an owner-only settings file for the frontend's form.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_codec.hpp"

namespace studio {

struct AccessPointCredentials {
  std::string ssid;
  std::string password;

  bool operator==(const AccessPointCredentials&) const = default;
};

template <>
struct RecordFields<AccessPointCredentials> {
  static constexpr std::string_view name = "AccessPointCredentials";
  static constexpr auto fields = std::make_tuple(field("ssid", &AccessPointCredentials::ssid),
                                                 field("password", &AccessPointCredentials::password));
};

namespace AccessPointService {

// The access point's address, or null when the script gave none.
std::expected<std::optional<std::string>, std::string> set_access_point(const std::string& ssid,
                                                                        const std::string& password);
std::expected<bool, std::string> is_access_point_active();
std::expected<void, std::string> validate_credentials(std::string_view ssid, std::string_view password);
std::expected<std::filesystem::path, std::string> credentials_file_path();
std::expected<void, std::string> save_access_point_credentials(const std::string& ssid, const std::string& password);
std::expected<std::optional<AccessPointCredentials>, std::string> get_saved_access_point_credentials();

}  // namespace AccessPointService
}  // namespace studio
