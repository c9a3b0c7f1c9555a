#include "modules/setup/controllers/setup_controller.hpp"

#include <exception>
#include <memory>

#include "core/application.hpp"
#include "modules/setup/services/desktop_update_check.hpp"
#include "services/setup/desktop_runtime_install.hpp"
#include "services/setup/setup_progress.hpp"

namespace studio::SetupController {

namespace {

// Runs `work` on the blocking pool and waits for it; a task that dies is reported.
template <class F>
CommandResult on_blocking_pool(Application& app, F work) {
  auto future = app.runtime().spawn_blocking(std::move(work));
  try {
    return encode_result(future.get());
  } catch (const std::exception& ex) {
    return std::unexpected(std::string("Setup task failed: ") + ex.what());
  } catch (...) {
    return std::unexpected(std::string("Setup task failed: unknown error"));
  }
}

// Install-type work holds the one install slot while it runs. The slot is let go inside the
// task, before its result is handed over: the pool destroys the task itself only after the
// waiting command has its answer, and a caller's next start must not find the slot still held.
template <class F>
CommandResult exclusive_on_blocking_pool(Application& app, F work) {
  auto slot = InstallSlot::claim(app);
  if (!slot) return std::unexpected(slot.error());
  return on_blocking_pool(app, [slot = std::shared_ptr<InstallSlot>(std::move(*slot)), work = std::move(work)]() mutable {
    auto held = std::move(slot);
    return work();
  });
}

}  // namespace

CommandResult setup_check(Application& app) {
  return on_blocking_pool(app, [&app] { return LocalSetupService::check_status(app); });
}

CommandResult setup_run(Application& app, std::optional<bool> force) {
  return exclusive_on_blocking_pool(app,
                                    [&app, force = force.value_or(false)] { return LocalSetupService::run_setup(app, force); });
}

CommandResult setup_reset(Application& app) {
  return exclusive_on_blocking_pool(app, [&app] { return LocalSetupService::reset_modules(app); });
}

std::expected<void, std::string> desktop_setup_start(Application& app, const std::string& action,
                                                     std::optional<bool> force) {
  if (action != "repair" && action != "update")
    return std::unexpected("Unsupported desktop runtime action: " + action);
  auto slot = InstallSlot::claim(app);
  if (!slot) return std::unexpected(slot.error());
  if (auto begun = LocalSetupService::begin_desktop_setup(app, action); !begun) return begun;
  // Nobody waits for the job; dropping its future does not block.
  (void)app.runtime().spawn_blocking(
      [&app, action, force = force.value_or(false), slot = std::shared_ptr<InstallSlot>(std::move(*slot))]() mutable {
        SetupOutcome outcome;
        try {
          outcome = action == "update" ? LocalSetupService::reset_modules(app) : LocalSetupService::run_setup(app, force);
        } catch (const std::exception& ex) {
          outcome = std::unexpected(std::string("Setup task failed: ") + ex.what());
        }
        slot.reset();  // free before the record says idle, so a caller seeing idle may start
        LocalSetupService::finish_desktop_setup(app, outcome);
      });
  return {};
}

CommandResult desktop_setup_progress(Application& app) {
  return write_json(LocalSetupService::desktop_setup_progress(app));
}

CommandResult setup_desktop_extras_check(Application& app) {
  return on_blocking_pool(app, [&app] { return LocalSetupService::check_desktop_extras(app); });
}

CommandResult setup_desktop_extras_run(Application& app) {
  return exclusive_on_blocking_pool(app, [&app] { return LocalSetupService::run_desktop_extras(app); });
}

CommandResult check_lerobot_update(Application& app) {
  return on_blocking_pool(app, [&app] { return LocalSetupService::check_lerobot_update(app); });
}

CommandResult desktop_update_check() { return write_json(DesktopUpdateService::desktop_update_check()); }

CommandResult debug_check_updates(Application& app) {
  return encode_result(DesktopUpdateService::debug_check_updates(app));
}

}  // namespace studio::SetupController
