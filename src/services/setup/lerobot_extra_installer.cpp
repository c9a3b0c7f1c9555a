/*
 * Installs the library fork in editable mode into the Python it is given, starting from
 * install_lerobot_extra. That builds the label, calls run_uv_pip_install with uv's cache and, when
 * the error text points to a leftover checkout, once more without it.
 */
#include "services/setup/lerobot_extra_installer.hpp"

#include "common/text.hpp"
#include "services/setup/setup_command_runner.hpp"

namespace studio {

namespace {

// uv's report of a git clone whose destination directory was left over by an earlier run.
bool is_stale_checkout_error(const std::string& error) {
  // Matches on message text, so all three phrases must survive in the error that run_command
  // returns; lower-casing makes the match independent of capitals.
  std::string lower = ascii_lowercase(error);
  return lower.find("git operation failed") != std::string::npos &&
         lower.find("destination path") != std::string::npos &&
         lower.find("already exists and is not an empty directory") != std::string::npos;
}

}  // namespace

std::expected<void, std::string> LocalSetupService::run_uv_pip_install(Application& app,
                                                                       const std::filesystem::path& uv,
                                                                       const std::filesystem::path& lerobot_dir,
                                                                       const std::filesystem::path& python,
                                                                       std::string_view extras, bool clean_cache,
                                                                       std::string_view label) {
  std::vector<std::string> args = {"pip", "install"};
  if (clean_cache) args.push_back("--no-cache");
  // The dot is the fork's folder, passed as the working directory: extras "a,b" become the single
  // argument ".[a,b]".
  args.insert(args.end(), {"--python", python.string(), "-e", ".[" + std::string(extras) + "]"});
  return run_command(app, uv, args, lerobot_dir, label);
}

std::expected<void, std::string> LocalSetupService::install_lerobot_extra(Application& app,
                                                                          const std::filesystem::path& uv,
                                                                          const std::filesystem::path& lerobot_dir,
                                                                          const std::filesystem::path& python,
                                                                          std::string_view extras) {
  std::string label = "uv pip install " + std::string(extras);
  auto result = run_uv_pip_install(app, uv, lerobot_dir, python, extras, false, label);
  // Only this error earns a second run; --no-cache makes uv work in a temporary directory, where
  // the leftover one cannot be in the way.
  if (!result && is_stale_checkout_error(result.error()))
    result = run_uv_pip_install(app, uv, lerobot_dir, python, extras, true, label + " (clean-cache retry)");
  // After a retry this is the second run's error; the first one is gone.
  if (!result)
    return std::unexpected("Failed to install lerobot-halvex package `" + std::string(extras) + "`: " + result.error());
  return {};
}

}  // namespace studio
