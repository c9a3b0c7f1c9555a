/*
 * Runs one of the robot's network scripts with sudo and turns its exit status and output into a
 * JSON reply or one line of error text. run_robot_network_script finds the script under
 * robot_app_dir, builds the command and passes the outcome to read_robot_script_reply. That
 * function takes plain values and starts nothing, so it can judge a reply without a script being
 * run.
 */
#include "modules/settings/services/wifi/robot_network_script.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"
#include "services/process/program_runner.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> first_error_line(const std::string& text) {
  // The marker may stand anywhere in a line, and the whole trimmed line is returned, including
  // what comes before it.
  if (text.find("ERROR:") == std::string::npos) return std::nullopt;
  std::string_view rest = text;
  while (true) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (line.find("ERROR:") != std::string_view::npos) return trim_unicode_whitespace(line);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

// "--ssid" and its value as two arguments, or joined when the value would read as an option.
void add_option(std::vector<std::string>& argv, const std::string& name, const std::string& value) {
  // With the value "-abc" this gives "--password=-abc"; as a separate argument, "-abc" could be
  // taken for an option of its own.
  if (value.starts_with('-')) {
    argv.push_back(name + "=" + value);
  } else {
    argv.push_back(name);
    argv.push_back(value);
  }
}

}  // namespace

fs::path robot_app_dir() {
  const char* set = std::getenv("TANDRELL_ROBOT_APP_DIR");
  // A variable that is set but empty counts as unset, so the built-in root is used.
  if (set && *set) return fs::path(set);
  return fs::path(STUDIO_KIOSK_PROJECT_ROOT);
}

std::expected<Json, std::string> read_robot_script_reply(bool succeeded, std::string_view exit_status,
                                                         std::string_view out, std::string_view err,
                                                         std::string_view status_failure) {
  if (!succeeded) {
    if (auto line = first_error_line(lossy_utf8(err))) return std::unexpected(*line);
    // The template is chosen at run time, so its placeholders are not checked by the compiler; one
    // that does not fit a single argument makes fmt throw.
    return std::unexpected(fmt::format(fmt::runtime(status_failure), exit_status));
  }
  auto text = lossy_utf8(out);
  // An error line outweighs a successful exit status, and is looked for before parsing because
  // such output need not be JSON.
  if (auto line = first_error_line(text)) return std::unexpected(*line);
  auto reply = parse_json(text);
  if (!reply) {
    bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    return std::unexpected(std::string(blank ? "Script produced no output" : "Failed to parse script output"));
  }
  // A reply that is not an object, or has no text under "status", leaves the status empty and
  // fails the comparison below like any other value but "SUCCESS".
  const Json* status = reply->is_object() ? find_member(*reply, "status") : nullptr;
  std::string status_text = status && status->is_string() ? status->get<std::string>() : "";
  if (status_text != "SUCCESS") return std::unexpected("Script returned status: " + status_text);
  return *reply;
}

std::expected<Json, std::string> run_robot_network_script(const RobotScriptCall& call) {
  fs::path dir = robot_app_dir();
  fs::path script = dir / "scripts" / "connection" / "local" / std::string(call.script);
  std::error_code ec;
  (void)fs::status(script, ec);
  if (ec) return std::unexpected("Script not found at: " + debug_quoted(path_text(script)));

  RunOptions options;
  options.spawn.argv = {"sudo", "python", script.string()};
  add_option(options.spawn.argv, "--ssid", call.ssid);
  // An absent password leaves the option out, while an empty one is still passed as an empty
  // argument.
  if (call.password) add_option(options.spawn.argv, "--password", *call.password);
  // Relative paths used by the script resolve against the application directory.
  options.spawn.cwd = dir;
  auto run = ProgramRunner::run(std::move(options));
  if (!run) return std::unexpected("Failed to execute script: " + run.error());
  return read_robot_script_reply(run->status.success(), describe_exit_status(run->status), run->stdout_text,
                                 run->stderr_text, call.status_failure);
}

}  // namespace studio
