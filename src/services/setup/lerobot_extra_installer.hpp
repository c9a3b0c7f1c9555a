#pragma once
// Installing the fork into its virtual environment as an editable package with extras
// ("tandrell-desktop", "tandrell-desktop,xvla"), through `uv pip install` and the setup
// command runner, with one retry without uv's cache when a git checkout collided with a
// leftover directory.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace studio {
class Application;
}

namespace studio::LocalSetupService {

// Fails with "Failed to install lerobot-halvex package `<extras>`: <error>".
std::expected<void, std::string> install_lerobot_extra(Application& app, const std::filesystem::path& uv,
                                                       const std::filesystem::path& lerobot_dir,
                                                       const std::filesystem::path& python, std::string_view extras);
std::expected<void, std::string> run_uv_pip_install(Application& app, const std::filesystem::path& uv,
                                                    const std::filesystem::path& lerobot_dir,
                                                    const std::filesystem::path& python, std::string_view extras,
                                                    bool clean_cache, std::string_view label);

}  // namespace studio::LocalSetupService
