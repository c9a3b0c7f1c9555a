#pragma once
// The kiosk update commands: start an update or a repair of the robot's checkout in the
// background, poll its progress, and check whether either checkout is behind its releases.
#include <expected>
#include <string>

#include "core/command_table.hpp"

namespace studio {

class Application;

namespace KioskUpdateController {

std::expected<void, std::string> kiosk_setup_repair(Application& app);
std::expected<void, std::string> kiosk_setup_update(Application& app);
CommandResult kiosk_update_check(Application& app);
CommandResult kiosk_update_progress(Application& app);

}  // namespace KioskUpdateController
}  // namespace studio
