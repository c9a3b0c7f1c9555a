// What a host leaves behind: helpers it started in a session of their own go with its stop,
// and a stop under way keeps the registry answering.
#include <signal.h>

#include "kiosk/kiosk_fixture.hpp"
#include "kiosk/loopback_listener.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Gone from the process table: neither running nor left as anyone's zombie.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Kills a process when the test leaves, also by a failed assertion, so a stop the test
// waits on ends before its future is dropped.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() { ::kill(pid, SIGKILL); }
};

class HostTree : public KioskFixture {
 protected:
  // A host that starts `setsid sleep 1000` and writes its pid to a file.
  pid_t start_host_with_escaped_helper(bool ignore_terminate) {
    const fs::path pid_file = root_.path() / "helper.pid";
    std::string s = "#!/bin/sh\n";
    if (ignore_terminate) s += "trap '' TERM\n";
    s += "setsid sleep 1000 &\necho $! > '" + pid_file.string() + ".part'\n";
    s += "mv '" + pid_file.string() + ".part' '" + pid_file.string() + "'\necho ready\n";
    s += "while :; do sleep 0.05; done\n";
    write_script(host_program(), s);
    auto reply = invoke("start_kiosk_host", R"({"nickname":"r1"})");
    EXPECT_TRUE(reply) << reply.error();
    EXPECT_TRUE(wait_for_text("kiosk-host-log", "[[r1] HOST] ready", 30s));
    EXPECT_TRUE(eventually([&] { return fs::exists(pid_file); }, 30s));
    const auto helper = static_cast<pid_t>(std::stol(read_file(pid_file)));
    // setsid runs in the helper after its pid was told.
    EXPECT_TRUE(eventually([&] { return ::getsid(helper) == helper; }, 30s)) << "the helper did not leave the session";
    return helper;
  }
};

TEST_F(HostTree, AStopLeavesNoHelperRunningNorAZombie) {
  struct Case {
    const char* what;
    bool ignore_terminate;
  };
  const Case cases[] = {
      {"the host and its helper obey TERM", false},
      {"both ignore TERM and are killed", true},
  };
  for (const auto& c : cases) {
    const pid_t helper = start_host_with_escaped_helper(c.ignore_terminate);
    auto stopped = invoke("stop_kiosk_host", R"({"nickname":"r1"})");
    ASSERT_TRUE(stopped) << c.what << ": " << stopped.error();
    EXPECT_EQ(*stopped, Json("Robot stopping for nickname: r1")) << c.what;
    EXPECT_TRUE(eventually([&] { return gone(helper); }, 20s))
        << c.what << ": the helper is " << (process_running(helper) ? "still running" : "left a zombie");
    fs::remove(root_.path() / "helper.pid");
  }
}

TEST_F(HostTree, TheRegistryAnswersWhileAStopIsUnderWay) {
  FakeHost host;
  host.ignore_terminate = true;
  write_host(host);
  // The stop's graceful wait outlasts any machine; the test ends it by ending the host.
  host_->host_timings.graceful_wait = std::chrono::minutes(10);
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"r1"})"));
  ASSERT_TRUE(wait_for_text("kiosk-host-log", "[[r1] HOST] ready", 30s));
  const auto pid = payloads("kiosk-host-start-success").at(0)["pid"].get<pid_t>();

  auto stop = std::async(std::launch::async, [&] { return invoke("stop_kiosk_host", R"({"nickname":"r1"})"); });
  // The stop closes the host's row before it signals the host.
  ASSERT_TRUE(eventually([&] { return rows().at(0).second == "success"; }, 30s)) << "the stop did not begin";
  auto active = std::async(std::launch::async, [&] { return invoke("is_kiosk_host_active", R"({"nickname":"r1"})"); });
  KillOnExit leaving{pid};  // last, so it goes first
  ASSERT_EQ(active.wait_for(20s), std::future_status::ready) << "the check waited for the stop";
  // Still running: the host is on its way down, not gone.
  EXPECT_EQ(*active.get(), Json(true));
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(*stop.get(), Json("Robot stopping for nickname: r1"));
}

TEST_F(HostTree, TheManualDriveStopHoldsNoLockWhileTheBridgeGoes) {
  FakeProgram bridge;
  bridge.ignore_terminate = true;
  uv_.set_program_for("tandrell-manual-drive", bridge);
  // The kill grace outlasts any machine; the test ends it by ending the bridge.
  drive_->drive_timings.kill_grace = std::chrono::minutes(10);
  ASSERT_TRUE(invoke("start_kiosk_manual_drive", R"({"nickname":"r1"})"));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  const auto run = uv_.runs().at(0);

  auto stop = std::async(std::launch::async, [&] { return invoke("stop_kiosk_manual_drive", R"({"nickname":"r1"})"); });
  // uv dies of TERM; the bridge under it shrugs it off and keeps the stop waiting.
  ASSERT_TRUE(eventually([&] { return !process_running(run.uv_pid); }, 30s)) << "the stop did not begin";
  auto keys = std::async(std::launch::async, [&] {
    return invoke("set_kiosk_manual_drive_keys", R"({"nickname":"r1","keys":["w"]})");
  });
  KillOnExit program{*run.program_pid};  // last, so it goes first
  ASSERT_EQ(keys.wait_for(20s), std::future_status::ready) << "the key command waited for the stop";
  auto answer = keys.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Manual drive bridge is not running for nickname: r1");
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  ASSERT_EQ(::kill(*run.program_pid, SIGKILL), 0);
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(*stop.get(), Json("Manual drive bridge stopped for nickname: r1"));
}

}  // namespace
}  // namespace studio
