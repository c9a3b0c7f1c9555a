// The pairing directory of each cloud environment and the two files in it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/replace_file.hpp"
#include "common/text.hpp"
#include "modules/control/services/kiosk_control/pairing_service.hpp"
#include "services/directory/directory_service.hpp"
#include "services/log/log_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// Keeps two JSON documents in one directory per storage key: the pairing state, which the pairing
// sequence loads and saves, and the device credentials, which are built from that state once it is
// claimed. Paths are worked out again on each call from the environment source passed in, so a
// changed key leads to another directory at once. Both saves share one encode step and one
// owner-only file replacement, and failures come back as text for the caller to show. No function
// here takes a lock itself; the pairing sequence holds its own mutex around its loads and saves.
constexpr const char* kStateFileName = "cloud_pairing_state.json";
constexpr const char* kCredentialsFileName = "cloud_device_credentials.json";

// Message patterns for the two ways a replacement can fail. They are formatted at run time, so the
// compiler does not check them: the path fills the first {} and the system's error the second, and
// a third would throw.
struct FileTexts {
  std::string_view write;   // "Failed to write ... {} {}"
  std::string_view secure;  // "Failed to secure ... {} {}"
};

std::string quoted(const fs::path& path) { return debug_quoted(path_text(path)); }

// A reader sees the old file or the new one, never a part: a torn state file would read as
// a parse error, and the sequence would then make the robot a new device id.
std::expected<void, std::string> write_pairing_file(const fs::path& path, std::string_view text, const FileTexts& texts) {
  // The owner-only mode goes in with the replacement because both documents can carry the device
  // token. The step that failed then picks the message.
  auto replaced = replace_file(path, text, kOwnerOnlyMode);
  if (replaced) return {};
  std::string_view pattern = replaced.error().step == ReplaceStep::Secure ? texts.secure : texts.write;
  return std::unexpected(fmt::format(fmt::runtime(pattern), quoted(path), os_error_text(replaced.error().error)));
}

// Strict handling makes the dump throw on a string that is not valid UTF-8; the catch turns that
// into an error, so such a value is never written.
std::expected<std::string, std::string> encode_pretty(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(json_error_text(e));
  }
}

bool present(const std::optional<std::string>& value) {
  return value && !blank(*value);
}

// Logging is best effort: without a current directory the line is dropped and the pairing goes on.
void write_pairing_log(std::string_view line) {
  auto root = DirectoryService::get_current_dir();
  if (!root) return;
  LogService::write_log_line(*root / "logs" / "pairing.log", "pairing", line);
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time; it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

KioskPairingEnvironment KioskPairingService::cloud_environment_settings(const KioskPairingEnvironmentSource& env) {
  return env.settings();
}

// The storage key is the last path component, as in cache/pairing/key, so environments with
// different keys never share a device id or token. Nothing is created here; the writers make the
// directory.
std::expected<fs::path, std::string> KioskPairingService::current_cloud_pairing_dir_path(
    const KioskPairingEnvironmentSource& env) {
  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto key = env.storage_key();
  if (!key) return std::unexpected(key.error());
  return *cache / "pairing" / *key;
}

std::expected<fs::path, std::string> KioskPairingService::cloud_device_credentials_file_path(
    const KioskPairingEnvironmentSource& env) {
  auto dir = current_cloud_pairing_dir_path(env);
  if (!dir) return dir;
  return *dir / kCredentialsFileName;
}

std::expected<PersistedCloudPairingState, std::string> KioskPairingService::load_persisted_cloud_pairing_state(
    const KioskPairingEnvironmentSource& env) {
  auto dir = current_cloud_pairing_dir_path(env);
  if (!dir) return std::unexpected(dir.error());
  fs::path path = *dir / kStateFileName;
  struct stat st;
  // A first run has no file, and that is an empty state rather than an error. Errors below are for
  // a file that is there but cannot be read, decoded or parsed.
  if (::stat(path.c_str(), &st) != 0) return PersistedCloudPairingState{};

  auto read = read_whole_file(path);
  if (!read)
    return std::unexpected(
        fmt::format("Failed to read cloud pairing state file {}: {}", quoted(path), os_error_text(read.error())));
  std::string text = std::move(*read);
  // Checked before parsing so that bad bytes are reported as an encoding problem and not as a JSON
  // one.
  if (!is_valid_utf8(text))
    return std::unexpected(
        fmt::format("Failed to read cloud pairing state file {}: stream did not contain valid UTF-8", quoted(path)));
  auto json = parse_json(text);
  if (!json) return std::unexpected(fmt::format("Failed to parse cloud pairing state file {}: {}", quoted(path), json.error()));
  auto state = read_json<PersistedCloudPairingState>(*json);
  if (!state) return std::unexpected(fmt::format("Failed to parse cloud pairing state file {}: {}", quoted(path), state.error()));
  return std::move(*state);
}

std::expected<void, std::string> KioskPairingService::save_persisted_cloud_pairing_state(
    const PersistedCloudPairingState& state, const KioskPairingEnvironmentSource& env) {
  auto dir = current_cloud_pairing_dir_path(env);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create cloud pairing state directory {}: {}", quoted(*dir), os_error_text(ec)));
  auto text = encode_pretty(write_json(state));
  if (!text) return std::unexpected("Failed to encode cloud pairing state: " + text.error());
  return write_pairing_file(*dir / kStateFileName, *text,
                      {"Failed to write cloud pairing state file {}: {}", "Failed to secure cloud pairing state file {}: {}"});
}

std::string KioskPairingService::relay_ws_base_url(const std::string& api_base_url) {
  if (api_base_url.starts_with("https://")) return "wss://" + api_base_url.substr(8);
  if (api_base_url.starts_with("http://")) return "ws://" + api_base_url.substr(7);
  return api_base_url;
}

std::expected<void, std::string> KioskPairingService::sync_cloud_device_credentials(
    const PersistedCloudPairingState& state, const KioskPairingEnvironmentSource& env) {
  // An unclaimed state, or one without a status, is a success that leaves an existing credentials
  // file alone; removing it is the job of delete_cloud_device_credentials.
  if (state.status != "claimed") return {};
  const std::pair<const std::optional<std::string>*, const char*> required[] = {
      {&state.device_id, "device_id"},
      {&state.owned_robot_id, "owned_robot_id"},
      {&state.api_base_url, "api_base_url"},
      {&state.device_auth_token, "device_auth_token"},
  };
  // The checks run before the optionals are dereferenced below. A claim lacking one of these is
  // logged and still counts as success, so the pairing result reaches the caller without a
  // credentials file being written.
  for (const auto& [value, key] : required) {
    if (!present(*value)) {
      write_pairing_log(fmt::format("Cloud pairing claim is missing {}; skipping credential file update.", key));
      return {};
    }
  }
  PersistedCloudDeviceCredentials credentials;
  credentials.device_id = *state.device_id;
  credentials.owned_robot_id = *state.owned_robot_id;
  credentials.robot_model_name = state.robot_model_name;
  credentials.relay_http_base_url = *state.api_base_url;
  credentials.relay_ws_base_url = relay_ws_base_url(*state.api_base_url);
  // The session id is optional in the credentials: a blank one is left out instead of being copied
  // as an empty string.
  if (present(state.active_session_id)) credentials.active_session_id = state.active_session_id;
  credentials.device_auth_token = *state.device_auth_token;
  credentials.claimed_at_ms = state.claimed_at_ms;
  credentials.saved_at_ms = now_ms();

  auto path = cloud_device_credentials_file_path(env);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to create cloud device credential directory {}: {}",
                                       quoted(path->parent_path()), os_error_text(ec)));
  auto text = encode_pretty(write_json(credentials));
  if (!text) return std::unexpected("Failed to encode cloud device credentials: " + text.error());
  return write_pairing_file(*path, *text,
                      {"Failed to write cloud device credentials file {}: {}",
                       "Failed to secure cloud device credentials file {}: {}"});
}

std::expected<void, std::string> KioskPairingService::delete_cloud_device_credentials(
    const KioskPairingEnvironmentSource& env) {
  auto path = cloud_device_credentials_file_path(env);
  if (!path) return std::unexpected(path.error());
  struct stat st;
  // lstat looks at the name itself, so a symbolic link whose target is gone is still found and
  // unlinked. No file means there is nothing to do, which makes a second delete succeed.
  if (::lstat(path->c_str(), &st) != 0) return {};
  if (::unlink(path->c_str()) != 0)
    return std::unexpected(
        fmt::format("Failed to delete cloud device credentials file {}: {}", quoted(*path), os_error_text(errno)));
  return {};
}

void KioskPairingService::reset_claimed_cloud_pairing_state(PersistedCloudPairingState& state,
                                                            const std::string& api_base_url,
                                                            const std::string& portal_base_url,
                                                            const std::string& robot_model_name) {
  // Starting from a default state drops the owner, token, session, code, times and status
  // together; only the device id is carried over, so the robot stays the same device when it pairs
  // again. It is built apart from the old state because the id is still read from there.
  PersistedCloudPairingState reset;
  reset.device_id = state.device_id;
  reset.api_base_url = api_base_url;
  reset.portal_base_url = portal_base_url;
  reset.robot_model_name = robot_model_name;
  state = std::move(reset);
}

}  // namespace studio
