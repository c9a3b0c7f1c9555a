// Held keys are a lease: the table moves a clock by hand, so whether a lease ended is decided
// by the clock alone; the lease's thread is only waited for. The sessions below run on the
// real clock and wait for the key files themselves.
#include "common/json.hpp"
#include "common/robot_key.hpp"
#include "modules/control/services/session/key_lease.hpp"
#include "modules/control/services/session/stale_keys.hpp"
#include "remote_control/session_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using Clock = std::chrono::steady_clock;

struct LeaseStep {
  int at_ms;
  const char* key;
  bool holds_keys;
};
struct LeaseCase {
  const char* what;
  std::vector<LeaseStep> steps;
  int then_ms;                      // where the clock is moved once the steps are done
  std::vector<std::string> let_go;  // released by then, and nothing else
  std::vector<std::string> still_held;
};

const LeaseCase kLeaseCases[] = {
    {"a set not renewed is let go at the lease's end", {{0, "a", true}}, 1000, {"a"}, {}},
    {"a renewal before the end holds on past the first end",
     {{0, "a", true}, {0, "control", true}, {900, "a", true}}, 1500, {"control"}, {"a"}},
    {"renewals at a steady pace hold on for as long as they come",
     {{0, "a", true}, {800, "a", true}, {1600, "a", true}, {1900, "control", true}, {2400, "a", true}}, 3000,
     {"control"}, {"a"}},
    {"each robot's keys hold a lease of their own", {{0, "a", true}, {500, "b", true}}, 1200, {"a"}, {"b"}},
    {"a set of no keys ends the lease at once, with no let-go after it",
     {{0, "a", true}, {0, "control", true}, {100, "a", false}}, 1500, {"control"}, {}},
};

TEST(KeyLease, OnlyASetNotRenewedWithinTheLeaseIsLetGo) {
  for (const auto& c : kLeaseCases) {
    SCOPED_TRACE(c.what);
    std::atomic<Clock::rep> now{0};
    const auto start = Clock::now();
    std::mutex mutex;
    std::vector<std::string> released, applied;
    KeyLease lease(std::chrono::milliseconds(1000), [&] { return start + Clock::duration(now.load()); });
    for (const auto& step : c.steps) {
      now = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(step.at_ms)).count();
      const std::string key = step.key;
      auto set = lease.set(
          key, step.holds_keys,
          [&]() -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            applied.push_back(key);
            return {};
          },
          [&, key] {
            std::lock_guard lock(mutex);
            released.push_back(key);
          });
      ASSERT_TRUE(set);
    }
    EXPECT_EQ(applied.size(), c.steps.size()) << "every set is applied, a release too";
    now = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(c.then_ms)).count();
    for (const auto& key : c.let_go)
      EXPECT_TRUE(wait_until([&] { return !lease.holds(key); }, kWaitBound, "the let-go of " + key));
    std::lock_guard lock(mutex);
    auto let_go = released;
    std::sort(let_go.begin(), let_go.end());
    EXPECT_EQ(let_go, c.let_go);
    for (const auto& key : c.still_held) EXPECT_TRUE(lease.holds(key)) << key;
  }
}

const char* kTeleop = R"({"config":{"nickname":"arm-t","remote_ip":"10.0.0.2","left_arm_port":"/dev/ttyA",
  "right_arm_port":"/dev/ttyB","keyboard":"kbd","fps":30,"display_data":false}})";
const char* kRecord = R"({"config":{"robot_id":"r-1","nickname":"arm-r","remote_ip":"10.0.0.3","left_arm_port":"/dev/ttyC",
  "right_arm_port":"/dev/ttyD","keyboard":"kbd","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,
  "reset_time_s":0,"single_task":"pick"}})";

std::string key_state_arg(const FakeUvRun& run) {
  for (const auto& a : run.args)
    if (a.starts_with("--teleop_keyboard.input_state_path=")) return a.substr(a.find('=') + 1);
  return {};
}

class HeldKeyLease : public SessionFixture {};

// The page went quiet with a key held: both key files are emptied without another word from
// it. A recording stopped meanwhile keeps its stop request in its file.
TEST_F(HeldKeyLease, KeysNotRenewedAreLetGoAndARecordingsStopStays) {
  uv_.set_program_for("lerobot-teleoperate", {.tick_line = "Teleop loop time: 20.0ms"});
  // The recording saves for long after its stop, so its file still holds the request.
  uv_.set_program_for("lerobot-record", {.stdout_lines = {"Recording episode 0"}, .escape_delay_ticks = 2000});
  record_->timings.record_finalize_limit = 120s;
  ASSERT_TRUE(invoke("start_remote_teleop", kTeleop));
  ASSERT_TRUE(invoke("start_remote_record", kRecord));
  ASSERT_TRUE(uv_.wait_for_runs(2, 30s));
  fs::path teleop_keys, record_keys;
  for (const auto& run : uv_.runs()) (run.args.at(2) == "lerobot-record" ? record_keys : teleop_keys) = key_state_arg(run);
  ASSERT_FALSE(teleop_keys.empty() || record_keys.empty());

  const auto stamp = std::to_string(wall_clock_ms());
  for (const char* nickname : {"arm-t", "arm-r"}) {
    const std::string set = std::string(R"({"nickname":")") + nickname + R"(","keys":["w"],"sentAtMs":)" + stamp + "}";
    ASSERT_TRUE(invoke("set_remote_teleop_keys", set.c_str()));
  }
  EXPECT_EQ(read_file(teleop_keys), R"(["w"])");
  EXPECT_EQ(read_file(record_keys), R"(["w"])");
  // A renewal is no new write for the program to read; a change is.
  const auto written = fs::last_write_time(teleop_keys);
  ASSERT_TRUE(invoke("set_remote_teleop_keys", R"({"nickname":"arm-t","keys":["w"]})"));
  EXPECT_EQ(fs::last_write_time(teleop_keys), written) << "the renewal rewrote the key file";
  ASSERT_TRUE(invoke("set_remote_teleop_keys", R"({"nickname":"arm-t","keys":["w","a"]})"));
  EXPECT_EQ(read_file(teleop_keys), R"(["w","a"])");
  EXPECT_TRUE(wait_until([&] { return read_file(teleop_keys) == "[]" && read_file(record_keys) == "[]"; }, kWaitBound,
                         "both key files emptied"))
      << "teleoperation " << read_file(teleop_keys) << ", recording " << read_file(record_keys);

  ASSERT_TRUE(invoke("set_remote_teleop_keys", R"({"nickname":"arm-r","keys":["w"]})"));
  ASSERT_TRUE(invoke("stop_remote_record", R"({"nickname":"arm-r"})"));
  EXPECT_EQ(read_file(record_keys), R"(["escape"])");
  ASSERT_TRUE(wait_until([&] { return !record_->key_lease.holds(robot_key("arm-r")); }, kWaitBound,
                         "the end of the recording's lease"));
  EXPECT_EQ(read_file(record_keys), R"(["escape"])") << "the let-go overwrote the stop request";
}

}  // namespace
}  // namespace studio
