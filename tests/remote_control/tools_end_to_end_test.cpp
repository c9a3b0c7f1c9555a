// The commands through the developer tools and the real start-up, with the fake uv as the
// application's managed uv.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "services/process/program_runner.hpp"
#include "services/process/tree_stop.hpp"
#include "support/fake_uv.hpp"
#include "support/live_session.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

// Gives each test its own data folder, home and temporary folder, with one dataset in the cache
// and a fake uv that plays a different program for each lerobot command. run_tool starts a built
// tool as a separate process against these folders, so the tests see only its output, its exit
// status and the files it leaves.
class ToolsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data() / "modules" / "lerobot-halvex");
    fs::create_directories(root_ / "tmp");
    // The two folders above meta, halvex-studio/demo, become the repoId that the discovery
    // reports, and total_episodes becomes its totalEpisodes.
    write_file(root_ / "home" / ".cache" / "huggingface" / "lerobot" / "halvex-studio" / "demo" / "meta" / "info.json",
               R"({"total_episodes":2,"total_frames":60})");
    // Teleoperation ticks until it is stopped and prints the keys it reads, recording prints
    // Saving once it is told to stop, and replay ends by itself after four ticks.
    uv_.set_program_for("lerobot-teleoperate", {.tick_line = "Teleop loop time: 20.0ms", .report_keys = true});
    uv_.set_program_for("lerobot-record", {.stdout_lines = {"Recording episode 0"}, .escape_lines = {"Saving"}});
    uv_.set_program_for("lerobot-replay", {.stdout_lines = {"Replaying episode 0"}, .run_ticks = 4});
  }

  fs::path data() const { return root_ / "data"; }

  // `before` runs the tool (prlimit and its options), or nothing.
  ProgramOutput run_tool(const std::string& tool, std::vector<std::string> args, std::string input = {},
                         std::vector<std::string> before = {}) {
    RunOptions options;
    options.spawn.argv = std::move(before);
    // The tools are looked up next to studio-invoke. With a wrapper the command reads, for
    // example, prlimit --fsize=0 -- studio-invoke --data-dir D discover_replay_datasets.
    options.spawn.argv.insert(options.spawn.argv.end(), {(fs::path(studio_invoke_path()).parent_path() / tool).string(),
                                                         "--data-dir", data().string()});
    options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
    // HOME and TMPDIR point into the test's own folder, so the dataset cache and the temporary
    // files are those of the test.
    options.spawn.env = {{"HOME", (root_ / "home").string()},
                         {"TMPDIR", (root_ / "tmp").string()},
                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"TANDRELL_PROJECT_ROOT", std::nullopt}};
    // Empty text leaves the input unset, which is not the same as giving the tool an input that is
    // empty.
    if (!input.empty()) options.input = std::move(input);
    options.timeout = 60s;
    auto out = ProgramRunner::run(std::move(options));
    EXPECT_TRUE(out) << out.error();
    // A run that could not be made is recorded as a failure above, and the caller goes on with a
    // default result.
    return out ? *out : ProgramOutput{};
  }

  // Must stay before uv_, whose initializer uses this path. The fake uv goes into the data
  // folder's bin, where the tools look for their managed uv.
  TempDir root_;
  FakeUv uv_{root_.path() / "data" / "bin"};
};

// Returns only lines ended by a line feed: "a\n\nb" gives "a" and an empty line, and the
// unfinished "b" is dropped. NUL bytes are kept like other characters.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  return lines;
}

TEST_F(ToolsEndToEnd, SingleCommandsThroughStudioInvoke) {
  auto list = run_tool("studio-invoke", {"discover_replay_datasets"});
  EXPECT_EQ(list.status.code, 0) << list.stderr_text;
  auto json = parse_json(list.stdout_text);
  ASSERT_TRUE(json) << list.stdout_text;
  ASSERT_EQ(json->size(), 1u);
  EXPECT_EQ((*json)[0]["repoId"], "halvex-studio/demo");
  EXPECT_EQ((*json)[0]["totalEpisodes"], 2);

  auto refused = run_tool("studio-invoke", {"start_remote_teleop",
                                            R"({"config":{"nickname":"arm","remote_ip":"127.0.0.1","left_arm_port":"a",
                                              "right_arm_port":"b","keyboard":"k","fps":0,"display_data":false}})"});
  EXPECT_EQ(refused.status.code, 1);
  // A refused command prints its error as a JSON string on standard output, and the exit code 1 is
  // what marks it as an error.
  EXPECT_EQ(refused.stdout_text, "\"Teleoperation requires FPS greater than 0.\"\n");
  EXPECT_TRUE(uv_.runs().empty());
}

TEST_F(ToolsEndToEnd, TeleoperateRecordAndReplayInOneSession) {
  // One input line gives one answer, thirteen here. The waits keep the steps in order: keys are
  // sent once the loop runs, and the recording is stopped only after it has begun. The backslashes
  // in the keys wait are literal, because an event's text is matched in its JSON form.
  const std::string script =
      R"(start_remote_teleop {"config":{"nickname":"arm","remote_ip":"127.0.0.1","left_arm_port":"/dev/a","right_arm_port":"/dev/b","keyboard":"k","fps":30,"display_data":false}}
@wait teleop-log 10000 Teleop ready
set_remote_teleop_keys {"nickname":"arm","keys":["w","shift"]}
@wait teleop-log 10000 keys [\"w\",\"shift\"]
stop_remote_teleop {"nickname":"arm"}
start_remote_record {"config":{"robot_id":"r-1","nickname":"arm","remote_ip":"127.0.0.1","left_arm_port":"/dev/a","right_arm_port":"/dev/b","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}}
@wait record-log 10000 Recording episode
stop_remote_record {"nickname":"arm"}
@wait record-process-finalized 10000
@wait record-log 10000 Completed dataset
discover_replay_datasets
start_remote_replay {"config":{"nickname":"arm","remote_ip":"127.0.0.1","repo_id":"halvex-studio/demo","episode":0,"fps":30}}
@wait replay-process-shutdown 10000
)";
  auto out = run_tool("studio-session", {"--events"}, script);
  ASSERT_EQ(out.status.code, 0) << out.stderr_text;

  std::vector<std::string> answers, events;
  // With --events the events share standard output with the answers and are told apart by their
  // prefix; their order relative to the answers is not fixed, so each kind is checked by itself.
  for (const auto& line : lines_of(out.stdout_text)) (line.starts_with("event ") ? events : answers).push_back(line);
  ASSERT_EQ(answers.size(), 13u) << out.stdout_text;
  const std::vector<std::string> expected = {
      R"(ok "Remote teleop command started successfully for nickname: arm")",
      "ok @wait",
      "ok null",
      "ok @wait",
      R"(ok "Teleop command stop sent for nickname: arm")",
      R"(ok "Recording command started successfully for nickname: arm")",
      "ok @wait",
      R"(ok "Record command stop requested for nickname: arm")",
      "ok @wait",
      "ok @wait",
  };
  // The first ten answers are compared whole. The eleventh, the dataset list, is compared by its
  // start only, so its further fields are left open.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << i;
  EXPECT_TRUE(answers[10].starts_with(R"(ok [{"name":"demo","repoId":"halvex-studio/demo")")) << answers[10];
  EXPECT_EQ(answers[11], R"(ok "Dataset replay started for nickname: arm")");
  EXPECT_EQ(answers[12], "ok @wait");

  auto has_event = [&](const std::string& line) {
    return std::find(events.begin(), events.end(), line) != events.end();
  };
  EXPECT_TRUE(has_event(R"(event teleop-log "[arm] Teleop ready: control loop is running.")"));
  // The program reads the key file on its own clock; the wait above is for the full list.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
    return e.starts_with("event teleop-log ") && e.find(R"([arm] keys [\"w\",\"shift\"])") != std::string::npos;
  }));
  EXPECT_TRUE(has_event(R"(event record-log "[arm] Recording ready: capture loop is running.")"));
  EXPECT_TRUE(has_event(R"(event record-process-finalized {"nickname":"arm"})"));
  // No dataset-sync module is installed here: the hand-off reports the dataset as not queued.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
    return e.starts_with(
        R"(event record-log "[arm] Completed dataset was not queued: LeRobot Dataset Sync module is unavailable at )");
  }));
  EXPECT_TRUE(has_event(R"(event replay-process-shutdown {"exit_code":0,"message":"Replay process completed","nickname":"arm"})"));

  // The second line of each log is the command line, as in the service's own tests; it is searched
  // for its text because more may stand before the tag.
  for (const char* kind : {"teleop", "record", "replay"}) {
    auto log = read_lines(data() / "logs" / (std::string(kind) + ".log"));
    ASSERT_GE(log.size(), 2u) << kind;
    EXPECT_NE(log[1].find(std::string("[") + kind + "] \tCommand: uv run --no-sync lerobot-"), std::string::npos)
        << log[1];
  }
  auto teleop_log = read_file(data() / "logs" / "teleop.log");
  EXPECT_NE(teleop_log.find("[teleop] keys [\"w\",\"shift\"]"), std::string::npos);
  EXPECT_NE(teleop_log.find("[teleop] Starting remote teleop: nickname=arm, remote_ip=127.0.0.1"), std::string::npos);
  // One run for each of the three starts; none of the other commands may launch a program.
  EXPECT_EQ(uv_.runs().size(), 3u);
  EXPECT_TRUE(eventually([&] { return processes_mentioning(uv_.dir().string()).empty(); }, 30s));
}

// The program's end, by the end of its input or by a signal as a logout or a service manager
// sends it: the recording gets the stop of its Stop button and is saved, the teleoperation
// that ignores TERM is killed after its grace, and no process of either tree is left, the
// helpers that left the group included.
TEST_F(ToolsEndToEnd, QuitStopsEverySessionAndSavesTheRecording) {
  struct Case {
    const char* name;
    int signal;  // 0: the input ends
  };
  const Case cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  // Replaces the programs from SetUp with harder ones. Both ignore TERM and have a helper outside
  // their process group, so a signal to the group alone would leave something running. The
  // recording also takes four ticks to save after its stop, so a tool that left too early would
  // miss the Saving line.
  uv_.set_program_for("lerobot-teleoperate", {.tick_line = "Teleop loop time: 20.0ms", .ignore_terminate = true,
                                              .detached_helper = true});
  uv_.set_program_for("lerobot-record", {.stdout_lines = {"Recording episode 0"}, .escape_lines = {"Saving"},
                                         .escape_delay_ticks = 4, .ignore_terminate = true, .detached_helper = true});
  // The fake uv keeps its runs across the cases, so this marks where the current ones begin: the
  // second case starts at 2 and expects 4 in all.
  std::size_t runs_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveSession session({"--data-dir", data().string(), "--events"},
                        {{"HOME", (root_.path() / "home").string()},
                         {"TMPDIR", (root_.path() / "tmp").string()},
                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"TANDRELL_PROJECT_ROOT", std::nullopt}});
    ASSERT_TRUE(session.started());
    session.send(R"(start_remote_teleop {"config":{"nickname":"arm-t","remote_ip":"127.0.0.1","left_arm_port":"/dev/a","right_arm_port":"/dev/b","keyboard":"k","fps":30,"display_data":false}})");
    session.send(R"(start_remote_record {"config":{"robot_id":"r-1","nickname":"arm-r","remote_ip":"127.0.0.2","left_arm_port":"/dev/c","right_arm_port":"/dev/d","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}})");
    session.send("@wait teleop-log 30000 Teleop ready");
    session.send("@wait record-log 30000 Recording ready");
    // Polls until both waits have succeeded or one has timed out, so a failed wait ends the
    // polling early; the assertion after it tells the two apart.
    ASSERT_TRUE(eventually(
        [&] {
          const auto out = session.answers();
          const auto lines = lines_of(out);
          auto waits = std::count(lines.begin(), lines.end(), "ok @wait");
          return waits == 2 || out.find("timeout @wait") != std::string::npos;
        },
        60s))
        << "both sessions ready\n" << session.answers() << session.log();
    ASSERT_EQ(session.answers().find("timeout @wait"), std::string::npos) << session.answers();
    auto all = uv_.runs();
    ASSERT_EQ(all.size(), runs_before + 2);
    const std::vector<FakeUvRun> runs(all.begin() + static_cast<std::ptrdiff_t>(runs_before), all.end());
    runs_before = all.size();
    // The helpers must be alive now, or finding them gone after the end would prove nothing.
    for (const auto& run : runs) ASSERT_TRUE(run.helper_pid && process_running(*run.helper_pid));

    if (c.signal) ::kill(session.pid(), c.signal);
    else session.close_input();
    // Code 0 is expected for the signals too: the tool has to catch them, close its sessions and
    // leave in the normal way instead of dying by the signal.
    auto status = session.wait_for_exit(90s);
    ASSERT_TRUE(status) << "the session tool's end\n" << session.log();
    EXPECT_EQ(status->code, 0) << describe_exit_status(*status);

    // Looks only at this case's runs, their helpers included, and polls because a killed process
    // may take a moment to vanish.
    EXPECT_TRUE(eventually([&] { return running_processes_of(runs).empty(); }, 30s))
        << "no process of the sessions' trees left; running: " << running_processes_of(runs);
    const std::string out = session.answers();
    // These show that quitting took the same path as a stop by command: the stop was announced,
    // the program saved, and the finished dataset was handed on.
    for (const char* event : {R"(event record-log "[arm-r] Stopping recording and finalizing captured data...")",
                              R"(event record-log "[arm-r] Saving")",
                              R"(event record-log "[arm-r] Recording stopped and captured data is saved.")",
                              R"(event record-process-finalized {"nickname":"arm-r"})",
                              R"(event record-log "[arm-r] Completed dataset was not queued: )"})
      EXPECT_NE(out.find(event), std::string::npos) << event << "\n" << out;
  }

  // Opened once the tools of the four cases have ended, and holding the rows of them all.
  auto database = DatabaseManager::open_in(data(), Migrator::migrations());
  ASSERT_TRUE(database) << database.error();
  auto rows = database->connection()->prepare("SELECT \"command\", \"status\" FROM \"command_log\"");
  ASSERT_TRUE(rows);
  std::size_t count = 0;
  // A failed step ends the loop just as the last row does; the count below then shows that rows
  // are missing.
  while (rows->step().value_or(false)) {
    ++count;
    EXPECT_EQ(rows->get<std::string>(1).value_or(""), "success") << rows->get<std::string>(0).value_or("");
  }
  // Four cases with two sessions each make eight rows. Even the teleoperation that had to be
  // killed counts as success, because its stop was asked for.
  EXPECT_EQ(count, 2 * std::size(cases));
}

// Under a file-size limit a write past it fails as any write can, and is reported so: the
// program does not end by SIGXFSZ at the first byte or partway through its database.
TEST_F(ToolsEndToEnd, WritePastTheFileSizeLimitIsReportedNotFatal) {
  for (const char* limit : {"0", "16384"}) {
    SCOPED_TRACE(limit);
    // Starting from an empty folder makes the tool write its database anew under each limit. The
    // fake uv in the bin folder goes with it, and this test starts no session.
    fs::remove_all(data());
    fs::create_directories(data());
    auto out = run_tool("studio-invoke", {"discover_replay_datasets"}, {},
                        {"/usr/bin/prlimit", std::string("--fsize=") + limit, "--"});
    // An empty signal means that the tool left by itself; SIGXFSZ would show here.
    EXPECT_FALSE(out.status.signal) << describe_exit_status(out.status) << "\n" << out.stderr_text;
    EXPECT_EQ(out.status.code, 0) << out.stderr_text;
    // The failure is reported on standard error, while the command still succeeds and prints its
    // array, since listing datasets works without the database.
    EXPECT_NE(out.stderr_text.find("Failed to initialize database: "), std::string::npos) << out.stderr_text;
    auto json = parse_json(out.stdout_text);
    EXPECT_TRUE(json && json->is_array()) << out.stdout_text;
  }
}

// Asking for the usage, or giving an option a tool does not know, starts nothing: no data
// folder appears in the home the default folder would be in.
TEST_F(ToolsEndToEnd, UsageAndUnknownOptionsStartNothing) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int code;
    bool usage_on_stdout;
  };
  // Help is honoured after another known option and before a command, and an unknown option is
  // refused even when a valid command follows. studio-session has no help option, so there it
  // counts as unknown: usage on standard error and code 2.
  const Case cases[] = {
      {"studio-invoke", {"--help"}, 0, true},
      {"studio-invoke", {"-h"}, 0, true},
      {"studio-invoke", {"--kiosk", "--help", "discover_replay_datasets"}, 0, true},
      {"studio-invoke", {"--bogus"}, 2, false},
      {"studio-invoke", {"--bogus", "discover_replay_datasets"}, 2, false},
      {"studio-invoke", {"--data-dir"}, 2, false},
      {"studio-session", {"--help"}, 2, false},
  };
  for (const auto& c : cases) {
    const std::string trace = fmt::format("{} {}", c.tool, fmt::join(c.args, " "));
    // A fresh home for each case, so whatever the listing finds at the end was made by this one
    // run. XDG_DATA_HOME is given no value, as it could move the default data folder elsewhere.
    TempDir home;
    RunOptions options;
    options.spawn.argv = {(fs::path(studio_invoke_path()).parent_path() / c.tool).string()};
    options.spawn.argv.insert(options.spawn.argv.end(), c.args.begin(), c.args.end());
    options.spawn.env = {{"HOME", home.path().string()},
                         {"XDG_DATA_HOME", std::nullopt},
                         {"TMPDIR", (root_ / "tmp").string()},
                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"TANDRELL_PROJECT_ROOT", std::nullopt}};
    // Set although empty, so a tool that did start would meet the end of its input at once instead
    // of waiting for commands.
    options.input = "";
    options.timeout = 60s;
    auto out = ProgramRunner::run(std::move(options));
    ASSERT_TRUE(out) << trace << ": " << out.error();
    ASSERT_FALSE(out->timed_out) << trace;
    EXPECT_EQ(out->status.code, std::optional<int>(c.code)) << trace << "\n" << out->stderr_text;
    // Picks the stream that must hold the usage and the one that must stay empty, so the same two
    // checks serve both kinds of case.
    const std::string& usage = c.usage_on_stdout ? out->stdout_text : out->stderr_text;
    const std::string& other = c.usage_on_stdout ? out->stderr_text : out->stdout_text;
    EXPECT_TRUE(usage.starts_with(fmt::format("usage: {} ", c.tool))) << trace << ": " << usage;
    EXPECT_EQ(other, "") << trace;
    std::vector<std::string> created;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) created.push_back(entry.path().string());
    EXPECT_TRUE(created.empty()) << trace << " made " << fmt::format("{}", fmt::join(created, ", "));
  }
}

// The peak resident memory of a process (VmHWM) in KiB; 0 when it cannot be read.
long peak_resident_kib(pid_t pid) {
  std::istringstream status(read_file(fmt::format("/proc/{}/status", pid)));
  // For "VmHWM:    5120 kB" the first six characters are cut off, stol skips the blanks and stops
  // at the unit, which gives 5120.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// The next line of `fd` (kept across calls in `pending`), or nullopt when none came whole
// within `limit`.
std::optional<std::string> line_within(int fd, std::string& pending, std::chrono::milliseconds limit) {
  // A steady clock, so a change of the system time neither shortens nor lengthens the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Looked at before reading, because one read may bring several lines: "a\nb\n" returns "a" now
    // and "b" on the next call without touching the descriptor.
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    // Waits at most 100 ms at a time. A timeout or an interrupted poll goes round again, where the
    // deadline is checked.
    if (::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 100ms).count())) <= 0) continue;
    char buffer[1 << 16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of output or a read error gives up at once, and an unfinished line stays in pending.
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// A line the session cannot take is answered with its start only: arguments that are not JSON
// with the reader's error, as studio-invoke gives it, and a line past the bound refused without
// being held; the lines after it are answered as usual.
TEST_F(ToolsEndToEnd, ASessionAnswersUnreadableAndOverlongLinesCutShort) {
  // A session that dies early must fail the test, not end it by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  SpawnOptions options;
  options.argv = {(fs::path(studio_invoke_path()).parent_path() / "studio-session").string(), "--data-dir",
                  data().string()};
  options.env = {{"HOME", (root_ / "home").string()},
                 {"TMPDIR", (root_ / "tmp").string()},
                 {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                 {"TANDRELL_PROJECT_ROOT", std::nullopt}};
  // Input goes through a pipe so that the test decides when it ends. Standard error is discarded,
  // since nothing here reads it and a full pipe would block the tool.
  options.stdin_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Null;
  auto spawned = ChildProcess::spawn(options);
  ASSERT_TRUE(spawned) << spawned.error();
  std::shared_ptr<ChildProcess> session = *spawned;
  auto in = session->take_stdin();
  auto out = session->take_stdout();
  ASSERT_TRUE(in && out);
  // Copies only the descriptor's number, so the stdin pipe must stay open as long as this may run.
  // Writes may be partial and are continued; one interrupted by a signal is retried, and any other
  // failure ends quietly and shows as a missing answer.
  auto write_all = [fd = in->get()](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  };

  // 32 << 20 is 33554432 bytes, 32 times the line bound of 1048576 and twice the memory growth
  // allowed below.
  const std::string huge(32 << 20, 'x');
  // With about half a million characters this line stays under the bound, so it reaches the JSON
  // reader and fails there for want of a closing quote. The padded text after it is valid JSON
  // under an unknown command name.
  const std::string unterminated = R"({"a":")" + std::string(500'000, 'y');
  const std::string padded = R"({"pad":")" + std::string(300, 'z') + R"("})";
  const std::string input = "discover_replay_datasets " + huge + "\n" + "discover_replay_datasets " + unterminated +
                            "\n" + "discover_replay_datasets {not json\n" + "no_such_command " + padded + "\n" +
                            "discover_replay_datasets\n";
  // Writes on a thread of its own, so a full pipe cannot keep the test from reading the answers
  // under their time limit. Its destructor joins, so a write that stayed blocked would hang the
  // test.
  std::jthread writer;
  // Declared after the writer so that it goes first: a killed session ends a blocked write.
  struct StopAtEnd {
    std::shared_ptr<ChildProcess> child;
    ~StopAtEnd() { stop_group(child, 0ms); }
  } stop_at_end{session};

  std::string pending;
  // One ordinary command first, so that the cost of start-up and of a first listing is already in
  // the memory figure taken before the long line.
  write_all("discover_replay_datasets\n");
  auto first = line_within(out->fd.get(), pending, 60s);
  ASSERT_TRUE(first) << "the answer to the first command";
  EXPECT_TRUE(first->starts_with("ok [")) << *first;
  const auto pid = static_cast<pid_t>(session->pid());
  const long before = peak_resident_kib(pid);

  writer = std::jthread([&] { write_all(input); });
  std::vector<std::string> answers;
  // Five lines were sent, and their answers must come in the same order; the table below relies on
  // that.
  for (int i = 0; i < 5; ++i) {
    auto answer = line_within(out->fd.get(), pending, 60s);
    ASSERT_TRUE(answer) << "the answer to line " << i + 1 << " after the first";
    answers.push_back(std::move(*answer));
  }
  const long after = peak_resident_kib(pid);

  struct Expected {
    const char* what;
    std::string start, end;
  };
  // The overlong line must show its start and the bound it broke. The reader's error is taken from
  // parse_json itself, so the test does not fix its wording, and the empty end matches anything
  // because that start already holds the whole answer.
  const Expected expected[] = {
      {"a line past the bound", "unknown discover_replay_datasets xxxx", " (line longer than 1048576 bytes)"},
      {"a long unterminated text", R"(unknown discover_replay_datasets {"a":"yyyy)", ")"},
      {"arguments that are not JSON",
       "unknown discover_replay_datasets {not json (arguments are not JSON: " + parse_json("{not json").error() + ")",
       ""},
      {"a long line naming no command", R"(unknown no_such_command {"pad":"zzzz)", "..."},
      {"the next line", "ok [", "]"},
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& e = expected[i];
    const std::string shown = answers[i].substr(0, 400);
    EXPECT_TRUE(answers[i].starts_with(e.start)) << e.what << ": " << shown;
    EXPECT_TRUE(answers[i].ends_with(e.end)) << e.what << ": " << shown;
    // Even the line of half a million characters must be answered in less than 1024 bytes.
    EXPECT_LT(answers[i].size(), 1024u) << e.what << " echoed whole: " << shown;
  }
  // The table checks only the closing bracket of this answer, so the reason is looked for here:
  // cutting the line short must not cut it away.
  EXPECT_NE(answers[1].find(" (arguments are not JSON: "), std::string::npos) << answers[1].substr(0, 400);
  // The allowance is 16384 KiB, while holding the line would add at least 32768 KiB. The peak
  // figure does not fall again when memory is released, so a brief hold would show as well.
  EXPECT_LT(after - before, 16 * 1024) << "the long line was held: peak memory " << before << " KiB, then " << after;

  // The five answers are in, so the writer has no bytes left to send. Closing the pipe is the end
  // of the input, upon which the tool must leave with code 0.
  in.reset();
  ASSERT_TRUE(session->wait_for(30s)) << "the session to end with its input";
  EXPECT_EQ(session->wait().code, std::optional<int>(0));
}

// Every input line gets exactly one answer line, whatever bytes it holds: a NUL byte, which
// no command name or JSON text can hold, is refused with the line shown (the byte as \0),
// and never cuts the answer or joins it to the next.
TEST_F(ToolsEndToEnd, ALineWithANulByteGetsItsOwnAnswer) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string line;
    std::string answer;
  };
  // The s suffix keeps the bytes after a NUL; a plain literal would end there when turned into a
  // string. The raw strings of the answers hold a backslash and a zero as two characters, so the
  // line "\0" of one byte is shown as two.
  const Case cases[] = {
      {"in the arguments", "discover_replay_datasets {\"a\":\"x\0y\"}"s,
       R"(unknown discover_replay_datasets {"a":"x\0y"} (line holds a NUL byte))"},
      {"in the command name", "no\0such_command"s, R"(unknown no\0such_command (line holds a NUL byte))"},
      {"in a line of the tool's own", "@sleep 1\0"s, R"(unknown @sleep 1\0 (line holds a NUL byte))"},
      {"alone", "\0"s, R"(unknown \0 (line holds a NUL byte))"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  // An ordinary command closes the input to show that the session still works after the refusals.
  input += "discover_replay_datasets\n";
  auto out = run_tool("studio-session", {}, input);
  ASSERT_FALSE(out.timed_out);
  ASSERT_EQ(out.status.code, 0) << out.stderr_text;
  const auto answers = lines_of(out.stdout_text);
  // Four refused lines and the final command make five answers. A NUL that cut an answer or joined
  // two of them would change the count or one of the texts.
  ASSERT_EQ(answers.size(), std::size(cases) + 1) << out.stdout_text;
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], cases[i].answer) << cases[i].what;
  EXPECT_TRUE(answers.back().starts_with("ok [")) << "the line after them: " << answers.back();
}

}  // namespace
}  // namespace studio
