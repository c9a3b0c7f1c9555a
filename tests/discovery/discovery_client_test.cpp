/*
 * Exercises LAN discovery over loopback sockets: the probe broadcast, the search for the desktop's
 * private address, and the service call that joins the two. A test hands its robots' addresses and
 * ports to broadcast_discover as targets, the call probes them and gathers replies until its
 * window ends, and the accepted hosts are then compared with the expected fields or JSON. The
 * robots are either responders from the fixture or FakeRobot objects, which answer on a thread of
 * their own and keep their records behind a mutex. The service test uses no socket and passes
 * lambdas for the address search and the broadcast.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "discovery_fixture.hpp"
#include "core/runtime.hpp"
#include "modules/robot/services/discovery_service.hpp"
#include "udp_peer.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using namespace studio::test_support;
using Clock = std::chrono::steady_clock;

const std::string kProbe = "TANDRELL_DISCOVER_V1";
// Passed as the desktop's own address. The robots sit on 127.0.0.x instead, so the broadcast tests
// have to name their targets.
const Ipv4Address kLocal{{192, 168, 7, 20}};

// The text must be a well-formed IPv4 address, since the parse result is dereferenced without a
// check.
ProbeTarget target(const std::string& ip, std::uint16_t port) { return {*Ipv4Address::parse(ip), port}; }

// The default of 700 ms takes in the bursts at 0, 250 and 500 ms and leaves about 200 ms for
// answers to the last one.
BroadcastOptions short_window(std::vector<ProbeTarget> targets, std::chrono::milliseconds duration = 700ms) {
  BroadcastOptions options;
  options.targets = std::move(targets);
  options.duration = duration;
  return options;
}

std::string hosts_json(const std::vector<DiscoveredLanRobotHost>& hosts) { return to_json_text(write_json(hosts)); }

// A hand-made robot: answers the n-th probe (from 1) with whatever `answer` gives, and notes
// when each probe came and what it held.
class FakeRobot {
 public:
  FakeRobot(const std::string& ip, std::function<std::vector<std::string>(int)> answer)
      : peer_(ip), answer_(std::move(answer)), thread_([this] { serve(); }) {}
  // serve looks at the flag between receives of at most 20 ms, so the join is short. It must
  // finish before the members are destroyed, because the thread uses them.
  ~FakeRobot() {
    stop_ = true;
    thread_.join();
  }
  // The qualified name is needed because inside the class `target` means this member.
  ProbeTarget target() const { return studio::target(peer_.ip(), peer_.port()); }
  // Returns a copy taken under the lock, so a test can walk through it while the robot's thread
  // goes on adding probes.
  std::vector<Datagram> probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
  }
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  void serve() {
    while (!stop_) {
      auto probe = peer_.receive(20ms);
      if (!probe) continue;
      int n;
      {
        // Probe and arrival time are stored under one lock and so share an index, and the new size
        // is the probe's number, starting at 1. The lock is released before answering, so building
        // and sending replies does not hold up readers.
        std::lock_guard lock(mutex_);
        probes_.push_back(*probe);
        arrivals_.push_back(Clock::now());
        n = static_cast<int>(probes_.size());
      }
      for (const auto& reply : answer_(n)) peer_.send_to(probe->from_ip, probe->from_port, reply);
    }
  }

  UdpPeer peer_;
  std::function<std::vector<std::string>(int)> answer_;
  mutable std::mutex mutex_;
  std::vector<Datagram> probes_;
  std::vector<Clock::time_point> arrivals_;
  std::atomic<bool> stop_{false};
  // Declared last because the thread starts in the constructor's initialiser list: the socket, the
  // answer function, the mutex, the records and the flag must all exist before serve runs.
  std::thread thread_;
};

// `extra` is spliced in before the closing brace, so it must be empty or begin with a comma.
std::string reply_with(const std::string& extra) {
  return R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"tandrell")" + extra + "}";
}

class DiscoveryClientTest : public ::testing::Test {
 protected:
  // Puts a pgrep that exits with 1 first on PATH, so a responder finds no stray host process and
  // reports a host only when a test adds an entry.
  FakeTools tools_;
};

// Three of our responders on different loopback addresses: one with a registered host and a
// battery reading, one idle without a reading, one idle with a reading.
TEST_F(DiscoveryClientTest, FindsOurRespondersListedByLastOctet) {
  BatteryData reading{12.5, 0.75, 3.25, 6.0, 81, 2, std::nullopt};
  auto at_100 = start_responder("127.0.0.100", 10s, reading);
  auto at_3 = start_responder("127.0.0.3", 10s, BatteryData{11.0, -2.0, 0.5, 6.0, 9, 0, "low"});
  auto at_20 = start_responder("127.0.0.20");
  add_host_entry(*at_3.host, "r1");

  // Targets are given in the order 100, 3, 20 and expected back as 3, 20, 100. Sorting the
  // addresses as text would give 100, 20, 3, so the octet has to be compared as a number.
  auto hosts = broadcast_discover(kLocal, short_window({target("127.0.0.100", at_100.port()),
                                                       target("127.0.0.3", at_3.port()),
                                                       target("127.0.0.20", at_20.port())}));
  ASSERT_TRUE(hosts.has_value()) << hosts.error();
  auto host = [](const char* ip, bool running, const char* battery) {
    return std::string(R"({"ipAddress":")") + ip + R"(","hostRunning":)" + (running ? "true" : "false") +
           R"(,"commandPort":5555,"observationPort":5556,"source":"udp-discovery","protocolVersion":null,)"
           R"("robotName":null,"nickname":null,"robotType":"tandrell","hostname":null,"capabilities":null,)"
           R"("batteryData":)" + battery + "}";
  };
  EXPECT_EQ(hosts_json(*hosts),
            "[" +
                host("127.0.0.3", true,
                     R"({"voltage":11.0,"current_a":-2.0,"remaining_capacity_ah":0.5,"max_capacity_ah":6.0,)"
                     R"("state_of_charge":9,"max_error":0,"error":"low"})") +
                "," + host("127.0.0.20", false, "null") + "," +
                host("127.0.0.100", false,
                     R"({"voltage":12.5,"current_a":0.75,"remaining_capacity_ah":3.25,"max_capacity_ah":6.0,)"
                     R"("state_of_charge":81,"max_error":2,"error":null})") +
                "]");
}

TEST_F(DiscoveryClientTest, ListsOnlyAcceptableRepliesAndTheLastOneOfEachAddress) {
  struct Robot {
    const char* ip;
    std::string reply;
  };
  // One defect to each robot, on an address of its own, so a reply accepted by mistake can be told
  // from the listing printed on failure. The defects are: magic in another case, text after the
  // JSON, a port above 65535, a voltage given as text, no magic, a robot type that merely starts
  // with the right name, a reply padded by 1200 characters, and another robot type.
  const Robot rejected[] = {
      {"127.0.0.11", R"({"discovery_magic":"Tandrell_Discover_V1","robot_type":"tandrell"})"},
      {"127.0.0.12", reply_with("") + " trailing"},
      {"127.0.0.13", reply_with(R"(,"command_port":70000)")},
      {"127.0.0.14", reply_with(R"(,"battery_data":{"voltage":"12"})")},
      {"127.0.0.15", R"({"robot_type":"tandrell"})"},
      {"127.0.0.16", R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"tandrell2"})"},
      {"127.0.0.17", reply_with(",\"pad\":\"" + std::string(1200, 'p') + "\"")},
      {"127.0.0.18", R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"other"})"},
  };
  std::vector<std::unique_ptr<FakeRobot>> robots;
  std::vector<ProbeTarget> targets;
  for (const auto& r : rejected) {
    robots.push_back(std::make_unique<FakeRobot>(r.ip, [reply = r.reply](int) { return std::vector{reply}; }));
    targets.push_back(robots.back()->target());
  }
  // Answers every probe twice: a bad datagram, then a good reply naming the probe's number.
  auto& counting = *robots.emplace_back(std::make_unique<FakeRobot>("127.0.0.9", [](int n) {
    return std::vector<std::string>{"garbage", reply_with(",\"command_port\":" + std::to_string(6000 + n) +
                                                          ",\"host_running\":null,\"observation_port\":0")};
  }));
  targets.push_back(counting.target());

  // The third burst leaves at about 500 ms, so this window gives its answer another half second to
  // arrive. The port check below depends on that answer.
  auto hosts = broadcast_discover(kLocal, short_window(targets, 1000ms));
  ASSERT_TRUE(hosts.has_value()) << hosts.error();
  ASSERT_EQ(hosts->size(), 1u) << hosts_json(*hosts);
  const auto& found = hosts->front();
  EXPECT_EQ(found.ip_address, "127.0.0.9");
  EXPECT_EQ(counting.probes().size(), 3u);
  // Port 6000 + 3: the answer to the third probe replaced those to the first two, which said 6001
  // and 6002.
  EXPECT_EQ(found.command_port, 6003);
  // The reply had host_running as null, which reads as running, and an observation port of 0,
  // which is kept as it came.
  EXPECT_TRUE(found.host_running);
  EXPECT_EQ(found.observation_port, 0);
}

// Silence: three bursts at about 0, 250 and 500 ms, each the bare probe to every target, from
// one socket; the call lasts the window plus at most one receive wait.
TEST_F(DiscoveryClientTest, SendsThreeBurstsOfTheBareProbeOverTheFullWindow) {
  FakeRobot first("127.0.0.30", [](int) { return std::vector<std::string>{}; });
  FakeRobot second("127.0.0.31", [](int) { return std::vector<std::string>{}; });
  // The duration is left alone on purpose, so the default window is what the 2500 ms check below
  // measures.
  BroadcastOptions options;
  options.targets = std::vector{first.target(), second.target()};
  auto started = Clock::now();
  auto hosts = broadcast_discover(kLocal, options);
  auto took = Clock::now() - started;
  ASSERT_TRUE(hosts.has_value()) << hosts.error();
  EXPECT_TRUE(hosts->empty());
  // Only lower bounds: a loaded machine may stretch any wait, never shorten one.
  EXPECT_GE(took, 2500ms);

  for (const FakeRobot* robot : {&first, &second}) {
    // Read before the arrivals: both lists only grow, so three probes here guarantee three arrival
    // times there.
    auto probes = robot->probes();
    auto arrivals = robot->arrivals();
    ASSERT_EQ(probes.size(), 3u);
    for (const auto& p : probes) {
      EXPECT_EQ(p.bytes, kProbe);
      EXPECT_EQ(p.from_port, probes.front().from_port);
    }
    auto gap1 = arrivals[1] - arrivals[0], gap2 = arrivals[2] - arrivals[1];
    // 50 ms under the nominal spacing, because a late stamp on the earlier probe shortens the
    // measured gap.
    EXPECT_GE(gap1, 200ms);
    EXPECT_GE(gap2, 200ms);
    // Every burst leaves inside the window, where a reply to it can still be heard.
    EXPECT_LT(arrivals[2] - started, took);
  }
}

TEST_F(DiscoveryClientTest, AnUnreachableTargetDoesNotKeepTheOthersFromAnswering) {
  auto responder = start_responder("127.0.0.40");
  UdpPeer closed("127.0.0.41");
  std::uint16_t closed_port = closed.port();
  auto hosts = broadcast_discover(kLocal, short_window({target("127.0.0.41", closed_port),
                                                       target("127.0.0.40", responder.port())}));
  ASSERT_TRUE(hosts.has_value()) << hosts.error();
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ(hosts->front().ip_address, "127.0.0.40");
}

TEST_F(DiscoveryClientTest, ConcurrentCallsEachGetTheirOwnReplies) {
  auto responder = start_responder("127.0.0.50");
  // Two listeners at once on a loaded machine: a window long enough for both replies to land.
  auto options = short_window({target("127.0.0.50", responder.port())}, 5s);
  std::expected<std::vector<DiscoveredLanRobotHost>, std::string> a, b;
  // Both calls only read the shared options, and each result has a single writer. The join has to
  // come before the loop, which reads `a`.
  std::thread other([&] { a = broadcast_discover(kLocal, options); });
  b = broadcast_discover(kLocal, options);
  other.join();
  for (const auto* result : {&a, &b}) {
    ASSERT_TRUE(result->has_value()) << result->error();
    // One entry per call, although the responder may have answered several bursts: replies from
    // the same address are merged.
    ASSERT_EQ((*result)->size(), 1u);
    EXPECT_EQ((*result)->front().ip_address, "127.0.0.50");
  }
}

// The robot answers at once: a real responder looks for stray hosts (a program run) before
// its reply, which a loaded machine can push past the default window.
TEST_F(DiscoveryClientTest, TheTestSettingAimsTheDefaultCallAtLoopback) {
  FakeRobot robot("127.0.0.60", [](int) { return std::vector{reply_with("")}; });
  // Set after the robot is built, since its port is known only then, and before the call, which
  // gets no options and so has to take its target from here.
  ScopedEnv targets("TANDRELL_DISCOVERY_TARGETS", "127.0.0.60:" + std::to_string(robot.target().port));
  auto started = Clock::now();
  auto hosts = broadcast_discover(kLocal);
  EXPECT_GE(Clock::now() - started, 2500ms);
  ASSERT_TRUE(hosts.has_value()) << hosts.error();
  ASSERT_EQ(hosts->size(), 1u) << "probes the robot saw: " << robot.probes().size();
  EXPECT_EQ(hosts->front().ip_address, "127.0.0.60");
}

// Route probes aimed at loopback find no private address, so the interface listing decides.
TEST_F(DiscoveryClientTest, InterfaceScanFindsThePrivateAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // nothing: no ifconfig at all
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"listing", "#!/bin/sh\nprintf 'lo0: inet 127.0.0.1\\nen0: inet 169.254.2.2\\nen1: inet 172.18.4.4 netmask 0xffff0000\\n'\n",
       "172.18.4.4"},
      {"stderr and failure status are ignored",
       "#!/bin/sh\necho 'ifconfig: warning' >&2\necho 'inet 10.20.30.40'\nexit 1\n", "10.20.30.40"},
      {"output not UTF-8", "#!/bin/sh\nprintf 'inet 10.20.30.40 \\377\\n'\n", std::nullopt},
      {"no private address", "#!/bin/sh\necho 'inet 127.0.0.1'\n", std::nullopt},
      {"program missing", std::nullopt, std::nullopt},
  };
  PrivateAddressSearch search;
  search.route_probe_addresses = {Ipv4Address{{127, 0, 0, 1}}, Ipv4Address{{127, 0, 0, 2}}};
  // A name of its own rather than ifconfig: PATH still holds the system directories after the fake
  // one, so removing a fake ifconfig could bring the real one into play instead of a missing
  // program.
  search.interface_program = "studio-test-ifconfig";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) tools_.write_tool(search.interface_program, *c.script);
    else std::filesystem::remove(tools_.bin_dir() / search.interface_program);
    auto found = resolve_private_ipv4(search);
    EXPECT_EQ(found ? std::optional<std::string>(found->text()) : std::nullopt, c.expected);
  }
}

// Inside the private namespace a private address on the namespace's own loopback device gives
// the route probe something to find (connecting sends nothing); the scan is then not consulted.
TEST_F(DiscoveryClientTest, RouteProbeFindsThePrivateAddressFirst) {
  if (std::getenv("STUDIO_IN_NETNS") == nullptr) GTEST_SKIP() << "needs the private network namespace";
  auto ip = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv).exit_code;
  };
  // Adding an address needs rights the namespace may not grant; the test is then skipped, not
  // failed.
  if (ip({"addr", "add", "10.77.0.5/24", "dev", "lo"}) != 0) GTEST_SKIP() << "cannot add an address";
  // A private address the scan would return, different from the expected one, so a wrong order of
  // the two searches shows in the result.
  tools_.write_tool("studio-test-ifconfig", "#!/bin/sh\necho 'inet 192.168.99.99'\n");

  PrivateAddressSearch search;
  search.route_probe_addresses = {Ipv4Address{{10, 77, 0, 1}}, Ipv4Address{{127, 0, 0, 1}}};
  search.interface_program = "studio-test-ifconfig";
  auto found = resolve_private_ipv4(search);
  // Removed before any assertion: a failing ASSERT returns at once and would leave the address on
  // the device for later tests.
  ip({"addr", "del", "10.77.0.5/24", "dev", "lo"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->text(), "10.77.0.5");
}

TEST(LanRobotDiscoveryServiceTest, FormsTheResultAndPassesFailuresOn) {
  Runtime runtime(1, 1);
  // The calls share these ids and the last expected message names task 4, so adding, dropping or
  // moving an earlier call can change that number.
  DiscoveryTaskIds ids;
  using Hosts = std::expected<std::vector<DiscoveredLanRobotHost>, std::string>;
  auto found_at = [](const Ipv4Address&) -> Hosts {
    DiscoveredLanRobotHost h;
    h.ip_address = "192.168.7.31";
    return std::vector{h};
  };
  auto none = [](const Ipv4Address&) -> Hosts { return std::vector<DiscoveredLanRobotHost>{}; };

  // The braces hold the address search, which may come back empty, and then the broadcast. The
  // subnet is the found address with its last octet replaced by a star, and the message stays
  // empty when there are hosts.
  auto with_host = LanRobotDiscoveryService::discover_lan_robots(runtime, ids, {[] { return kLocal; }, found_at});
  ASSERT_TRUE(with_host.has_value()) << with_host.error();
  EXPECT_EQ(with_host->local_ip, "192.168.7.20");
  EXPECT_EQ(with_host->subnet, "192.168.7.*");
  EXPECT_EQ(with_host->message, std::nullopt);
  EXPECT_EQ(with_host->hosts.size(), 1u);

  auto nobody = LanRobotDiscoveryService::discover_lan_robots(
      runtime, ids, {[] { return Ipv4Address{{10, 1, 2, 3}}; }, none});
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(to_json_text(write_json(*nobody)),
            R"({"localIp":"10.1.2.3","subnet":"10.1.2.*","hosts":[],"message":"No robots replied to the Tandrell LAN )"
            R"(discovery broadcast. Make sure the robot is powered on, on the same network, and running the discovery service."})");

  // The broadcast would supply a host here, so the error shows that a missing address decides the
  // outcome by itself.
  auto no_address = LanRobotDiscoveryService::discover_lan_robots(
      runtime, ids, {[] { return std::optional<Ipv4Address>{}; }, found_at});
  ASSERT_FALSE(no_address.has_value());
  EXPECT_EQ(no_address.error(),
            "Unable to detect a private LAN address on this desktop. Connect to the same network as the robot and try again.");

  // An error returned by the broadcast comes through word for word, unlike the exception below,
  // which is wrapped in a task failure.
  auto receive_error = LanRobotDiscoveryService::discover_lan_robots(
      runtime, ids, {[] { return kLocal; }, [](const Ipv4Address&) -> Hosts {
                  return std::unexpected(std::string("Robot discovery receive error: Network is down (os error 100)"));
                }});
  ASSERT_FALSE(receive_error.has_value());
  EXPECT_EQ(receive_error.error(), "Robot discovery receive error: Network is down (os error 100)");

  auto panicked = LanRobotDiscoveryService::discover_lan_robots(
      runtime, ids,
      {[] { return kLocal; }, [](const Ipv4Address&) -> Hosts { throw std::runtime_error("bad \"state\""); }});
  ASSERT_FALSE(panicked.has_value());
  // The quotes inside the exception text come back escaped: in the raw pattern, two backslashes
  // and a quote match one backslash and a quote. regex_match has to cover the whole message, not
  // just part of it.
  EXPECT_TRUE(std::regex_match(panicked.error(),
                               std::regex(R"(Robot discovery task failed: task 4 panicked with message "bad \\"state\\"")")))
      << panicked.error();
}

}  // namespace
}  // namespace studio
