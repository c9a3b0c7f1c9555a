/*
 * Drives the teleoperation commands through the fixture's application, with a fake uv as the
 * program runner, and checks what a session leaves behind at each stage. A start is followed from
 * its request to the spawned command line, the key-state file, the relayed events, the log file
 * and the command_log row. Stops, restarts, crashes and failed starts are then checked for those
 * same traces being closed or absent. The fake program is configured before the start that runs
 * it. What ends on another thread is polled for, and what must be finished before the reply is
 * checked directly.
 */
#include <sys/stat.h>

#include "modules/control/services/session/supervised_session.hpp"
#include "modules/control/services/remote_control/remote_teleop_service.hpp"
#include "remote_control/session_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// The blanks around remote_ip are deliberate: the program's argument must come out trimmed, while
// the logged start line shows the value as it was given.
const char* kStart = R"({"config":{"nickname":"Arm 1","remote_ip":" 10.0.0.2 ","left_arm_port":"/dev/ttyA",
  "right_arm_port":"/dev/ttyB","keyboard":"kbd","fps":30,"display_data":false}})";

// lstat does not follow a symbolic link, so a link in place of the file would show its own mode.
// The mask drops the file type and keeps the permission bits; a path that cannot be read gives 0,
// which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Cuts at the first equals sign, so a path holding another one stays whole. Empty when the run had
// no such argument.
std::string key_state_arg(const FakeUvRun& run) {
  for (const auto& a : run.args)
    if (a.starts_with("--teleop_keyboard.input_state_path=")) return a.substr(a.find('=') + 1);
  return {};
}

class TeleopSession : public SessionFixture {};

TEST_F(TeleopSession, RunsTheProgramRelaysItsOutputTakesKeysAndStops) {
  // The tick line is what the service turns into its ready message; the other two lines test the
  // relay of standard output and standard error.
  uv_.set_program({.stdout_lines = {"connected to 10.0.0.2"},
                   .stderr_lines = {"warning: slow link"},
                   .tick_line = "Teleop loop time: 33.1ms"});
  auto reply = invoke("start_remote_teleop", kStart);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json("Remote teleop command started successfully for nickname: Arm 1"));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  const FakeUvRun run = uv_.runs().at(0);

  // The key-state file is this session's own, private and empty.
  fs::path keys = key_state_arg(run);
  EXPECT_EQ(keys.parent_path(), private_dir());
  // The blank in the nickname "Arm 1" becomes an underscore in the file name.
  EXPECT_TRUE(keys.filename().string().starts_with("tandrell-keyboard-Arm_1-")) << keys;
  EXPECT_EQ(mode_of(keys.parent_path()), 0700u);
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_EQ(read_file(keys), "[]");

  const std::vector<std::string> args = {
      "run", "--no-sync", "lerobot-teleoperate", "--robot.type=tandrell_client", "--robot.id=tandrell",
      "--robot.remote_ip=10.0.0.2", "--teleop.type=bi_tandrell_leader", "--teleop.id=tandrell_leader",
      "--teleop.left_arm_port=/dev/ttyA", "--teleop.right_arm_port=/dev/ttyB", "--teleop_keyboard.type=keyboard",
      "--teleop_keyboard.id=kbd", "--teleop_keyboard.input_state_path=" + keys.string(), "--fps=30",
      "--display_data=false"};
  // The whole list is compared in order, so an added, missing or moved argument fails as well as a
  // wrong value.
  EXPECT_EQ(run.args, args);
  EXPECT_EQ(run.cwd, checkout().string());
  struct EnvCase {
    const char* name;
    std::string value;
  };
  const EnvCase env[] = {{"VIRTUAL_ENV", (checkout() / ".venv").string()},
                         {"PATH", (checkout() / ".venv" / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
                         {"DISPLAY", ":0"},
                         {"PYTHONUNBUFFERED", "1"},
                         {"HOME", (root_.path() / "home").string()}};
  // An absent variable is shown as <unset>, so the failure message tells it from an empty one and
  // at() is not reached for a missing name.
  for (const auto& e : env) EXPECT_EQ(run.env.count(e.name) ? run.env.at(e.name) : "<unset>", e.value) << e.name;

  // The same joined text is expected in three places: the second event, the second log line and
  // the command column of the row.
  const std::string display = "uv " + [&] {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return joined;
  }();
  const std::string start_line =
      "Starting remote teleop: nickname=Arm 1, remote_ip= 10.0.0.2 , left_arm_port=/dev/ttyA, "
      "right_arm_port=/dev/ttyB, keyboard=kbd, fps=30";
  ASSERT_TRUE(wait_for_text("teleop-log", "[Arm 1] warning: slow link"));
  ASSERT_TRUE(wait_for_text("teleop-log", "[Arm 1] Teleop ready: control loop is running."));
  std::this_thread::sleep_for(200ms);  // more loop-time lines go by
  auto events = texts("teleop-log");
  // Five is the start line, the command line, one line from each output and the ready message. The
  // assertion also guards the indexing below.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], "[Arm 1] " + start_line);
  EXPECT_EQ(events[1], "[Arm 1] \tCommand: " + display);
  // The loop-time line repeats, yet the ready message may come only for the first one, and the raw
  // line must not reach the events.
  EXPECT_EQ(std::count(events.begin(), events.end(), "[Arm 1] Teleop ready: control loop is running."), 1);
  for (const auto& e : events) EXPECT_EQ(e.find("Teleop loop time"), std::string::npos) << e;

  auto log = log_lines("teleop");
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "[teleop] " + start_line);
  EXPECT_EQ(log[1], "[teleop] \tCommand: " + display);
  // Looked up rather than indexed, because the two outputs come through separate pipes and their
  // order is not fixed.
  EXPECT_NE(std::find(log.begin(), log.end(), "[teleop] connected to 10.0.0.2"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "[teleop] warning: slow link"), log.end());
  // The ready message is for the events alone; the log file holds the program's own lines and the
  // service's start and command lines.
  for (const auto& l : log) EXPECT_EQ(l.find("Teleop ready"), std::string::npos) << l;

  // Held beyond the stop, since the row's id is still needed after the registry has dropped the
  // entry.
  auto session = entry(*teleop_, "Arm 1");
  ASSERT_TRUE(session && session->command_log_id);
  auto opened = row(*session->command_log_id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, "running");
  EXPECT_EQ(opened->command, display);

  auto set = invoke("set_remote_teleop_keys", R"({"nickname":"Arm 1","keys":["w","shift"]})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, Json(nullptr));
  EXPECT_EQ(read_file(keys), R"(["w","shift"])");

  auto stop = invoke("stop_remote_teleop", R"({"nickname":"Arm 1"})");
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(*stop, Json("Teleop command stop sent for nickname: Arm 1"));
  // The key file and the entry must be gone when the stop answers. The processes and the row's
  // status may follow a little later, so those are polled below.
  EXPECT_FALSE(fs::exists(keys));
  EXPECT_EQ(entry_count(*teleop_), 0u);
  EXPECT_TRUE(eventually([&] { return processes_mentioning(uv_.dir().string()).empty(); }, 30s));
  EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "success"; }, 30s));

  // Keys after the stop have no session to reach and create nothing.
  ASSERT_TRUE(invoke("set_remote_teleop_keys", R"({"nickname":"Arm 1","keys":["w"]})"));
  EXPECT_FALSE(fs::exists(keys));

  auto again = invoke("stop_remote_teleop", R"({"nickname":"Arm 1"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json("Teleop process not found. Stop command sent for nickname: Arm 1"));
  EXPECT_EQ(log_lines("teleop").back(), "[teleop] Teleop process not found. Stop command sent for nickname: Arm 1");

  std::this_thread::sleep_for(400ms);  // two monitor looks
  // A stop that was asked for must not be announced as a program that died.
  EXPECT_TRUE(payloads("teleop-process-shutdown").empty());
}

TEST_F(TeleopSession, ProgramThatDiesIsReportedAndItsRowClosed) {
  // The program ends by itself after two ticks with code 1, and its final lines come right before
  // that end, which tests that the last output is not lost.
  uv_.set_program({.stdout_lines = {"connecting"},
                   .run_ticks = 2,
                   .exit_code = 1,
                   .final_lines = {"Traceback (most recent call last):", "ConnectionError: robot unreachable"}});
  ASSERT_TRUE(invoke("start_remote_teleop", kStart));
  // Fetched right after the start, because the entry leaves the registry once the program has
  // died; the pointer keeps the row's id readable.
  auto session = entry(*teleop_, "Arm 1");
  ASSERT_TRUE(session);
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  fs::path keys = key_state_arg(uv_.runs().at(0));

  auto shutdown = shell_.wait_for_event("teleop-process-shutdown", 30s);
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->payload,
            parse_json(R"({"exit_code":1,"message":"Teleop process died unexpectedly","nickname":"Arm 1"})").value());
  // The relay passes the last lines on its own thread; they may follow the shutdown event.
  EXPECT_TRUE(wait_for_text("teleop-log", "[Arm 1] ConnectionError: robot unreachable"));
  EXPECT_TRUE(wait_for_text("teleop-log", "[Arm 1] Teleop process terminated (code=Some(1), signal=None)"));
  // The termination line must come last. With the wait above this also proves that the traceback's
  // last line was passed on before it.
  EXPECT_EQ(texts("teleop-log").back(), "[Arm 1] Teleop process terminated (code=Some(1), signal=None)");
  EXPECT_EQ(log_lines("teleop").back(), "[teleop] Teleop process terminated (code=Some(1), signal=None)");
  EXPECT_TRUE(eventually([&] { return entry_count(*teleop_) == 0; }, 30s));
  // Exit code 1 closes the row as failed, whereas a stop or a restart closes it as success.
  EXPECT_TRUE(eventually([&] { return row_status(*session->command_log_id) == "failed"; }, 30s));
  EXPECT_FALSE(fs::exists(keys));
}

TEST_F(TeleopSession, RestartEndsTheOldTreeAndGivesTheNewSessionItsOwnFile) {
  // The first start is awaited until its program has reported itself, so the second one meets a
  // running session and has to end it.
  ASSERT_TRUE(invoke("start_remote_teleop", kStart));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  auto first = uv_.runs().at(0);
  auto first_entry = entry(*teleop_, "Arm 1");

  ASSERT_TRUE(invoke("start_remote_teleop", kStart));
  ASSERT_TRUE(uv_.wait_for_runs(2, 30s));
  auto second = uv_.runs().at(1);
  EXPECT_TRUE(eventually([&] { return !process_running(first.uv_pid) && !process_running(*first.program_pid); }, 30s));
  EXPECT_TRUE(process_running(second.uv_pid));

  EXPECT_NE(key_state_arg(first), key_state_arg(second));
  // Each session has a file of its own, so removing the old one cannot touch the new one, which
  // must still hold its initial empty list.
  EXPECT_FALSE(fs::exists(key_state_arg(first)));
  EXPECT_EQ(read_file(key_state_arg(second)), "[]");

  EXPECT_EQ(entry_count(*teleop_), 1u);
  auto second_entry = entry(*teleop_, "Arm 1");
  EXPECT_NE(first_entry, second_entry);
  // Ending the old session for a restart counts as a normal stop, so its row says success while
  // the new row stays running.
  EXPECT_TRUE(eventually([&] { return row_status(*first_entry->command_log_id) == "success"; }, 30s));
  EXPECT_EQ(row_status(*second_entry->command_log_id), "running");
  EXPECT_TRUE(saw_text("teleop-log", "[Arm 1] \tCommand: uv " + [&] {
    std::string joined;
    for (const auto& a : second.args) joined += (joined.empty() ? "" : " ") + a;
    return joined;
  }()));
}

TEST_F(TeleopSession, RejectedRequestLeavesNoTrace) {
  struct Case {
    const char* config;
    const char* error;
  };
  // The second case is wrong in two ways, a blank keyboard and zero fps, and expects the keyboard
  // message: that check comes before the one for fps. Blank text counts as missing, as the
  // nickname of two spaces shows.
  const Case cases[] = {
      {R"({"nickname":"a","remote_ip":"h","left_arm_port":"","right_arm_port":"","keyboard":"k","fps":0,"display_data":false})",
       "Teleoperation requires FPS greater than 0."},
      {R"({"nickname":"a","remote_ip":"h","left_arm_port":"","right_arm_port":"","keyboard":" ","fps":0,"display_data":false})",
       "Teleoperation requires a keyboard or input device."},
      {R"({"nickname":"  ","remote_ip":"h","left_arm_port":"","right_arm_port":"","keyboard":"k","fps":1,"display_data":false})",
       "Teleoperation requires a robot nickname."},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal braces to fmt, so a config of {"a":1} would become
    // {"config":{"a":1}}.
    auto reply = invoke("start_remote_teleop", fmt::format(R"({{"config":{}}})", c.config).c_str());
    ASSERT_FALSE(reply) << c.config;
    EXPECT_EQ(reply.error(), c.error);
  }
  // Validation comes before anything is created: no process, no row, no log file and nothing in
  // the temporary folder.
  EXPECT_TRUE(uv_.runs().empty());
  EXPECT_EQ(row_count(), 0u);
  EXPECT_FALSE(fs::exists(log_file("teleop")));
  EXPECT_TRUE(fs::is_empty(root_.path() / "tmp"));
}

TEST_F(TeleopSession, WithoutDatabaseEveryStartAndStopRefuses) {
  // This second application gets the three session registries but no database, so the missing
  // database is what each command must report.
  HeadlessShell shell(data());
  Application app(shell);
  app.states().manage(teleop_);
  app.states().manage(record_);
  app.states().manage(replay_);
  register_remote_control_commands(app.commands());
  struct Case {
    const char* command;
    const char* args;
  };
  const Case cases[] = {{"start_remote_teleop", kStart},
                        {"stop_remote_teleop", R"({"nickname":"Arm 1"})"},
                        {"stop_remote_record", R"({"nickname":"Arm 1"})"},
                        {"stop_remote_replay", R"({"nickname":"Arm 1"})"}};
  for (const auto& c : cases) {
    auto reply = invoke(app, c.command, c.args);
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error(), "Database not initialized");
  }
  EXPECT_TRUE(uv_.runs().empty());
}

TEST_F(TeleopSession, SpawnFailureNamesCommandAndWorkingDirectory) {
  // The checkout exists but is no directory: the runtime accepts it, the spawn cannot enter it.
  fs::remove_all(checkout());
  write_file(checkout(), "");
  auto reply = invoke("start_remote_teleop", kStart);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to start teleop (shell): Not a directory (os error 20). Command: uv run "
                                        "--no-sync lerobot-teleoperate "))
      << reply.error();
  EXPECT_TRUE(reply.error().ends_with(". Working dir: " + checkout().string())) << reply.error();
  auto log = log_lines("teleop");
  // The start line and the command line are written before the spawn is tried, which makes the
  // error the third line.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2], "[teleop] " + reply.error());
  EXPECT_EQ(row_count(), 0u);
  EXPECT_EQ(entry_count(*teleop_), 0u);
  EXPECT_TRUE(fs::is_empty(private_dir()));
}

TEST_F(TeleopSession, ChildWhoseRowCannotBeRecordedIsKilledAndReaped) {
  // Without its table the row cannot be inserted, so the start must undo what it has already made,
  // the child and the key file, before it answers with the error.
  ASSERT_TRUE(db_->execute("DROP TABLE \"command_log\""));
  auto reply = invoke("start_remote_teleop", kStart);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to add command log: ")) << reply.error();
  EXPECT_EQ(log_lines("teleop").back(), "[teleop] " + reply.error());
  // Gone by the time the start answered, not eventually.
  EXPECT_TRUE(processes_mentioning(uv_.dir().string()).empty());
  EXPECT_EQ(entry_count(*teleop_), 0u);
  EXPECT_TRUE(fs::is_empty(private_dir()));
}

TEST_F(TeleopSession, OverlappingStartsOfOneNicknameLeaveOneSupervisedProgram) {
  // Both starts are dispatched before either answer is awaited, so they may overlap. Each must
  // report success, whichever of the two ends up registered.
  std::promise<CommandResult> first, second;
  auto a = first.get_future(), b = second.get_future();
  dispatch_command(app_, "start_remote_teleop", *parse_json(kStart), [&](CommandResult r) { first.set_value(r); });
  dispatch_command(app_, "start_remote_teleop", *parse_json(kStart), [&](CommandResult r) { second.set_value(r); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto session = entry(*teleop_, "Arm 1");
  ASSERT_TRUE(session);
  // The registered child is the uv process, so its pid picks out the surviving run. The search
  // goes on until that run has also reported the program under it.
  const auto pid = static_cast<pid_t>(session->child->pid());
  std::optional<FakeUvRun> own;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& run : uv_.runs())
          if (run.uv_pid == pid && run.program_pid) own = run;
        return own.has_value();
      },
      5s));
  // Whatever the other start spawned is gone; only the registered session runs.
  std::vector<pid_t> expected = {own->uv_pid, *own->program_pid};
  // Both lists are sorted because the order of the process listing is not fixed. Comparing for
  // equality catches a leftover process as well as a missing one.
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(eventually(
      [&] {
        auto running = processes_mentioning(uv_.dir().string());
        std::sort(running.begin(), running.end());
        return running == expected;
      },
      3s));
}

TEST_F(TeleopSession, ProgramIgnoringTerminateIsKilledAfterTheGracePeriod) {
  // Shortened so that the forced kill comes soon after the ignored TERM.
  teleop_->timings.reap_limit = 300ms;
  uv_.set_program({.stdout_lines = {"connected"}, .ignore_terminate = true});
  ASSERT_TRUE(invoke("start_remote_teleop", kStart));
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  auto run = uv_.runs().at(0);
  // Output from the program shows that it is up; a TERM sent earlier could end it before it begins
  // to ignore the signal.
  ASSERT_TRUE(wait_for_text("teleop-log", "[Arm 1] connected"));
  ASSERT_TRUE(invoke("stop_remote_teleop", R"({"nickname":"Arm 1"})"));
  // TERM first: uv goes, the program that shrugs it off is killed with its group.
  EXPECT_TRUE(eventually([&] { return !process_running(run.uv_pid); }, 30s));
  EXPECT_TRUE(eventually([&] { return processes_mentioning(uv_.dir().string()).empty(); }, 30s));
}

// Removal compares the session itself and not just the nickname. Otherwise the late clean-up of an
// old session would drop the entry of the one that replaced it.
TEST(SessionEntries, OnlyTheOwningSessionRemovesTheEntry) {
  RemoteTeleopProcess registry;
  auto old_session = std::make_shared<SessionEntry>();
  auto new_session = std::make_shared<SessionEntry>();
  registry.insert("a", new_session);
  EXPECT_FALSE(registry.remove_if_current("a", old_session));
  EXPECT_EQ(registry.find("a"), new_session);
  // The right session under another nickname is refused too, and the entry stays until both match.
  EXPECT_FALSE(registry.remove_if_current("b", new_session));
  EXPECT_TRUE(registry.remove_if_current("a", new_session));
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace studio
