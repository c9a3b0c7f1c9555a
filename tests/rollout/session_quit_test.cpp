// The quit of every supervised session kind at once: each gets what its stop sends and its
// finalisation, what shrugs that off is killed after its grace, helpers that left the group
// included, and the quit returns only once every tree is gone.
#include "modules/control/controllers/session_quit/session_quit.hpp"
#include "rollout/policy_run_fixture.hpp"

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
       R"("robot_id":"r-1","remote_ip":"10.0.0.2","left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"k",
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
       R"("remote_ip":"10.0.0.9","model_path":"halvex/act","single_task":"pick","fps":15,"display_data":false,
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

}  // namespace
}  // namespace studio
