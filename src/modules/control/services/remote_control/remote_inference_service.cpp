/*
 * Checks a policy inference request, turns it into a command line and supplies the session
 * skeleton with what is particular to inference. A start passes the validation result and a
 * session object to start_command; the session's prepare then resolves the model path and builds
 * the arguments and the log line from it. A stop goes through stop_command with a session whose
 * request is empty, and request_stop ends the process group. The functions share no state of their
 * own: the running child and the timings are reached through the registry and its entry.
 */
#include "modules/control/services/remote_control/remote_inference_service.hpp"

#include <signal.h>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "modules/control/services/remote_control/duration_text.hpp"
#include "modules/control/services/remote_control/policy_model_path.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"
#include "modules/control/services/remote_control/remote_command_utils.hpp"
#include "modules/control/services/session/supervised_session.hpp"

namespace studio::RemoteInferenceService {
namespace {

class InferenceSession : public SessionKind {
 public:
  // Takes the request by value, so the session keeps its own copy and does not depend on the
  // caller's object after the start returns.
  explicit InferenceSession(RemoteInferenceConfig request) : request_(std::move(request)) {}
  const RemoteKind& names() const override { return kInferenceKind; }
  std::optional<RobotOperation> robot_operation() const override { return RobotOperation::Inference; }
  std::string robot_address() const override { return request_.remote_ip; }
  std::string started_text(const std::string& nickname) const override {
    return fmt::format("Inference command started successfully for nickname: {}", nickname);
  }
  std::string stop_sent_text(const std::string& nickname) const override {
    return fmt::format("Inference command stop sent for nickname: {}", nickname);
  }
  std::string not_found_text(const std::string& nickname) const override {
    return fmt::format("Inference process not found. Stop command sent for nickname: {}", nickname);
  }
  std::string died_message() const override { return "Inference process died unexpectedly"; }
  bool unbuffered() const override { return false; }
  // Resolves the model path against the runtime's working directory, which is known only here and
  // not in validate_config. The resolved path goes into a copy of the request, so the arguments
  // and the start line name the same model while request_ keeps what was asked for. A path that
  // cannot be resolved ends the start with the resolver's error text.
  std::expected<SessionLaunch, std::string> prepare(const RemoteCommandRuntime& runtime) const override {
    auto model = remote_command_utils::resolve_policy_model_path(request_.model_path, runtime.working_dir);
    if (!model) return std::unexpected(model.error());
    RemoteInferenceConfig config = request_;
    config.model_path = *model;
    return SessionLaunch{build_command_args(config), start_line(config)};
  }
  // A stopped session says nothing more: the killed child's last lines are dropped.
  bool silent_once_stopped() const override { return true; }
  // Needs an entry whose child has been spawned. The signal is sent at once, and the returned
  // duration is the grace time for the group to exit.
  std::chrono::milliseconds request_stop(const SessionContext& session) const override {
    // Killing only uv would leave the policy program it runs driving the robot: the whole
    // group goes, and what ignores TERM is killed once the grace time is over.
    session.entry->child->signal_group(SIGTERM);
    return session.registry->timings.reap_limit;
  }

 private:
  RemoteInferenceConfig request_;
};

}  // namespace

// Reports only the first failed check, so the order here decides which message the operator sees.
// The model path is judged by its text alone at this point, since no working directory is passed.
std::expected<void, std::string> validate_config(const RemoteInferenceConfig& config) {
  // Tests the key derived from the nickname, not the raw text, because a nickname that leaves an
  // empty key could not identify a session.
  if (robot_key(config.nickname).empty()) return std::unexpected("Inference requires a robot nickname.");
  if (blank(config.remote_ip)) return std::unexpected("Inference requires a robot host or IP address.");
  if (blank(config.model_path)) return std::unexpected("Inference requires a model path.");
  if (auto model = remote_command_utils::validate_rollout_model_path(config.model_path); !model) {
    return std::unexpected(model.error());
  }
  if (blank(config.single_task)) return std::unexpected("Inference requires a task description.");
  if (config.fps <= 0) return std::unexpected("Inference requires FPS greater than 0.");
  // An absent duration is accepted and sets no time limit; a given 0 or -5 is refused.
  if (config.episode_time_s && *config.episode_time_s <= 0) {
    return std::unexpected("Inference duration must be greater than 0 when provided.");
  }
  if (config.display_port && *config.display_port <= 0) {
    return std::unexpected("Inference display port must be greater than 0 when provided.");
  }
  return {};
}

// Expects the resolved model path. The fixed options come first and the optional ones are appended
// only when they have a value: fps 30 with a duration of 2.5 and no display gives "--fps=30",
// "--duration=2.5", "--display_data=false" at the end.
std::vector<std::string> build_command_args(const RemoteInferenceConfig& config) {
  std::vector<std::string> args{
      "run",
      "--no-sync",
      "lerobot-rollout",
      "--strategy.type=base",
      "--policy.path=" + trim_unicode_whitespace(config.model_path),
      "--robot.type=tandrell_client",
      "--robot.id=tandrell",
      "--robot.remote_ip=" + trim_unicode_whitespace(config.remote_ip),
      "--task=" + trim_unicode_whitespace(config.single_task),
      fmt::format("--fps={}", config.fps),
  };
  if (config.episode_time_s) args.push_back("--duration=" + format_decimal(*config.episode_time_s));
  args.push_back(std::string("--display_data=") + (config.display_data ? "true" : "false"));
  // A blank address counts as not given, so no empty "--display_ip=" reaches the program.
  if (config.display_ip && !blank(*config.display_ip)) {
    args.push_back("--display_ip=" + trim_unicode_whitespace(*config.display_ip));
  }
  if (config.display_port) args.push_back(fmt::format("--display_port={}", *config.display_port));
  // Added only when on, unlike display_data, which is written out as true or false.
  if (config.display_compressed_images) args.push_back("--display_compressed_images=true");
  return args;
}

// Values appear untrimmed, as they were requested, except that prepare passes the resolved model
// path.
std::string start_line(const RemoteInferenceConfig& config) {
  return fmt::format("Starting inference: nickname={}, remote_ip={}, model_path={}, task={}, fps={}, duration={}",
                     config.nickname, config.remote_ip, config.model_path, config.single_task, config.fps,
                     optional_seconds_debug_text(config.episode_time_s));
}

void emit_inference_info(Application& app, std::string_view nickname, std::string_view message) {
  app.emit(kInferenceKind.log_event(), Json(session_line(nickname, message)));
}

std::expected<std::string, std::string> start_inference(Application& app,
                                                        const std::shared_ptr<RemoteInferenceProcess>& registry,
                                                        std::shared_ptr<Connection> db,
                                                        const RemoteInferenceConfig& request) {
  // The validation result is passed on as it is, so start_command receives a refusal in place of
  // an early return here. Building the session beforehand only copies the request.
  return start_command(app, registry, std::move(db), validate_config(request),
                       std::make_shared<InferenceSession>(request), request.nickname);
}

std::string stop_inference(Application& app, RemoteInferenceProcess& registry, std::shared_ptr<Connection> db,
                           const std::string& nickname) {
  // The stop is directed by the nickname; the empty request means that robot_address is empty on
  // this session.
  return *stop_command(app, registry, std::move(db), InferenceSession({}), nickname);
}

}  // namespace studio::RemoteInferenceService
