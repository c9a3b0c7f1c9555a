/*
 * Lists, joins, reports and drops Wi-Fi networks by running nmcli and reading what it prints. Each
 * operation builds its arguments, starts the program through run_nmcli and hands the output to the
 * nmcli parsers. Failures come in two layers: the program could not be run, or it ran and ended
 * with a failing status, and the two are mostly told apart in the message. No state is kept here,
 * so every call asks nmcli afresh.
 */
#include "modules/settings/services/wifi/nmcli_wifi_service.hpp"

#include <iostream>

#include <fmt/format.h>

#include "common/text.hpp"
#include "modules/settings/services/wifi/wifi_tool_output.hpp"
#include "services/process/program_runner.hpp"

namespace studio::NmcliWiFiService {

namespace {

// Each argument stays a separate entry of argv, so a network name with blanks needs no quoting.
// The error side covers only a failed run; callers must check the exit status themselves.
std::expected<ProgramOutput, std::string> run_nmcli(std::vector<std::string> args,
                                                    std::optional<std::string> input = std::nullopt) {
  RunOptions options;
  options.spawn.argv = {"nmcli"};
  options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
  options.input = std::move(input);
  return ProgramRunner::run(std::move(options));
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

}  // namespace

std::expected<std::vector<WiFiNetwork>, std::string> scan_wifi() {
  auto run = run_nmcli({"-t", "-f", "SSID,SIGNAL,SECURITY", "device", "wifi", "list"});
  if (!run) return std::unexpected("Failed to scan WiFi: " + run.error());
  // nmcli's text may hold bytes that are not UTF-8, so it is converted before it joins the
  // message.
  if (!run->status.success()) return std::unexpected("WiFi scan failed: " + lossy_utf8(run->stderr_text));
  return parse_nmcli_scan(run->stdout_text);
}

std::expected<std::string, std::string> connect_wifi(const std::string& ssid, const std::string& password,
                                                     const std::optional<std::string>& security) {
  std::cout << fmt::format("Connecting to WiFi: {} with password: [REDACTED] and security: {}", ssid,
                           optional_debug(security))
            << std::endl;
  // nmcli reads any argument that looks like an option ("-a" is taken for "--ask") wherever it
  // stands, and has no "--": a name beginning with "-" is joined by its access point's BSSID.
  std::string target = ssid;
  // A BSSID starts with a hexadecimal digit, so it cannot be read as an option. The look-up
  // happens before joining, and a name that is not in the list ends the call here.
  if (ssid.starts_with('-')) {
    auto list = run_nmcli({"-t", "-f", "SSID,BSSID,SIGNAL", "device", "wifi", "list"});
    if (!list) return std::unexpected("Failed to connect to WiFi: " + list.error());
    if (!list->status.success()) return std::unexpected("Connection failed: " + lossy_utf8(list->stderr_text));
    auto bssid = nmcli_bssid_for(list->stdout_text, ssid);
    if (!bssid) return std::unexpected("Connection failed: No network with SSID " + debug_quoted(ssid) + " found");
    target = *bssid;
  }
  std::vector<std::string> args{"device", "wifi", "connect", target};
  std::optional<std::string> input;
  // With a password the command becomes "nmcli --ask device wifi connect NAME", and the line break
  // ends the answer to the prompt. An empty password gives neither "--ask" nor input, so nmcli is
  // not told to prompt.
  if (!password.empty()) {
    args.insert(args.begin(), "--ask");
    input = password + "\n";
  }
  auto run = run_nmcli(std::move(args), std::move(input));
  if (!run) return std::unexpected("Failed to connect to WiFi: " + run.error());
  if (!run->status.success()) return std::unexpected("Connection failed: " + lossy_utf8(run->stderr_text));
  // A join nmcli gave up on can still end with status 0; its text says so.
  auto error = nmcli_error_line(run->stderr_text);
  // Standard output is searched only when standard error held no error line, so the latter wins if
  // both have one.
  if (!error) error = nmcli_error_line(run->stdout_text);
  if (error) return std::unexpected("Connection failed: " + *error);
  // Names the network as the caller gave it, even when the join went by BSSID.
  return "Successfully connected to " + ssid;
}

std::expected<std::optional<WiFiNetwork>, std::string> get_current_wifi() {
  // "--rescan no" reads the list NetworkManager already has, so asking for the current network
  // does not start a new scan.
  auto run = run_nmcli({"-t", "-f", "ACTIVE,SIGNAL,SSID", "device", "wifi", "list", "--rescan", "no"});
  if (!run) return std::unexpected("Failed to get current WiFi: " + run.error());
  // A failing status is reported as no current network and not as an error; only a failed run is
  // one.
  if (!run->status.success()) return std::optional<WiFiNetwork>{};
  return parse_nmcli_current(run->stdout_text);
}

// Drops the connection by switching the whole radio off and on again, which affects more than the
// current network. If switching off fails, the function returns before trying to switch on.
std::expected<std::string, std::string> disconnect_wifi() {
  auto off = run_nmcli({"radio", "wifi", "off"});
  if (!off) return std::unexpected("Failed to disconnect from WiFi: " + off.error());
  if (!off->status.success()) return std::unexpected("Disconnect failed: " + lossy_utf8(off->stderr_text));
  // The radio must come back on, or the robot is cut off until someone turns it on by hand.
  auto on = run_nmcli({"radio", "wifi", "on"});
  if (!on) return std::unexpected("Failed to turn WiFi back on: " + on.error());
  if (!on->status.success()) return std::unexpected("Failed to turn WiFi back on: " + lossy_utf8(on->stderr_text));
  // A status of 0 from "radio wifi on" is not taken as proof; the radio's state is read back
  // before success is reported.
  auto state = run_nmcli({"-t", "-f", "WIFI", "radio"});
  if (!state) return std::unexpected("Failed to turn WiFi back on: " + state.error());
  if (!state->status.success() || !nmcli_radio_is_on(state->stdout_text))
    return std::unexpected("Failed to turn WiFi back on: WiFi radio is " +
                           trim_unicode_whitespace(lossy_utf8(state->stdout_text + state->stderr_text)));
  return std::string("Successfully disconnected from WiFi");
}

}  // namespace studio::NmcliWiFiService
