#pragma once
// The desktop setup commands: install status and repair, module reset, the background
// repair/update with its polled progress, desktop extras, and the library and application
// update checks. Long work runs on the blocking pool; install-type work one at a time.
#include <expected>
#include <optional>
#include <string>

#include "core/command_table.hpp"

namespace studio {

class Application;

namespace SetupController {

CommandResult setup_check(Application& app);
CommandResult setup_run(Application& app, std::optional<bool> force);
CommandResult setup_reset(Application& app);
std::expected<void, std::string> desktop_setup_start(Application& app, const std::string& action,
                                                     std::optional<bool> force);
CommandResult desktop_setup_progress(Application& app);
CommandResult setup_desktop_extras_check(Application& app);
CommandResult setup_desktop_extras_run(Application& app);
CommandResult check_lerobot_update(Application& app);
CommandResult desktop_update_check();
CommandResult debug_check_updates(Application& app);

}  // namespace SetupController
}  // namespace studio
