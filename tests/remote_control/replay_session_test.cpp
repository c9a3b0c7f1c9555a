/*
 * Drives dataset replay from command to process exit. Each session test scripts the uv program,
 * starts it through invoke, and follows it through events, log lines, the command's row status and
 * real process ids. A replay that ends by itself emits one replay-process-shutdown event, while a
 * stopped or restarted one emits none. Relay, monitor and watcher threads run beside the test, so
 * results are awaited with a deadline, and events are counted once those threads are done. The
 * last test checks dataset discovery through the same command path.
 */
#include "remote_control/session_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// The blanks around root are deliberate: the program must receive --dataset.root=/data/demo.
const char* kStart = R"({"config":{"nickname":"n","remote_ip":"10.0.0.3","repo_id":"halvex-studio/demo",
  "root":" /data/demo ","episode":1,"fps":30}})";

class ReplaySession : public SessionFixture {};

TEST_F(ReplaySession, ReplayThatPlaysToItsEndReportsCompletion) {
  // With run_ticks set the program ends on its own; the tests that leave it out rely on the
  // program running until it is stopped.
  uv_.set_program({.stdout_lines = {"Loading dataset", "Replaying episode 1"}, .run_ticks = 3});
  auto reply = invoke("start_remote_replay", kStart);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json("Dataset replay started for nickname: n"));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  auto run = uv_.runs().at(0);
  EXPECT_EQ(run.args, (std::vector<std::string>{"run", "--no-sync", "lerobot-replay", "--robot.type=tandrell_client",
                                                "--robot.id=tandrell", "--robot.remote_ip=10.0.0.3",
                                                "--dataset.repo_id=halvex-studio/demo", "--dataset.episode=1",
                                                "--dataset.fps=30", "--play_sounds=true",
                                                "--dataset.root=/data/demo"}));
  EXPECT_EQ(run.env["PYTHONUNBUFFERED"], "1");
  // Fetched while the replay is still running, because the entry is removed at its end and the
  // command_log_id is needed after that.
  auto session = entry(*replay_, "n");
  ASSERT_TRUE(session);

  auto shutdown = shell_.wait_for_event("replay-process-shutdown", 30s);
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->payload,
            parse_json(R"({"exit_code":0,"message":"Replay process completed","nickname":"n"})").value());
  const std::string start_line =
      "Starting dataset replay: nickname=n, remote_ip=10.0.0.3, repo_id=halvex-studio/demo, episode=1, fps=30";
  // The ready line is not program output: it is put in just before "Replaying episode 1", and
  // "Loading dataset" does not bring it on.
  EXPECT_EQ(texts("replay-log"),
            (std::vector<std::string>{"[n] " + start_line, "[n] Loading dataset",
                                      "[n] Replay ready: action loop is running.", "[n] Replaying episode 1",
                                      "[n] Replay process terminated (code=Some(0), signal=None)"}));
  // The log file is not a copy of the events: its second line is the full command, which the
  // events lack, and its lines start with [replay] instead of the nickname.
  auto log = log_lines("replay");
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "[replay] " + start_line);
  EXPECT_TRUE(log[1].starts_with("[replay] \tCommand: uv run --no-sync lerobot-replay ")) << log[1];
  EXPECT_EQ(log[4], "[replay] Replay process terminated (code=Some(0), signal=None)");

  EXPECT_EQ(entry_count(*replay_), 0u);
  EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "success"; }, 30s));
  ASSERT_TRUE(eventually([&] { return replay_->threads().count() == 0; }, 30s));
  // A second shutdown event could still arrive while a session thread is alive, so the count is
  // taken only after the thread count has reached zero.
  EXPECT_EQ(payloads("replay-process-shutdown").size(), 1u);
}

TEST_F(ReplaySession, ReplaysPlayedToTheirEndReportOneEndEach) {
  // A monitor that looks all the time would race the relay for the end.
  replay_->timings.monitor = {0ms, 1ms};
  uv_.set_program({.stdout_lines = {"Replaying episode 1"}, .run_ticks = 1});
  const std::vector<std::string> nicknames = {"a", "b", "c", "d", "e"};
  for (const auto& nickname : nicknames) {
    std::string start = kStart;
    // The search includes both quotes, so it skips the key "nickname" and finds the value; the 3
    // characters replaced are the quotes and the n.
    start.replace(start.find(R"("n")"), 3, '"' + nickname + '"');
    // Robots side by side, each on a host of its own.
    start.replace(start.find("10.0.0.3"), 8, nickname + ".robots.test");
    ASSERT_TRUE(invoke("start_remote_replay", start.c_str())) << nickname;
  }
  // Waiting for at least the expected number lets surplus events through to the exact count below,
  // which then fails on them.
  ASSERT_TRUE(eventually([&] { return payloads("replay-process-shutdown").size() >= nicknames.size(); }, 30s));
  // Every relay, monitor and watcher of these sessions has finished: nothing more can come.
  ASSERT_TRUE(eventually([&] { return replay_->threads().count() == 0; }, 30s));
  auto ends = payloads("replay-process-shutdown");
  ASSERT_EQ(ends.size(), nicknames.size());
  // Sessions may end in any order, so the check is on the message alone and not on which nickname
  // comes first.
  for (const auto& end : ends) EXPECT_EQ(end["message"], "Replay process completed") << end;
}

TEST_F(ReplaySession, StopInterruptsTheProgramAndReportsNoShutdown) {
  uv_.set_program({.stdout_lines = {"Replaying episode 1"}});
  ASSERT_TRUE(invoke("start_remote_replay", kStart));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  auto run = uv_.runs().at(0);
  auto session = entry(*replay_, "n");
  // The stop is sent only after this output, so the interrupt reaches a program that is already
  // up.
  ASSERT_TRUE(wait_for_text("replay-log", "[n] Replaying episode 1"));

  auto stop = invoke("stop_remote_replay", R"({"nickname":"n"})");
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(*stop, Json("Dataset replay stop requested for nickname: n"));
  EXPECT_TRUE(saw_text("replay-log", "[n] Stopping dataset replay..."));
  // The program got SIGINT and ended itself, well inside the grace period.
  EXPECT_TRUE(wait_for_text("replay-log", "[n] Interrupted", 30s));
  // 130 is 128 + 2, the usual exit code after SIGINT. The signal is None because the program exits
  // by itself with that code and is not killed by the signal.
  EXPECT_TRUE(wait_for_text("replay-log", "[n] Replay process terminated (code=Some(130), signal=None)", 30s));
  EXPECT_TRUE(eventually([&] { return !process_running(run.uv_pid); }, 30s));
  // A requested stop counts as success, even though the exit code is not zero.
  EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "success"; }, 30s));

  // Stopping with nothing active is a normal reply, not an error, so repeating a stop does no
  // harm.
  auto again = invoke("stop_remote_replay", R"({"nickname":"n"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json("No active dataset replay for nickname: n"));
  // An event that must not come cannot be waited for, so a late one gets 400 ms to show up before
  // the check.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(payloads("replay-process-shutdown").empty());
}

TEST_F(ReplaySession, ProgramIgnoringTheInterruptIsKilledAfterTheGracePeriod) {
  replay_->timings.replay_grace = 600ms;
  uv_.set_program({.stdout_lines = {"Replaying episode 1"}, .honour_interrupt = false});
  ASSERT_TRUE(invoke("start_remote_replay", kStart));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  auto run = uv_.runs().at(0);
  ASSERT_TRUE(wait_for_text("replay-log", "[n] Replaying episode 1"));
  // Taken before the stop is requested, so the measured time covers the whole grace period and
  // cannot come out short of 600 ms.
  auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(invoke("stop_remote_replay", R"({"nickname":"n"})"));
  // A busy machine can only make the end later, never earlier than the grace period.
  ASSERT_TRUE(eventually([&] { return !process_running(*run.program_pid); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 600ms) << "killed before the grace period ended";
  // Looks for any process that mentions the uv directory, so a leftover wrapper or child is caught
  // as well as the program itself.
  EXPECT_TRUE(eventually([&] { return processes_mentioning(uv_.dir().string()).empty(); }, 30s));
  EXPECT_TRUE(payloads("replay-process-shutdown").empty());
}

TEST_F(ReplaySession, RestartStartsOnlyOnceTheOldProgramHasExited) {
  replay_->timings.replay_grace = 500ms;
  uv_.set_program({.stdout_lines = {"Replaying episode 1"}, .honour_interrupt = false});
  ASSERT_TRUE(invoke("start_remote_replay", kStart));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  auto first = uv_.runs().at(0);
  // Kept to show that the restart puts a new entry in place and does not reuse this one.
  auto first_entry = entry(*replay_, "n");

  ASSERT_TRUE(invoke("start_remote_replay", kStart));
  // Checked without waiting: by the time the second start returns, both the old uv process and its
  // program must be gone, even though the program ignores the interrupt and has to sit out the 500
  // ms grace period.
  EXPECT_FALSE(process_running(first.uv_pid));
  EXPECT_FALSE(process_running(*first.program_pid));
  ASSERT_TRUE(uv_.wait_for_runs(2, 30s));
  EXPECT_TRUE(process_running(uv_.runs().at(1).uv_pid));
  EXPECT_EQ(entry_count(*replay_), 1u);
  EXPECT_NE(entry(*replay_, "n"), first_entry);
  EXPECT_TRUE(payloads("replay-process-shutdown").empty());
}

TEST_F(ReplaySession, DatasetListThroughTheCommand) {
  fs::path datasets = root_.path() / "home" / ".cache" / "huggingface" / "lerobot" / "halvex-studio";
  write_file(datasets / "demo" / "meta" / "info.json", R"({"total_episodes":3,"total_frames":900})");
  write_file(datasets / "Cubes" / "meta" / "info.json", R"({"total_episodes":1})");
  auto reply = invoke("discover_replay_datasets", "{}");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 2u);
  // Case is ignored in sorting, so Cubes comes before demo and index 1 below is demo.
  EXPECT_EQ((*reply)[0]["name"], "Cubes");
  EXPECT_EQ((*reply)[1]["repoId"], "halvex-studio/demo");
  EXPECT_EQ((*reply)[1]["path"], (datasets / "demo").string());
  EXPECT_EQ((*reply)[1]["totalEpisodes"], 3);
  EXPECT_EQ((*reply)[1]["totalFrames"], 900);
  // Only the type is checked, as the value depends on when the files were written.
  EXPECT_TRUE((*reply)[1]["createdAtMs"].is_number_unsigned());

}

}  // namespace
}  // namespace studio
