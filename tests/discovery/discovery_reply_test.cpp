// The protocol's text rules, without sockets: addresses, the reply reader, the host record,
// the listing order and the responder's side of the datagram handling.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "modules/control/services/kiosk_control/discovery_responder_service.hpp"
#include "modules/robot/services/discovery_reply.hpp"
#include "modules/robot/services/discovery_service.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

using studio::test_support::ScopedEnv;

TEST(Ipv4AddressTest, ParsesStrictDottedQuadsAndKnowsThePrivateRanges) {
  struct Case {
    const char* text;
    bool parses;
    bool is_private;
  };
  const Case cases[] = {
      {"10.0.0.1", true, true},        {"10.255.255.255", true, true}, {"172.15.0.1", true, false},
      {"172.16.0.1", true, true},      {"172.31.9.9", true, true},     {"172.32.0.1", true, false},
      {"192.168.1.5", true, true},     {"192.169.1.5", true, false},   {"127.0.0.1", true, false},
      {"169.254.3.4", true, false},    {"100.64.0.1", true, false},    {"8.8.8.8", true, false},
      {"0.0.0.0", true, false},        {"01.2.3.4", false, false},     {"256.1.1.1", false, false},
      {"1.2.3", false, false},         {"1.2.3.4.", false, false},     {".1.2.3.4", false, false},
      {"1.2.3.4.5", false, false},     {" 10.0.0.1", false, false},    {"10.0.0.1:80", false, false},
      {"1234.1.1.1", false, false},    {"10..0.1", false, false},      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = Ipv4Address::parse(c.text);
    ASSERT_EQ(address.has_value(), c.parses);
    // In rows that must not parse there is no address to ask, so their is_private column is not
    // read.
    if (address) {
      // The text must come back unchanged; with leading zeros refused, one address has one
      // spelling.
      EXPECT_EQ(address->text(), c.text);
      EXPECT_EQ(address->is_private(), c.is_private);
    }
  }
}

TEST(Ipv4AddressTest, FindsTheFirstPrivateDottedQuadInInterfaceListings) {
  struct Case {
    const char* name;
    const char* output;
    const char* expected;  // nullptr: none
  };
  const Case cases[] = {
      {"macOS listing, loopback and link-local first",
       "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n\tinet 127.0.0.1 netmask 0xff000000\n"
       "en0: flags=8863<UP> mtu 1500\n\tinet 169.254.10.2 netmask 0xffff0000 broadcast 169.254.255.255\n"
       "en1: inet 192.168.7.20 netmask 0xffffff00 broadcast 192.168.7.255\n"
       "en2: inet 10.1.2.3 netmask 0xff000000\n",
       "192.168.7.20"},
      {"old Linux form", "eth0      Link encap:Ethernet  HWaddr 00:1a:2b:3c:4d:5e\n"
                         "          inet addr:172.20.1.9  Bcast:172.20.1.255  Mask:255.255.255.0\n",
       "172.20.1.9"},
      {"public before private", "inet 8.8.4.4 netmask 255.255.255.0\ninet 10.0.0.7\n", "10.0.0.7"},
      {"trailing full stop spoils the run", "address 192.168.1.5. and 192.168.1.6\n", "192.168.1.6"},
      {"glued to letters still splits", "inet:10.9.8.7/24", "10.9.8.7"},
      {"no private address", "lo: inet 127.0.0.1\nwlan0: inet 100.64.1.1\n", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_private_ipv4_in_text(c.output);
    if (c.expected) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->text(), c.expected);
    } else {
      EXPECT_FALSE(found.has_value());
    }
  }
}

// Carries all seven battery keys; the rows and tests that need a partial reading write their own.
constexpr const char* kBattery =
    R"({"voltage":12.4,"current_a":0.8,"remaining_capacity_ah":3.2,"max_capacity_ah":6.0,"state_of_charge":80,"max_error":1,"error":null})";

// Puts extra straight after the last member of a minimal valid reply, so it must be empty or begin
// with a comma. Nothing is checked or escaped, which lets a row add a repeated key or a value of
// the wrong type.
std::string reply_with(const std::string& extra) {
  return R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"tandrell")" + extra + "}";
}

// The defaults are what the reader must fill in for a minimal reply, so a row states just what
// differs. Rows are filled by position, so the order of the fields matters; in a refused row those
// after accepted are not read.
struct AcceptCase {
  const char* name;
  std::string datagram;
  bool accepted;
  bool host_running = true;
  int command_port = 5555;
  int observation_port = 5556;
  bool has_battery = false;
};

TEST(DiscoveryReplyTest, AcceptsOnlyReadableRepliesOfOurRobots) {
  // Null counts the same as an absent key, but a value of the wrong type refuses the whole reply
  // instead of falling back to a default. Blanks around the magic and the robot type are dropped;
  // case is ignored for the type alone. The array form is read by position: false, 1, 2 give
  // host_running, command_port and observation_port. The last row is cut to 1024 bytes inside the
  // padding string, so it has no closing quote or brace.
  const AcceptCase cases[] = {
      {"the responder's own reply", KioskDiscoveryResponderService::build_discovery_response_payload(false, {}), true,
       false},
      {"minimal reply takes the defaults", reply_with(""), true},
      {"nulls take the defaults", reply_with(R"(,"host_running":null,"command_port":null,"observation_port":null,"battery_data":null)"),
       true},
      {"host not running", reply_with(R"(,"host_running":false)"), true, false},
      {"port zero and the highest port", reply_with(R"(,"command_port":0,"observation_port":65535)"), true, true, 0,
       65535},
      {"battery reading", reply_with(std::string(R"(,"battery_data":)") + kBattery), true, true, 5555, 5556, true},
      {"unknown keys", reply_with(R"(,"hostname":"arm-7","protocol_version":2)"), true},
      {"robot type upper case", R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"TANDRELL"})", true},
      {"robot type mixed case with blanks", R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"  Tandrell\t"})",
       true},
      {"magic with blanks", R"({"discovery_magic":" TANDRELL_DISCOVER_V1\n","robot_type":"tandrell"})", true},
      {"whitespace around the datagram", "\r\n  " + reply_with("") + "\n\xC2\xA0", true},
      {"array form", R"(["TANDRELL_DISCOVER_V1","tandrell",false,1,2,null])", true, false, 1, 2},
      {"robot type with more after the word", R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"tandrell-x"})",
       false},
      {"robot type with a non-ASCII look-alike", "{\"discovery_magic\":\"TANDRELL_DISCOVER_V1\",\"robot_type\":\"tandre\xC5\x80l\"}",
       false},
      {"magic in another case", R"({"discovery_magic":"tandrell_discover_v1","robot_type":"tandrell"})", false},
      {"magic missing", R"({"robot_type":"tandrell"})", false},
      {"robot type missing", R"({"discovery_magic":"TANDRELL_DISCOVER_V1"})", false},
      {"magic not text", R"({"discovery_magic":1,"robot_type":"tandrell"})", false},
      {"trailing text", reply_with("") + " ok", false},
      {"second JSON value", reply_with("") + "{}", false},
      {"port above 65535", reply_with(R"(,"command_port":65536)"), false},
      {"negative port", reply_with(R"(,"observation_port":-1)"), false},
      {"port as text", reply_with(R"(,"command_port":"5555")"), false},
      {"fractional port", reply_with(R"(,"command_port":5555.5)"), false},
      {"host_running as text", reply_with(R"(,"host_running":"yes")"), false},
      {"battery without voltage", reply_with(R"(,"battery_data":{"state_of_charge":80})"), false},
      {"battery as text", reply_with(R"(,"battery_data":"full")"), false},
      {"repeated key", reply_with(R"(,"robot_type":"tandrell")"), false},
      {"not JSON", "TANDRELL_DISCOVER_V1", false},
      {"empty", "", false},
      {"cut at the buffer", reply_with(",\"pad\":\"" + std::string(2000, 'x') + "\"").substr(0, 1024), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address comes from the caller, which knows where the datagram came from; the replies
    // themselves carry none.
    auto host = accept_discovery_reply(c.datagram, "192.168.7.31");
    ASSERT_EQ(host.has_value(), c.accepted);
    // A rejected row has no record to compare.
    if (!host) continue;
    EXPECT_EQ(host->ip_address, "192.168.7.31");
    EXPECT_EQ(host->host_running, c.host_running);
    EXPECT_EQ(host->command_port, c.command_port);
    EXPECT_EQ(host->observation_port, c.observation_port);
    // The record holds the lower-case name without blanks however the reply spelled it, so "
    // Tandrell\t" also ends up as "tandrell".
    EXPECT_EQ(host->robot_type, std::optional<std::string>("tandrell"));
    // Only the presence of a reading is compared here; its values are checked in the next test.
    EXPECT_EQ(host->battery_data.has_value(), c.has_battery);
  }
}

TEST(DiscoveryReplyTest, HostRecordWritesEveryKeyInOrder) {
  // The type is sent in upper case so that the JSON below shows the normalised form. The
  // comparison is on text: renaming or moving a key fails it, and so does leaving out a key that
  // has no value, which must be written as null.
  auto without_battery = accept_discovery_reply(R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"TANDRELL"})", "10.0.0.9");
  ASSERT_TRUE(without_battery.has_value());
  EXPECT_EQ(to_json_text(write_json(*without_battery)),
            R"({"ipAddress":"10.0.0.9","hostRunning":true,"commandPort":5555,"observationPort":5556,)"
            R"("source":"udp-discovery","protocolVersion":null,"robotName":null,"nickname":null,)"
            R"("robotType":"tandrell","hostname":null,"capabilities":null,"batteryData":null})");

  // The battery keys arrive in another order, with one unknown key and several absent. Writing
  // must restore the fixed order, drop the unknown key and give absent numbers as zero and an
  // absent error as null.
  auto with_battery = accept_discovery_reply(
      reply_with(std::string(R"(,"host_running":false,"battery_data":)") +
                 R"({"state_of_charge":80,"voltage":12.5,"extra":1})"),
      "10.0.0.9");
  ASSERT_TRUE(with_battery.has_value());
  EXPECT_EQ(to_json_text(write_json(with_battery->battery_data)),
            R"({"voltage":12.5,"current_a":0.0,"remaining_capacity_ah":0.0,"max_capacity_ah":0.0,)"
            R"("state_of_charge":80,"max_error":0,"error":null})");
}

TEST(DiscoveryReplyTest, ListsHostsByLastOctetKeepingTiesInOrder) {
  // The port serves as a label, so the order after sorting can be read off as a list of small
  // numbers.
  auto host = [](std::string ip, std::uint16_t port) {
    DiscoveredLanRobotHost h;
    h.ip_address = std::move(ip);
    h.command_port = port;
    return h;
  };
  // The last octets are 100, none, 3, 20, 255 and 20. Hosts 4 and 6 tie on 20 and keep their input
  // order although their networks differ. Host 2 has no octet to sort by and comes after 100 but
  // ahead of the later 255, as it would if it counted as 255 in a stable sort.
  std::vector<DiscoveredLanRobotHost> hosts{host("192.168.1.100", 1), host("not an address", 2),
                                            host("192.168.1.3", 3),   host("10.0.0.20", 4),
                                            host("192.168.1.255", 5), host("172.16.0.20", 6)};
  sort_hosts_by_last_octet(hosts);
  std::vector<int> order;
  for (const auto& h : hosts) order.push_back(h.command_port);
  EXPECT_EQ(order, (std::vector<int>{3, 4, 6, 1, 2, 5}));
}

TEST(DiscoveryTargetsTest, BroadcastTargetsAndTheLoopbackOnlyTestSetting) {
  EXPECT_EQ(broadcast_probe_targets(*Ipv4Address::parse("192.168.7.20")),
            (std::vector<ProbeTarget>{{*Ipv4Address::parse("255.255.255.255"), 42111},
                                      {*Ipv4Address::parse("192.168.7.255"), 42111}}));
  EXPECT_EQ(broadcast_probe_targets(*Ipv4Address::parse("255.255.255.7")).size(), 1u);

  {
    // Without the variable the result is nullopt rather than an empty list, so a caller can tell
    // "no override" from "no targets". The braces end this override before the next one sets the
    // same name.
    ScopedEnv unset("TANDRELL_DISCOVERY_TARGETS", std::nullopt);
    EXPECT_EQ(probe_targets_from_environment(), std::nullopt);
  }
  // Two of the nine entries survive. The others are dropped one by one without spoiling the list:
  // two addresses outside loopback, one entry with no port at all, and ports that are zero, above
  // 65535, empty or signed. The blank after the first comma is accepted.
  ScopedEnv set("TANDRELL_DISCOVERY_TARGETS",
                "127.0.0.2:42111, 127.0.0.3:5000,10.0.0.1:42111,192.168.1.255:42111,bad,127.0.0.1:0,"
                "127.0.0.1:70000,127.0.0.1:,127.0.0.9:+80");
  EXPECT_EQ(probe_targets_from_environment(),
            (std::vector<ProbeTarget>{{*Ipv4Address::parse("127.0.0.2"), 42111},
                                      {*Ipv4Address::parse("127.0.0.3"), 5000}}));
}

TEST(DiscoveryResponderPayloadTest, ReplyIsExactlyTheSixKeysCompact) {
  // The reply is compared as text because key order and the lack of blanks are part of the
  // contract; a missing battery is written as null, not left out.
  EXPECT_EQ(KioskDiscoveryResponderService::build_discovery_response_payload(false, std::nullopt),
            R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"tandrell","host_running":false,)"
            R"("command_port":5555,"observation_port":5556,"battery_data":null})");
  // The fields are filled by position, in the order in which the keys appear in the expected text.
  BatteryData reading{12.25, -0.5, 2.0, 6.0, 61, 3, "cell 2 warm"};
  EXPECT_EQ(KioskDiscoveryResponderService::build_discovery_response_payload(true, reading),
            R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"tandrell","host_running":true,)"
            R"("command_port":5555,"observation_port":5556,"battery_data":{"voltage":12.25,"current_a":-0.5,)"
            R"("remaining_capacity_ah":2.0,"max_capacity_ah":6.0,"state_of_charge":61,"max_error":3,)"
            R"("error":"cell 2 warm"}})");
}

// A reply longer than the clients' buffer would be cut and ignored, hiding the robot; only
// then is the battery error text shortened, from its end and on a character boundary.
TEST(DiscoveryResponderPayloadTest, ReplyAlwaysFitsTheClientsBuffer) {
  struct Case {
    const char* name;
    std::string error;
    bool shortened;
  };
  const Case cases[] = {
      {"short text unchanged", "cell 2 warm", false},
      {"long plain text", std::string(3000, 'e'), true},
      {"long text needing escapes", std::string(600, '"') + std::string(600, '\n'), true},
      {"long multi-byte text", [] { std::string t; for (int i = 0; i < 900; ++i) t += "\xC3\xA9"; return t; }(), true},
      {"control characters", std::string(400, '\x01'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatteryData reading{12.25, -0.5, 2.0, 6.0, 61, 3, c.error};
    auto payload = KioskDiscoveryResponderService::build_discovery_response_payload(true, reading);
    EXPECT_LE(payload.size(), 1024u);
    // Reading the payload with the client's own reader shows that shortening left valid JSON, with
    // no escape cut in half.
    auto host = accept_discovery_reply(payload, "10.0.0.2");
    ASSERT_TRUE(host.has_value());
    ASSERT_TRUE(host->battery_data.has_value() && host->battery_data->error.has_value());
    const std::string& sent = *host->battery_data->error;
    EXPECT_EQ(sent == c.error, !c.shortened);
    // rfind from position 0 is a starts-with check: what was sent must be an unaltered beginning
    // of the original text.
    EXPECT_EQ(c.error.rfind(sent, 0), 0u);
    // Each character of the multi-byte row takes two bytes; a cut between them would leave a lone
    // lead byte and fail here.
    EXPECT_TRUE(is_valid_utf8(sent));
    if (c.shortened) { EXPECT_GT(payload.size(), 1000u); }  // shortened no more than needed
    BatteryData rest = *host->battery_data;
    // The original error text is put back so that the comparison covers the other six fields,
    // which must survive the shortening unchanged.
    rest.error = reading.error;
    EXPECT_EQ(rest, reading);
  }
}

TEST(DiscoveryResponderPayloadTest, OnlyTheProbeTextIsAProbe) {
  struct Case {
    const char* name;
    std::string datagram;
    std::size_t length;  // the datagram's real size; larger than the bytes when it was cut
    bool probe;
  };
  const std::string probe = "TANDRELL_DISCOVER_V1";
  // The probe has 20 characters, so 1004 blanks bring it to exactly 1024 bytes.
  const std::string padded = probe + std::string(1004, ' ');
  // The last two rows pass identical bytes and differ in the length alone. At 1024 the whole
  // datagram was seen; at 1500 another 476 bytes were lost, and as they could hold anything, the
  // datagram must not count as a probe.
  const Case cases[] = {
      {"probe", probe, probe.size(), true},
      {"probe and a line break", probe + "\n", probe.size() + 1, true},
      {"probe between blanks", " \t" + probe + "\r\n", probe.size() + 4, true},
      {"lower case", "tandrell_discover_v1", 20, false},
      {"one more character", probe + "x", 21, false},
      {"a NUL after it", probe + std::string(1, '\0'), 21, false},
      {"invalid UTF-8 after it", probe + "\xFF", 21, false},
      {"only the start", probe.substr(0, 19), 19, false},
      {"empty", "", 0, false},
      {"fills the buffer exactly", padded, 1024, true},
      {"cut by the buffer, rest unseen", padded, 1500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KioskDiscoveryResponderService::is_discovery_probe(c.datagram, c.length), c.probe);
  }
}

}  // namespace
}  // namespace studio
