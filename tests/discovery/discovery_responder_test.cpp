/*
 * Starts a real responder on a loopback address, sends it datagrams from UdpPeer sockets and
 * compares the answers byte for byte. A test gets the address and port from what start_responder
 * returns, sends the probe and waits up to two seconds for the reply. Expected replies are the
 * idle text below or the output of build_discovery_response_payload for the state the test has set
 * up. That state is a host map entry, the result of a fake pgrep or a pushed battery reading. The
 * tests of binding send no traffic and look at the returned error alone.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "common/text.hpp"
#include "services/process/child_process.hpp"
#include "discovery_fixture.hpp"
#include "udp_peer.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using namespace studio::test_support;

const std::string kProbe = "TANDRELL_DISCOVER_V1";
// Written out rather than built with the responder's own function, so a change in that function's
// output shows up here.
const std::string kIdleReply =
    R"({"discovery_magic":"TANDRELL_DISCOVER_V1","robot_type":"tandrell","host_running":false,)"
    R"("command_port":5555,"observation_port":5556,"battery_data":null})";

class ResponderTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so changes to the fake tools do not reach
  // the next one.
  FakeTools tools_;
};

TEST_F(ResponderTest, AnswersEachProbeToItsSourceByteForByte) {
  auto r = start_responder("127.0.0.2");
  UdpPeer desktop("127.0.0.1");
  for (const std::string& probe : {kProbe, kProbe + "\n", "  " + kProbe + "\r\n"}) {
    SCOPED_TRACE(debug_quoted(probe));
    desktop.send_to(r.ip, r.port(), probe);
    auto reply = desktop.receive(2s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, kIdleReply);
    // The answer must leave from the very address and port that were probed, not from another
    // local address.
    EXPECT_EQ(reply->from_ip, "127.0.0.2");
    EXPECT_EQ(reply->from_port, r.port());
  }
}

// Whatever arrives, the responder keeps answering real probes; what is not exactly the probe
// text gets nothing, including a datagram the receive buffer cut to the probe and blanks.
TEST_F(ResponderTest, NoDatagramStopsItOrItsAnswersToOthers) {
  auto r = start_responder("127.0.0.2");
  // The two senders have addresses of their own, so an answer meant for one cannot be taken for an
  // answer to the other.
  UdpPeer noisy("127.0.0.5");
  UdpPeer desktop("127.0.0.6");
  // The fourth entry is 20 + 1004 + 476 = 1500 bytes, and its first 1024 are the probe and blanks;
  // only the datagram's real size gives it away. The NUL entry passes its length because a plain C
  // string would end at once and be empty.
  const std::string junk[] = {
      std::string(65000, 'A'),
      "",
      kProbe + std::string(1100, ' '),
      kProbe + std::string(1004, ' ') + std::string(476, 'x'),
      "tandrell_discover_v1",
      kProbe + "x",
      kProbe + "\xFF\xFE",
      std::string("\0\0\0\0", 4),
      std::string(1024, '\xC0'),
      R"({"discovery_magic":"TANDRELL_DISCOVER_V1"})",
  };
  int answered = 0;
  for (const auto& datagram : junk) {
    noisy.send_to(r.ip, r.port(), datagram);
    desktop.send_to(r.ip, r.port(), kProbe);
    auto reply = desktop.receive(2s);
    ASSERT_TRUE(reply.has_value()) << "no answer after junk of " << datagram.size() << " bytes";
    EXPECT_EQ(reply->bytes, kIdleReply);
    ++answered;
  }
  EXPECT_EQ(answered, static_cast<int>(std::size(junk)));
  // Any answers to the junk would have queued up on this socket during the loop, so one look at
  // the end covers all the entries.
  EXPECT_FALSE(noisy.receive(200ms).has_value());

  // A prober that is gone before its answer arrives costs only that answer.
  {
    UdpPeer vanishing("127.0.0.7");
    vanishing.send_to(r.ip, r.port(), kProbe);
  }
  // Leaves the responder time to answer the port that has just been closed before the next probe
  // checks on it.
  std::this_thread::sleep_for(50ms);
  desktop.send_to(r.ip, r.port(), kProbe);
  EXPECT_TRUE(desktop.receive(2s).has_value());
}

// A stray host counts only when pgrep's match truly runs the host program; a process that
// merely names it among its arguments does not.
TEST_F(ResponderTest, HostRunningFromTheMapOrAnExternalHost) {
  TempDir dir;
  const auto host_program = dir / "tandrell-host";
  const auto notes = dir / "notes.sh";
  write_script(host_program, "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  write_script(notes, "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  SpawnOptions host_options{.argv = {"/bin/sh", host_program.string()}};
  // The host's name is a mere argument here, while the first process has it as the script that the
  // shell runs.
  SpawnOptions notes_options{.argv = {"/bin/sh", notes.string(), "tandrell-host"}};
  auto stray_host = ChildProcess::spawn(host_options);
  auto naming_it = ChildProcess::spawn(notes_options);
  ASSERT_TRUE(stray_host && naming_it);
  const int host_pid = static_cast<int>((*stray_host)->pid());
  const int naming_pid = static_cast<int>((*naming_it)->pid());

  struct Case {
    const char* name;
    bool map_entry;
    int pgrep_status;  // -1: no pgrep on PATH
    std::vector<int> pgrep_pids;
    bool expected;
  };
  // In the first row pgrep reports no match, so the map alone can make the answer true. The next
  // two differ just in the pid pgrep returns, which shows that the process behind the pid is
  // examined.
  const Case cases[] = {
      {"map entry, no process check needed", true, 1, {}, true},
      {"empty map, external host found", false, 0, {host_pid}, true},
      {"empty map, only a process naming the host", false, 0, {naming_pid}, false},
      {"empty map, none found", false, 1, {}, false},
      {"empty map, pgrep cannot run", false, -1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start_responder("127.0.0.2");
    if (c.map_entry) add_host_entry(*r.host, "r1");
    // Held in an optional so that PATH changes in the last row alone, and stays changed until that
    // row's reply has come.
    std::optional<ScopedEnv> only_fakes;
    if (c.pgrep_status < 0) {
      // Removing the fake is not enough, as the system's own pgrep could still be found; PATH is
      // therefore narrowed to the fakes' directory.
      tools_.remove_pgrep();
      only_fakes.emplace("PATH", tools_.bin_dir().string());
    } else {
      tools_.set_pgrep_status(c.pgrep_status, c.pgrep_pids);
    }
    UdpPeer desktop;
    desktop.send_to(r.ip, r.port(), kProbe);
    auto reply = desktop.receive(2s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, KioskDiscoveryResponderService::build_discovery_response_payload(c.expected, std::nullopt));
  }
  // Both scripts loop forever, so they must be killed and reaped here.
  for (auto* child : {&*stray_host, &*naming_it}) {
    (*child)->signal_group(SIGKILL);
    (*child)->wait();
  }
}

TEST_F(ResponderTest, RepliesKeepTheLastSuccessfulBatteryReading) {
  auto r = start_responder("127.0.0.2", 5ms);
  UdpPeer desktop;
  auto ask = [&] {
    desktop.send_to(r.ip, r.port(), kProbe);
    auto reply = desktop.receive(2s);
    return reply ? reply->bytes : std::string("no reply");
  };
  ASSERT_TRUE(r.battery->wait_for_calls(2));
  EXPECT_EQ(ask(), kIdleReply);  // only failures so far

  BatteryData reading{12.25, 0.5, 3.0, 6.0, 64, 0, std::nullopt};
  r.battery->push(reading);
  // If 5 calls were counted, this waits for 9: the reading is handed out by the sixth, and the
  // failures that follow must not erase it.
  int after_success = r.battery->calls() + 1;
  ASSERT_TRUE(r.battery->wait_for_calls(after_success + 3));  // and failures after it
  EXPECT_EQ(ask(), KioskDiscoveryResponderService::build_discovery_response_payload(false, reading));
}

TEST_F(ResponderTest, BindFailuresAreReported) {
  auto r = start_responder("127.0.0.2");
  DiscoveryResponderOptions same_port;
  same_port.bind_address = "127.0.0.2";
  // The first responder is still alive and holds this port, which is what makes the second bind
  // fail.
  same_port.port = r.port();
  auto second = DiscoveryResponder::bind(std::make_shared<KioskHostProcess>(), same_port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Failed to bind kiosk discovery responder socket: Address already in use (os error 98)");

  DiscoveryResponderOptions bad_address;
  bad_address.bind_address = "127.0.0";
  auto third = DiscoveryResponder::bind(std::make_shared<KioskHostProcess>(), bad_address);
  ASSERT_FALSE(third.has_value());
  // Only the common prefix is compared; the reason after it is left open for an address that
  // cannot be read.
  EXPECT_EQ(third.error().rfind("Failed to bind kiosk discovery responder socket: ", 0), 0u);
}

}  // namespace
}  // namespace studio
