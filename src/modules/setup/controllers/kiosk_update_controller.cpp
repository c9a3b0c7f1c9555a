/*
 * Connects the kiosk commands to KioskUpdateService. Repair and update share start_job, which
 * claims the progress record, hands the work to the blocking pool and returns at once; the outcome
 * reaches callers through the polled progress. The update check also runs on the pool, but its
 * command waits for the answer.
 */
#include "modules/setup/controllers/kiosk_update_controller.hpp"

#include <exception>

#include "core/application.hpp"
#include "services/setup/kiosk_update_check.hpp"
#include "services/setup/kiosk_update_service.hpp"

namespace studio::KioskUpdateController {

namespace {

// Claims the record, then runs the job on the blocking pool; nobody waits for it.
std::expected<void, std::string> start_job(Application& app, std::string_view action, SetupOutcome (*job)(Application&)) {
  // Claiming comes before spawning, so a refused start goes straight back to the caller and no job
  // runs.
  if (auto begun = KioskUpdateService::begin(app, action); !begun) return begun;
  (void)app.runtime().spawn_blocking([&app, job] {
    SetupOutcome outcome;
    try {
      outcome = job(app);
    } catch (const std::exception& ex) {
      outcome = std::unexpected(std::string("Kiosk update failed: ") + ex.what());
    }
    // Reached after a returned outcome and after a std::exception alike, so a thrown failure also
    // ends up in the record.
    KioskUpdateService::finish(app, outcome);
  });
  return {};
}

}  // namespace

std::expected<void, std::string> kiosk_setup_repair(Application& app) {
  return start_job(app, "modules", &KioskUpdateService::repair_lerobot);
}

std::expected<void, std::string> kiosk_setup_update(Application& app) {
  return start_job(app, "app", &KioskUpdateService::update_kiosk);
}

CommandResult kiosk_update_check(Application& app) {
  auto future = app.runtime().spawn_blocking([&app] { return KioskUpdateService::check_updates(app); });
  try {
    // get() blocks until the task ends and rethrows what it threw, which the handlers below turn
    // into an error reply.
    return encode_result(future.get());
  } catch (const std::exception& ex) {
    return std::unexpected(std::string("Kiosk update check failed: ") + ex.what());
  } catch (...) {
    return std::unexpected(std::string("Kiosk update check failed: unknown error"));
  }
}

CommandResult kiosk_update_progress(Application& app) { return write_json(KioskUpdateService::progress(app)); }

}  // namespace studio::KioskUpdateController
