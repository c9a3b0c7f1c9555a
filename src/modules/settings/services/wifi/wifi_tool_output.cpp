/*
 * Reads the captured text of airport, networksetup and nmcli into network records, yes/no answers
 * or error lines. Each parser cuts the text with split_lines, then reads a line by header column,
 * by blanks or by unescaped colons, and skips rows too short to hold its fields. The helpers pass
 * string views into the caller's text, and names become owned, valid UTF-8 strings when a record
 * is built. Both scan parsers end in sort_by_signal; trimming scan names and merging duplicates is
 * left to normalize_networks.
 */
#include "modules/settings/services/wifi/wifi_tool_output.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"

namespace studio {

namespace {

// The views point into `text`, which must outlive them. Blank lines in the middle are kept, a
// final newline adds no empty line, and a carriage return before the newline is dropped:
// "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of blanks count as one separator, so no field is ever empty and a blank line gives an empty
// list.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Joins the parts from index `from` on with single blanks, which also collapses wider gaps of the
// original line. An index past the end gives an empty string.
std::string join(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += parts[i];
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Cuts [start, end) out of a row and trims it; npos as `end` means the rest of the line. The
// length check comes first because substr throws when start lies beyond the end, which a short row
// would cause.
std::string_view column(std::string_view line, std::size_t start, std::size_t end) {
  if (start >= line.size()) return {};
  return trim_ascii(line.substr(start, end == std::string_view::npos ? end : end - start));
}

// Header columns of `airport -s`: where each one starts, the SSID column ending where its
// right-aligned title ends.
struct AirportColumns {
  std::size_t ssid_end = 0;
  std::size_t rssi = 0;
  std::size_t after_rssi = std::string_view::npos;
  std::size_t security = std::string_view::npos;
};

// Recognises the header by "SSID" as its first word plus at least two more fields, and returns
// null for other lines. With 28 blanks before the title, ssid_end is 28 + 4 = 32, so a row's first
// 32 bytes hold its right-aligned name.
std::optional<AirportColumns> airport_header(std::string_view line) {
  auto fields = split_blanks(line);
  if (fields.size() < 3 || fields[0] != "SSID") return std::nullopt;
  AirportColumns columns;
  columns.ssid_end = line.find("SSID") + 4;
  auto rssi = line.find(" RSSI", columns.ssid_end);
  if (rssi == std::string_view::npos) return std::nullopt;
  columns.rssi = rssi + 1;
  // The RSSI column runs up to the first letter of the next title, or to the end of the line when
  // RSSI is the last one.
  auto next = line.find_first_not_of(' ', columns.rssi + 4);
  columns.after_rssi = next;
  auto security = line.find(" SECURITY", columns.rssi);
  if (security != std::string_view::npos) columns.security = security + 1;
  return columns;
}

// nmcli's SIGNAL column: a percentage; anything else reads as 0.
std::int32_t percent_field(std::string_view text) {
  std::int32_t signal = 0;
  // from_chars stops at the first character that is no digit, so the end check is what turns "72%"
  // into 0 instead of 72.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), signal);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return std::clamp(signal, 0, 100);
}

}  // namespace

std::vector<WiFiNetwork> parse_airport_scan(std::string_view output) {
  std::vector<WiFiNetwork> networks;
  std::optional<AirportColumns> columns;
  for (auto line : split_lines(output)) {
    if (!columns) {
      // A line is tested as the header until one matches; the header itself yields no network.
      // Lines that do not match fall through to the field-by-field reading at the end of the loop.
      if ((columns = airport_header(line))) continue;
    }
    if (columns) {
      // A row that ends within the name column has no signal or security to read.
      if (trim_ascii(line).empty() || line.size() <= columns->ssid_end) continue;
      WiFiNetwork network;
      network.ssid = lossy_utf8(trim_ascii(line.substr(0, columns->ssid_end)));
      network.signal_strength = signal_percent_from_rssi(column(line, columns->rssi, columns->after_rssi));
      if (columns->security != std::string_view::npos)
        network.security = join(split_blanks(column(line, columns->security, std::string_view::npos)), 0);
      networks.push_back(std::move(network));
      continue;
    }
    auto fields = split_blanks(line);
    // Without a header a row needs a name, a signal and at least one security word; the words from
    // index 2 on are joined again.
    if (fields.size() < 3) continue;
    networks.push_back({lossy_utf8(fields[0]), signal_percent_from_rssi(fields[1]), lossy_utf8(join(fields, 2))});
  }
  sort_by_signal(networks);
  return networks;
}

std::optional<WiFiNetwork> parse_networksetup_current(std::string_view output) {
  auto text = trim_unicode_whitespace(lossy_utf8(output));
  if (text.empty() || text.find("You are not associated") != std::string::npos) return std::nullopt;
  // The first colon ends the label, so a name with its own colon stays whole: "Current Wi-Fi
  // Network: Cafe: 2" gives "Cafe: 2".
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto ssid = trim_unicode_whitespace(std::string_view(text).substr(colon + 1));
  if (ssid.empty()) return std::nullopt;
  return WiFiNetwork{ssid, 0, "Unknown"};
}

std::optional<std::string> networksetup_join_failure(std::string_view output) {
  for (auto line : split_lines(output)) {
    auto text = trim_ascii(line);
    // "Failed" and "Could not" must open the trimmed line, while "Error" counts anywhere in it.
    // The first matching line is returned.
    if (text.starts_with("Failed") || text.starts_with("Could not") || text.find("Error") != std::string_view::npos)
      return lossy_utf8(text);
  }
  return std::nullopt;
}

bool networksetup_power_is_on(std::string_view output) {
  // Searches from the end, because the state is what follows the last colon. Output without a
  // colon reads as off.
  auto colon = output.rfind(':');
  return colon != std::string_view::npos && trim_ascii(output.substr(colon + 1)) == "On";
}

// `Home\:5G:72:WPA2` gives "Home:5G", "72" and "WPA2". The list starts with one empty field, so an
// empty line still gives one field and back() is valid throughout. A lone backslash at the end of
// the line is kept as text.
std::vector<std::string> split_nmcli_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::vector<WiFiNetwork> parse_nmcli_scan(std::string_view output) {
  std::vector<WiFiNetwork> networks;
  for (auto line : split_lines(output)) {
    if (line.empty()) continue;
    auto fields = split_nmcli_fields(line);
    if (fields.size() < 3) continue;
    networks.push_back({lossy_utf8(fields[0]), percent_field(fields[1]), lossy_utf8(fields[2])});
  }
  sort_by_signal(networks);
  return networks;
}

std::optional<std::string> nmcli_bssid_for(std::string_view output, std::string_view ssid) {
  std::optional<std::string> best;
  // Starts below zero so that an access point with signal 0 can still be chosen.
  int best_signal = -1;
  for (auto line : split_lines(output)) {
    auto fields = split_nmcli_fields(line);
    if (fields.size() < 3 || fields[0] != ssid || fields[1].empty()) continue;
    int signal = 0;
    // The result is not checked: from_chars leaves signal at 0 when the field is unreadable, so
    // such a row stays eligible as the weakest. With equal signals the first row wins.
    std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), signal);
    if (signal > best_signal) best = fields[1], best_signal = signal;
  }
  return best;
}

std::optional<WiFiNetwork> parse_nmcli_current(std::string_view output) {
  for (auto line : split_lines(output)) {
    auto fields = split_nmcli_fields(line);
    if (fields.size() < 3 || fields[0] != "yes") continue;
    auto ssid = trim_unicode_whitespace(lossy_utf8(fields[2]));
    // An active row with a blank name is passed over and the search goes on.
    if (!ssid.empty()) return WiFiNetwork{ssid, percent_field(fields[1]), "Unknown"};
  }
  return std::nullopt;
}

std::optional<std::string> nmcli_error_line(std::string_view output) {
  for (auto line : split_lines(output)) {
    auto text = trim_ascii(line);
    if (text.starts_with("Error:")) return lossy_utf8(text);
  }
  return std::nullopt;
}

bool nmcli_radio_is_on(std::string_view output) {
  auto lines = split_lines(output);
  // Looks at the first line alone and wants exactly "enabled" after trimming; empty output reads
  // as off.
  return !lines.empty() && trim_ascii(lines.front()) == "enabled";
}

}  // namespace studio
