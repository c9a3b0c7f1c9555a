#pragma once
// Bringing the robot's own checkout up to date (the kiosk update: fetch, hard reset to the
// update ref, submodules, the newest library release, the robot's setup script) or
// re-initialising the library fork and its Python dependencies (the kiosk repair). One job at
// a time runs in the background; it reports each step and each output line of its children
// as "kiosk:setup-progress" events and into the polled record.
//
//   if (auto begun = KioskUpdateService::begin(app, "app"); !begun) return begun;
//   ... on a pool thread: KioskUpdateService::finish(app, KioskUpdateService::update_kiosk(app));
//
// The robot's setup script runs as administrator (`sudo -n`, never asking for a password).
// Before the job fetches, checks out or runs anything, it makes sure that every address its
// git steps will fetch from is reached over https or ssh (kiosk_remote_check.hpp): code
// fetched over a transport anyone on the way can change is never run with those rights, and
// a refused update leaves the checkout as it was.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/process/child_process.hpp"
#include "services/setup/kiosk_release_tags.hpp"
#include "services/setup/kiosk_remote_check.hpp"
#include "services/setup/setup_progress.hpp"

namespace studio {

class Application;

// Same ten fields and keys as the desktop record; `action` is "app" or "modules".
using KioskUpdateProgress = DesktopSetupProgress;

// The kiosk update record an application keeps.
struct KioskUpdateRecord : SetupProgressRecord {
  KioskUpdateRecord();
};

namespace KioskUpdateService {

inline constexpr std::string_view kProgressEvent = "kiosk:setup-progress";
inline constexpr std::string_view kLibraryDir = "modules/lerobot-halvex";

// Percent of the kiosk table for an action ("app", "modules"), a step and a status.
std::optional<std::uint8_t> kiosk_step_percent(std::string_view action, std::string_view step,
                                               std::string_view status);

// The application's record and its bookkeeping.
SetupProgressRecord& progress_record(Application& app);
// Fails with "A kiosk update is already running." while a job runs.
std::expected<void, std::string> begin(Application& app, std::string_view action);
void finish(Application& app, const SetupOutcome& outcome);
KioskUpdateProgress progress(Application& app);
void record_progress(Application& app, const SetupProgress& step);

void emit_step(const ProgressCallback& callback, std::string_view step, std::string_view status,
               std::optional<std::string_view> message);
// Records the line as a "log" step, then emits it.
void emit_log(Application& app, std::string_view line);
// Records each step record, then emits it.
ProgressCallback kiosk_callback(Application& app);

// TANDRELL_KIOSK_UPDATE_REF trimmed, or "origin/main".
std::string update_ref();

SetupOutcome update_kiosk(Application& app);
SetupOutcome repair_lerobot(Application& app);
std::expected<LatestTagInfo, std::string> checkout_latest_lerobot_tag(Application& app,
                                                                      const std::filesystem::path& checkout,
                                                                      const ProgressCallback& report);
SetupOutcome run_kiosk_setup(Application& app, const std::filesystem::path& checkout);
// "$ label", every non-empty output line and "label completed" through emit_log; a failure
// carries the child's last 20 output lines.
SetupOutcome run_streaming_command(Application& app, SpawnOptions command, const std::filesystem::path& dir,
                                   std::string_view label);

}  // namespace KioskUpdateService
}  // namespace studio
