/*
 * Prepares the application for either mode and fills the shared states that commands later read. A
 * database that cannot be opened or a discovery responder that cannot start is reported on the
 * error stream, and the hook still returns success. The database step is waited for, so its
 * outcome is settled before the window is shaped.
 */
#include "main/setup_hook.hpp"

#include <filesystem>

#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "main/startup_duties.hpp"
#include "modules/robot/services/owned_robot_service.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {

void shape_main_window(ShellWindow& window, bool kiosk) {
  (void)window.set_fullscreen(kiosk);
  (void)window.set_decorations(!kiosk);
  (void)window.set_resizable(!kiosk);
  (void)window.set_cursor_visible(!kiosk);
  if (kiosk) (void)window.eval(kKioskRedirectScript);
}

std::expected<void, std::string> run_setup_hook(Application& app, bool kiosk,
                                                std::shared_ptr<KioskHostProcess> kiosk_host,
                                                StartupStreams streams) {
  if (kiosk) {
    DirectoryService::set_project_root_override(STUDIO_KIOSK_PROJECT_ROOT);
  } else if (auto dir = app.app_data_dir()) {
    // Without a data directory, a desktop start sets no override.
    DirectoryService::set_project_root_override(*dir);
  }

  app.runtime().block_on([&] {
    auto database = DatabaseManager::create(app, Migrator::migrations());
    if (!database) {
      streams.err << "Failed to initialize database: " << database.error() << std::endl;
      // Leaves only this lambda: the set-up goes on with no DatabaseManager among the states.
      return;
    }
    streams.out << "Database initialized successfully" << std::endl;
    // Runs before the manager is shared with the states or the background duties.
    OwnedRobotService::settle_interrupted_renames(*database->connection());
    // Copied first, because the next statement moves the manager out of `database`.
    auto background_handle = *database;
    app.states().manage(std::make_shared<DatabaseManager>(std::move(*database)));
    streams.out << "Database manager added to app state" << std::endl;
    if (!kiosk) start_dataset_sync_startup_duties(app, std::move(background_handle));
  });

  if (auto window = app.shell().window("main"); window && window->is_webview()) shape_main_window(*window, kiosk);

  app.states().manage(std::make_shared<AppMode>(AppMode{kiosk}));

  if (kiosk) {
    if (auto started = start_kiosk_discovery_responder(app, kiosk_host); !started)
      streams.err << "Failed to start kiosk discovery responder: " << started.error() << std::endl;
  }
  return {};
}

}  // namespace studio
