/*
 * Sends commands through the kiosk fixture, with the child programs they start replaced by fakes,
 * then compares the reply with the traces left behind: recorded runs, log events and files. The
 * torque tests script a fake uv, so one command's effect on the host, the bridge and the utility
 * can be followed in order. The password tests put a fake sudo on PATH and read back what it was
 * given. The system information tests feed small files to the readers, or leave the source out to
 * see the fallback.
 */
#include "kiosk/kiosk_fixture.hpp"
#include "modules/control/services/kiosk_control/kiosk_system_service.hpp"
#include "modules/control/services/kiosk_control/kiosk_torque_service.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

class Untorque : public KioskFixture {
 protected:
  // Drops the first 24 characters, which stand before the "[kiosk-torque]" tag, so entries can be
  // compared whole. A line of 24 characters or fewer is kept as it is.
  std::vector<std::string> torque_log() const {
    std::vector<std::string> out;
    for (const auto& line : read_lines(project() / "logs" / "kiosk-torque.log"))
      out.push_back(line.size() > 24 ? line.substr(24) : line);
    return out;
  }
};

TEST_F(Untorque, StopsTheBridgeAndTheHostThenRunsTheUtility) {
  write_host({});
  // An empty program runs until it is stopped, so the bridge can only be gone later because the
  // release ended it.
  uv_.set_program_for("tandrell-manual-drive", {});
  uv_.set_program_for("-m", {.stdout_lines = {"left released", "right released"}, .run_ticks = 0});
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"r1"})"));
  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"r1"})"));
  // The bridge's run has to be recorded before its pid can be read, and the pid is kept now to be
  // checked after the release.
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  const auto bridge = uv_.runs().at(0);

  // The spaces and leading @ signs are dropped before use: the run below gets --id=r1 and the log
  // lines start with [r1].
  auto reply = invoke("untorque_kiosk_robot_arms", R"({"nickname":"  @@r1 "})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json("left released\nright released"));
  EXPECT_FALSE(process_running(bridge.uv_pid));
  EXPECT_EQ(host_entries(), 0u);
  EXPECT_TRUE(payloads("kiosk-host-stop-success").empty()) << "the host stop sends no event here";

  const auto runs = uv_.runs();
  // Run 0 is the bridge and run 1 the utility; the count must hold before runs[1] is read.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"run", "--no-sync", "-m",
                                                    "lerobot_robot_tandrell.robots.tandrell.modules.torque.untorque",
                                                    "--id=r1"}));
  // The output appears twice because it is logged once as the utility's output and once as the
  // outcome, and on success with output the two texts are equal.
  const std::vector<std::string> lines = {
      "[r1] Stopping kiosk host before untorque so the arm serial ports can be reopened.",
      "[r1] Running untorque utility: uv run --no-sync -m "
      "lerobot_robot_tandrell.robots.tandrell.modules.torque.untorque --id=r1",
      "[r1] left released\nright released",
      "[r1] left released\nright released",
  };
  auto logs = texts("kiosk-host-log");
  std::vector<std::string> torque_lines;
  // The host and the bridge may log to the same event, so other lines are skipped. Order and
  // repeats among the expected lines still count.
  for (const auto& l : logs)
    if (std::find(lines.begin(), lines.end(), l) != lines.end()) torque_lines.push_back(l);
  EXPECT_EQ(torque_lines, lines);
  auto file = torque_log();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file[0], "[kiosk-torque] " + lines[0]);
}

// Error output with a failing status becomes the reason in the reply; with no output the exit
// status takes its place, and a silent success gets a stock sentence.
TEST_F(Untorque, JudgesTheUtilityByItsOutputsAndStatus) {
  struct Case {
    const char* name;
    FakeProgram program;
    bool ok;
    std::string reply;
    std::vector<std::string> last_lines;
  };
  const Case cases[] = {
      {"silent success", {.run_ticks = 0}, true, "Untorqued both arms.", {"[r1] Untorqued both arms."}},
      {"error output",
       {.stderr_lines = {"port busy"}, .run_ticks = 0, .exit_code = 1},
       false,
       "Untorque utility failed: port busy",
       {"[r1] port busy", "[r1] Untorque utility failed: port busy"}},
      {"silent failure",
       {.run_ticks = 0, .exit_code = 4},
       false,
       "Untorque utility exited with status exit status: 4.",
       {"[r1] Untorque utility exited with status exit status: 4."}},
  };
  for (const auto& c : cases) {
    uv_.set_program_for("-m", c.program);
    auto before = texts("kiosk-host-log").size();
    auto reply = invoke("untorque_kiosk_robot_arms", R"({"nickname":"r1"})");
    ASSERT_EQ(reply.has_value(), c.ok) << c.name;
    EXPECT_EQ(reply ? reply->get<std::string>() : reply.error(), c.reply) << c.name;
    auto logs = texts("kiosk-host-log");
    // The log events pile up over the cases, so only the newest are compared: two for "error
    // output", one for the others. The growth check below shows that the tail is not left from an
    // earlier case.
    std::vector<std::string> tail(logs.end() - static_cast<long>(c.last_lines.size()), logs.end());
    EXPECT_EQ(tail, c.last_lines) << c.name;
    EXPECT_GT(logs.size(), before);
  }
}

TEST_F(Untorque, AHungUtilityIsStoppedAtItsTimeLimit) {
  uv_.set_program_for("-m", {});  // runs until stopped
  auto runtime = resolve_uv_runtime(app_);
  ASSERT_TRUE(runtime) << runtime.error();
  auto started = std::chrono::steady_clock::now();
  // Called directly, not through the command, because the time limit is an argument here: 300ms,
  // which the error gives as 0.3s. The 5s bound below leaves room for stopping the process.
  auto reply = KioskTorqueService::run_command(app_, "r1", runtime->uv_program, runtime->working_dir, runtime->env,
                                               KioskTorqueService::build_command_args("r1"), 300ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Untorque utility did not finish within 0.3s and was stopped.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The name is checked before anything else happens, so there is no run and not even the log line
// about stopping the host.
TEST_F(Untorque, ABadNicknameStopsNothing) {
  auto reply = invoke("untorque_kiosk_robot_arms", R"({"nickname":"a/b"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Nickname contains invalid characters");
  EXPECT_TRUE(uv_.runs().empty());
  EXPECT_TRUE(texts("kiosk-host-log").empty());
}

// A fake `sudo` first on PATH that records its arguments and standard input.
class Password : public KioskFixture {
 protected:
  void SetUp() override {
    KioskFixture::SetUp();
    fs::create_directories(bin());
    // The script writes one argument per line, copies its whole standard input to a file, and
    // exits with SUDO_EXIT, or 0 when that is unset or empty.
    write_script(bin() / "sudo", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root_.path() / "sudo.args").string() +
                                     "'\ncat > '" + (root_.path() / "sudo.stdin").string() + "'\nexit ${SUDO_EXIT:-0}\n");
  }
  fs::path bin() const { return root_.path() / "fakebin"; }
  // The fake's folder comes first so it is found ahead of a real sudo; the system folders stay
  // because the script needs cat. This is set at construction, before SetUp creates the folder.
  ScopedEnv path_{"PATH", (root_.path() / "fakebin").string() + ":/usr/bin:/bin"};
};

TEST_F(Password, SetsTheReportedAccountsPasswordThroughStandardInput) {
  // The account depends on the machine running the test, so it is asked for instead of written
  // down.
  const std::string user = invoke("get_pi_username", "{}")->get<std::string>();
  ASSERT_NE(user, "unknown");
  auto reply = invoke("set_pi_password", R"({"username":")" + user + R"(","password":"  secret1  "})");
  ASSERT_TRUE(reply) << reply.error();
  // Neither the name nor the password is among the arguments, since other processes can read a
  // command line.
  EXPECT_EQ(read_file(root_.path() / "sudo.args"), "-n\nchpasswd\n");
  // The spaces around the password arrive untouched: it is not trimmed on the way.
  EXPECT_EQ(read_file(root_.path() / "sudo.stdin"), user + ":  secret1  \n");
  for (const auto& e : shell_.events()) EXPECT_EQ(e.payload.dump().find("secret1"), std::string::npos);
}

TEST_F(Password, RefusesBeforeAnythingRuns) {
  const std::string user = invoke("get_pi_username", "{}")->get<std::string>();
  struct Case {
    std::string args;
    std::string error;
  };
  // Eight spaces meet the length rule yet count as empty, and "seven77" is one character short. A
  // line break is refused because chpasswd reads one name:password pair per line, so the rest
  // would be taken as a second pair.
  const Case cases[] = {
      {R"({"password":"        "})", "Password cannot be empty"},
      {R"({"password":"seven77"})", "Password must be at least 8 characters"},
      {R"({"password":"long enough\nroot:x"})", "Password cannot contain line breaks"},
      {R"({"username":"root:x","password":"long enough"})", "Only the password of the account " + user + " can be changed"},
      {R"({"username":"someone-else","password":"long enough"})",
       "Only the password of the account " + user + " can be changed"},
  };
  for (const auto& c : cases) {
    auto reply = invoke("set_pi_password", c.args);
    ASSERT_FALSE(reply) << c.args;
    EXPECT_EQ(reply.error(), c.error) << c.args;
  }
  // The fake writes this file whenever it runs, so its absence shows that every case was refused
  // before sudo started.
  EXPECT_FALSE(fs::exists(root_.path() / "sudo.args"));
}

TEST_F(Password, AToolFailureIsReportedWithoutThePassword) {
  ScopedEnv fail{"SUDO_EXIT", "1"};
  // The username is left out and the request still reaches the tool, so it is optional.
  auto reply = invoke("set_pi_password", R"({"password":"hunter2hunter2"})");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to set password: ")) << reply.error();
  // Searching for half of the repeated password also catches a partly cut copy in the message.
  EXPECT_EQ(reply.error().find("hunter2"), std::string::npos);
}

TEST_F(Password, MarkerIsSetOnceAndClearedQuietly) {
  const fs::path marker = root_.path() / "home" / ".tandrell_ssh_password_changed";
  fs::create_directories(marker.parent_path());
  EXPECT_EQ(*invoke("get_ssh_password_changed_status", "{}"), Json(false));
  // Clearing a marker that does not exist succeeds, as does setting it twice; clearing a set one
  // removes the file instead of writing "false".
  EXPECT_TRUE(invoke("set_ssh_password_changed_status", R"({"changed":false})"));
  EXPECT_TRUE(invoke("set_ssh_password_changed_status", R"({"changed":true})"));
  EXPECT_TRUE(invoke("set_ssh_password_changed_status", R"({"changed":true})"));
  EXPECT_EQ(read_file(marker), "true");
  EXPECT_EQ(*invoke("get_ssh_password_changed_status", "{}"), Json(true));
  EXPECT_TRUE(invoke("set_ssh_password_changed_status", R"({"changed":false})"));
  EXPECT_FALSE(fs::exists(marker));
}

// The marker sits in the home folder: a link planted there is replaced, never written through.
TEST_F(Password, ALinkAtTheMarkerIsReplacedNotFollowed) {
  const fs::path marker = root_.path() / "home" / ".tandrell_ssh_password_changed";
  const fs::path victim = root_.path() / "victim";
  write_file(victim, "keep");
  fs::create_directories(marker.parent_path());
  fs::create_symlink(victim, marker);
  EXPECT_TRUE(invoke("set_ssh_password_changed_status", R"({"changed":true})"));
  // This looks at the link itself, while reading the marker would follow it, so both checks are
  // needed along with the untouched target.
  EXPECT_FALSE(fs::is_symlink(marker));
  EXPECT_EQ(read_file(marker), "true");
  EXPECT_EQ(read_file(victim), "keep");
}

TEST(SystemInfo, ReadsTheDefaultRouteAndTheThermalZone) {
  TempDir dir;
  // The default route is the row whose destination is all zeros, here the second. It uses the
  // loopback interface, so the expected address is the same on any machine.
  write_file(dir / "route",
             "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
             "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\n"
             "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\n");
  // The zone reports thousandths of a degree: 47215 is 47.215, shown with one decimal as 47.2.
  write_file(dir / "temp", "47215\n");
  SystemSources sources{dir / "route", dir / "temp"};
  EXPECT_EQ(KioskSystemService::current_ip_address(sources), "127.0.0.1");
  EXPECT_EQ(KioskSystemService::current_temperature(sources), "47.2°C");
  // Sources that cannot be read give a word to display, not an error.
  SystemSources missing{dir / "none", dir / "none"};
  EXPECT_EQ(KioskSystemService::current_ip_address(missing), "Disconnected");
  EXPECT_EQ(KioskSystemService::current_temperature(missing), "Unknown");
}

TEST_F(KioskFixture, SystemInfoCarriesAFailedBatteryReading) {
  // No battery program in the virtual environment.
  auto info = invoke("get_system_info", "{}");
  ASSERT_TRUE(info) << info.error();
  // The reply keeps the order in which its keys were added; sorted by name, battery_data would
  // come before ip_address.
  auto it = info->items().begin();
  EXPECT_EQ(it.key(), "ip_address");
  // A failed battery reading does not fail the whole command: its numbers become -1 and the reason
  // travels beside them.
  EXPECT_EQ((*info)["battery_data"]["voltage"], -1.0);
  EXPECT_EQ((*info)["battery_data"]["state_of_charge"], -1);
  EXPECT_TRUE((*info)["battery_data"]["error"].get<std::string>().starts_with("Failed to execute tandrell-battery"));
}

}  // namespace
}  // namespace studio
