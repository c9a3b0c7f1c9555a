// Inference sessions against the fake uv: the command line with and without its optional
// parts, and a stop that leaves no process of the session running.
#include "rollout/policy_run_fixture.hpp"

namespace studio {
namespace {

using namespace test_support;

class InferenceSession : public PolicyRunSession {
 protected:
  // The count of runs so far is also the index of the new one: with 0 this waits for one recorded
  // run and returns runs().at(0). If the run never appears, at throws instead of reading past the
  // end.
  FakeUvRun start(const std::string& args_json, std::size_t runs_before) {
    auto reply = invoke("start_remote_inference", args_json.c_str());
    EXPECT_TRUE(reply) << reply.error();
    EXPECT_TRUE(uv_.wait_for_runs(runs_before + 1, 30s));
    return uv_.runs().at(runs_before);
  }
  // The request is built as Json, so a nickname is quoted and escaped whatever it contains.
  CommandResult stop(const std::string& nickname) {
    return invoke("stop_remote_inference", to_json_text(Json{{"nickname", nickname}}).c_str());
  }
};

// Follows a start from the request to the arguments, environment, events and log file of the run,
// once with no optional part and once with all of them.
TEST_F(InferenceSession, StartsWithAndWithoutDurationAndDisplayOptions) {
  // Only what inference adds is under test, not what the program inherits.
  ScopedEnv unbuffered("PYTHONUNBUFFERED", std::nullopt);
  struct Case {
    std::string nickname;
    // Spliced in right after the comma that follows fps, so it must hold at least one member and
    // must not begin with a comma.
    std::string extra;  // JSON members added to the request
    std::vector<std::string> tail;
    std::string duration;
  };
  const Case cases[] = {
      {"Arm 1", R"("display_data":false,"display_compressed_images":false)", {"--display_data=false"}, "None"},
      {"Arm 2",
       R"("episode_time_s":30,"display_data":true,"display_ip":" 127.0.0.1 ","display_port":9876,
          "display_compressed_images":true)",
       {"--duration=30", "--display_data=true", "--display_ip=127.0.0.1", "--display_port=9876",
        "--display_compressed_images=true"},
       "Some(30.0)"},
  };
  uv_.set_program({.stdout_lines = {"policy loaded"}, .tick_line = "step"});
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nickname);
    const std::string args = R"({"config":{"nickname":")" + c.nickname +
                             R"(","remote_ip":" robot.local ","model_path":" halvex/act ","single_task":" pick ",
                             "fps":15,)" + c.extra + "}}";
    auto reply = invoke("start_remote_inference", args.c_str());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, Json("Inference command started successfully for nickname: " + c.nickname));
    // Recorded runs pile up across the cases, so the wait is for the running total, and the last
    // entry is then the run of this case.
    ASSERT_TRUE(uv_.wait_for_runs(++runs, 30s));
    auto run = uv_.runs().back();

    std::vector<std::string> want = {"run",        "--no-sync",          "lerobot-rollout",
                                     "--strategy.type=base",            "--policy.path=halvex/act",
                                     "--robot.type=tandrell_client",    "--robot.id=tandrell",
                                     "--robot.remote_ip=robot.local",   "--task=pick",
                                     "--fps=15"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(run.args, want);
    // The variable was cleared for this test, so finding it here would mean that the start itself
    // had added it.
    EXPECT_EQ(run.env.count("PYTHONUNBUFFERED"), 0u);
    EXPECT_EQ(run.env["VIRTUAL_ENV"], (checkout() / ".venv").string());

    // Host and task keep the blanks they were sent with, but the model path is already trimmed: it
    // is replaced by the resolved path before this line is made.
    const std::string start_line = fmt::format(
        "Starting inference: nickname={}, remote_ip= robot.local , model_path=halvex/act, task= pick , fps=15, "
        "duration={}",
        c.nickname, c.duration);
    const std::string tag = "[" + c.nickname + "] ";
    EXPECT_TRUE(saw_text("inference-log", tag + start_line));
    // This line comes from the program, not from the start command, so it may arrive later and has
    // to be waited for.
    ASSERT_TRUE(wait_for_text("inference-log", tag + "policy loaded"));
    auto log = log_lines("inference");
    // The log file marks its lines with [inference], where the events carry the nickname as their
    // tag.
    EXPECT_NE(std::find(log.begin(), log.end(), "[inference] " + start_line), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "[inference] \tCommand: uv " + fmt::format("{}", fmt::join(want, " "))),
              log.end());
    // The next case is another robot on the same host: it starts once this one has gone.
    ASSERT_TRUE(stop(c.nickname));
  }
  // The full command line goes to the log file alone; no event may carry it.
  for (const auto& t : texts("inference-log")) EXPECT_EQ(t.find("Command:"), std::string::npos) << t;
}

// Stops one program that ends when asked and one that ignores both the interrupt and TERM. Both
// must end up the same: processes gone, entry removed and the command logged as a success.
TEST_F(InferenceSession, StopLeavesNoProcessOfTheSessionBehind) {
  struct Case {
    std::string nickname;
    FakeProgram program;
  };
  const Case cases[] = {
      // Quiet once started: a program that writes nothing is not ended by a closed pipe.
      {"Polite", {.stdout_lines = {"step"}}},
      // A program that shrugs off TERM still goes once the grace time is over.
      {"Deaf", {.stdout_lines = {"step"}, .honour_interrupt = false, .ignore_terminate = true}},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nickname);
    uv_.set_program(c.program);
    // The post-increment passes the number of runs before this start, which is what start expects.
    auto run = start(R"({"config":{"nickname":")" + c.nickname +
                         R"(","remote_ip":"h","model_path":"org/m","single_task":"t","fps":30,
                            "display_data":false,"display_compressed_images":false}})",
                     runs++);
    const std::string tick = "[" + c.nickname + "] step";
    // Waiting for output makes sure that the stop meets a program already at work, not one still
    // starting up.
    ASSERT_TRUE(wait_for_text("inference-log", tick));
    // Taken before the stop, because the registry drops the entry while the id of its command log
    // row is still needed further down.
    auto session = entry(*inference_, c.nickname);
    ASSERT_TRUE(session);

    auto stopped = stop(c.nickname);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, Json("Inference command stop sent for nickname: " + c.nickname));
    EXPECT_FALSE(entry(*inference_, c.nickname));
    // The program has a pid of its own beside uv's, so ending uv alone would not be enough.
    // Polling leaves time for the deaf program to outlast its grace period.
    EXPECT_TRUE(eventually([&] { return !process_running(run.uv_pid) && !process_running(*run.program_pid); }, 30s))
        << "uv running: " << process_running(run.uv_pid) << ", program running: " << process_running(*run.program_pid);
    // Looks beyond the two known pids, for any other process tied to this fake uv.
    EXPECT_TRUE(processes_mentioning(uv_.dir().string()).empty());

    // Nothing more is relayed for the stopped session, and the monitor stays quiet.
    std::this_thread::sleep_for(300ms);
    for (const auto& t : texts("inference-log")) EXPECT_EQ(t.find("Inference process terminated"), std::string::npos);
    // A requested stop counts as success, even for the program that had to be killed. The row is
    // polled because its status may be written after the stop has replied.
    EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "success"; }, 30s));
  }
  // No shutdown event may be sent for a session that was stopped on request.
  EXPECT_TRUE(payloads("inference-process-shutdown").empty());

  // Stopping a session that is already gone is not an error: the reply succeeds with a different
  // text, which also becomes the last line of the log.
  auto again = stop("Polite");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json("Inference process not found. Stop command sent for nickname: Polite"));
  EXPECT_EQ(log_lines("inference").back(), "[inference] Inference process not found. Stop command sent for nickname: Polite");
}

TEST_F(InferenceSession, RestartEndsTheOldProgramFirst) {
  uv_.set_program({.tick_line = "step"});
  const std::string args = R"({"config":{"nickname":"Arm","remote_ip":"h","model_path":"org/m","single_task":"t",
                              "fps":30,"display_data":false,"display_compressed_images":false}})";
  auto first = start(args, 0);
  // Uses the same nickname with no stop in between, so this start has to end the first program and
  // take over its entry; the registry must hold one session afterwards, not two.
  auto second = start(args, 1);
  EXPECT_TRUE(eventually([&] { return !process_running(*first.program_pid); }, 30s));
  EXPECT_TRUE(process_running(*second.program_pid));
  EXPECT_EQ(entry_count(*inference_), 1u);
  ASSERT_TRUE(stop("Arm"));
  // A stopped session relays nothing more, not even its end.
  std::this_thread::sleep_for(100ms);
  // Counted after a short pause, so that lines already on their way are included. The number must
  // then hold still for 300 ms, although the program wrote step lines until it was stopped.
  std::size_t ticks = count_text("inference-log", "[Arm] step");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_text("inference-log", "[Arm] step"), ticks);
  for (const auto& t : texts("inference-log")) EXPECT_EQ(t.find("Inference process terminated"), std::string::npos);
}

}  // namespace
}  // namespace studio
