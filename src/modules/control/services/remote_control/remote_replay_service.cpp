#include "modules/control/services/remote_control/remote_replay_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/control/services/remote_control/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/remote_control/remote_session.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/directory/directory_service.hpp"
#include "services/process/process_service.hpp"
#include "services/process/program_runner.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

std::unexpected<std::string> refuse(const char* message) { return std::unexpected(std::string(message)); }

constexpr std::uintmax_t kMaxInfoBytes = 1048576;

std::optional<std::uint64_t> to_epoch_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  auto s = static_cast<std::uint64_t>(seconds);
  if (s > (std::numeric_limits<std::uint64_t>::max() - 999) / 1000) return std::nullopt;
  return s * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1000000;
}

// Creation time of the file, its modification time where the file system keeps no creation time.
std::optional<std::uint64_t> created_at_ms(const fs::path& file) {
  struct statx sx;
  if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  if (sx.stx_mask & STATX_BTIME) return to_epoch_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  if (sx.stx_mask & STATX_MTIME) return to_epoch_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  return std::nullopt;
}

std::uint64_t count_of(const Json& info, const char* key) {
  if (!info.is_object()) return 0;
  auto it = info.find(key);
  if (it == info.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::optional<ReplayDatasetSummary> summarise(const fs::path& dir, const std::string& name) {
  fs::path info_path = dir / "meta" / "info.json";
  struct stat st;
  if (::lstat(info_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxInfoBytes) return std::nullopt;
  int fd = ::open(info_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= kMaxInfoBytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kMaxInfoBytes) return std::nullopt;
  auto info = parse_json(bytes);
  if (!info) return std::nullopt;
  return ReplayDatasetSummary{name, "halvex-studio/" + name, path_text(dir), created_at_ms(info_path),
                              count_of(*info, "total_episodes"), count_of(*info, "total_frames")};
}

void start_replay_relay(const SessionContext& session, ChildStdout out, ChildStderr err) {
  auto ready = std::make_shared<bool>(false);
  relay_command_events(session.entry->child, std::move(out), std::move(err), [session, ready](const CommandEvent& event) {
    switch (event.kind) {
      case CommandEvent::Kind::Stdout:
      case CommandEvent::Kind::Stderr: {
        std::string line = clean_output_line(event.text);
        if (line.empty()) return true;
        if (!*ready && line.find("Replaying episode") != std::string::npos) {
          *ready = true;
          RemoteReplayService::emit_replay_info(*session.app, session.nickname, "Replay ready: action loop is running.");
        }
        relay_line(session, kReplayKind, line);
        return true;
      }
      case CommandEvent::Kind::Error:
        relay_line(session, kReplayKind, fmt::format("Replay shell error: {}", event.text));
        return true;
      case CommandEvent::Kind::Terminated: {
        relay_line(session, kReplayKind, termination_line("Replay", event.status.code, event.status.signal));
        // Whoever sets the flag first finishes the session; a stop already did.
        if (session.entry->stop_flag->exchange(true)) return false;
        remove_own_entry(*session.registry, session.nickname, session.entry);
        if (session.db && session.entry->command_log_id)
          CommandLogService::close_run_row(session.db, *session.entry->command_log_id, event.status);
        Json payload = Json::object();
        payload["exit_code"] = event.status.code ? Json(*event.status.code) : Json(nullptr);
        payload["message"] = "Replay process completed";
        payload["nickname"] = session.nickname;
        session.app->emit(kReplayKind.shutdown_event(), payload);
        return false;
      }
    }
    return true;
  });
}

void watch_replay_stop(std::shared_ptr<RemoteSessionRegistry> registry, std::shared_ptr<ManagedProcess> entry,
                       bool interrupted, std::shared_ptr<SessionEnd> end, std::string nickname) {
  const auto& timings = registry->timings;
  const std::uint32_t pid = entry->child->pid();
  wait_until_gone(pid, interrupted ? timings.replay_grace : std::chrono::milliseconds(0), timings.stop_poll);
  if (ProcessService::is_process_alive(pid)) {
    if (auto killed = ProcessService::kill_process_tree(pid); !killed) {
      write_process_log(kReplayKind.word, fmt::format("Failed to kill replay process tree: {}", killed.error()));
      entry->child->signal_group(SIGKILL);
    }
  }
  // A restart waits for this: the old program has exited before the new one starts.
  reap_after_kill(entry->child, timings.reap_limit);
  {
    std::lock_guard lock(registry->mutex);
    if (auto it = registry->ending.find(nickname); it != registry->ending.end() && it->second == end)
      registry->ending.erase(it);
  }
  end->finish();
}

}  // namespace

std::expected<void, std::string> RemoteReplayService::validate_config(const RemoteReplayConfig& c) {
  if (blank(c.nickname)) return refuse("Replay requires a robot nickname.");
  if (blank(c.remote_ip)) return refuse("Replay requires a robot host or IP address.");
  if (blank(c.repo_id)) return refuse("Replay requires a dataset ID or path.");
  if (c.episode < 0) return refuse("Replay episode must be 0 or greater.");
  if (c.fps < 1) return refuse("Replay FPS must be greater than 0.");
  return {};
}

std::vector<std::string> RemoteReplayService::build_command_args(const RemoteReplayConfig& c) {
  std::vector<std::string> args = {
      "run",
      "--no-sync",
      "lerobot-replay",
      "--robot.type=tandrell_client",
      "--robot.id=tandrell",
      "--robot.remote_ip=" + trim_unicode_whitespace(c.remote_ip),
      "--dataset.repo_id=" + trim_unicode_whitespace(c.repo_id),
      fmt::format("--dataset.episode={}", c.episode),
      fmt::format("--dataset.fps={}", c.fps),
      std::string("--play_sounds=") + (c.play_sounds ? "true" : "false"),
  };
  if (c.root) {
    std::string root = trim_unicode_whitespace(*c.root);
    if (!root.empty()) args.push_back("--dataset.root=" + root);
  }
  return args;
}

std::string RemoteReplayService::start_line(const RemoteReplayConfig& c) {
  return fmt::format("Starting dataset replay: nickname={}, remote_ip={}, repo_id={}, episode={}, fps={}", c.nickname,
                     c.remote_ip, c.repo_id, c.episode, c.fps);
}

void RemoteReplayService::emit_replay_info(Application& app, std::string_view nickname, std::string_view message) {
  app.emit(kReplayKind.log_event(), Json(session_line(nickname, message)));
}

std::expected<std::vector<ReplayDatasetSummary>, std::string> RemoteReplayService::discover_datasets() {
  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return discover_datasets_in(*cache);
}

std::expected<std::vector<ReplayDatasetSummary>, std::string> RemoteReplayService::discover_datasets_in(
    const fs::path& cache_dir) {
  const fs::path root = cache_dir / "halvex-studio";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::vector<ReplayDatasetSummary>{};

  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read local Halvex Studio datasets: {}", os_error_text(ec)));
  std::vector<ReplayDatasetSummary> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("Failed to inspect a local dataset: {}", os_error_text(ec)));
    auto type = it->symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("Failed to inspect a local dataset: {}", os_error_text(ec)));
    if (!fs::is_directory(type)) continue;
    std::string name = trim_unicode_whitespace(path_text(it->path().filename()));
    if (name.empty()) continue;
    if (auto summary = summarise(it->path(), name)) found.push_back(std::move(*summary));
  }
  if (ec) return std::unexpected(fmt::format("Failed to inspect a local dataset: {}", os_error_text(ec)));
  std::stable_sort(found.begin(), found.end(), [](const ReplayDatasetSummary& a, const ReplayDatasetSummary& b) {
    return unicode_lowercase(a.name) < unicode_lowercase(b.name);
  });
  return found;
}

std::expected<std::string, std::string> RemoteReplayService::start_replay(
    Application& app, const std::shared_ptr<RemoteReplayProcess>& registry, std::shared_ptr<Connection> db,
    const RemoteReplayConfig& config) {
  if (auto valid = validate_config(config); !valid) return std::unexpected(valid.error());
  const std::string& nickname = config.nickname;
  auto start_lock = registry->start_lock(nickname);
  std::lock_guard serialised(*start_lock);

  if (registry->find(nickname)) (void)stop_replay(app, *registry, db, nickname);
  // Two programs must not drive the robot at once: the old one has exited first.
  registry->wait_for_ending(nickname, registry->timings.replay_grace + 2 * registry->timings.reap_limit);

  auto runtime = resolve_uv_runtime(app);
  if (!runtime) {
    write_process_log(kReplayKind.word, runtime.error());
    return std::unexpected(runtime.error());
  }

  LaunchPlan plan{kReplayKind, nickname, std::move(*runtime), build_command_args(config)};
  plan.display = format_command_for_display(plan.args);
  plan.spawn_failure = "Failed to start replay";
  plan.died_message = "Replay process exited";
  plan.start_relay = start_replay_relay;

  const std::string first = start_line(config);
  write_process_log(kReplayKind.word, first);
  write_process_log(kReplayKind.word, "\tCommand: " + plan.display);
  emit_replay_info(app, nickname, first);

  auto launched = launch_session(app, registry, std::move(db), std::move(plan));
  if (!launched) return std::unexpected(launched.error());
  return fmt::format("Dataset replay started for nickname: {}", nickname);
}

std::string RemoteReplayService::stop_replay(Application& app, RemoteReplayProcess& registry,
                                             std::shared_ptr<Connection> db, const std::string& nickname) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(nickname);
  if (it == registry.entries.end()) return fmt::format("No active dataset replay for nickname: {}", nickname);
  auto entry = std::move(it->second);
  registry.entries.erase(it);
  entry->stop_flag->store(true);
  const std::uint32_t pid = entry->child->pid();
  if (db && entry->command_log_id) CommandLogService::close_run_row(db, *entry->command_log_id);
  emit_replay_info(app, nickname, "Stopping dataset replay...");

  // SIGINT to the library program uv started, so it can stop the robot cleanly.
  auto interrupt = ProgramRunner::run({"pkill", "-INT", "-P", std::to_string(pid)});
  bool interrupted = interrupt && interrupt->status.success();

  auto end = std::make_shared<SessionEnd>();
  registry.ending[nickname] = end;
  std::thread(watch_replay_stop, registry.shared_from_this(), std::move(entry), interrupted, std::move(end), nickname)
      .detach();
  return fmt::format("Dataset replay stop requested for nickname: {}", nickname);
}

}  // namespace studio
