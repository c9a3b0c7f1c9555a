/*
 * Lists the datasets in the local cache and replays an episode of one on a robot. Discovery walks
 * the cache's dataset folder, reads each folder's meta/info.json and leaves out those it cannot
 * summarize. A replay start validates the request and passes a session object to start_command,
 * whose launch is built from the trimmed request. An operator's stop interrupts the library
 * program under uv; a replay that ends by itself is reported by on_terminated, which claims the
 * end first so that it is handled once.
 */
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

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "core/application.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/session/supervised_session.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> refuse(const char* message) { return std::unexpected(std::string(message)); }

// 1 MiB. A file of exactly this size is still read; one byte more and the folder is left out.
constexpr std::uintmax_t kMaxInfoBytes = 1048576;

// Gives no value for times before 1970 or too large for the result. For example, 1700000000 s and
// 123456789 ns give 1700000000123: the nanoseconds are cut to whole milliseconds, not rounded.
std::optional<std::uint64_t> to_epoch_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return std::nullopt;
  auto s = static_cast<std::uint64_t>(seconds);
  // The 999 keeps room for the largest millisecond part, so neither the multiplication nor the
  // addition below can wrap.
  if (s > (std::numeric_limits<std::uint64_t>::max() - 999) / 1000) return std::nullopt;
  return s * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1000000;
}

// Creation time of the file, its modification time where the file system keeps no creation time.
std::optional<std::uint64_t> created_at_ms(const fs::path& file) {
  struct statx sx;
  if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  // statx can succeed without supplying each requested time, so the mask has to be checked before
  // a field is used.
  if (sx.stx_mask & STATX_BTIME) return to_epoch_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  if (sx.stx_mask & STATX_MTIME) return to_epoch_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  return std::nullopt;
}

// Returns 0 for whatever is not a non-negative integer: a missing key, the text "12", -3 or 4.5.
// One odd count therefore does not hide the dataset from the list.
std::uint64_t count_of(const Json& info, const char* key) {
  if (!info.is_object()) return 0;
  auto it = info.find(key);
  if (it == info.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A JSON integer may also be stored as signed, so its sign is checked before the conversion; a
  // negative one would turn into a huge count.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// No value means that the folder is not a usable dataset, and the caller leaves it out without
// failing the whole list. The name is the trimmed folder name, while the path is taken from the
// folder itself.
std::optional<ReplayDatasetSummary> summarise(const fs::path& dir, const std::string& name) {
  fs::path info_path = dir / "meta" / "info.json";
  struct stat st;
  // The type is checked before the open, because opening a named pipe for reading could block.
  // lstat does not follow a link, so a linked info.json is left out.
  if (::lstat(info_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxInfoBytes) return std::nullopt;
  UniqueFd fd(::open(info_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  // The limit is checked again while reading, as the file may have grown since lstat. The loop
  // ends once the limit is passed, at most one buffer beyond it.
  while (bytes.size() <= kMaxInfoBytes) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  if (bytes.size() > kMaxInfoBytes) return std::nullopt;
  auto info = parse_json(bytes);
  if (!info) return std::nullopt;
  return ReplayDatasetSummary{name, "halvex-studio/" + name, path_text(dir), created_at_ms(info_path),
                              count_of(*info, "total_episodes"), count_of(*info, "total_frames")};
}

class ReplaySession : public SessionKind {
 public:
  explicit ReplaySession(RemoteReplayConfig config) : config_(std::move(config)) {}
  const RemoteKind& names() const override { return kReplayKind; }
  std::optional<RobotOperation> robot_operation() const override { return RobotOperation::Replay; }
  std::string robot_address() const override { return config_.remote_ip; }
  std::string started_text(const std::string& nickname) const override {
    return fmt::format("Dataset replay started for nickname: {}", nickname);
  }
  std::string stop_sent_text(const std::string& nickname) const override {
    return fmt::format("Dataset replay stop requested for nickname: {}", nickname);
  }
  std::string not_found_text(const std::string& nickname) const override {
    return fmt::format("No active dataset replay for nickname: {}", nickname);
  }
  bool logs_not_found() const override { return false; }
  std::string spawn_failure() const override { return "Failed to start replay"; }
  std::string died_message() const override { return "Replay process exited"; }
  bool pause_after_restart_stop() const override { return false; }
  // Needs nothing from the runtime and creates no file, so unlike a recording it cannot fail here.
  std::expected<SessionLaunch, std::string> prepare(const RemoteCommandRuntime&) const override {
    return SessionLaunch{RemoteReplayService::build_command_args(config_), RemoteReplayService::start_line(config_)};
  }
  std::optional<ReadyLine> ready_line() const override {
    return ReadyLine{"Replaying episode", "Replay ready: action loop is running."};
  }
  // A replay that plays to its end reports it itself, with its exit code.
  bool relay_reports_end() const override { return true; }
  void on_terminated(const SessionContext& session, const ExitStatus& status) const override {
    // The end of a session can be reached from more than one side. Only the one that claims it
    // goes on, so the row is closed and the end announced once.
    if (!session.entry->claim_end()) return;
    // Removes the entry only if it is still the one registered under this nickname, so a newer
    // session of the same robot stays in place.
    session.registry->remove_if_current(session.nickname, session.entry);
    if (session.db && session.entry->command_log_id)
      CommandLogService::close_run_row(session.db, *session.entry->command_log_id, status);
    // The run's end first: a page that told it leaves this event untold, one end notice.
    end_session_by_itself(session, status);
    Json payload = Json::object();
    // null tells the page that the process ended without an exit code.
    payload["exit_code"] = status.code ? Json(*status.code) : Json(nullptr);
    payload["message"] = "Replay process completed";
    payload["nickname"] = session.nickname;
    session.app->emit(kReplayKind.shutdown_event(), payload);
  }

  std::optional<std::string_view> stopping_notice() const override { return "Stopping dataset replay..."; }
  std::chrono::milliseconds request_stop(const SessionContext& session) const override {
    // SIGINT to the library program uv started, so it can stop the robot cleanly.
    if (session.entry->child->signal_children(SIGINT) == 0) return {};
    return session.registry->timings.replay_grace;
  }
  std::chrono::milliseconds ending_limit(const SessionTimings& timings) const override {
    // Must exceed the grace time of request_stop: 5 s of grace and 2 s for reaping, for example,
    // would make 9 s.
    return timings.replay_grace + 2 * timings.reap_limit;
  }
  std::optional<OrphanStop> orphan_stop(const SessionLaunch&, const SessionTimings& timings) const override {
    OrphanStop stop;
    // The same signal and grace time as request_stop, so a replay that outlives the program is
    // ended the same way. No file takes part, hence the unused launch.
    stop.children_signal = SIGINT;
    stop.grace = timings.replay_grace;
    return stop;
  }

 private:
  RemoteReplayConfig config_;
};

// "name" or "org/name", each part a folder name of its own.
std::expected<void, std::string> validate_dataset_id(std::string_view repo_id) {
  // Trimmed just as build_command_args does it, so the text checked is the text the program
  // receives.
  const std::string id = trim_unicode_whitespace(repo_id);
  if (id.starts_with('/')) return refuse("Invalid repo_id: absolute paths are not allowed");
  // A second slash is looked for after the first: "org/name" passes this test, "a/b/c" does not.
  const auto slash = id.find('/');
  if (slash != std::string::npos && id.find('/', slash + 1) != std::string::npos)
    return refuse("Invalid repo_id: at most one '/' is allowed");
  // Without a slash the position is npos and substr gives the whole id as the one part. The parts
  // are views into `id`, which lives until the end of the function.
  std::vector<std::string_view> parts{std::string_view(id).substr(0, slash)};
  if (slash != std::string::npos) parts.push_back(std::string_view(id).substr(slash + 1));
  for (std::string_view part : parts)
    if (auto valid = DirectoryService::validate_path_segment(part, "repo_id"); !valid) return std::unexpected(valid.error());
  return {};
}

}  // namespace

// Plain checks of presence and range come first, the folder-name checks last; the first failure is
// returned.
std::expected<void, std::string> RemoteReplayService::validate_config(const RemoteReplayConfig& c) {
  if (robot_key(c.nickname).empty()) return refuse("Replay requires a robot nickname.");
  if (blank(c.remote_ip)) return refuse("Replay requires a robot host or IP address.");
  if (blank(c.repo_id)) return refuse("Replay requires a dataset ID or path.");
  if (c.episode < 0) return refuse("Replay episode must be 0 or greater.");
  if (c.fps < 1) return refuse("Replay FPS must be greater than 0.");
  // Both reach the replay program, which names folders after them: neither may step out of
  // the library's own. A dataset kept elsewhere is named by its root.
  if (auto nickname = DirectoryService::validate_nickname(c.nickname); !nickname)
    return std::unexpected(nickname.error());
  return validate_dataset_id(c.repo_id);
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
  // A root of only whitespace counts as none, so the program never gets an empty
  // "--dataset.root=".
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

// Finds the cache directory and leaves the search to discover_datasets_in, which works on whatever
// directory it is given.
std::expected<std::vector<ReplayDatasetSummary>, std::string> RemoteReplayService::discover_datasets() {
  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return discover_datasets_in(*cache);
}

std::expected<std::vector<ReplayDatasetSummary>, std::string> RemoteReplayService::discover_datasets_in(
    const fs::path& cache_dir) {
  const fs::path root = cache_dir / "halvex-studio";
  std::error_code ec;
  // A folder that does not exist gives an empty list and no error: it is the normal state before
  // anything has been recorded.
  if (!fs::is_directory(root, ec)) return std::vector<ReplayDatasetSummary>{};

  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read local Halvex Studio datasets: {}", os_error_text(ec)));
  std::vector<ReplayDatasetSummary> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("Failed to inspect a local dataset: {}", os_error_text(ec)));
    // symlink_status looks at the entry itself, so a link to a directory is not listed as a
    // dataset.
    auto type = it->symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("Failed to inspect a local dataset: {}", os_error_text(ec)));
    if (!fs::is_directory(type)) continue;
    // A folder whose name is only whitespace would leave an empty dataset name and is skipped.
    std::string name = trim_unicode_whitespace(path_text(it->path().filename()));
    if (name.empty()) continue;
    if (auto summary = summarise(it->path(), name)) found.push_back(std::move(*summary));
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs. Without this test a half-read folder would pass for a complete list.
  if (ec) return std::unexpected(fmt::format("Failed to inspect a local dataset: {}", os_error_text(ec)));
  // Compares lowercase names, so "apple" comes before "Banana". Names that differ only in case
  // count as equal and keep the order in which the directory gave them.
  std::stable_sort(found.begin(), found.end(), [](const ReplayDatasetSummary& a, const ReplayDatasetSummary& b) {
    return unicode_lowercase(a.name) < unicode_lowercase(b.name);
  });
  return found;
}

std::expected<std::string, std::string> RemoteReplayService::start_replay(
    Application& app, const std::shared_ptr<RemoteReplayProcess>& registry, std::shared_ptr<Connection> db,
    const RemoteReplayConfig& config) {
  // The session takes its own copy of the config, and a failed validation travels to start_command
  // as a value.
  return start_command(app, registry, std::move(db), validate_config(config), std::make_shared<ReplaySession>(config),
                       config.nickname);
}

std::string RemoteReplayService::stop_replay(Application& app, RemoteReplayProcess& registry,
                                             std::shared_ptr<Connection> db, const std::string& nickname) {
  // The nickname directs the stop; the session's config is empty here.
  return *stop_command(app, registry, std::move(db), ReplaySession({}), nickname);
}

}  // namespace studio
