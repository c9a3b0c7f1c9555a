#pragma once
// Finding or putting in place the `uv` program every library command runs through: the
// managed copy under <app data>/bin, a copy among the resource files, the user's program
// paths, and as a last resort the uv project's installer, run only after its digest matched.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace studio {

class Application;

// Where the installer script comes from and what it must hash to. The defaults are build
// settings; tests point the address at a loopback server.
struct UvInstallerSource {
  std::string url;
  std::string sha256;  // 64 hexadecimal characters; empty means the installer never runs
  bool https_only = true;  // also for redirects
};

// The installer address and digest the application was built with.
UvInstallerSource default_uv_installer_source();

namespace LocalSetupService {

std::expected<std::filesystem::path, std::string> resolve_uv_binary(Application& app);
std::expected<std::filesystem::path, std::string> ensure_uv_binary(Application& app,
                                                                   const std::filesystem::path& app_data_dir);
std::expected<std::filesystem::path, std::string> ensure_uv_binary(Application& app,
                                                                   const std::filesystem::path& app_data_dir,
                                                                   const UvInstallerSource& installer);

std::optional<std::filesystem::path> find_binary_in_path();
// A `--version` probe that hangs (a broken or hostile program) is stopped after this long and
// the program counts as unusable.
inline constexpr std::chrono::seconds kVersionProbeLimit{10};
bool is_command_usable(const std::filesystem::path& path, std::chrono::milliseconds limit = kVersionProbeLimit);
std::expected<void, std::string> ensure_executable(const std::filesystem::path& path);

// The installer step alone: the program it put in place, or nothing when any step failed.
std::optional<std::filesystem::path> install_uv_with_installer(const std::filesystem::path& app_data_dir,
                                                               const UvInstallerSource& installer);

}  // namespace LocalSetupService
}  // namespace studio
