#pragma once
// What the operating systems' Wi-Fi tools print, read into records. Pure functions of the
// captured text, one set per tool form, so each form is tested without its tools.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/settings/services/wifi/wifi_network.hpp"

namespace studio {

// ---- macOS: the airport scan tool and networksetup ----

// `airport -s`: the header line names the columns; the SSID column is right-aligned and may
// hold blanks, so every row is cut at the header's column positions. Output without that
// header is read field by field (name, signal, security words). Sorted by signal.
std::vector<WiFiNetwork> parse_airport_scan(std::string_view output);

// `networksetup -getairportnetwork en0`: "Current Wi-Fi Network: Home Net", or null.
std::optional<WiFiNetwork> parse_networksetup_current(std::string_view output);

// `networksetup -setairportnetwork` exits 0 also when the join failed and says so on standard
// output ("Failed to join network ...", "Could not find network ..."): that text, if any.
std::optional<std::string> networksetup_join_failure(std::string_view output);

// `networksetup -getairportpower en0`: "Wi-Fi Power (en0): On".
bool networksetup_power_is_on(std::string_view output);

// ---- Linux: NetworkManager's nmcli in terse form ----

// One terse line split at the colons that are not escaped, "\:" and "\\" undone.
std::vector<std::string> split_nmcli_fields(std::string_view line);

// `nmcli -t -f SSID,SIGNAL,SECURITY device wifi list`: SIGNAL is already a percentage.
// Sorted by signal.
std::vector<WiFiNetwork> parse_nmcli_scan(std::string_view output);

// `nmcli -t -f SSID,BSSID,SIGNAL device wifi list`: the strongest access point's BSSID for `ssid`.
std::optional<std::string> nmcli_bssid_for(std::string_view output, std::string_view ssid);

// `nmcli -t -f ACTIVE,SIGNAL,SSID device wifi list`: the network the computer is on, or null.
// Unlike networksetup, which knows no strength (0), nmcli gives the joined network's signal,
// so the connected network shows the strength its own row in the scan shows.
std::optional<WiFiNetwork> parse_nmcli_current(std::string_view output);

// nmcli reports some failures with exit status 0: the first "Error:" line of its output.
std::optional<std::string> nmcli_error_line(std::string_view output);

// `nmcli -t -f WIFI radio`: "enabled".
bool nmcli_radio_is_on(std::string_view output);

}  // namespace studio
