// The studio's entry point: the real window when the GTK shell is built in.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "main/app_paths.hpp"
#include "main/startup.hpp"
#include "main/kiosk_supervisor.hpp"
#include "services/process/comeback_notice.hpp"
#include "services/process/orphan_record.hpp"
#include "services/process/orphan_watch.hpp"

#if STUDIO_HAVE_GTK_SHELL
#include "shell/gtk/comeback_pause_screen.hpp"
#include "shell/gtk/gtk_shell.hpp"
#else
#include "shell/headless/headless_shell.hpp"
#endif

int main(int argc, char** argv) {
  // First, before any thread: this executable may have been started as the watcher.
  studio::run_orphan_watch_if_asked(argc, argv);
  std::vector<std::string> args(argv, argv + argc);
  auto data_dir = studio::default_app_data_dir(studio::kAppIdentifier);
  // Or as the screen its supervisor shows while the studio is down.
  if (const auto pause = studio::comeback_pause_screen_asked(argc, argv)) {
#if STUDIO_HAVE_GTK_SHELL
    if (data_dir) {
      // The watcher writes its record as it starts its stops, which may be after the screen is
      // up: read until it is there, and left for the next studio to take.
      auto record = *data_dir / studio::kOrphanRecordFile;
      std::optional<std::vector<std::string>> stopped;
      return studio::run_comeback_pause_screen(
          pause->starts_at, [record, dead = pause->dead_studio, stopped](std::chrono::milliseconds left,
                                                                          const std::string& time_of_day) mutable {
            if (!stopped) stopped = studio::read_orphan_record(record, dead);
            return studio::ComebackPauseText{studio::comeback_pause_text(stopped, left, time_of_day),
                                             stopped.has_value()};
          });
    }
#endif
    return 0;
  }
  // Then, still before any thread: a kiosk comes back after a death without a quit.
  const char* mode = std::getenv("TANDRELL_APP_MODE");
  const bool supervised = studio::take_supervisor_notice().has_value();
  const auto comeback_of = studio::take_comeback_of();
  if (!supervised && studio::decide_kiosk_mode(mode ? std::optional<std::string>(mode) : std::nullopt, args))
    studio::supervise_comebacks(args, data_dir ? std::optional(*data_dir / "logs") : std::nullopt);
  studio::start_orphan_watch();
  // Under the supervisor a death is followed by a comeback, whose page says what it cut short.
  if (supervised && data_dir) {
    const auto record = *data_dir / studio::kOrphanRecordFile;
    // Read at every start, so a record of an older death is never taken for a later one's.
    const auto stopped = studio::take_orphan_record(record, comeback_of.value_or(0));
    if (comeback_of) studio::hold_comeback_notice(studio::comeback_notice_text(stopped));
    std::error_code ignored;
    std::filesystem::create_directories(*data_dir, ignored);
    studio::leave_orphan_record(record);
  }
  // A kiosk whose main loop hangs holds the arms and a frozen screen: it is ended as a crash
  // and its supervisor brings it back. The bound outlasts the longest stop that runs on the
  // loop (a recording's save, thirty seconds, and its reaps).
  if (supervised) studio::set_orphan_watchdog(std::chrono::seconds(60));
#if STUDIO_HAVE_GTK_SHELL
  studio::GtkShell shell(argc, argv, data_dir ? std::optional(*data_dir) : std::nullopt);
#else
  std::cerr << "This build has no window shell; running headless.\n";
  studio::HeadlessShell shell(data_dir ? std::optional(*data_dir) : std::nullopt);
#endif
  return studio::run_studio(shell, args, {std::cout, std::cerr});
}
