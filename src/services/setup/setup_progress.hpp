#pragma once
// Progress of the long setup operations. An operation only calls `emit_step` with the callback
// its caller handed in; the callback decides where a step record goes: out as an event, into
// the polled desktop record, or both.
//
//   auto report = LocalSetupService::desktop_runtime_callback(app);  // records, then emits
//   LocalSetupService::emit_step(report, "download", "started", "Downloading lerobot-halvex");
//
// The desktop record is one per application. `begin_desktop_setup` claims it (one running
// operation at a time), `finish_desktop_setup` closes it, and `desktop_setup_progress` copies
// it for a poll. Its lock is held only while copying, never while emitting or doing I/O.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_codec.hpp"

namespace studio {

class Application;

// One step record, also the payload of the progress events.
struct SetupProgress {
  std::string step;
  std::string status;  // "started", "success", "error", or "log" for an output line
  std::optional<std::string> message;
};

template <>
struct RecordFields<SetupProgress> {
  static constexpr std::string_view name = "SetupProgress";
  static constexpr auto fields = std::make_tuple(field("step", &SetupProgress::step),
                                                 field("status", &SetupProgress::status),
                                                 field("message", &SetupProgress::message));
};

using ProgressCallback = std::function<void(SetupProgress)>;

// The polled state of one operation; the kiosk update keeps a record of the same shape.
struct DesktopSetupProgress {
  bool running = false;
  std::optional<std::string> action;
  std::optional<std::string> step;
  std::optional<std::string> status;
  std::uint8_t percent = 0;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::uint64_t> started_at;       // ms since the Unix epoch
  std::optional<std::uint64_t> step_started_at;  // ms since the Unix epoch
  std::vector<std::string> log;                  // oldest first, at most kMaxLogLines
};

template <>
struct RecordFields<DesktopSetupProgress> {
  static constexpr std::string_view name = "DesktopSetupProgress";
  static constexpr auto fields = std::make_tuple(
      field("running", &DesktopSetupProgress::running), field("action", &DesktopSetupProgress::action),
      field("step", &DesktopSetupProgress::step), field("status", &DesktopSetupProgress::status),
      field("percent", &DesktopSetupProgress::percent), field("message", &DesktopSetupProgress::message),
      field("error", &DesktopSetupProgress::error), field("startedAt", &DesktopSetupProgress::started_at),
      field("stepStartedAt", &DesktopSetupProgress::step_started_at), field("log", &DesktopSetupProgress::log));
};

// Success, or the failure text of the operation.
using SetupOutcome = std::expected<void, std::string>;

// What tells the desktop record and the kiosk update record apart.
struct ProgressRecordRules {
  std::string_view already_running;  // the text of a refused begin
  // Percent for the record's action, a step and a status; nullopt leaves it unchanged.
  std::optional<std::uint8_t> (*percent)(std::string_view action, std::string_view step, std::string_view status);
  // The kiosk record also takes step records that arrive while nothing runs.
  bool records_while_idle = false;
};

// A progress record with its bookkeeping rules; the clock is injectable for tests. The
// desktop record and the kiosk update record of an application are instances of it.
class SetupProgressRecord {
 public:
  static constexpr std::size_t kMaxLogLines = 2000;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static const ProgressRecordRules kDesktopRules;

  explicit SetupProgressRecord(Clock clock = [] { return std::chrono::system_clock::now(); },
                               const ProgressRecordRules& rules = kDesktopRules);

  // Applies one step record; with the desktop rules ignored while no operation is running.
  void record(const SetupProgress& progress);
  // Fails with the rules' "already running" text while one runs.
  std::expected<void, std::string> begin(std::string_view action);
  void finish(const SetupOutcome& outcome);
  DesktopSetupProgress snapshot() const;

 private:
  std::uint64_t now_ms() const;

  Clock clock_;
  const ProgressRecordRules& rules_;
  mutable std::mutex mutex_;
  DesktopSetupProgress state_;
};

// The desktop record an application keeps.
struct DesktopSetupRecord : SetupProgressRecord {};

namespace LocalSetupService {

void emit_step(const ProgressCallback& callback, std::string_view step, std::string_view status,
               std::optional<std::string_view> message);

// Percent for a step and status from the desktop step table; nullopt leaves it unchanged.
std::optional<std::uint8_t> desktop_step_percent(std::string_view step, std::string_view status);

// The application's desktop record.
SetupProgressRecord& desktop_progress_record(Application& app);
void record_desktop_progress(Application& app, const SetupProgress& progress);
// One output line: step "log", status "log".
void record_desktop_log(Application& app, std::string_view line);
std::expected<void, std::string> begin_desktop_setup(Application& app, std::string_view action);
void finish_desktop_setup(Application& app, const SetupOutcome& outcome);
DesktopSetupProgress desktop_setup_progress(Application& app);

// Records into the desktop record, then emits "setup:progress".
ProgressCallback desktop_runtime_callback(Application& app);
// Emits "setup:desktop-extras-progress"; nothing is kept.
ProgressCallback desktop_extras_callback(Application& app);

}  // namespace LocalSetupService
}  // namespace studio
