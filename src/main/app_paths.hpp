#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace studio {

// The per-user application data directory: $XDG_DATA_HOME/<identifier>, or
// ~/.local/share/<identifier>.
std::expected<std::filesystem::path, std::string> default_app_data_dir(std::string_view identifier);

inline constexpr std::string_view kAppIdentifier = "com.halvex.studio";

}  // namespace studio
