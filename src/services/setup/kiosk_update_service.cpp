/*
 * Carries out the kiosk update and the kiosk repair as straight sequences of git commands followed
 * by the administrator setup script, returning at the first failure. Commands started here go
 * through run_streaming_command, which turns their output into log steps, while the jobs announce
 * their own steps through kiosk_callback. Both paths write to the one KioskUpdateRecord the
 * application keeps, then emit the event. The jobs call neither begin nor finish: the caller has
 * to claim the record first and pass the job's outcome to finish afterwards.
 */
#include "services/setup/kiosk_update_service.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "core/application.hpp"
#include "services/directory/directory_service.hpp"
#include "services/setup/setup_command_runner.hpp"
#include "services/setup/setup_percent_rows.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCheckoutName = "the kiosk checkout";

const ProgressRecordRules kKioskRules{"A kiosk update is already running.", &KioskUpdateService::kiosk_step_percent,
                                      true};

SetupOutcome run_git(Application& app, const fs::path& dir, std::vector<std::string> args, std::string_view label) {
  SpawnOptions command;
  command.argv = {"git"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return KioskUpdateService::run_streaming_command(app, std::move(command), dir, label);
}

// The kiosk setup script as administrator; -n makes sudo fail at once instead of waiting
// for a password nobody can type.
SpawnOptions sudo_setup_script(std::vector<std::string> flags) {
  SpawnOptions command;
  // The script path is relative, so this command only works with the checkout as its working
  // directory, which run_streaming_command sets.
  command.argv = {"sudo", "-n", "python3", "setup/kiosk/setup.py"};
  command.argv.insert(command.argv.end(), flags.begin(), flags.end());
  return command;
}

}  // namespace

namespace KioskUpdateService {

std::optional<std::uint8_t> kiosk_step_percent(std::string_view action, std::string_view step,
                                               std::string_view status) {
  // The first row matching both action and step decides. A status other than started or success,
  // such as that of a log line, has no percent even when the row exists.
  for (const auto& row : setup_percents::kKioskRows) {
    if (row.action != action || row.step != step) continue;
    if (status == "started") return row.started;
    if (status == "success") return row.success;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace KioskUpdateService

KioskUpdateRecord::KioskUpdateRecord()
    : SetupProgressRecord([] { return std::chrono::system_clock::now(); }, kKioskRules) {}

namespace KioskUpdateService {

SetupProgressRecord& progress_record(Application& app) { return *app.states().obtain<KioskUpdateRecord>(); }

std::expected<void, std::string> begin(Application& app, std::string_view action) {
  return progress_record(app).begin(action);
}
void finish(Application& app, const SetupOutcome& outcome) { progress_record(app).finish(outcome); }
KioskUpdateProgress progress(Application& app) { return progress_record(app).snapshot(); }
void record_progress(Application& app, const SetupProgress& step) { progress_record(app).record(step); }

void emit_step(const ProgressCallback& callback, std::string_view step, std::string_view status,
               std::optional<std::string_view> message) {
  LocalSetupService::emit_step(callback, step, status, message);
}

void emit_log(Application& app, std::string_view line) {
  SetupProgress step{"log", "log", std::string(line)};
  record_progress(app, step);
  app.emit(kProgressEvent, write_json(step));
}

// The returned callback keeps a reference to the application, so it must not outlive it; both jobs
// use it only within their own call.
ProgressCallback kiosk_callback(Application& app) {
  return [&app](SetupProgress step) {
    // Recorded before the event goes out, so a poll is never older than the last event.
    record_progress(app, step);
    app.emit(kProgressEvent, write_json(step));
  };
}

std::string update_ref() {
  const char* value = std::getenv("TANDRELL_KIOSK_UPDATE_REF");
  // Text that is not valid UTF-8 counts as unset, so the ref that goes into git arguments and JSON
  // messages is always valid UTF-8.
  if (value == nullptr || !is_valid_utf8(value)) return "origin/main";
  std::string trimmed = trim_unicode_whitespace(value);
  return trimmed.empty() ? "origin/main" : trimmed;
}

SetupOutcome run_streaming_command(Application& app, SpawnOptions command, const fs::path& dir,
                                   std::string_view label) {
  command.cwd = dir;
  return run_streamed(std::move(command), label, [&app](std::string_view line) { emit_log(app, line); },
                      "Failed to start ");
}

std::expected<LatestTagInfo, std::string> checkout_latest_lerobot_tag(Application& app, const fs::path& checkout,
                                                                      const ProgressCallback& report) {
  std::string prefix = resolve_prefix_env(kLibraryTagPrefixVariable, kDefaultLibraryTagPrefix);
  auto latest = fetch_latest_tag_from_api(kLibraryTagsUrlVariable, default_library_tags_url(), prefix);
  // Two levels can be empty: the outer one when the listing failed, the inner one when it held no
  // usable tag. Either ends the job.
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return std::unexpected("No valid " + prefix + " semantic-version tag was found");
  LatestTagInfo tag = **latest;
  fs::path library = checkout / kLibraryDir;

  emit_step(report, "tag", "started", "Selecting newest lerobot-halvex runtime release " + tag.name);
  // Needed before the two steps below: the release may be newer than the local clone, and neither
  // the ancestry test nor the checkout can work on objects that are not there yet.
  if (auto ok = run_git(app, library, {"fetch", "--tags", "--prune"}, "git fetch lerobot-halvex tags"); !ok)
    return std::unexpected(ok.error());
  std::string message;
  // Only a definite yes leaves HEAD where it is, so a library already ahead of the release is not
  // moved back. A listing without a commit, or a test that gives no answer, leads to the checkout
  // instead.
  if (tag.commit && head_contains_commit(library, *tag.commit) == true) {
    message = "lerobot-halvex runtime already contains release " + tag.name + " and newer changes";
  } else {
    if (auto ok = run_git(app, library, {"checkout", "--detach", "--force", tag.name},
                          "git checkout latest lerobot-halvex tag");
        !ok)
      return std::unexpected(ok.error());
    message = "lerobot-halvex runtime is now on " + tag.name;
  }
  emit_step(report, "tag", "success", message);
  // The listing was read directly, not through the cache, so the cache is given the result too;
  // otherwise it could go on answering with an older release until its entry expired.
  library_tag_cache(app).replace(tag);
  return tag;
}

SetupOutcome run_kiosk_setup(Application& app, const fs::path& checkout) {
  return run_streaming_command(
      app, sudo_setup_script({"--skip-system", "--no-clean", "--use-https", "--skip-submodules"}), checkout,
      "kiosk setup");
}

SetupOutcome update_kiosk(Application& app) {
  auto checkout = DirectoryService::get_current_dir();
  if (!checkout) return std::unexpected(checkout.error());
  const std::string ref = update_ref();
  auto report = kiosk_callback(app);

  emit_step(report, "fetch", "started", "Fetching latest kiosk code");
  if (auto ok = check_checkout_remotes(*checkout, kCheckoutName); !ok) return ok;
  if (auto ok = run_git(app, *checkout, {"fetch", "--prune"}, "git fetch"); !ok) return ok;
  // The fetch wrote objects only; the addresses the new commit lists are checked before it
  // becomes the checkout.
  if (auto ok = check_submodule_urls_at(*checkout, ref); !ok) return ok;
  emit_step(report, "fetch", "success", std::nullopt);

  emit_step(report, "reset", "started", "Resetting to " + ref);
  // Discards local commits and edits to tracked files; untracked files stay. Later steps do not
  // restore the former commit when they fail.
  if (auto ok = run_git(app, *checkout, {"reset", "--hard", ref}, "git reset"); !ok) return ok;
  emit_step(report, "reset", "success", std::nullopt);

  emit_step(report, "submodules", "started", "Updating submodules");
  // sync copies the addresses from the new commit's .gitmodules into git's configuration; without
  // it, update would go on using those recorded when the submodules were first set up.
  if (auto ok = run_git(app, *checkout, {"submodule", "sync", "--recursive"}, "git submodule sync"); !ok) return ok;
  if (auto ok = run_git(app, *checkout, {"submodule", "update", "--init", "--recursive"}, "git submodule update"); !ok)
    return ok;
  emit_step(report, "submodules", "success", std::nullopt);

  // Has to follow the submodule update, which puts the library at the commit recorded in the
  // application and would undo a release checkout made earlier.
  if (auto tag = checkout_latest_lerobot_tag(app, *checkout, report); !tag) return std::unexpected(tag.error());

  emit_step(report, "setup", "started", "Running kiosk setup (this can take 30-40 minutes)");
  // Nested submodules the recursive update brought in were not on disk before.
  if (auto ok = check_checkout_remotes(*checkout, kCheckoutName); !ok) return ok;
  if (auto ok = run_kiosk_setup(app, *checkout); !ok) return ok;
  emit_step(report, "setup", "success", std::nullopt);

  emit_step(report, "complete", "success", "Kiosk update complete");
  return {};
}

// Leaves the application's own commit alone, unlike update_kiosk: it neither fetches nor resets
// the checkout.
SetupOutcome repair_lerobot(Application& app) {
  auto checkout = DirectoryService::get_current_dir();
  if (!checkout) return std::unexpected(checkout.error());
  auto report = kiosk_callback(app);

  emit_step(report, "submodules", "started", "Updating lerobot-halvex submodule");
  // The setup script below is the checkout's own, so its remotes count as much as the library's.
  if (auto ok = check_checkout_remotes(*checkout, kCheckoutName); !ok) return ok;
  if (auto ok = run_git(app, *checkout, {"submodule", "sync", "--recursive"}, "git submodule sync"); !ok) return ok;
  // The path limits the update to the library, and --checkout makes git check out the recorded
  // commit even if the configuration asks for a merge or rebase.
  if (auto ok = run_git(app, *checkout,
                        {"submodule", "update", "--init", "--recursive", "--checkout", std::string(kLibraryDir)},
                        "git submodule update");
      !ok)
    return ok;
  emit_step(report, "submodules", "success", "lerobot-halvex submodule initialized");

  if (auto tag = checkout_latest_lerobot_tag(app, *checkout, report); !tag) return std::unexpected(tag.error());

  emit_step(report, "deps", "started", "Refreshing editable Tandrell robot dependencies");
  // Repeated because the submodule update may have added nested repositories since the first
  // check, and the next command runs as administrator.
  if (auto ok = check_checkout_remotes(*checkout, kCheckoutName); !ok) return ok;
  if (auto ok = run_streaming_command(app, sudo_setup_script({"--python-only", "--use-https"}), *checkout,
                                      "kiosk Python setup");
      !ok)
    return ok;
  emit_step(report, "deps", "success", "Tandrell robot dependencies refreshed");

  emit_step(report, "complete", "success", "Repair complete");
  return {};
}

}  // namespace KioskUpdateService
}  // namespace studio
