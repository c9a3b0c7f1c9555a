// Rollout sessions against the fake uv: the exact command line, graceful and forced stops with
// their finalisation, the interrupt fallback, per-session stop requests, restarts and a
// program that ends by itself.
#include <sys/stat.h>

#include "rollout/policy_run_fixture.hpp"
#include "support/robot_operation_events.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Drives the rollout start and stop commands against a fake uv, then checks the recorded command
// line, the relayed events, the log file, the command row and the processes left. A test sets the
// fake program first, starts a rollout, reads the stop file's path from the recorded arguments,
// and then stops it or lets it end. A stop's reply does not mean the program is done, so tests
// wait for the finalised event before they check the outcome. Runs and events pile up during a
// test, which is why runs are picked by index and events by nickname.
std::string start_args(const std::string& nickname, const std::string& model, bool record,
                       const std::string& address = " 10.0.0.9 ") {
  // The task, like the default address, is padded so that callers can tell trimmed arguments from
  // the untrimmed start line.
  Json config = {{"nickname", nickname}, {"remote_ip", address}, {"model_path", model},
                 {"task", " fold the towel "}, {"duration", 60}};
  // The flag is sent only when false; a recording start relies on the default of true.
  if (!record) config["record_data"] = false;
  return to_json_text(Json{{"config", config}});
}

// Wraps the commands and the searches the tests share. The searches look through everything
// gathered since the test began, so an earlier rollout under the same nickname can still match.
class RolloutSession : public PolicyRunSession {
 protected:
  // Starts a rollout and waits for its program; returns that run.
  FakeUvRun start(const std::string& nickname, std::size_t runs_before, bool record = true,
                  const std::string& model = "halvex/act-towel", const std::string& address = " 10.0.0.9 ") {
    auto reply = invoke("start_remote_rollout", start_args(nickname, model, record, address).c_str());
    // These checks do not end the helper, since it has to return a run; if none was recorded, the
    // at() below throws.
    EXPECT_TRUE(reply) << reply.error();
    if (reply) { EXPECT_EQ(*reply, Json("Rollout command started successfully for nickname: " + nickname)); }
    // The count of earlier runs is also the index of the new one: with 0 before, this waits for 1
    // run and reads index 0.
    EXPECT_TRUE(uv_.wait_for_runs(runs_before + 1, 30s));
    return uv_.runs().at(runs_before);
  }
  // Returns the command's reply only; callers wait for finalisation themselves.
  CommandResult stop(const std::string& nickname) {
    return invoke("stop_remote_rollout", to_json_text(Json{{"nickname", nickname}}).c_str());
  }
  // Gives the first match, so after a restart under one nickname this is the old rollout's event,
  // not the newer one's.
  std::optional<Json> finalized_for(const std::string& nickname) const {
    for (const auto& p : payloads("rollout-process-finalized"))
      if (p.value("nickname", "") == nickname) return p;
    return std::nullopt;
  }
  bool wait_finalized(const std::string& nickname, std::chrono::milliseconds timeout = 30s) const {
    return eventually([&] { return finalized_for(nickname).has_value(); }, timeout);
  }
  // Log lines carry the fixed "[rollout] " prefix, while relayed event texts carry the nickname in
  // brackets. The whole line must match.
  bool log_has(const std::string& line) const {
    auto log = log_lines("rollout");
    return std::find(log.begin(), log.end(), "[rollout] " + line) != log.end();
  }
};

TEST_F(RolloutSession, RunsTheExactCommandAndStopsGracefully) {
  // A training output under the checkout, named relative to it: the newest checkpoint runs.
  for (const char* step : {"000500", "010000", "2000"})
    write_file(checkout() / "outputs/run/checkpoints" / step / "pretrained_model/config.json", R"({"type":"act"})");
  const std::string resolved = (checkout() / "outputs/run/checkpoints/010000/pretrained_model").string();

  struct Case {
    std::string nickname;
    bool record;
    std::vector<std::string> strategy;
  };
  // Each case has its own nickname, so the searches by nickname or tag cannot be satisfied by the
  // case before it.
  const Case cases[] = {
      {"Arm 1", true,
       {"--strategy.type=episodic", "--dataset.repo_id=halvex-studio/rollout_arm-1", "--dataset.num_episodes=1",
        "--dataset.episode_time_s=60", "--dataset.single_task=fold the towel", "--dataset.push_to_hub=false",
        "--dataset.streaming_encoding=true"}},
      {"Arm 2", false, {"--strategy.type=base"}},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nickname);
    // The setup line is printed twice so that the count further down can show that readiness is
    // announced once. The delay before the end leaves output to relay after the stop.
    uv_.set_program({.stdout_lines = {"Loading policy", "Rollout setup complete, starting rollout",
                                      "Rollout setup complete, starting rollout"},
                     .tick_line = "step",
                     .escape_lines = {"Saving dataset"},
                     .escape_delay_ticks = 2});
    // The model is given as a padded relative path, and the arguments must hold the absolute path
    // of the chosen checkpoint.
    auto run = start(c.nickname, runs++, c.record, " outputs/run ");
    // The path belongs to this session and cannot be known beforehand, so it is read from the run
    // and put into the expected arguments.
    fs::path stop_file = arg_value(run, "shutdown_event_path");

    std::vector<std::string> want = {"run", "--no-sync", "lerobot-rollout"};
    want.insert(want.end(), c.strategy.begin(), c.strategy.end());
    want.insert(want.end(), {"--shutdown_event_path=" + stop_file.string(), "--policy.path=" + resolved,
                             "--robot.type=tandrell_client", "--robot.id=tandrell", "--robot.remote_ip=10.0.0.9",
                             "--task=fold the towel", "--display_data=false", "--duration=60", "--fps=30"});
    EXPECT_EQ(run.args, want);
    // Python then writes its output unbuffered, so lines reach the relay as they are printed.
    EXPECT_EQ(run.env["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(run.cwd, checkout().string());

    // The request goes to a file of this session only, in the private directory, made by the stop.
    EXPECT_EQ(stop_file.parent_path(), private_dir());
    EXPECT_TRUE(stop_file.filename().string().starts_with("halvex-studio-rollout-arm-"));
    EXPECT_EQ(stop_file.extension(), ".stop");
    // The file's presence is the stop request, so it must not exist while the rollout should go
    // on.
    EXPECT_FALSE(fs::exists(stop_file));

    const std::string tag = "[" + c.nickname + "] ";
    // The address and task keep their padding here, while the model path is already the resolved
    // one.
    const std::string start_line = fmt::format(
        "Starting rollout: nickname={}, remote_ip= 10.0.0.9 , model_path={}, duration=60, task= fold the towel , "
        "recording={}",
        c.nickname, resolved, c.record ? "true" : "false");
    ASSERT_TRUE(wait_for_text("rollout-log", tag + "Loading policy"));
    EXPECT_TRUE(saw_text("rollout-log", tag + start_line));
    EXPECT_TRUE(log_has(start_line));
    // The full command belongs in the log file only; the loop below checks that no relayed text
    // holds it.
    EXPECT_TRUE(log_has("\tCommand: uv " + fmt::format("{}", fmt::join(want, " "))));
    EXPECT_TRUE(wait_for_text("rollout-log", tag + "Rollout setup complete, starting rollout"));
    // Two setup lines must still give a single ready message.
    EXPECT_EQ(count_text("rollout-log", tag + "Rollout ready: control loop is running."), 1u);
    for (const auto& t : texts("rollout-log")) EXPECT_EQ(t.find("Command:"), std::string::npos) << t;

    // Taken before the stop, while the registry still holds the session, because the row's id is
    // needed after the end.
    auto session = entry(*rollout_, c.nickname);
    ASSERT_TRUE(session);
    auto stopped = stop(c.nickname);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, Json("Rollout command stop sent for nickname: " + c.nickname));
    EXPECT_TRUE(saw_text("rollout-log", tag + "Stopping rollout and finalizing recorded data..."));
    // The request may already have been used and removed by now, so its mode is checked only if
    // the file is still there. Mode 0600 lets the owner alone read and write it.
    struct stat st{};
    if (::stat(stop_file.c_str(), &st) == 0) { EXPECT_EQ(st.st_mode & 0777, 0600u); }

    ASSERT_TRUE(wait_finalized(c.nickname));
    // Comparing the whole object also proves that a graceful end carries no message.
    EXPECT_EQ(*finalized_for(c.nickname), (Json{{"forced", false}, {"nickname", c.nickname}}));
    // The relay ignores the stop: the finishing program's output still arrives.
    EXPECT_TRUE(saw_text("rollout-log", tag + "Saving dataset"));
    EXPECT_TRUE(saw_text("rollout-log", tag + "Rollout stopped and recorded data is saved."));
    EXPECT_TRUE(wait_for_text("rollout-log", tag + "Rollout process terminated (code=Some(0), signal=None)"));
    EXPECT_FALSE(fs::exists(stop_file));
    // The row is polled, as it may close after the finalised event.
    EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "success"; }, 30s));
    EXPECT_TRUE(eventually([&] { return !process_running(run.uv_pid) && !process_running(*run.program_pid); }, 30s));
  }
  // Gives a late shutdown event time to show up before its absence is checked: a rollout that was
  // stopped reports finalisation instead.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(payloads("rollout-process-shutdown").empty());
  for (const auto& l : log_lines("rollout")) EXPECT_EQ(l.find("forcing"), std::string::npos) << l;
}

TEST_F(RolloutSession, ProgramIgnoringTheRequestIsForcedDown) {
  // Shortened before the start so that the forced path is reached quickly.
  rollout_->timings.rollout_finalize_limit = 300ms;
  // The program ignores the stop request, the interrupt and the terminate signal alike, so no
  // polite way of stopping can end it.
  uv_.set_program({.stdout_lines = {"Rollout setup complete, starting rollout"},
                   .honour_escape = false,
                   .honour_interrupt = false,
                   .ignore_terminate = true});
  auto run = start("Arm 1", 0);
  ASSERT_TRUE(wait_for_text("rollout-log", "[Arm 1] Rollout setup complete, starting rollout"));

  // The clock starts before the stop, so the lower bound below shows that the full 300 ms window
  // was granted before the force.
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop("Arm 1"));
  ASSERT_TRUE(wait_finalized("Arm 1"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  // A forced end adds a message, and that text must also reach the relayed log in place of the
  // "saved" line.
  EXPECT_EQ(*finalized_for("Arm 1"), (Json{{"forced", true},
                                          {"message", "Rollout stopped before dataset finalization completed."},
                                          {"nickname", "Arm 1"}}));
  EXPECT_TRUE(log_has("Rollout did not finish within its shutdown window; forcing its process tree to stop."));
  EXPECT_TRUE(saw_text("rollout-log", "[Arm 1] Rollout stopped before dataset finalization completed."));
  EXPECT_FALSE(saw_text("rollout-log", "[Arm 1] Rollout stopped and recorded data is saved."));
  EXPECT_FALSE(fs::exists(arg_value(run, "shutdown_event_path")));
  // The uv process must be gone by the time of the finalised event; its program is given a little
  // longer.
  EXPECT_FALSE(process_running(run.uv_pid));
  EXPECT_TRUE(eventually([&] { return !process_running(*run.program_pid); }, 30s));
}

// A finalisation that fails after the stop says so, in the log, the finalised event and the
// run's end, and its row is failed: never "saved".
TEST_F(RolloutSession, FinalisationFailingAfterTheStopSaysSo) {
  // The program obeys the stop request but exits with code 1, so the stop is graceful while the
  // saving is in doubt.
  uv_.set_program({.stdout_lines = {"Rollout setup complete, starting rollout"}, .escape_exit_code = 1});
  start("Arm 1", 0);
  auto session = entry(*rollout_, "Arm 1");
  ASSERT_TRUE(session);
  ASSERT_TRUE(wait_for_text("rollout-log", "[Arm 1] Rollout setup complete, starting rollout"));
  ASSERT_TRUE(stop("Arm 1"));
  ASSERT_TRUE(wait_finalized("Arm 1"));
  const std::string warning = "Rollout finalization ended with exit status: 1; the recorded data may not be complete.";
  // Not forced, because the program ended without being made to; only the message tells this from
  // a good save.
  EXPECT_EQ(*finalized_for("Arm 1"), (Json{{"forced", false}, {"message", warning}, {"nickname", "Arm 1"}}));
  EXPECT_TRUE(saw_text("rollout-log", "[Arm 1] " + warning));
  EXPECT_FALSE(saw_text("rollout-log", "[Arm 1] Rollout stopped and recorded data is saved."));
  // The end is read only after its phase has arrived.
  ASSERT_TRUE(test_support::wait_for_operation_phase(shell_, "Arm 1", "rollout", "ended"));
  auto end = test_support::only_end(shell_, "Arm 1", "rollout");
  ASSERT_TRUE(end);
  // The operation counts as stopped, not as crashed, yet keeps the exit code 1 and the warning.
  EXPECT_EQ(*end, test_support::operation_end("stopped", 1, warning));
  EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "failed"; }, 30s));
}

// The interrupt ends the program as a stop: whether its runner exits 130 or dies of the
// signal itself, the rollout was stopped and its data saved, its row not failed.
TEST_F(RolloutSession, UnwritableStopRequestFallsBackToInterruptingTheProgram) {
  struct Case {
    const char* nickname;
    bool interrupt_ends_uv;
  };
  // The first uv outlives the interrupt and exits with 130, the second dies of the signal; both
  // must count as a normal stop.
  const Case cases[] = {
      {"Arm 1", false},
      {"Arm 2", true},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interrupt_ends_uv ? "uv dies of the interrupt" : "uv exits 130");
    uv_.set_program({.stdout_lines = {"Rollout setup complete, starting rollout"},
                     .interrupt_ends_uv = c.interrupt_ends_uv});
    auto run = start(c.nickname, runs++);
    auto session = entry(*rollout_, c.nickname);
    ASSERT_TRUE(session);
    const std::string stop_file = arg_value(run, "shutdown_event_path");
    // Something already stands where the request would go.
    fs::create_directories(stop_file);

    ASSERT_TRUE(stop(c.nickname));
    ASSERT_TRUE(wait_finalized(c.nickname));
    EXPECT_TRUE(log_has(fmt::format("Failed to request graceful rollout shutdown through {}: File exists (os error 17)",
                                    stop_file)));
    const std::string tag = fmt::format("[{}] ", c.nickname);
    // This line shows that the interrupt reached the program.
    EXPECT_TRUE(wait_for_text("rollout-log", tag + "Interrupted"));
    EXPECT_EQ(*finalized_for(c.nickname), (Json{{"forced", false}, {"nickname", c.nickname}}));
    EXPECT_TRUE(saw_text("rollout-log", tag + "Rollout stopped and recorded data is saved."));
    // Neither 130 nor death by the signal is a zero exit, so the row must be judged by the stop
    // that was asked for.
    EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "success"; }, 30s))
        << "the row now " << row_status(*session->command_log_id).value_or("none");
    EXPECT_TRUE(eventually([&] { return !process_running(*run.program_pid); }, 30s));
  }
}

TEST_F(RolloutSession, NicknamesSharingASlugNeverStopEachOther) {
  // The program only ticks, so it keeps running until it is asked to stop.
  uv_.set_program({.tick_line = "step"});
  auto first = start("My Robot", 0);
  // Another robot, so on a host of its own.
  auto second = start("my_robot", 1, true, "halvex/act-towel", "10.0.0.10");
  // Both nicknames give the slug "my-robot" and thus the same dataset id, but their stop files
  // must differ or one stop would end both.
  EXPECT_EQ(arg_value(first, "dataset.repo_id"), arg_value(second, "dataset.repo_id"));
  EXPECT_NE(arg_value(first, "shutdown_event_path"), arg_value(second, "shutdown_event_path"));

  ASSERT_TRUE(stop("My Robot"));
  ASSERT_TRUE(wait_finalized("My Robot"));
  EXPECT_EQ(finalized_for("My Robot")->at("forced"), false);
  EXPECT_FALSE(process_running(*first.program_pid));
  // The other robot's program saw no request and still runs.
  EXPECT_TRUE(process_running(*second.program_pid));
  // The registry goes by the nickname itself, so removing one session leaves the other's entry in
  // place.
  EXPECT_TRUE(entry(*rollout_, "my_robot"));
  EXPECT_FALSE(fs::exists(arg_value(second, "shutdown_event_path")));

  // The second rollout must still be able to stop gracefully after the first one's cleanup.
  ASSERT_TRUE(stop("my_robot"));
  ASSERT_TRUE(wait_finalized("my_robot"));
  EXPECT_EQ(finalized_for("my_robot")->at("forced"), false);
}

TEST_F(RolloutSession, RestartWaitsForTheOldRolloutToFinish) {
  struct Case {
    std::string nickname;
    FakeProgram program;
    bool forced;
    bool stopped_first;  // the operator stopped it just before starting again
  };
  // A saver's wait ends when it has saved, so its window is far longer than it needs on a
  // loaded machine; only the one that never saves waits out its window.
  const FakeProgram slow = {.tick_line = "step", .escape_lines = {"Saving dataset"}, .escape_delay_ticks = 6};
  // The rows cover a start that has to end a running rollout itself, one that comes while a stop
  // is still finishing, and one that has to force the old program down.
  const Case cases[] = {
      // Saving takes a while after the request.
      {"Slow saver", slow, false, false},
      {"Stopped slow saver", slow, false, true},
      // Never saves: the wait ends with the shutdown window.
      {"Stubborn", {.tick_line = "step", .honour_escape = false, .honour_interrupt = false}, true, false},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nickname);
    // Set before the first start of each case: a short window where it must run out, a long one
    // where saving must finish inside it.
    rollout_->timings.rollout_finalize_limit = c.forced ? 1000ms : 20000ms;
    uv_.set_program(c.program);
    // Each case uses two runs, so the old and new ones have indexes 0 and 1, then 2 and 3, and so
    // on.
    auto old_run = start(c.nickname, runs++);
    const std::string old_file = arg_value(old_run, "shutdown_event_path");
    if (c.stopped_first) { ASSERT_TRUE(stop(c.nickname)); }

    // Replaces the program before the restart, so the new run has none of the old one's slow
    // saving or stubbornness.
    uv_.set_program({.tick_line = "step"});
    // Starting again under the same nickname is enough to end the old rollout; no stop is needed
    // first.
    auto new_run = start(c.nickname, runs++);
    // By the time the new program runs, the old one is finalised and gone.
    auto finalized = finalized_for(c.nickname);
    ASSERT_TRUE(finalized);
    EXPECT_EQ(finalized->at("forced"), c.forced);
    EXPECT_FALSE(process_running(*old_run.program_pid));
    if (!c.forced) { EXPECT_TRUE(saw_text("rollout-log", "[" + c.nickname + "] Saving dataset")); }
    EXPECT_FALSE(fs::exists(old_file));
    // A fresh path keeps a request meant for the old run from stopping the new one.
    EXPECT_NE(arg_value(new_run, "shutdown_event_path"), old_file);
    EXPECT_TRUE(process_running(*new_run.program_pid));
    // The new session takes the old one's place in the registry and is not added beside it.
    EXPECT_EQ(entry_count(*rollout_), 1u);

    ASSERT_TRUE(stop(c.nickname));
    // Counts events because a search by nickname would find the old run's at once. One event per
    // run is expected: 2 after the first case, 4 after the second.
    ASSERT_TRUE(eventually([&] { return payloads("rollout-process-finalized").size() == runs; }, 30s));
  }
}

TEST_F(RolloutSession, ProgramEndingByItselfIsReportedByTheMonitor) {
  // The program leaves after 3 ticks with no stop sent, so its end has to be noticed by the
  // monitor.
  uv_.set_program({.stdout_lines = {"Rollout setup complete, starting rollout"}, .run_ticks = 3});
  auto run = start("Arm 1", 0);
  // Fetched early, since the entry disappears once the program has ended.
  auto session = entry(*rollout_, "Arm 1");
  ASSERT_TRUE(session);
  ASSERT_TRUE(wait_for_text("rollout-log", "[Arm 1] Rollout process terminated (code=Some(0), signal=None)"));
  EXPECT_TRUE(log_has("Rollout process terminated (code=Some(0), signal=None)"));
  // An end nobody asked for is announced by the shutdown event, which carries the exit code; the
  // finalised event must stay absent.
  auto shutdown = shell_.wait_for_event("rollout-process-shutdown", 30s);
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->payload.at("nickname"), "Arm 1");
  EXPECT_EQ(shutdown->payload.at("exit_code"), 0);
  // A clean end is no death.
  EXPECT_EQ(shutdown->payload.at("message"), "Rollout process completed");
  // The entry has to be gone before the stop below, which expects to find no process.
  EXPECT_TRUE(eventually([&] { return !entry(*rollout_, "Arm 1"); }, 30s));
  EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "success"; }, 30s));
  EXPECT_FALSE(fs::exists(arg_value(run, "shutdown_event_path")));

  auto again = stop("Arm 1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Rollout process not found for nickname: Arm 1");
  // The refused stop is also logged, as the last line of the file.
  EXPECT_EQ(log_lines("rollout").back(), "[rollout] Rollout process not found for nickname: Arm 1");
  EXPECT_TRUE(payloads("rollout-process-finalized").empty());
}

TEST_F(RolloutSession, RejectedStartsLeaveNothingBehind) {
  struct Case {
    std::string args;
    std::string error;
  };
  // One start fails the validation and the other names a missing absolute path; neither may even
  // create the log file.
  const Case cases[] = {
      {R"({"config":{"nickname":"a","remote_ip":"h","model_path":"m","task":"t","duration":0}})",
       "Rollout duration must be greater than 0."},
      {R"({"config":{"nickname":"a","remote_ip":"h","model_path":"/no/such/model","task":"t","duration":5}})",
       "The selected local model path does not exist: /no/such/model. Refresh AI Models and select the model again."},
  };
  // The directory exists, so this start gets past the missing-path check and has to be refused
  // when a policy is looked for.
  write_file(checkout() / "empty-run/checkpoints/1/pretrained_model/config.json", R"({"type":""})");
  for (const auto& c : cases) {
    auto reply = invoke("start_remote_rollout", c.args.c_str());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(log_file("rollout")));
  // A model path that resolves to nothing is refused after the runtime, without a log line.
  auto reply = invoke("start_remote_rollout",
                      R"({"config":{"nickname":"a","remote_ip":"h","model_path":"empty-run","task":"t","duration":5}})");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("No valid pretrained policy was found under ")) << reply.error();
  EXPECT_FALSE(fs::exists(log_file("rollout")));
  // A refused start must have launched no program and opened no command row, or there would be
  // something left to close.
  EXPECT_TRUE(uv_.runs().empty());
  EXPECT_EQ(row_count(), 0u);
}

}  // namespace
}  // namespace studio
