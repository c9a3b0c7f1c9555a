// Download of one model repository from the Hugging Face Hub through the embedded script,
// run with the library's virtual-environment Python.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "modules/ai_model/download_model_script.hpp"
#include "common/text.hpp"
#include "database/database_manager.hpp"
#include "core/application.hpp"
#include "modules/ai_model/services/ai_model_service.hpp"
#include "modules/ai_model/services/script_output.hpp"
#include "services/directory/directory_service.hpp"
#include "services/process/child_process.hpp"
#include "services/process/tree_stop.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// How often the download looks at its script, its cancel and the quit.
constexpr std::chrono::milliseconds kTick{100};
// Once the script has exited, what it wrote last arrives within this; output held open past it
// is a helper's, which the download does not wait for.
constexpr std::chrono::milliseconds kOutputAfterExit{2000};
// After a cancel the output is still read (its lines no longer change the phase) until it ends
// or this has passed: a writer beyond the kill's reach does not hold the cancel for longer.
constexpr std::chrono::milliseconds kOutputAfterCancel{10000};
// How often the script's tree is recorded while it runs: a helper that leaves the group is
// pinned while the script (its parent) still runs, so it is ended with the script even when it
// holds none of its output.
constexpr std::chrono::milliseconds kRecordInterval{200};
// What is left of the tree of a script that ended on its own is asked to go first.
constexpr std::chrono::milliseconds kHelperGrace{1000};

bool is_safe_text(std::string_view text, bool allow_slash, bool allow_space) {
  if (blank(text)) return false;
  if (text.starts_with('/') || text.find('\\') != std::string_view::npos ||
      text.find("..") != std::string_view::npos)
    return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    return std::isalnum(u) || c == '_' || c == '.' || c == '-' || (allow_slash && c == '/') || (allow_space && c == ' ');
  });
}

std::optional<std::string> given_name(const std::optional<std::string>& model_name) {
  if (!model_name) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(*model_name);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::shared_ptr<AiModelDownloadControl> current_control(Application& app) {
  auto& state = ai_model_download_state(app);
  std::lock_guard lock(state.control_mutex);
  return state.control;
}

void emit_status(Application& app, const AiModelDownloadStatus& status) {
  app.emit(kAiModelDownloadProgressEvent, write_json(status));
}

// An integer the script wrote, when it is one that fits; fractions, texts and absent keys
// count as missing.
std::optional<std::int64_t> integer_value(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> text_value(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> non_negative(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

Json optional_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

void handle_progress_line(Application& app, const std::string& repo_id, const Json& line) {
  std::optional<std::uint8_t> progress;
  if (auto p = integer_value(line, "progress")) progress = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*p, 0, 100));
  const std::string status = text_value(line, "status").value_or("downloading");
  const auto downloaded = integer_value(line, "downloaded_bytes");
  const auto total = integer_value(line, "total_bytes");
  const auto speed = integer_value(line, "speed_bps");
  const auto file_bytes = integer_value(line, "active_file_bytes");
  const auto file_total = integer_value(line, "active_file_total_bytes");
  const auto stall = integer_value(line, "stall_seconds");
  const auto file = text_value(line, "active_file");
  const std::int64_t now = epoch_milliseconds_now();
  {
    auto& state = ai_model_download_state(app);
    std::lock_guard lock(state.status_mutex);
    auto& record = state.status;
    // Once cancelling, the phase is ours to tell, not the script's.
    if (!record.cancel_requested) record.status = status;
    record.progress = progress;
    record.downloaded_bytes = non_negative(downloaded);
    record.total_bytes = non_negative(total);
    record.speed_bps = non_negative(speed);
    record.current_file_bytes = non_negative(file_bytes);
    record.current_file_total_bytes = non_negative(file_total);
    record.stall_seconds = stall ? static_cast<std::uint64_t>(std::max<std::int64_t>(*stall, 0)) : 0;
    record.current_file = file;
    record.updated_at_epoch_ms = now;
  }
  Json event = Json::object();
  event["currentFile"] = file ? Json(*file) : Json(nullptr);
  event["currentFileBytes"] = optional_json(file_bytes);
  event["currentFileTotalBytes"] = optional_json(file_total);
  event["downloadedBytes"] = optional_json(downloaded);
  event["progress"] = progress ? Json(*progress) : Json(nullptr);
  event["repoId"] = repo_id;
  event["speedBps"] = optional_json(speed);
  event["stallSeconds"] = optional_json(stall);
  event["status"] = status;
  event["totalBytes"] = optional_json(total);
  event["updatedAtEpochMs"] = now;
  app.emit(kAiModelDownloadProgressEvent, sorted_object(std::move(event)));
}

void handle_metadata_error_line(Application& app, const std::string& repo_id, const Json& line) {
  const std::string message =
      text_value(line, "message").value_or("Failed to read repository metadata for byte progress");
  {
    auto& state = ai_model_download_state(app);
    std::lock_guard lock(state.status_mutex);
    state.status.message = message;
    state.status.updated_at_epoch_ms = epoch_milliseconds_now();
  }
  app.emit(kAiModelDownloadProgressEvent,
           sorted_object(Json{{"message", message}, {"repoId", repo_id}, {"status", "downloading"}}));
}

void handle_script_line(Application& app, const std::string& repo_id, std::string_view text) {
  auto line = parse_json(text);
  if (!line || !line->is_object()) return;
  auto event = text_value(*line, "event");
  if (event == "progress") handle_progress_line(app, repo_id, *line);
  else if (event == "metadata_error") handle_metadata_error_line(app, repo_id, *line);
}

// Kills the script with everything it started: the Hub client may fetch through helpers of
// its own, which would otherwise go on writing and hold the output pipe open. The tree is
// pinned first: a helper in a session of its own is found only through its parent, which the
// kill takes away.
bool kill_download_child(const ChildProcess& child) {
  child.record_tree();
  return child.signal_tree(SIGKILL);
}

}  // namespace

bool is_safe_model_name(std::string_view model_name) { return is_safe_text(model_name, false, true); }

AiModelDownloadStatus AiModelService::model_download_status(Application& app) {
  auto& state = ai_model_download_state(app);
  std::lock_guard lock(state.status_mutex);
  return state.status;
}

std::expected<void, std::string> AiModelService::begin_model_download(Application& app, const std::string& repo_id,
                                                                      const std::optional<std::string>& model_name) {
  if (!is_safe_repo_id(repo_id)) return std::unexpected(std::string("Invalid repo_id"));
  const auto name = given_name(model_name);
  if (name && !is_safe_model_name(*name)) return std::unexpected(std::string("Invalid model_name"));

  auto& state = ai_model_download_state(app);
  std::lock_guard status_lock(state.status_mutex);
  if (state.status.running)
    return std::unexpected(
        fmt::format("A model download is already running for {}.", state.status.repo_id.value_or("another model")));
  AiModelDownloadStatus fresh;
  fresh.status = "starting";
  fresh.message = "Preparing Hugging Face download";
  fresh.repo_id = repo_id;
  fresh.model_name = name;
  fresh.progress = 0;
  fresh.running = true;
  state.status = std::move(fresh);
  std::lock_guard control_lock(state.control_mutex);
  state.control = std::make_shared<AiModelDownloadControl>();
  return {};
}

std::expected<void, std::string> AiModelService::download_ai_model_from_huggingface(
    Application& app, const std::string& repo_id, const std::optional<std::string>& model_name) {
  if (!is_safe_repo_id(repo_id)) return std::unexpected(std::string("Invalid repo_id"));
  const auto given = given_name(model_name);
  std::string name;
  if (given) {
    name = *given;
  } else {
    auto slash = repo_id.rfind('/');
    name = trim_unicode_whitespace(slash == std::string::npos ? repo_id : repo_id.substr(slash + 1));
  }
  if (name.empty()) return std::unexpected(std::string("Unable to derive model name from repo_id"));
  if (!is_safe_model_name(name)) return std::unexpected(std::string("Invalid model_name"));

  auto target = given ? DirectoryService::get_lerobot_ai_model_path(repo_id, name)
                      : DirectoryService::get_lerobot_ai_model_repository_path(repo_id);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  fs::create_directories(*target, ec);
  if (ec) return std::unexpected("Failed to create model directory: " + os_error_text(ec));

  auto bin = DirectoryService::get_virtual_env_bin_path();
  if (!bin) return std::unexpected(bin.error());
  const fs::path python = *bin / "python";

  auto control = current_control(app);
  if (!control) return std::unexpected(std::string("Model download was not initialized"));
  // Quitting cancels the download rather than waiting for the file to be whole; the partial
  // files stay for the next start to resume from.
  std::stop_callback on_quit(app.shutdown_token(), [control] {
    control->cancelled.store(true);
    std::lock_guard lock(control->child_mutex);
    if (control->child) kill_download_child(*control->child);
  });
  if (control->cancelled.load()) return std::unexpected(std::string("Model download cancelled"));

  emit_status(app, model_download_status(app));

  SpawnOptions options;
  options.argv = {python.string(), "-u", "-c", std::string(kDownloadModelScript), repo_id, path_text(*target)};
  // The script ends with this process even when it is killed outright (see the script).
  options.env.emplace_back("HALVEX_DOWNLOAD_PARENT_PID", std::to_string(::getpid()));
  auto spawned = ChildProcess::spawn(options);
  if (!spawned) return std::unexpected("Failed to launch model download process: " + spawned.error());
  std::shared_ptr<ChildProcess> child = *spawned;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  {
    std::lock_guard lock(control->child_mutex);
    control->child = child;
  }
  // A cancel that came while the script was starting found no child to kill.
  if (control->cancelled.load()) kill_download_child(*child);
  if (!out || !err) {
    kill_download_child(*child);
    child->wait();
    return std::unexpected(std::string(!out ? "Failed to capture download stdout" : "Failed to capture download stderr"));
  }

  // The download follows the script, not its output: a helper may keep the output open long
  // after the script has exited. Cancel and quit are looked at on every tick; a quit waits on
  // no output at all.
  ScriptOutput output(std::move(out->fd), std::move(err->fd));
  const std::stop_token quit = app.shutdown_token();
  std::optional<ExitStatus> status;
  std::optional<std::chrono::steady_clock::time_point> output_deadline;
  bool killed = false;
  auto next_record = std::chrono::steady_clock::now();
  while (!quit.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (control->cancelled.load() && !killed) {
      kill_download_child(*child);
      killed = true;
      output_deadline = now + kOutputAfterCancel;
    }
    if (!status) {
      status = child->try_wait();
      if (status && !killed) output_deadline = now + kOutputAfterExit;
    }
    // A helper that left the group and let go of the output is found only while its parent
    // still runs.
    if (!status && !killed && now >= next_record) {
      child->record_tree();
      next_record = now + kRecordInterval;
    }
    if (output_deadline && now >= *output_deadline) break;
    if (status && !output.open()) break;
    if (output.open()) output.read_for(kTick, [&](std::string_view line) { handle_script_line(app, repo_id, line); });
    else child->wait_for(kTick);
  }
  std::string stderr_text = output.take_err_text();
  if (!is_valid_utf8(stderr_text)) stderr_text.clear();
  stderr_text = trim_unicode_whitespace(stderr_text);

  // The quit cancels too (its own callback may still be on its way).
  if (quit.stop_requested()) control->cancelled.store(true);
  if (control->cancelled.load() || !status) {
    kill_download_child(*child);
    // The download is over only once nothing of what the kill reached is left.
    reap_after_kill(child, std::chrono::milliseconds(0));
    return std::unexpected(std::string("Model download cancelled"));
  }
  // Whatever of the tree is left (helpers that outlived the script) goes with the download.
  stop_group(child, kHelperGrace);
  if (!status->success())
    return std::unexpected(stderr_text.empty() ? std::string("Unknown model download error") : stderr_text);
  return {};
}

void AiModelService::finish_model_download(Application& app, const std::expected<void, std::string>& outcome) {
  auto control = current_control(app);
  const bool cancelled = control && control->cancelled.load();
  auto& state = ai_model_download_state(app);
  {
    std::lock_guard lock(state.status_mutex);
    auto& record = state.status;
    record.running = false;
    record.speed_bps = 0;
    record.updated_at_epoch_ms = epoch_milliseconds_now();
    if (outcome) {
      record.status = "completed";
      record.progress = 100;
      record.message = "Model download complete";
      record.error.reset();
    } else if (cancelled) {
      record.status = "cancelled";
      record.message = "Model download cancelled. Partial files were kept so it can resume later.";
      record.error.reset();
    } else {
      record.status = "error";
      record.message = outcome.error();
      record.error = outcome.error();
    }
    emit_status(app, record);
  }
  std::lock_guard lock(state.control_mutex);
  state.control.reset();
}

std::expected<std::string, std::string> AiModelService::start_model_download(
    Application& app, const std::string& repo_id, const std::optional<std::string>& model_name) {
  const std::string id = trim_unicode_whitespace(repo_id);
  if (id.empty()) return std::unexpected(std::string("repo_id is required"));
  if (auto begun = begin_model_download(app, id, model_name); !begun) return std::unexpected(begun.error());
  app.runtime().spawn([&app, id, model_name] {
    std::expected<void, std::string> outcome;
    try {
      outcome = app.runtime()
                    .spawn_blocking([&app, id, model_name] { return download_ai_model_from_huggingface(app, id, model_name); })
                    .get();
    } catch (const std::exception& e) {
      outcome = std::unexpected(fmt::format("Download task failed: {}", e.what()));
    }
    if (outcome) {
      // Without a database the files are there but the library cannot list them.
      auto database = app.state<DatabaseManager>();
      auto connection = require_database(database);
      if (!connection) {
        outcome = std::unexpected(connection.error());
      } else if (auto synced = sync_ai_models_from_cache(*app.states().obtain<AiModelSyncLock>(), **connection);
                 !synced) {
        outcome = std::unexpected(synced.error());
      }
    }
    finish_model_download(app, outcome);
  });
  return std::string("Model download started");
}

std::expected<void, std::string> AiModelService::cancel_model_download(Application& app) {
  auto& state = ai_model_download_state(app);
  {
    std::lock_guard lock(state.status_mutex);
    if (!state.status.running) return std::unexpected(std::string("There is no active model download to cancel."));
    state.status.cancel_requested = true;
    state.status.status = "cancelling";
    state.status.message = "Cancelling model download";
    state.status.updated_at_epoch_ms = epoch_milliseconds_now();
  }
  auto control = current_control(app);
  if (!control) return std::unexpected(std::string("Model download control is unavailable"));
  control->cancelled.store(true);
  std::lock_guard lock(control->child_mutex);
  if (control->child && !kill_download_child(*control->child)) {
    const int error = errno;
    if (!control->child->try_wait())
      return std::unexpected(fmt::format("Failed to cancel model download: {}", os_error_text(error)));
  }
  return {};
}

}  // namespace studio
