#include "main/startup.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <expected>
#include <iostream>

#include "common/app_version.hpp"
#include "common/text.hpp"
#include "database/database_manager.hpp"
#include "web/app_context.hpp"
#include "main/command_registry.hpp"
#include "core/command_table.hpp"
#include "main/setup_hook.hpp"
#include "modules/control/controllers/page_lost/page_lost.hpp"
#include "modules/control/controllers/session_quit/session_quit.hpp"
#include "modules/control/services/kiosk_control/kiosk_state.hpp"
#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "modules/dataset_sync/services/dataset_sync_hand_off.hpp"
#include "modules/settings/services/cloud_addresses.hpp"
#include "modules/settings/services/desktop_environment_service.hpp"
#include "modules/setup/services/desktop_update_check.hpp"
#include "services/http/http_client.hpp"
#include "services/process/child_process.hpp"
#include "services/process/orphan_watch.hpp"
#include "services/updater/self_update_service.hpp"

namespace studio {

bool decide_kiosk_mode(const std::optional<std::string>& app_mode_env, const std::vector<std::string>& argv) {
  if (app_mode_env && is_valid_utf8(*app_mode_env)) {
    std::string value = ascii_lowercase(trim_unicode_whitespace(*app_mode_env));
    if (value == "1" || value == "yes" || value == "true" || value == "kiosk") return true;
  }
  for (const auto& a : argv)
    if (a == "--kiosk") return true;
  return false;
}

namespace {

std::shared_ptr<SelfUpdater> make_self_updater(std::stop_token quit) {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return std::make_shared<SelfUpdateService>(SelfUpdateService::Settings{
      // The offer (`desktop_update_check`) and the install read the same manifest address.
      DesktopUpdateService::resolve_updater_manifest_url, build_settings().updater_pubkey, kAppVersion,
      error ? std::filesystem::path() : executable, SelfUpdateService::current_platform(), std::move(quit)});
}

// The context is built on a thread of its own with an 8 MiB stack, as the bundle tables it
// walks are large; the caller waits for it.
std::expected<AppContext, std::string> build_context_on_large_stack() {
  struct Job {
    std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->result = build_application_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "fatal: failed to spawn the application context thread\n";
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace

void configure_application(Application& app, bool kiosk, std::shared_ptr<KioskHostProcess> kiosk_host,
                           StartupStreams streams) {
  Shell& shell = app.shell();
  for (const char* plugin : {"dialog", "fs", "process", "opener", "shell", "updater"}) shell.add_plugin(plugin);

  app.set_setup_hook([kiosk, kiosk_host, streams](Application& a) { return run_setup_hook(a, kiosk, kiosk_host, streams); });
  app.set_window_event_hook([kiosk, &app](const WindowEvent& event) {
    if (event.kind == WindowEventKind::PageLost || event.kind == WindowEventKind::PageNotAnswering)
      release_keys_of_lost_page(app, event);
    if (event.kind == WindowEventKind::PageGivenUp) log_page_given_up(app, event);
    if (event.kind == WindowEventKind::StopPressed) stop_every_robot_operation(app, event);
    return !(kiosk && event.kind == WindowEventKind::CloseRequested);
  });

  app.set_running_operations_hook([&app] { return running_operation_names(app); });

  auto& states = app.states();
  states.manage(init_managed_processes<RemoteTeleopProcess>());
  states.manage(init_managed_processes<RemoteRecordProcess>());
  states.manage(init_managed_processes<RemoteReplayProcess>());
  states.manage(init_managed_processes<RemoteRolloutProcess>());
  states.manage(init_managed_processes<RemoteInferenceProcess>());
  states.manage(kiosk_host);
  states.manage(KioskManualDriveService::init_kiosk_manual_drive());
  states.manage(KioskPairingService::init_kiosk_pairing_state());
  // No request holds the quit, whoever made it and whatever token it carries.
  states.manage(std::make_shared<HttpClient::QuitWatch>(app.shutdown_token()));
  states.manage(make_self_updater(app.shutdown_token()));
  states.manage(std::shared_ptr<RecordingHandOff>(std::make_shared<DatasetSyncHandOff>(app)));

  register_all_commands(app.commands());
  register_session_quit_steps(app);
}

int run_studio(PageShell& shell, const std::vector<std::string>& argv, StartupStreams streams,
               std::function<void(Application&)> before_run) {
  // A write past the file-size limit is an error its writer reports (EFBIG), not the end of
  // the program.
  ::signal(SIGXFSZ, SIG_IGN);
  const char* env = std::getenv("TANDRELL_APP_MODE");
  bool kiosk = decide_kiosk_mode(env ? std::optional<std::string>(env) : std::nullopt, argv);
  // Descendants orphaned by a stopped child come to us and are reaped with its group.
  become_child_subreaper();
  streams.out << "kiosk_detected=" << (kiosk ? "true" : "false") << std::endl;

  int status = 0;
  {
    auto kiosk_host = KioskHostService::init_kiosk_host();
    Application app(shell);
    configure_application(app, kiosk, kiosk_host, streams);

    auto context = build_context_on_large_stack();
    if (!context) {
      streams.err << "error while building the application context: " << context.error() << std::endl;
      std::exit(101);
    }
    if (before_run) before_run(app);
    status = shell.run(app, *context);
    // The window is gone, but the runtime, the database and the events still serve the stops:
    // every supervised child ends as its stop says before the application is torn down.
    app.quit();
  }
  // Last, once the application and all its states are gone (what their teardown stops, too):
  // the watcher then sweeps whatever of ours is still marked. A restarted program is unmarked.
  end_orphan_watch();
  return status;
}

}  // namespace studio
