/*
 * Starts the robot's access point through a script, asks nmcli whether it is up, and keeps its
 * credentials in a JSON file under the cache directory. Saving and loading share one path and one
 * validation, so what a save accepts a later load accepts too. Starting the access point neither
 * reads nor writes that file; the two are separate operations.
 */
#include "modules/settings/services/access_point/access_point_service.hpp"

#include <iostream>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/replace_file.hpp"
#include "common/text.hpp"
#include "modules/settings/services/wifi/robot_network_script.hpp"
#include "services/directory/directory_service.hpp"
#include "services/process/program_runner.hpp"

namespace studio::AccessPointService {
namespace fs = std::filesystem;

namespace {

// The length of 3 is given explicitly because the set holds a NUL, at which a plain C string would
// end and leave that byte unchecked.
bool has_line_control(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

std::string quoted(const fs::path& path) { return debug_quoted(path_text(path)); }

}  // namespace

// Only the SSID is logged; the password must stay out of this line. The arguments are passed on
// without going through validate_credentials.
std::expected<std::optional<std::string>, std::string> set_access_point(const std::string& ssid,
                                                                        const std::string& password) {
  std::cout << "[AccessPoint] Setting access point mode for robot SSID: " << ssid << std::endl;
  auto reply = run_robot_network_script({"set_access_point.py", ssid, password, "Script failed with status: {}"});
  if (!reply) return std::unexpected(reply.error());
  // A reply with no address, an address that is not a string, or an empty one still counts as
  // success and gives null.
  const Json* address = find_member(*reply, "ip_address");
  if (address && address->is_string() && !address->get<std::string>().empty())
    return std::optional<std::string>(address->get<std::string>());
  return std::optional<std::string>();
}

std::expected<bool, std::string> is_access_point_active() {
  std::cout << "[AccessPoint] Checking if access point is active" << std::endl;
  auto run = ProgramRunner::run({"nmcli", "-t", "-f", "NAME", "connection", "show", "--active"});
  if (!run) return std::unexpected("Failed to check if access point is active: " + run.error());
  // Matches by substring over the names of all active connections and is case-sensitive, so a
  // connection named "Hotspot-1" also counts as active.
  return lossy_utf8(run->stdout_text).find("Hotspot") != std::string::npos;
}

// The SSID is judged after trimming and the password as it stands. An SSID of "Lab" followed by a
// newline passes, since the trim removes the newline, but a password ending in one is refused, and
// a password of spaces alone is accepted.
std::expected<void, std::string> validate_credentials(std::string_view ssid, std::string_view password) {
  auto trimmed = trim_unicode_whitespace(ssid);
  if (trimmed.empty()) return std::unexpected(std::string("SSID is required"));
  if (password.empty()) return std::unexpected(std::string("Password is required"));
  if (has_line_control(trimmed) || has_line_control(password))
    return std::unexpected(std::string("SSID/password cannot contain control characters"));
  return {};
}

std::expected<fs::path, std::string> credentials_file_path() {
  auto cache = DirectoryService::get_lerobot_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return *cache / "settings" / "access_point_credentials.json";
}

// Validation comes first, so refused credentials create no directory and leave an earlier file as
// it was.
std::expected<void, std::string> save_access_point_credentials(const std::string& ssid, const std::string& password) {
  if (auto valid = validate_credentials(ssid, password); !valid) return valid;
  auto path = credentials_file_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to create access point credentials directory {}: {}",
                                       quoted(path->parent_path()), os_error_text(ec)));
  std::string text;
  // Strict encoding throws on text that is not valid UTF-8. Catching it here turns that into an
  // error text before the file is replaced.
  try {
    text = write_json(AccessPointCredentials{trim_unicode_whitespace(ssid), password})
               .dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to encode access point credentials: {}", json_error_text(e)));
  }
  // Owner-only from its creation on; a link planted at the path is replaced, so the SSID and
  // password never land in whatever it names.
  auto written = replace_file(*path, text, kOwnerOnlyMode);
  // Failing to restrict the file's access is reported apart from failing to write it, so the user
  // can tell a permission problem from other write errors.
  if (!written && written.error().step == ReplaceStep::Secure)
    return std::unexpected(fmt::format("Failed to secure access point credentials file {}: {}", quoted(*path),
                                       os_error_text(written.error().error)));
  if (!written)
    return std::unexpected(fmt::format("Failed to write access point credentials {}: {}", quoted(*path),
                                       os_error_text(written.error().error)));
  return {};
}

// Null means nothing has been saved; a file that is there but cannot be read, parsed or validated
// is an error.
std::expected<std::optional<AccessPointCredentials>, std::string> get_saved_access_point_credentials() {
  auto path = credentials_file_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  (void)fs::status(*path, ec);
  // Any failure to query the path, a missing file included, is treated as nothing saved.
  if (ec) return std::optional<AccessPointCredentials>();
  auto text = read_whole_file(*path);
  if (!text)
    return std::unexpected(
        fmt::format("Failed to read access point credentials {}: {}", quoted(*path), os_error_text(text.error())));
  // Reading the file as text is what fails on other bytes, before any parsing.
  if (!is_valid_utf8(*text))
    return std::unexpected(fmt::format("Failed to read access point credentials {}: stream did not contain valid UTF-8",
                                       quoted(*path)));
  // Malformed JSON and JSON of the wrong shape end up in the same result, so both get the parse
  // message below.
  auto parsed = parse_json(*text);
  std::expected<AccessPointCredentials, std::string> record =
      parsed ? read_json<AccessPointCredentials>(*parsed) : std::unexpected(parsed.error());
  if (!record)
    return std::unexpected(
        fmt::format("Failed to parse access point credentials {}: {}", quoted(*path), record.error()));
  // The file may have been edited by hand, so it has to pass the same checks as a save.
  if (auto valid = validate_credentials(record->ssid, record->password); !valid) return std::unexpected(valid.error());
  return std::optional<AccessPointCredentials>(std::move(*record));
}

}  // namespace studio::AccessPointService
