#include "services/setup/kiosk_update_service.hpp"

#include <atomic>
#include <cstdlib>

#include "common/text.hpp"
#include "core/application.hpp"
#include "services/directory/directory_service.hpp"
#include "services/process/program_runner.hpp"
#include "services/setup/setup_command_runner.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

struct PercentRow {
  std::string_view action;
  std::string_view step;
  std::optional<std::uint8_t> started;
  std::optional<std::uint8_t> success;
};

constexpr PercentRow kPercentTable[] = {
    {"app", "fetch", 1, 5},          {"app", "reset", 7, 10},          {"app", "submodules", 12, 20},
    {"app", "tag", 22, 30},          {"app", "setup", 35, 95},         {"modules", "submodules", 5, 25},
    {"modules", "tag", 30, 45},      {"modules", "deps", 50, 95},      {"app", "complete", std::nullopt, 100},
    {"modules", "complete", std::nullopt, 100},
};

const ProgressRecordRules kKioskRules{"A kiosk update is already running.", &KioskUpdateService::kiosk_step_percent,
                                      true};

std::atomic<bool> g_local_remotes_allowed{false};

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
  command.argv = {"sudo", "-n", "python3", "setup/kiosk/setup.py"};
  command.argv.insert(command.argv.end(), flags.begin(), flags.end());
  return command;
}

std::optional<std::string> captured_git(const fs::path& dir, std::vector<std::string> args) {
  RunOptions options;
  options.spawn.argv = {"git"};
  options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
  options.spawn.cwd = dir;
  options.spawn.stdin_mode = StdioMode::Null;
  auto output = ProgramRunner::run(std::move(options));
  if (!output || !output->status.success()) return std::nullopt;
  return lossy_utf8(output->stdout_text);
}

std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trim_unicode_whitespace(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The transport named in a refusal: the scheme, never the address (it may carry a token).
std::string transport_name(std::string_view url) {
  auto scheme_end = url.find("://");
  if (auto helper = url.find("::"); helper != std::string_view::npos && helper < scheme_end)
    return ascii_lowercase(url.substr(0, helper)) + " remote helper";
  if (scheme_end != std::string_view::npos) return ascii_lowercase(url.substr(0, scheme_end));
  return "local path";
}

}  // namespace

namespace KioskUpdateService {

std::optional<std::uint8_t> kiosk_step_percent(std::string_view action, std::string_view step,
                                               std::string_view status) {
  for (const auto& row : kPercentTable) {
    if (row.action != action || row.step != step) continue;
    if (status == "started") return row.started;
    if (status == "success") return row.success;
    return std::nullopt;
  }
  return std::nullopt;
}

SetupProgressRecord& progress_record() {
  // Never freed: reader threads of a job's child may still log while the process exits.
  static auto* record = new SetupProgressRecord([] { return std::chrono::system_clock::now(); }, kKioskRules);
  return *record;
}

std::expected<void, std::string> begin(std::string_view action) { return progress_record().begin(action); }
void finish(const SetupOutcome& outcome) { progress_record().finish(outcome); }
KioskUpdateProgress progress() { return progress_record().snapshot(); }
void record_progress(const SetupProgress& step) { progress_record().record(step); }

void emit_step(const ProgressCallback& callback, std::string_view step, std::string_view status,
               std::optional<std::string_view> message) {
  LocalSetupService::emit_step(callback, step, status, message);
}

void emit_log(Application& app, std::string_view line) {
  SetupProgress step{"log", "log", std::string(line)};
  record_progress(step);
  app.emit(kProgressEvent, write_json(step));
}

ProgressCallback kiosk_callback(Application& app) {
  return [&app](SetupProgress step) {
    // Recorded before the event goes out, so a poll is never older than the last event.
    record_progress(step);
    app.emit(kProgressEvent, write_json(step));
  };
}

std::string update_ref() {
  const char* value = std::getenv("TANDRELL_KIOSK_UPDATE_REF");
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

RemoteTransport classify_remote_url(std::string_view url) {
  std::string lower = ascii_lowercase(trim_unicode_whitespace(url));
  auto scheme_end = lower.find("://");
  // "helper::address" hands the address to a remote helper (ext:: even runs a command).
  if (auto helper = lower.find("::"); helper != std::string::npos && helper < scheme_end)
    return RemoteTransport::Unauthenticated;
  if (scheme_end != std::string::npos) {
    std::string_view scheme = std::string_view(lower).substr(0, scheme_end);
    if (scheme == "https" || scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git")
      return RemoteTransport::Authenticated;
    if (scheme == "file") return RemoteTransport::Local;
    return RemoteTransport::Unauthenticated;
  }
  // git's short ssh form, host:path, has a colon before any slash.
  auto colon = lower.find(':');
  auto slash = lower.find('/');
  if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash))
    return RemoteTransport::Authenticated;
  return RemoteTransport::Local;
}

SetupOutcome check_remotes_authenticated(const fs::path& dir, std::string_view what) {
  const std::string refusal = "Refusing to run the kiosk setup as administrator: ";
  auto names = captured_git(dir, {"remote"});
  if (!names) return std::unexpected(refusal + "the git remotes of " + std::string(what) + " could not be read");
  for (const auto& name : non_empty_lines(*names)) {
    // get-url applies the insteadOf rewrites, so this is the address git really fetches from.
    auto urls = captured_git(dir, {"remote", "get-url", "--all", name});
    if (!urls)
      return std::unexpected(refusal + "the address of the remote " + debug_quoted(name) + " of " +
                             std::string(what) + " could not be read");
    for (const auto& url : non_empty_lines(*urls)) {
      auto transport = classify_remote_url(url);
      if (transport == RemoteTransport::Authenticated) continue;
      if (transport == RemoteTransport::Local && g_local_remotes_allowed.load()) continue;
      return std::unexpected(refusal + "the remote " + debug_quoted(name) + " of " + std::string(what) +
                             " is fetched over " + transport_name(url) + "; only https or ssh remotes are trusted");
    }
  }
  return {};
}

void allow_local_remotes_for_tests(bool allowed) { g_local_remotes_allowed.store(allowed); }

std::expected<LatestTagInfo, std::string> checkout_latest_lerobot_tag(Application& app, const fs::path& checkout,
                                                                      const ProgressCallback& report) {
  std::string prefix = resolve_prefix_env(kLibraryTagPrefixVariable, kDefaultLibraryTagPrefix);
  auto latest = fetch_latest_tag_from_api(kLibraryTagsUrlVariable, default_library_tags_url(), prefix);
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return std::unexpected("No valid " + prefix + " semantic-version tag was found");
  LatestTagInfo tag = **latest;
  fs::path library = checkout / kLibraryDir;

  emit_step(report, "tag", "started", "Selecting newest lerobot-halvex runtime release " + tag.name);
  if (auto ok = run_git(app, library, {"fetch", "--tags", "--prune"}, "git fetch lerobot-halvex tags"); !ok)
    return std::unexpected(ok.error());
  std::string message;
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
  library_tag_cache().replace(tag);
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
  if (auto ok = run_git(app, *checkout, {"fetch", "--prune"}, "git fetch"); !ok) return ok;
  emit_step(report, "fetch", "success", std::nullopt);

  emit_step(report, "reset", "started", "Resetting to " + ref);
  if (auto ok = run_git(app, *checkout, {"reset", "--hard", ref}, "git reset"); !ok) return ok;
  emit_step(report, "reset", "success", std::nullopt);

  emit_step(report, "submodules", "started", "Updating submodules");
  if (auto ok = run_git(app, *checkout, {"submodule", "sync", "--recursive"}, "git submodule sync"); !ok) return ok;
  if (auto ok = run_git(app, *checkout, {"submodule", "update", "--init", "--recursive"}, "git submodule update"); !ok)
    return ok;
  emit_step(report, "submodules", "success", std::nullopt);

  if (auto tag = checkout_latest_lerobot_tag(app, *checkout, report); !tag) return std::unexpected(tag.error());

  emit_step(report, "setup", "started", "Running kiosk setup (this can take 30-40 minutes)");
  if (auto ok = check_remotes_authenticated(*checkout, "the kiosk checkout"); !ok) return ok;
  if (auto ok = check_remotes_authenticated(*checkout / kLibraryDir, kLibraryDir); !ok) return ok;
  if (auto ok = run_kiosk_setup(app, *checkout); !ok) return ok;
  emit_step(report, "setup", "success", std::nullopt);

  emit_step(report, "complete", "success", "Kiosk update complete");
  return {};
}

SetupOutcome repair_lerobot(Application& app) {
  auto checkout = DirectoryService::get_current_dir();
  if (!checkout) return std::unexpected(checkout.error());
  auto report = kiosk_callback(app);

  emit_step(report, "submodules", "started", "Updating lerobot-halvex submodule");
  if (auto ok = run_git(app, *checkout, {"submodule", "sync", "--recursive"}, "git submodule sync"); !ok) return ok;
  if (auto ok = run_git(app, *checkout,
                        {"submodule", "update", "--init", "--recursive", "--checkout", std::string(kLibraryDir)},
                        "git submodule update");
      !ok)
    return ok;
  emit_step(report, "submodules", "success", "lerobot-halvex submodule initialized");

  if (auto tag = checkout_latest_lerobot_tag(app, *checkout, report); !tag) return std::unexpected(tag.error());

  emit_step(report, "deps", "started", "Refreshing editable Tandrell robot dependencies");
  if (auto ok = check_remotes_authenticated(*checkout / kLibraryDir, kLibraryDir); !ok) return ok;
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
