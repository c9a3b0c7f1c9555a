/*
 * Takes recordings through start, stop, restart, a crash and an end of their own against a fake
 * uv, and checks what the page is told, where the dataset's metadata goes and what remains of
 * processes, key files and log rows. A stop asks the program to save, waits up to
 * record_finalize_limit and then forces the process tree down; an end nobody asked for is reported
 * by the monitor instead. Metadata is handed on after a clean end of a recording whose capture
 * loop had begun, and FakeHandOff notes those calls. The timings live in record_, which the
 * sessions share, so tests set them before the start.
 */
#include "modules/control/services/remote_control/recording_hand_off.hpp"
#include "remote_control/session_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Dataset sync as the recording sees it: records each call and answers as set up.
class FakeHandOff : public RecordingHandOff {
 public:
  struct Call {
    std::string robot_id;
    std::string repo_id;
  };
  std::expected<std::string, std::string> queue_completed_dataset_metadata(std::shared_ptr<Connection>,
                                                                           const std::string& robot_id,
                                                                           const std::string& repo_id) override {
    // The hand-off runs as a task of its own while the test polls, so both sides take the lock.
    std::lock_guard lock(mutex);
    queued.push_back({robot_id, repo_id});
    return queue_result;
  }
  std::expected<void, std::string> transmit_queued_metadata(std::shared_ptr<Connection>, std::size_t limit) override {
    std::lock_guard lock(mutex);
    transmit_limits.push_back(limit);
    return transmit_result;
  }
  std::size_t queue_calls() {
    std::lock_guard lock(mutex);
    return queued.size();
  }
  // Returns a copy made under the lock, so the caller can compare it while further calls come in.
  std::vector<std::size_t> transmits() {
    std::lock_guard lock(mutex);
    return transmit_limits;
  }

  // Guards the recorded calls. Results are set before a recording starts, and queued is read
  // directly only once queue_calls() has shown that the call was made.
  std::mutex mutex;
  std::vector<Call> queued;
  std::vector<std::size_t> transmit_limits;
  std::expected<std::string, std::string> queue_result = std::string("robots/r-1/datasets/cubes/metadata.json");
  // A default std::expected<void, ...> holds success, so a transmit works unless a test puts an
  // error here.
  std::expected<void, std::string> transmit_result;
};

// The blanks around the repo id matter: the tests expect them unchanged in the log line and in the
// hand-off. Other tests search this text for Arm 1, the two ports and the address and replace
// them, so those strings have to stay in it.
const char* kStart = R"({"config":{"robot_id":"r-1","nickname":"Arm 1","remote_ip":"10.0.0.2","left_arm_port":"/dev/a",
  "right_arm_port":"/dev/b","keyboard":"kbd","repo_id":" me/cubes ","num_episodes":2,"episode_time_s":60,
  "reset_time_s":2.5,"single_task":"pick the cube"}})";

// Each start gets a key file of its own, so the path has to come from the run in question. The
// result is empty when the argument is missing.
std::string key_state_arg(const FakeUvRun& run) {
  for (const auto& a : run.args)
    if (a.starts_with("--teleop_keyboard.input_state_path=")) return a.substr(a.find('=') + 1);
  return {};
}

class RecordSession : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // State is found by its type, so the fake is handed over as the interface the recording asks
    // for, not as FakeHandOff.
    app_.states().manage(std::shared_ptr<RecordingHandOff>(hand_off_));
  }
  std::shared_ptr<FakeHandOff> hand_off_ = std::make_shared<FakeHandOff>();
};

TEST_F(RecordSession, GracefulStopSavesFinalisesAndHandsTheDatasetOn) {
  // Ten ticks are half a second, so the program takes about 100 ms to save after the escape key,
  // well within the limit, and nothing needs to be forced.
  uv_.set_program({.stdout_lines = {"Connecting", "Recording episode 0"},
                   .escape_lines = {"Saving dataset"},
                   .escape_delay_ticks = 2});
  auto reply = invoke("start_remote_record", kStart);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json("Recording command started successfully for nickname: Arm 1"));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  auto run = uv_.runs().at(0);
  fs::path keys = key_state_arg(run);
  EXPECT_EQ(run.args.size(), 21u);
  EXPECT_EQ(run.args.at(2), "lerobot-record");
  EXPECT_EQ(run.env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(read_file(keys), "[]");

  ASSERT_TRUE(wait_for_text("record-log", "[Arm 1] Recording episode 0"));
  auto events = texts("record-log");
  const std::string start_line =
      "Starting remote record: nickname=Arm 1, remote_ip=10.0.0.2, repo_id= me/cubes , num_episodes=2, "
      "episode_time_s=60, reset_time_s=2.5";
  EXPECT_EQ(events.at(0), "[Arm 1] " + start_line);
  // The ready notice comes before the line that triggered it, and the command line stays in the log.
  auto ready = std::find(events.begin(), events.end(), "[Arm 1] Recording ready: capture loop is running.");
  auto episode = std::find(events.begin(), events.end(), "[Arm 1] Recording episode 0");
  // A ready notice that was never sent would be end(), which lies behind every element, so this
  // fails for a missing notice as well as for a late one.
  EXPECT_LT(ready, episode);
  for (const auto& e : events) EXPECT_EQ(e.find("Command:"), std::string::npos) << e;
  auto log = log_lines("record");
  EXPECT_EQ(log.at(0), "[record] " + start_line);
  EXPECT_TRUE(log.at(1).starts_with("[record] \tCommand: uv run --no-sync lerobot-record ")) << log.at(1);

  // Keys from the frontend reach the running recording's own file.
  ASSERT_TRUE(invoke("set_remote_teleop_keys", R"({"nickname":"Arm 1","keys":["space"]})"));
  EXPECT_EQ(read_file(keys), R"(["space"])");

  // Taken before the stop, because the registry lets go of the session once it is finalised and
  // its log row is still to be checked at the end.
  auto session = entry(*record_, "Arm 1");
  auto stop = invoke("stop_remote_record", R"({"nickname":"Arm 1"})");
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(*stop, Json("Record command stop requested for nickname: Arm 1"));
  // Looked up without waiting: the notice has to be out before the stop command answers.
  EXPECT_TRUE(saw_text("record-log", "[Arm 1] Stopping recording and finalizing captured data..."));

  auto finalized = shell_.wait_for_event("record-process-finalized", 30s);
  ASSERT_TRUE(finalized);
  // A saved recording's event carries the nickname alone; a message is added when the dataset may
  // be incomplete.
  EXPECT_EQ(finalized->payload, parse_json(R"({"nickname":"Arm 1"})").value());
  // The program's last output and the saved notice must precede the finalized event, so they are
  // not waited for. The termination and hand-off lines may come after it and are.
  EXPECT_TRUE(saw_text("record-log", "[Arm 1] Saving dataset"));
  EXPECT_TRUE(saw_text("record-log", "[Arm 1] Recording stopped and captured data is saved."));
  EXPECT_TRUE(wait_for_text("record-log", "[Arm 1] Record process terminated (code=Some(0), signal=None)"));
  EXPECT_TRUE(wait_for_text("record-log",
                            "[Arm 1] Completed dataset metadata queued for sync: robots/r-1/datasets/cubes/metadata.json"));
  ASSERT_EQ(hand_off_->queue_calls(), 1u);
  EXPECT_EQ(hand_off_->queued[0].robot_id, "r-1");
  EXPECT_EQ(hand_off_->queued[0].repo_id, " me/cubes ");
  // The queued line is told before the transmit is asked for.
  EXPECT_TRUE(eventually([&] { return !hand_off_->transmits().empty(); }, 30s)) << "the queued metadata's transmit";
  EXPECT_EQ(hand_off_->transmits(), std::vector<std::size_t>{20});

  EXPECT_FALSE(fs::exists(keys));
  for (const auto& l : log_lines("record")) EXPECT_EQ(l.find("forcing"), std::string::npos) << l;
  EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "success"; }, 30s));
  EXPECT_TRUE(processes_mentioning(uv_.dir().string()).empty());
  // An absence cannot be waited for, so the monitor gets time to look. It must not report a stop
  // that was asked for as a shutdown.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(payloads("record-process-shutdown").empty());

  // Stopping again is no error: the command succeeds and its answer says that no process was
  // found.
  auto again = invoke("stop_remote_record", R"({"nickname":"Arm 1"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json("Record process not found. Stop command sent for nickname: Arm 1"));
  EXPECT_EQ(log_lines("record").back(), "[record] Record process not found. Stop command sent for nickname: Arm 1");
}

TEST_F(RecordSession, ProgramIgnoringEscapeIsForcedDownAfterTheLimit) {
  // Set before the start, and short, since the program never obeys the escape key and the whole
  // limit is waited out.
  record_->timings.record_finalize_limit = 300ms;
  uv_.set_program({.stdout_lines = {"Recording episode 0"}, .honour_escape = false});
  ASSERT_TRUE(invoke("start_remote_record", kStart));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  auto run = uv_.runs().at(0);
  ASSERT_TRUE(wait_for_text("record-log", "[Arm 1] Recording episode 0"));

  // The clock is read before the stop is sent, so the measured time covers the full 300 ms and the
  // lower bound cannot fail by a rounding of the start.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(invoke("stop_remote_record", R"({"nickname":"Arm 1"})"));
  auto finalized = shell_.wait_for_event("record-process-finalized", 30s);
  ASSERT_TRUE(finalized);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // Not saved as it should be: the page is told so, never "saved".
  EXPECT_EQ(finalized->payload,
            (Json{{"message", "Recording was forced to stop; the dataset may not be complete."}, {"nickname", "Arm 1"}}));
  auto log = log_lines("record");
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "[record] Recording did not finish finalizing within 30 seconds; forcing its process tree to stop."),
            log.end());
  // uv and the library program it started are both gone once finalised.
  EXPECT_FALSE(process_running(run.uv_pid));
  EXPECT_FALSE(process_running(*run.program_pid));
  EXPECT_FALSE(fs::exists(key_state_arg(run)));
  // Time for a wrong hand-off to show itself: a dataset cut off by force must not be queued.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hand_off_->queue_calls(), 0u);
}

TEST_F(RecordSession, DatasetIsHandedOnOnlyAfterACleanEndOfACaptureLoop) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int exit_code;
    std::expected<std::string, std::string> queued;
    std::expected<void, std::string> transmitted;
    bool hand_off_registered;
    // The full list in order, so an extra or a missing notice fails too.
    std::vector<std::string> notices;  // hand-off texts expected, after "[Arm 1] "
    std::size_t queue_calls;
  };
  const Case cases[] = {
      {"clean end after capture", {"Recording episode 0"}, 0, std::string("k/1.json"), {}, true,
       {"Completed dataset metadata queued for sync: k/1.json"}, 1},
      {"clean end before capture", {"Connecting"}, 0, std::string("k"), {}, true, {}, 0},
      {"failure after capture", {"Recording episode 0"}, 1, std::string("k"), {}, true, {}, 0},
      {"queueing fails", {"Recording episode 0"}, 0,
       std::unexpected(std::string("Recording repo ID does not contain a valid dataset name")), {}, true,
       {"Completed dataset was not queued: Recording repo ID does not contain a valid dataset name"}, 1},
      {"transmission fails", {"Recording episode 0"}, 0, std::string("k/2.json"), std::unexpected(std::string("offline")),
       true, {"Completed dataset metadata queued for sync: k/2.json", "Dataset metadata remains queued: offline"}, 1},
      {"no dataset sync", {"Recording episode 0"}, 0, std::string("k"), {}, false,
       {"Completed dataset was not queued: Dataset sync is not available"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shell and application for each case keep its events apart from those of the case
    // before. The database and the session registry are shared with the fixture, so record_ still
    // holds the sessions.
    HeadlessShell shell(data());
    Application app(shell);
    app.states().manage(app_.state<DatabaseManager>());
    app.states().manage(record_);
    register_remote_control_commands(app.commands());
    auto hand_off = std::make_shared<FakeHandOff>();
    hand_off->queue_result = c.queued;
    hand_off->transmit_result = c.transmitted;
    // Left out in one case, where the recording has to say that there is no dataset sync instead
    // of failing.
    if (c.hand_off_registered) app.states().manage(std::shared_ptr<RecordingHandOff>(hand_off));
    // With run_ticks the program ends by itself, here after about 100 ms, so no stop is involved
    // and the monitor finds the end.
    uv_.set_program({.stdout_lines = c.lines, .run_ticks = 2, .exit_code = c.exit_code});

    ASSERT_TRUE(invoke(app, "start_remote_record", kStart));
    // The monitor reports an end that nobody asked for, clean or not.
    auto shutdown = shell.wait_for_event("record-process-shutdown", 30s);
    ASSERT_TRUE(shutdown);
    // Only a recording that did not exit cleanly died.
    EXPECT_EQ(shutdown->payload["message"], c.exit_code == 0 ? "Record process completed" : "Record process died unexpectedly");
    // Picks the hand-off's own texts from all events. Payloads that are not strings are passed
    // over, as get<std::string>() would throw on them, and substr(8) drops the eight characters of
    // "[Arm 1] ".
    auto hand_off_notices = [&] {
      std::vector<std::string> notices;
      for (const auto& e : shell.events()) {
        auto text = e.payload.is_string() ? e.payload.get<std::string>() : "";
        for (const char* marker : {"Completed dataset", "Dataset metadata"})
          if (text.starts_with(std::string("[Arm 1] ") + marker)) notices.push_back(text.substr(8));
      }
      return notices;
    };
    // The hand-off runs as its own task after the shutdown event: wait for what it must say.
    // The queued notice is told before the transmit is asked for.
    const std::size_t transmits = c.queued && c.queue_calls ? 1u : 0u;
    // Polls up to 300 times 100 ms, 30 seconds, and leaves as soon as notices and call counts all
    // match. A failing transmit still counts as one call, while a failed queueing leaves nothing
    // to transmit and expects 0.
    for (int i = 0; i < 300 && (hand_off_notices() != c.notices || hand_off->queue_calls() != c.queue_calls ||
                                hand_off->transmits().size() != transmits);
         ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hand_off_notices(), c.notices);
    EXPECT_EQ(hand_off->queue_calls(), c.queue_calls);
    EXPECT_EQ(hand_off->transmits().size(), transmits);
  }
}

TEST_F(RecordSession, KilledChildIsReportedItsRowFailedAndNothingLeftRunning) {
  uv_.set_program({.stdout_lines = {"Recording episode 0"}});
  ASSERT_TRUE(invoke("start_remote_record", kStart));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  auto run = uv_.runs().at(0);
  auto session = entry(*record_, "Arm 1");
  // The kill waits for the capture loop. Otherwise the missing hand-off at the end could be due to
  // a recording that never began and not to its failure.
  ASSERT_TRUE(wait_for_text("record-log", "[Arm 1] Recording episode 0"));

  ::kill(run.uv_pid, SIGKILL);
  auto shutdown = shell_.wait_for_event("record-process-shutdown", 30s);
  ASSERT_TRUE(shutdown);
  // A process ended by a signal has no exit code, hence null here; the log line below names signal
  // 9 instead.
  EXPECT_EQ(shutdown->payload,
            parse_json(R"({"exit_code":null,"message":"Record process died unexpectedly","nickname":"Arm 1"})").value());
  EXPECT_TRUE(wait_for_text("record-log", "[Arm 1] Record process terminated (code=None, signal=Some(9))"));
  EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "failed"; }, 30s));
  EXPECT_TRUE(eventually([&] { return entry_count(*record_) == 0; }, 30s));
  // The library program uv left behind went with it.
  EXPECT_TRUE(eventually([&] { return processes_mentioning(uv_.dir().string()).empty(); }, 30s));
  EXPECT_EQ(hand_off_->queue_calls(), 0u);
}

TEST_F(RecordSession, RestartWaitsUntilTheOldSessionHasFinalised) {
  // The old program takes half a second to save after the escape key.
  uv_.set_program({.stdout_lines = {"Recording episode 0"}, .escape_delay_ticks = 10});
  ASSERT_TRUE(invoke("start_remote_record", kStart));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  auto first = uv_.runs().at(0);
  ASSERT_TRUE(wait_for_text("record-log", "[Arm 1] Recording episode 0"));

  // A start for a nickname that already records first stops the old session, and its answer is
  // held back until that one is finalised. The checks after it rely on this and do not wait.
  ASSERT_TRUE(invoke("start_remote_record", kStart));
  // By the time the new start answered, the old session had saved and finalised.
  EXPECT_EQ(payloads("record-process-finalized").size(), 1u);
  EXPECT_FALSE(process_running(first.uv_pid));
  EXPECT_TRUE(saw_text("record-log", "[Arm 1] Stopping recording and finalizing captured data..."));
  EXPECT_TRUE(saw_text("record-log", "[Arm 1] Record process terminated (code=Some(0), signal=None)"));
  for (const auto& l : log_lines("record")) EXPECT_EQ(l.find("forcing"), std::string::npos) << l;

  ASSERT_TRUE(uv_.wait_for_runs(2, 30s));
  auto second = uv_.runs().at(1);
  // Two sessions must not share a file: the old one's stop request is written into its file and
  // the file is removed at its end, which would reach the new program.
  EXPECT_NE(key_state_arg(first), key_state_arg(second));
  EXPECT_FALSE(fs::exists(key_state_arg(first)));
  EXPECT_EQ(read_file(key_state_arg(second)), "[]");
  // The new session takes the old one's place in the registry and is not added beside it.
  EXPECT_EQ(entry_count(*record_), 1u);
}

}  // namespace
}  // namespace studio

namespace studio {
namespace {

using namespace test_support;

TEST_F(RecordSession, StopReportsWhatHappenedToTheDataset) {
  struct Case {
    std::string nickname;
    FakeProgram program;
    std::string status;
    // Set only when the program itself ended with an error, here 3. A clean end and a forced one
    // both leave it empty, so the status has to tell them apart.
    std::optional<int> exit_code;
    std::string notice;
    // A program that saves gets a limit it meets on any machine; the one that never ends is
    // forced soon.
    std::chrono::milliseconds finalize_limit;
  };
  const Case cases[] = {
      {"clean", {.stdout_lines = {"Recording episode 0"}}, "success", std::nullopt,
       "Recording stopped and captured data is saved.", 20s},
      {"error", {.stdout_lines = {"Recording episode 0"}, .escape_exit_code = 3}, "failed", 3,
       "Recording ended with exit status: 3; the dataset may not be complete.", 20s},
      {"forced", {.stdout_lines = {"Recording episode 0"}, .honour_escape = false}, "failed", std::nullopt,
       "Recording was forced to stop; the dataset may not be complete.", 300ms},
  };
  for (const auto& c : cases) {
    record_->timings.record_finalize_limit = c.finalize_limit;
    uv_.set_program(c.program);
    std::string start = kStart;
    // The nickname is swapped into the shared start text; five is the length of Arm 1. Different
    // names keep the cases apart, since they share one shell and its earlier events.
    start.replace(start.find("Arm 1"), 5, c.nickname);
    ASSERT_TRUE(invoke("start_remote_record", start.c_str())) << c.nickname;
    auto session = entry(*record_, c.nickname);
    ASSERT_TRUE(session) << c.nickname;
    ASSERT_TRUE(wait_for_text("record-log", "[" + c.nickname + "] Recording episode 0")) << c.nickname;
    const std::string stop = R"({"nickname":")" + c.nickname + R"("})";
    ASSERT_TRUE(invoke("stop_remote_record", stop.c_str())) << c.nickname;
    EXPECT_TRUE(wait_for_text("record-log", "[" + c.nickname + "] " + c.notice)) << c.nickname;
    // The row may be closed after the notice is sent, so it is waited for before its status and
    // exit code are read.
    ASSERT_TRUE(eventually([&] { return row_status(*session->command_log_id) != "running"; }, 30s)) << c.nickname;
    auto closed = row(*session->command_log_id);
    EXPECT_EQ(closed->status, c.status) << c.nickname;
    EXPECT_EQ(closed->exit_code, c.exit_code) << c.nickname;
  }
}

TEST_F(RecordSession, RestartsWaitingForOldSessionsLeaveTheTaskWorkersFree) {
  // As many waiting restarts as the runtime has task workers.
  const std::size_t workers = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  // Forty ticks are about two seconds of saving, long enough for all restarts to be waiting at the
  // same time when the free task is tried.
  uv_.set_program({.stdout_lines = {"Recording episode 0"}, .escape_delay_ticks = 40});
  std::vector<std::string> starts;
  for (std::size_t i = 0; i < workers; ++i) {
    std::string start = kStart;
    start.replace(start.find("Arm 1"), 5, "Arm " + std::to_string(i));
    // Each robot on leader arms and a host of its own: robots sharing a port or an address are
    // not started side by side.
    for (const char* port : {"/dev/a", "/dev/b"}) start.insert(start.find(port) + 6, std::to_string(i));
    // For i = 3 the text now holds Arm 3, /dev/a3, /dev/b3 and 10.0.1.3. The insert lands behind
    // the six characters of the port, the replace covers the eight of the address.
    start.replace(start.find("10.0.0.2"), 8, "10.0.1." + std::to_string(i));
    starts.push_back(start);
    ASSERT_TRUE(invoke("start_remote_record", start.c_str()));
  }
  ASSERT_TRUE(uv_.wait_for_runs(workers, 30s));
  // Noted before the restarts, as later the list of runs holds the new programs too.
  std::vector<pid_t> old_programs;
  for (const auto& run : uv_.runs()) old_programs.push_back(*run.program_pid);

  std::vector<std::future<CommandResult>> restarts;
  for (const auto& start : starts) {
    // The restarts are dispatched with a callback, not invoked one after another, because each
    // answer comes only after its old program has saved. The promise is shared so that it outlives
    // this pass of the loop.
    auto reply = std::make_shared<std::promise<CommandResult>>();
    restarts.push_back(reply->get_future());
    auto args = parse_json(start);
    ASSERT_TRUE(args);
    dispatch_command(app_, "start_remote_record", *args, [reply](CommandResult r) { reply->set_value(std::move(r)); });
  }
  // Counts the old sessions whose stop has begun. Once it equals workers, all restarts are at the
  // point where they wait.
  auto stopping = [&] {
    auto all = texts("record-log");
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const std::string& t) {
      return t.ends_with("Stopping recording and finalizing captured data...");
    }));
  };
  ASSERT_TRUE(eventually([&] { return stopping() == workers; }, 30s));
  // A task still runs while every restart waits for its old program to save its dataset.
  EXPECT_EQ(app_.runtime().block_on([] { return 7; }), 7);
  // Makes the check above count: at least one old program must still be saving after the task has
  // run, or the workers might have been free simply because the waiting was over.
  EXPECT_TRUE(std::any_of(old_programs.begin(), old_programs.end(), [](pid_t pid) { return process_running(pid); }));
  // Each answer is awaited here, so no restart is still at work on the application when the test
  // ends.
  for (auto& restart : restarts) {
    auto result = restart.get();
    EXPECT_TRUE(result) << result.error();
  }
}

TEST_F(RecordSession, StopAfterTheProgramEndedAsksNothingOfIt) {
  // The monitor stays away, so the stop still finds the session of the ended program.
  record_->timings.monitor = {10s, 10s};
  uv_.set_program({.stdout_lines = {"Recording episode 0"}, .run_ticks = 1});
  ASSERT_TRUE(invoke("start_remote_record", kStart));
  // The stop must come after the program's exit, so the test waits for the termination line; it is
  // told even though the monitor has not looked yet.
  ASSERT_TRUE(wait_for_text("record-log", "[Arm 1] Record process terminated (code=Some(0), signal=None)"));
  ASSERT_TRUE(invoke("stop_remote_record", R"({"nickname":"Arm 1"})"));
  ASSERT_TRUE(shell_.wait_for_event("record-process-finalized", 30s));
  for (const auto& line : log_lines("record"))
    EXPECT_FALSE(line.starts_with("[record] Failed to request graceful recording stop")) << line;
}

}  // namespace
}  // namespace studio
