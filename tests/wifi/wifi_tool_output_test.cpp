/*
 * Pins how text printed by Wi-Fi tools and a robot script becomes network lists, single networks,
 * on/off answers or error messages. The scan parsers return networks strongest first but leave
 * blank names and raw security words such as "NONE" in place; normalize_networks is what drops,
 * trims, clamps and renames those. Most tests run a table of cases through one pure function and
 * print the failing case's input or label. Expected lists are compared in order, so sorting is
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include "modules/settings/services/wifi/robot_network_script.hpp"
#include "modules/settings/services/wifi/wifi_network.hpp"
#include "modules/settings/services/wifi/wifi_tool_output.hpp"

namespace studio {
namespace {

using Networks = std::vector<WiFiNetwork>;

TEST(WiFiSignal, ReceivedStrengthBecomesAPercentage) {
  struct Case { const char* field; int percent; };
  // The scale is linear from -90 (0%) to -30 (100%) and drops the fraction: -61 gives 29 * 100 /
  // 60 = 48.3, so 48. Numbers beyond the ends clamp, but a field that is not wholly a number, or
  // overflows, gives 0 and not 100.
  const Case cases[] = {{"-30", 100}, {"-20", 100}, {"-45", 75}, {"-60", 50}, {"-61", 48}, {"-89", 1},
                        {"-90", 0},   {"-95", 0},   {"+3", 100}, {"-", 0},    {"+", 0},    {"+-5", 0},
                        {"strong", 0}, {"-60dBm", 0}, {"99999999999", 0}, {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(signal_percent_from_rssi(c.field), c.percent) << c.field;
}

TEST(WiFiNormalise, MergesCleansAndSorts) {
  struct Case { const char* what; Networks in; Networks out; };
  // A stronger duplicate takes over the earlier entry, security included. Ties compare lower-cased
  // names, accented letters too: "éa" precedes "Éclair" because a sorts before c, whereas
  // comparing the raw bytes would reverse them.
  const Case cases[] = {
      {"stronger duplicate replaces the first in place",
       {{"Home", 40, "WPA2"}, {"Cafe", 55, "WPA2"}, {"Home", 70, "WPA3"}},
       {{"Home", 70, "WPA3"}, {"Cafe", 55, "WPA2"}}},
      {"equal duplicates keep the first", {{"Home", 70, "A"}, {"Home", 70, "B"}}, {{"Home", 70, "A"}}},
      {"ties by lower-cased name, stronger first",
       {{"beta", 50, "x"}, {"Alpha", 50, "x"}, {"Zed", 80, "x"}, {"Éclair", 50, "x"}, {"éa", 50, "x"}},
       {{"Zed", 80, "x"}, {"Alpha", 50, "x"}, {"beta", 50, "x"}, {"éa", 50, "x"}, {"Éclair", 50, "x"}}},
      {"blank names dropped, names trimmed, strengths clamped",
       {{"   ", 90, "x"}, {"", 80, "x"}, {"  Net  ", 150, " WPA2 "}, {"Low", -5, "x"}},
       {{"Net", 100, "WPA2"}, {"Low", 0, "x"}}},
      {"open security spellings",
       {{"a", 5, "NONE"}, {"b", 4, "None"}, {"c", 3, "--"}, {"d", 2, "  "}, {"e", 1, "WEP"}},
       {{"a", 5, "Open"}, {"b", 4, "Open"}, {"c", 3, "Open"}, {"d", 2, "Open"}, {"e", 1, "WEP"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_networks(c.in), c.out) << c.what;
}

// Captured from the scan tool: the SSID column is right-aligned to 32 bytes.
constexpr const char* kAirportScan =
    "                            SSID BSSID             RSSI CHANNEL HT CC SECURITY (auth/unicast/group)\n"
    "                         HomeNet 00:11:22:33:44:55 -60  11      Y  US WPA2(PSK/AES/AES) \r\n"
    "                     My Cafe 5G  66:77:88:99:aa:bb -45  149,+1  Y  US WPA(PSK/AES,TKIP/TKIP) WPA2(PSK/AES,TKIP/TKIP) \n"
    "                      Guest Wifi                   -75  6       N  -- NONE\n"
    "\n";

TEST(AirportScan, ReadsRowsByTheHeaderColumns) {
  // Columns must come from the header, since names contain spaces and the Guest Wifi row has no
  // BSSID; counting words would shift its fields. Trailing spaces and the carriage return are
  // trimmed from the security text.
  EXPECT_EQ(parse_airport_scan(kAirportScan),
            (Networks{{"My Cafe 5G", 75, "WPA(PSK/AES,TKIP/TKIP) WPA2(PSK/AES,TKIP/TKIP)"},
                      {"HomeNet", 50, "WPA2(PSK/AES/AES)"},
                      {"Guest Wifi", 25, "NONE"}}));
}

TEST(AirportScan, WithoutHeaderReadsFieldsAndSkipsShortLines) {
  // With no header, the third field onward is the security, so "WPA2 Personal" stays whole. A line
  // with two fields is skipped, while an unreadable strength keeps its network at 0.
  EXPECT_EQ(parse_airport_scan("HomeNet -60 WPA2\nOffice -45 WPA2 Personal\nShort -50\nOdd - WEP\n"),
            (Networks{{"Office", 75, "WPA2 Personal"}, {"HomeNet", 50, "WPA2"}, {"Odd", 0, "WEP"}}));
}

TEST(NetworkSetup, CurrentNetworkJoinFailureAndPower) {
  struct Case { const char* out; std::optional<std::string> ssid; };
  // The name is what follows the colon, trimmed; no colon or a blank name means no current
  // network. This output has no strength or security, hence the 0 and "Unknown".
  const Case cases[] = {{"Current Wi-Fi Network: Home Net\n", "Home Net"},
                        {"You are not associated with an AirPort network.\n", std::nullopt},
                        {"", std::nullopt},
                        {"no colon here", std::nullopt},
                        {"Current Wi-Fi Network:   \n", std::nullopt}};
  for (const auto& c : cases) {
    auto current = parse_networksetup_current(c.out);
    if (c.ssid) EXPECT_EQ(current, (WiFiNetwork{*c.ssid, 0, "Unknown"})) << c.out;
    else EXPECT_FALSE(current) << c.out;
  }
  EXPECT_EQ(networksetup_join_failure("Failed to join network Home.\nError: -3905  The operation couldn't be completed.\n"),
            "Failed to join network Home.");
  EXPECT_EQ(networksetup_join_failure("Could not find network Home.\n"), "Could not find network Home.");
  EXPECT_FALSE(networksetup_join_failure(""));
  EXPECT_TRUE(networksetup_power_is_on("Wi-Fi Power (en0): On\n"));
  EXPECT_FALSE(networksetup_power_is_on("Wi-Fi Power (en0): Off\n"));
}

TEST(NmcliTerse, SplitsAtUnescapedColons) {
  // A backslash makes the next colon or backslash literal, and a trailing colon yields a final
  // empty field.
  EXPECT_EQ(split_nmcli_fields(R"(My\:Net\\work:AA\:BB:)"), (std::vector<std::string>{"My:Net\\work", "AA:BB", ""}));
  EXPECT_EQ(parse_nmcli_scan("Home Net:70:WPA2\n:90:WPA2\nCafe\\:1:40:\nbroken:x:WPA1 WPA2\nshort:5\n"),
            (Networks{{"", 90, "WPA2"}, {"Home Net", 70, "WPA2"}, {"Cafe:1", 40, ""}, {"broken", 0, "WPA1 WPA2"}}));
  // Two access points share the name, and the stronger one wins: 60 beats 30. The 90 belongs to
  // another network and must not count.
  EXPECT_EQ(nmcli_bssid_for("-dash:AA\\:01:30\n-dash:AA\\:02:60\nother:AA\\:03:90\n", "-dash"), "AA:02");
  EXPECT_FALSE(nmcli_bssid_for("other:AA\\:03:90\n", "-dash"));
  // Fields here are active flag, strength, name. An empty strength reads as 0, but an active row
  // without a name gives no network.
  EXPECT_EQ(parse_nmcli_current("no:95:Other\nyes:88:Home\\: Net\n"), (WiFiNetwork{"Home: Net", 88, "Unknown"}));
  EXPECT_EQ(parse_nmcli_current("yes::Home\n"), (WiFiNetwork{"Home", 0, "Unknown"}));
  EXPECT_FALSE(parse_nmcli_current("no:95:Other\nyes:88:\n"));
  EXPECT_EQ(nmcli_error_line("Password: \nError: Connection activation failed: Secrets were required.\n"),
            "Error: Connection activation failed: Secrets were required.");
  EXPECT_TRUE(nmcli_radio_is_on("enabled\n"));
  EXPECT_FALSE(nmcli_radio_is_on("disabled\n"));
}

TEST(RobotScriptReply, ErrorLinesJsonAndStatus) {
  const char* kStatus = "Script failed with status: {}";
  struct Case { const char* what; bool ok; const char* out; const char* err; std::string expected_error; };
  // An "ERROR:" line decides the result even when the script exits successfully. Otherwise the
  // whole output must parse as JSON, so progress text before the reply fails, and only an exact
  // "SUCCESS" passes. A missing or non-text status is reported as empty.
  const Case cases[] = {
      {"failure with an ERROR: line", false, "", "starting\n  ERROR: no wlan0  \n", "ERROR: no wlan0"},
      {"failure without one", false, "", "Traceback\n", "Script failed with status: exit status: 1"},
      {"success that says ERROR:", true, "ERROR: hotspot down\n{\"status\":\"SUCCESS\"}", "", "ERROR: hotspot down"},
      {"progress before the reply", true, "working\n{\"status\":\"SUCCESS\"}", "", "Failed to parse script output"},
      {"no output", true, " \n", "", "Script produced no output"},
      {"other status", true, "{\"status\":\"FAILED\"}", "", "Script returned status: FAILED"},
      {"no status", true, "{\"ip_address\":\"1.2.3.4\"}", "", "Script returned status: "},
      {"status not text", true, "{\"status\":1}", "", "Script returned status: "},
      {"not an object", true, "[\"SUCCESS\"]", "", "Script returned status: "},
      {"case counts", true, "{\"status\":\"success\"}", "", "Script returned status: success"},
  };
  for (const auto& c : cases) {
    auto reply = read_robot_script_reply(c.ok, "exit status: 1", c.out, c.err, kStatus);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), c.expected_error) << c.what;
  }
  // Whitespace around the reply is accepted, and the caller gets the parsed object with its other
  // keys.
  auto ok = read_robot_script_reply(true, "exit status: 0", "\n {\"status\":\"SUCCESS\",\"ip_address\":\"10.0.0.1\"} \n",
                                    "", kStatus);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["ip_address"], "10.0.0.1");
}

}  // namespace
}  // namespace studio
