/*
 * Keeps the state of a setup operation for polling and passes its steps on as events. `begin`
 * claims and clears the record, `record` folds steps and output lines into it, and `finish` closes
 * it; they and `snapshot` share one mutex, so a poll gets a consistent copy. The
 * `LocalSetupService` functions look up the application's record and forward to it. Steps arrive
 * through the callbacks: the runtime one records and then emits, the extras one only emits. With
 * the desktop rules, a step that comes before `begin` or after `finish` is dropped.
 */
#include "services/setup/setup_progress.hpp"

#include <algorithm>

#include "core/application.hpp"
#include "services/setup/setup_percent_rows.hpp"

namespace studio {

namespace {

constexpr std::string_view kAlreadyRunning = "A desktop runtime operation is already running.";

std::optional<std::uint8_t> desktop_percent(std::string_view, std::string_view step, std::string_view status) {
  return LocalSetupService::desktop_step_percent(step, status);
}

}  // namespace

const ProgressRecordRules SetupProgressRecord::kDesktopRules{kAlreadyRunning, &desktop_percent, false};

// The rules are kept by reference, so the object passed in must outlive the record.
SetupProgressRecord::SetupProgressRecord(Clock clock, const ProgressRecordRules& rules)
    : clock_(std::move(clock)), rules_(rules) {}

std::uint64_t SetupProgressRecord::now_ms() const {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge value as unsigned.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

void SetupProgressRecord::record(const SetupProgress& progress) {
  std::lock_guard lock(mutex_);
  if (!state_.running && !rules_.records_while_idle) return;
  if (progress.status == "log") {
    if (!progress.message) return;
    state_.log.push_back(*progress.message);
    if (state_.log.size() > kMaxLogLines) state_.log.erase(state_.log.begin());
    return;
  }
  // Must run before `step` is overwritten below. A second "started" for the same step keeps the
  // first start time.
  if (progress.status == "started" && state_.step != progress.step) state_.step_started_at = now_ms();
  state_.step = progress.step;
  state_.status = progress.status;
  state_.message = progress.message;
  // Never backwards: an update fetches and unpacks before it reports its reset done, and a
  // poll must not see the figure drop from 30 to 5.
  if (auto percent = rules_.percent(state_.action.value_or(""), progress.step, progress.status))
    state_.percent = std::max(state_.percent, *percent);
}

std::expected<void, std::string> SetupProgressRecord::begin(std::string_view action) {
  std::lock_guard lock(mutex_);
  // The check and the claim share one lock, so two callers cannot both start.
  if (state_.running) return std::unexpected(std::string(rules_.already_running));
  auto now = now_ms();
  // Clears the old log and error too, and sets percent to 0; `record` only raises percent, so a
  // leftover 100 would stick.
  state_ = DesktopSetupProgress{};
  state_.running = true;
  state_.action = std::string(action);
  state_.started_at = now;
  state_.step_started_at = now;
  return {};
}

void SetupProgressRecord::finish(const SetupOutcome& outcome) {
  std::lock_guard lock(mutex_);
  state_.running = false;
  if (outcome) {
    state_.percent = 100;
    state_.step = "complete";
    state_.status = "success";
    state_.error.reset();
  } else {
    // Step and percent stay as they were, so a poll still shows where the operation stopped.
    state_.status = "error";
    state_.error = outcome.error();
    state_.message = outcome.error();
  }
}

DesktopSetupProgress SetupProgressRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void LocalSetupService::emit_step(const ProgressCallback& callback, std::string_view step, std::string_view status,
                                  std::optional<std::string_view> message) {
  SetupProgress progress{std::string(step), std::string(status), std::nullopt};
  if (message) progress.message = std::string(*message);
  callback(std::move(progress));
}

std::optional<std::uint8_t> LocalSetupService::desktop_step_percent(std::string_view step, std::string_view status) {
  for (const auto& row : setup_percents::kDesktopRows) {
    if (row.step != step) continue;
    if (status == "started") return row.started;
    if (status == "success") return row.success;
    // Other statuses, such as "error", leave the percent where it is.
    return std::nullopt;
  }
  return std::nullopt;
}

SetupProgressRecord& LocalSetupService::desktop_progress_record(Application& app) {
  return *app.states().obtain<DesktopSetupRecord>();
}

void LocalSetupService::record_desktop_progress(Application& app, const SetupProgress& progress) {
  desktop_progress_record(app).record(progress);
}

void LocalSetupService::record_desktop_log(Application& app, std::string_view line) {
  record_desktop_progress(app, SetupProgress{"log", "log", std::string(line)});
}

std::expected<void, std::string> LocalSetupService::begin_desktop_setup(Application& app, std::string_view action) {
  return desktop_progress_record(app).begin(action);
}

void LocalSetupService::finish_desktop_setup(Application& app, const SetupOutcome& outcome) {
  desktop_progress_record(app).finish(outcome);
}

DesktopSetupProgress LocalSetupService::desktop_setup_progress(Application& app) {
  return desktop_progress_record(app).snapshot();
}

ProgressCallback LocalSetupService::desktop_runtime_callback(Application& app) {
  // Holds the application by reference, so the callback must not outlive it.
  return [&app](SetupProgress progress) {
    // Recorded before the event goes out, so a poll is never older than the last event.
    record_desktop_progress(app, progress);
    app.emit("setup:progress", write_json(progress));
  };
}

ProgressCallback LocalSetupService::desktop_extras_callback(Application& app) {
  return [&app](SetupProgress progress) { app.emit("setup:desktop-extras-progress", write_json(progress)); };
}

}  // namespace studio
