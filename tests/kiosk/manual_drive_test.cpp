/*
 * Drives the manual-drive commands through the kiosk fixture, with a scripted program in place of
 * the bridge and a loopback UDP socket in place of its port. Each bridge test starts a bridge by
 * command, waits for its run to be recorded, and then judges it by its arguments, packets, log
 * lines, events and processes. The listener takes its port from the recorded arguments, so it can
 * only be bound after the start. The last two tests call the service's static port and nickname
 * helpers directly.
 */
#include "kiosk/kiosk_fixture.hpp"
#include "kiosk/loopback_listener.hpp"
#include "modules/control/services/kiosk_control/kiosk_manual_drive_service.hpp"

namespace studio {
namespace {

using namespace test_support;

class ManualDrive : public KioskFixture {};

TEST_F(ManualDrive, KeysArriveNormalisedAtTheBridgePortAndStopIsNeutral) {
  uv_.set_program_for("tandrell-manual-drive", {.stdout_lines = {"bridge up", "  "}, .stderr_lines = {"no gamepad"}});
  auto reply = invoke("start_kiosk_manual_drive", R"({"nickname":"  @@robot1 "})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json("Manual drive bridge started for nickname: robot1"));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  const auto run = uv_.runs().at(0);
  // The nickname given as "  @@robot1 " reaches the program as robot1. The exact port holds only
  // while 5561 is free on the machine running the test.
  EXPECT_EQ(run.args, (std::vector<std::string>{"run", "--no-sync", "tandrell-manual-drive", "--id=robot1",
                                                "--remote-ip=127.0.0.1", "--udp-port=5561", "--fps=30"}));
  EXPECT_EQ(run.env.at("PYTHONUNBUFFERED"), "1");

  ASSERT_TRUE(wait_for_text("kiosk-host-log", "[robot1] MANUAL bridge up"));
  ASSERT_TRUE(wait_for_text("kiosk-host-log", "[robot1] MANUAL-ERR no gamepad"));
  auto file = read_lines(project() / "logs" / "manual-drive.log");
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(file[0].ends_with(" [manual-drive] [robot1] MANUAL bridge up")) << file[0];

  // Bound only now: a listener already on 5561 before the start would make the service choose
  // another port, and the argument check above would fail.
  LoopbackListener bridge(port_arg(run));
  ASSERT_TRUE(bridge.bound());
  struct KeysCase {
    const char* keys;
    std::vector<std::string> sent;
  };
  // In the first case "W" and "w" fold into one "w", " a " is trimmed to "a", and "ArrowUp" and
  // "7" are dropped. The result is sorted, so the order of pressing is lost. A set with nothing
  // usable still sends a packet, with an empty list.
  const KeysCase cases[] = {
      {R"(["W"," a ","ArrowUp","w","7"])", {"a", "w"}},
      {R"(["ArrowUp"," "])", {}},
      {R"(["f","R","z","x","q","e","s","d"])", {"d", "e", "f", "q", "r", "s", "x", "z"}},
  };
  for (const auto& c : cases) {
    auto sent = invoke("set_kiosk_manual_drive_keys", std::string(R"({"nickname":"robot1","keys":)") + c.keys + "}");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, Json(nullptr));
    auto packet = bridge.receive();
    ASSERT_TRUE(packet) << c.keys;
    auto members = packet->items().begin();
    EXPECT_EQ(members.key(), "nickname");
    EXPECT_EQ((*packet)["nickname"], "robot1");
    EXPECT_EQ((*packet)["pressed_keys"], Json(c.sent)) << c.keys;
    // The stamp must be in milliseconds: a count of seconds since the epoch is a thousand times
    // smaller and would fail here.
    EXPECT_GT((*packet)["sent_at_ms"].get<std::uint64_t>(), 1700000000000u);
  }

  // A second start for a running nickname is refused and leaves the first bridge in place, which
  // the stop below still finds.
  auto again = invoke("start_kiosk_manual_drive", R"({"nickname":"robot1"})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Manual drive bridge already running for nickname: robot1");

  auto stopped = invoke("stop_kiosk_manual_drive", R"({"nickname":"robot1"})");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, Json("Manual drive bridge stopped for nickname: robot1"));
  // The datagram waits in the listener's socket buffer, so it can be read after the stop has
  // answered.
  auto neutral = bridge.receive();
  ASSERT_TRUE(neutral);
  EXPECT_EQ((*neutral)["pressed_keys"], Json::array());
  // uv and the bridge under it are both gone, so the serial port is free.
  EXPECT_FALSE(process_running(run.uv_pid));
  // uv must be gone by the time the stop answers, while the program under it is allowed time to
  // disappear.
  EXPECT_TRUE(eventually([&] { return !process_running(*run.program_pid); }, 30s));
  // An event that must not come cannot be waited for, so a late one gets this long to show up. A
  // commanded stop raises no shutdown event.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(payloads("kiosk-manual-drive-shutdown").empty());

  // Stopping what is not running is a success with its own text, whereas sending keys to it is an
  // error.
  auto not_running = invoke("stop_kiosk_manual_drive", R"({"nickname":"robot1"})");
  EXPECT_EQ(*not_running, Json("Manual drive bridge not running for nickname: robot1"));
  auto keys = invoke("set_kiosk_manual_drive_keys", R"({"nickname":"robot1","keys":["w"]})");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), "Manual drive bridge is not running for nickname: robot1");
}

// The page that held a key went quiet: the bridge, which drives on its last set, is sent the
// empty set without another word from the page; a set of no keys ends the lease at once.
TEST_F(ManualDrive, AKeySetThePageStopsRenewingIsFollowedByTheEmptySet) {
  uv_.set_program_for("tandrell-manual-drive", {.stdout_lines = {"bridge up"}});
  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"r1"})"));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  LoopbackListener bridge(port_arg(uv_.runs().at(0)));
  ASSERT_TRUE(bridge.bound());
  ASSERT_TRUE(invoke("set_kiosk_manual_drive_keys", R"({"nickname":"r1","keys":["w"]})"));
  auto held = bridge.receive();
  ASSERT_TRUE(held) << "the held key at the bridge";
  EXPECT_EQ((*held)["pressed_keys"], Json(std::vector<std::string>{"w"}));
  std::optional<Json> next;
  // Each receive blocks for up to two seconds, and the first packet of any content ends the wait.
  // The checks below therefore require the very next packet to be the empty set.
  EXPECT_TRUE(wait_until([&] { return (next = bridge.receive()).has_value(); }, kWaitBound, "the let-go at the bridge"));
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["pressed_keys"], Json::array());
  EXPECT_EQ((*next)["nickname"], "r1");
  EXPECT_FALSE(drive_->key_lease.holds("r1"));

  // No wait separates the empty set from the check, so the lease must end within the command and
  // not by running out.
  ASSERT_TRUE(invoke("set_kiosk_manual_drive_keys", R"({"nickname":"r1","keys":["w"]})"));
  ASSERT_TRUE(invoke("set_kiosk_manual_drive_keys", R"({"nickname":"r1","keys":[]})"));
  EXPECT_FALSE(drive_->key_lease.holds("r1")) << "a set of no keys left a lease running";
}

TEST_F(ManualDrive, ADyingBridgeGivesTheShutdownEventAndFreesTheSlot) {
  // Six ticks let the bridge outlive the start check, so the start succeeds and the exit counts as
  // an unexpected death.
  uv_.set_program_for("tandrell-manual-drive", {.run_ticks = 6, .exit_code = 1});
  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"r1"})"));
  ASSERT_TRUE(wait_for_events("kiosk-manual-drive-shutdown", 1));
  EXPECT_EQ(payloads("kiosk-manual-drive-shutdown").at(0).dump(),
            R"({"exit_code":1,"message":"Manual drive bridge process exited unexpectedly","nickname":"r1"})");
  ASSERT_TRUE(wait_for_text("kiosk-host-log", "[r1] MANUAL bridge process stopped"));
  // A program that keeps running replaces the dying one. The start below would be refused as
  // already running if the dead bridge still held its nickname.
  uv_.set_program_for("tandrell-manual-drive", {});
  EXPECT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"r1"})"));
}

TEST_F(ManualDrive, TheActiveReadFollowsTheBridgeThroughStopAndDeath) {
  // A failed read comes back as null, which equals neither true nor false, so it cannot pass for
  // an answer. The nickname is pasted into the JSON unescaped and must hold no quotes or
  // backslashes.
  auto active = [&](const char* nickname) {
    auto reply = invoke("is_kiosk_manual_drive_active", std::string(R"({"nickname":")") + nickname + "\"}");
    EXPECT_TRUE(reply) << nickname << ": " << reply.error();
    return reply ? *reply : Json(nullptr);
  };
  EXPECT_EQ(active("r1"), Json(false));

  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"r1"})"));
  // Asked as the page names the robot; another robot and a rejected name have none.
  struct AskedCase {
    const char* nickname;
    bool active;
  };
  // "  @@r1 " is normalised to r1 and finds the bridge. " @ " has nothing left after normalising,
  // yet the read answers false instead of an error.
  for (const auto& c : {AskedCase{"r1", true}, AskedCase{"  @@r1 ", true}, AskedCase{"r2", false}, AskedCase{" @ ", false}})
    EXPECT_EQ(active(c.nickname), Json(c.active)) << c.nickname;

  // Its program runs before it is stopped, so the next bridge's run is the second one.
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the first bridge's program";
  ASSERT_TRUE(invoke("stop_kiosk_manual_drive", R"({"nickname":"r1"})"));
  EXPECT_EQ(active("r1"), Json(false));

  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"r1"})"));
  // Runs are counted from the start of the test, stopped ones included, so the second bridge is at
  // index 1.
  ASSERT_TRUE(uv_.wait_for_runs(2, kWaitBound)) << "the second bridge's program";
  EXPECT_EQ(active("r1"), Json(true));
  const auto run = uv_.runs().at(1);
  ::kill(*run.program_pid, SIGKILL);
  ::kill(run.uv_pid, SIGKILL);
  ASSERT_TRUE(wait_for_events("kiosk-manual-drive-shutdown", 1));
  // Already out of the record when the page hears of the end.
  EXPECT_EQ(active("r1"), Json(false));
}

TEST_F(ManualDrive, ABridgeThatExitsAtOnceIsNeverRegistered) {
  uv_.set_program_for("tandrell-manual-drive", {.run_ticks = 0, .exit_code = 2});
  // The check ends with the bridge, so a long one costs nothing and holds on a busy machine.
  drive_->drive_timings.start_check = 5s;
  auto reply = invoke("start_kiosk_manual_drive", R"({"nickname":"r1"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Manual drive bridge exited immediately after start. Check logs at " +
                               (project() / "logs" / "manual-drive.log").string());
  // The failed start must leave no entry behind, or a retry under the same nickname would be
  // refused.
  EXPECT_EQ(drive_->size(), 0u);
}

TEST_F(ManualDrive, TakenPreferredPortGivesASystemPort) {
  // Holds the port until the test ends, so the search below cannot bind it and has to fall back.
  LoopbackListener taken(5561);
  ASSERT_TRUE(taken.bound());
  auto port = KioskManualDriveService::find_available_udp_port(5561);
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 5561);
  EXPECT_GT(*port, 0);
}

TEST(ManualDriveNickname, IsNormalisedOrRefused) {
  struct Case {
    std::string given;
    std::string expected;  // or the error
    bool ok;
  };
  // The NUL case passes its length explicitly: built from the bare literal, the string would end
  // at "a" and be accepted as a valid name.
  const Case cases[] = {
      {"  @@robot1 ", "robot1", true},
      {"r1", "r1", true},
      {" @ ", "Nickname cannot be empty", false},
      {"a/b", "Nickname contains invalid characters", false},
      {"a\\b", "Nickname contains invalid characters", false},
      {"a\nb", "Nickname contains invalid characters", false},
      {std::string("a\0b", 3), "Nickname contains invalid characters", false},
  };
  for (const auto& c : cases) {
    auto n = KioskManualDriveService::normalize_nickname(c.given);
    EXPECT_EQ(n.has_value(), c.ok) << c.given;
    EXPECT_EQ(n ? *n : n.error(), c.expected) << c.given;
  }
}

}  // namespace
}  // namespace studio
