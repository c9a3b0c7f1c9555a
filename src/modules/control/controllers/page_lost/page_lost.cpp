#include "modules/control/controllers/page_lost/page_lost.hpp"

#include <fmt/format.h>

#include "core/application.hpp"
#include "modules/control/services/kiosk_control/kiosk_manual_drive_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"
#include "services/log/log_service.hpp"

namespace studio {

void release_keys_of_lost_page(Application& app, const WindowEvent& event) {
  std::vector<std::string> failures;
  std::size_t bridges = 0;
  std::size_t key_files = 0;
  // Only registries that exist: none was made for a kind that never ran.
  if (auto drive = app.state<KioskManualDriveProcess>())
    bridges = KioskManualDriveService::release_all_keys(*drive, &failures);
  auto teleop = app.state<RemoteTeleopProcess>();
  auto record = app.state<RemoteRecordProcess>();
  if (teleop && record) key_files = RemoteTeleopService::release_all_keys(*teleop, *record, &failures);

  std::string line = fmt::format(
      "The page of window {} was lost ({}); every held key was released: {} manual drive bridge(s), {} key-state "
      "file(s)",
      event.window_label, event.detail.empty() ? "unknown reason" : event.detail, bridges, key_files);
  for (const auto& failure : failures) line += "; not released: " + failure;
  LogService::print_line(line);
  (void)LogService::write_app_log_line(app, kWindowLogFile, "window", line);
}

void log_page_given_up(Application& app, const WindowEvent& event) {
  std::string line = fmt::format("The page of window {} is not loaded again: {}", event.window_label, event.detail);
  LogService::print_line(line);
  (void)LogService::write_app_log_line(app, kWindowLogFile, "window", line);
}

}  // namespace studio
