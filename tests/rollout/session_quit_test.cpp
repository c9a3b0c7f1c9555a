// The quit of every supervised session kind at once: each gets what its stop sends and its
// finalisation, what shrugs that off is killed after its grace, helpers that left the group
// included, and the quit returns only once every tree is gone.
#include "modules/control/controllers/session_quit/session_quit.hpp"
#include "modules/control/services/session/robot_operations.hpp"
#include "rollout/policy_run_fixture.hpp"

#include <atomic>
#include <future>
#include <thread>

namespace studio {
namespace {

using namespace test_support;

class SessionQuit : public PolicyRunSession {};

TEST_F(SessionQuit, EveryKindGetsItsStopThenNothingOfItsTreeIsLeft) {
  struct Case {
    std::string nickname;
    std::string command;
    std::string config;  // JSON members after the nickname
    FakeProgram program;
    std::string log_event;
    std::string first_line;                // relayed once the program runs
    std::vector<std::string> after_stop;  // relayed by the stop and the finalisation
    SessionRegistry* registry;
  };
  // Every program ignores TERM and has a helper in a session of its own.
  const std::vector<Case> cases = {
      {"arm-t", "start_remote_teleop",
       R"("remote_ip":"10.0.0.2","left_arm_port":"/dev/a","right_arm_port":"/dev/b","keyboard":"k","fps":30,"display_data":false)",
       {.stdout_lines = {"teleop up"}, .ignore_terminate = true, .detached_helper = true},
       "teleop-log", "teleop up", {}, teleop_.get()},
      {"arm-r", "start_remote_record",
       R"("robot_id":"r-1","remote_ip":"10.0.0.4","left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"k",
          "repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick")",
       {.stdout_lines = {"Recording episode 0"}, .escape_lines = {"Saving dataset"}, .escape_delay_ticks = 4,
        .ignore_terminate = true, .detached_helper = true},
       "record-log", "Recording episode 0",
       {"Saving dataset", "Recording stopped and captured data is saved.",
        "Completed dataset was not queued: Dataset sync is not available"},
       record_.get()},
      {"arm-p", "start_remote_replay", R"("remote_ip":"10.0.0.3","repo_id":"halvex-studio/demo","episode":0,"fps":30)",
       {.stdout_lines = {"Replaying episode 0"}, .ignore_terminate = true, .detached_helper = true}, "replay-log",
       "Replaying episode 0", {"Interrupted"}, replay_.get()},
      {"arm-o", "start_remote_rollout",
       R"("remote_ip":"10.0.0.9","model_path":"halvex/act-towel","task":"fold","duration":60)",
       {.stdout_lines = {"Rollout setup complete, starting rollout"}, .escape_lines = {"Saving dataset"},
        .escape_delay_ticks = 4, .ignore_terminate = true, .detached_helper = true},
       "rollout-log", "Rollout setup complete, starting rollout",
       {"Saving dataset", "Rollout stopped and recorded data is saved."}, rollout_.get()},
      {"arm-i", "start_remote_inference",
       R"("remote_ip":"10.0.0.10","model_path":"halvex/act","single_task":"pick","fps":15,"display_data":false,
          "display_compressed_images":false)",
       {.stdout_lines = {"policy loaded"}, .ignore_terminate = true, .detached_helper = true}, "inference-log",
       "policy loaded", {}, inference_.get()},
  };
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.nickname);
    uv_.set_program(c.program);
    const std::string args = R"({"config":{"nickname":")" + c.nickname + "\"," + c.config + "}}";
    auto reply = invoke(c.command, args.c_str());
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(uv_.wait_for_runs(i + 1, 30s)) << "the program of " << c.nickname;
    ASSERT_TRUE(wait_for_text(c.log_event, "[" + c.nickname + "] " + c.first_line)) << c.first_line;
    auto session = entry(*c.registry, c.nickname);
    ASSERT_TRUE(session && session->command_log_id);
    rows.push_back(*session->command_log_id);
  }
  const auto runs = uv_.runs();
  for (const auto& run : runs) ASSERT_TRUE(run.helper_pid && process_running(*run.helper_pid));

  register_session_quit_steps(app_);
  app_.quit();

  // Nothing is waited for here: the quit itself returns only once every tree is gone.
  EXPECT_EQ(running_processes_of(runs), "") << "processes left running after the quit";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.nickname);
    EXPECT_EQ(entry_count(*c.registry), 0u);
    for (const auto& line : c.after_stop)
      EXPECT_TRUE(wait_for_text(c.log_event, "[" + c.nickname + "] " + line)) << "the line " << line;
    // A recording's and a rollout's row closes once the data is saved, the others' at the stop.
    EXPECT_TRUE(eventually([&] { return row_status(rows[i]) == "success"; }, 30s))
        << "the row of " << c.nickname << " closing as success, now " << row_status(rows[i]).value_or("none");
  }
}

// A quit that comes while a start is under way (here waiting for the robot's other operation,
// stopped and still ending) waits for that start and stops what it started through its own
// stop: the recording is asked to finish and saves, its tree goes, and the quit returns soon
// after, well within its bound. A start asked once the quit has begun is refused.
TEST_F(SessionQuit, AStartUnderWayIsStoppedThroughItsOwnStop) {
  uv_.set_program_for("lerobot-record", {.stdout_lines = {"Recording episode 0"}, .escape_lines = {"Saving dataset"},
                                         .escape_delay_ticks = 4, .ignore_terminate = true});
  // Another kind's operation on the robot that ends only once the quit has begun.
  struct Ending {
    std::atomic<bool> over{false};
    std::atomic<int> asked{0};
  };
  auto ending = std::make_shared<Ending>();
  ASSERT_TRUE(app_.states().obtain<RobotOperations>()->begin(
      "arm", RobotOperation::Teleoperation, "a stop still ending", [ending] {
        ++ending->asked;
        return ending->over ? RobotHold::Released : RobotHold::Ending;
      }));
  const char* record_config =
      R"({"config":{"robot_id":"r-1","nickname":"arm","remote_ip":"10.0.0.2","left_arm_port":"/dev/a",
         "right_arm_port":"/dev/b","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,
         "reset_time_s":0,"single_task":"pick"}})";
  const int asked_before = ending->asked;
  auto recording = std::async(std::launch::async, [&] { return invoke("start_remote_record", record_config); });
  ASSERT_TRUE(wait_until([&] { return ending->asked > asked_before + 2; }, kWaitBound,
                         "the recording's start waiting for the operation still ending"));
  // The operation ends once the recording's quit has begun: the registry takes no new start.
  std::jthread end_it([&, ending] {
    (void)wait_until([&] { return !record_->begin_start(); }, kWaitBound, "the recording's quit");
    ending->over = true;
  });

  register_session_quit_steps(app_);
  const auto from = std::chrono::steady_clock::now();
  app_.quit();
  const auto took = std::chrono::steady_clock::now() - from;
  end_it.join();

  auto started = get_within(recording, kWaitBound, "the recording's start to answer");
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started) << "the start under way was refused: " << started->error();
  ASSERT_TRUE(uv_.wait_for_runs(1, kWaitBound)) << "the recording's program";
  const auto runs = uv_.runs();
  // Nothing is waited for here: the quit itself returns only once every tree is gone.
  EXPECT_EQ(running_processes_of(runs), "") << "processes left running after the quit";
  EXPECT_EQ(entry_count(*record_), 0u);
  for (const char* line : {"[arm] Stopping recording and finalizing captured data...", "[arm] Saving dataset",
                           "[arm] Recording stopped and captured data is saved."})
    EXPECT_TRUE(wait_for_text("record-log", line, kWaitBound)) << "the line " << line;
  EXPECT_LT(took, kWaitBound) << "the quit ran to its limit";

  auto late = invoke("start_remote_record", record_config);
  ASSERT_FALSE(late) << "a start after the quit";
  EXPECT_EQ(late.error(), "Failed to start record: the program is quitting");
  EXPECT_EQ(uv_.runs().size(), 1u) << "a start after the quit spawned a program";
}

}  // namespace
}  // namespace studio
