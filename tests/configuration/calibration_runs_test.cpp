/*
 * Runs the calibration and serial port commands against a fake uv and checks what they leave
 * behind: the reply and exit code, the arguments, directory and variables the program received,
 * the lines in robot-actions.log and the command_log row. A test scripts the fake through files
 * under fake_dir(), calls run(), then reads the evidence back with call_args(), action_lines() and
 * command_log(). The scripted files stay in place between runs of one test, so loops rewrite them,
 * while recorded calls pile up, numbered from 0.
 */
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "invoke_fixture.hpp"

namespace studio::test_support {
namespace {
namespace fs = std::filesystem;

// A fake uv: answers "--version", records each call (arguments, working directory, the
// runtime's variables) and plays back the stdout, stderr and exit status the test left.
const char* kFakeUv = R"SH(#!/bin/bash
if [ "$1" = "--version" ]; then echo "uv 0.0.0 (fake)"; exit 0; fi
calls="$FAKE_UV_DIR/calls"
mkdir -p "$calls"
call="$calls/$(ls "$calls" | wc -l)"
mkdir "$call"
printf '%s\0' "$@" > "$call/args"
pwd > "$call/cwd"
printf '%s\n' "VIRTUAL_ENV=$VIRTUAL_ENV" "PATH=$PATH" "DISPLAY=$DISPLAY" > "$call/env"
if [ -f "$FAKE_UV_DIR/hang" ]; then exec -a "fake-uv-hang-$FAKE_UV_MARK" sleep 30; fi
[ -f "$FAKE_UV_DIR/stdout" ] && cat "$FAKE_UV_DIR/stdout"
[ -f "$FAKE_UV_DIR/stderr" ] && cat "$FAKE_UV_DIR/stderr" >&2
exit "$(cat "$FAKE_UV_DIR/exit" 2>/dev/null || echo 0)"
)SH";

// One command_log row as the tests compare it; completed tells whether completed_at holds a value,
// not what time it holds.
struct CommandLogRow {
  std::string command;
  std::string status;
  bool completed = false;
};

class LibraryProgramTest : public InvokeFixture {
 protected:
  void SetUp() override {
    write_script(fake_dir() / "bin" / "uv", kFakeUv);
    fs::create_directories(checkout());
  }

  fs::path fake_dir() const { return home.path() / "fake"; }
  fs::path checkout() const { return home.path() / "project" / "modules" / "lerobot-halvex"; }
  fs::path actions_log() const { return data_dir() / "logs" / "robot-actions.log"; }

  // Replaces all three files together, so nothing from an earlier case leaks into the next run. A
  // test that skips this call gets a fake that prints nothing and exits with 0.
  void script_output(const std::string& out, const std::string& err, int exit_code) const {
    write_file(fake_dir() / "stdout", out);
    write_file(fake_dir() / "stderr", err);
    write_file(fake_dir() / "exit", std::to_string(exit_code));
  }

  // The fake's bin directory comes first in PATH, so it is found before a real uv in the system
  // directories. FAKE_UV_MARK carries the name of this test's temporary home, which lets
  // marked_process_running() recognise a hung child of this test.
  Invocation run(const std::string& command, const std::string& args) const {
    return invoke(command, args,
                  {"PATH=" + (fake_dir() / "bin").string() + ":/usr/bin:/bin",
                   "TANDRELL_PROJECT_ROOT=" + (home.path() / "project").string(),
                   "FAKE_UV_DIR=" + fake_dir().string(), "FAKE_UV_MARK=" + home.path().filename().string()});
  }

  // Counts recorded runs. The fake answers "--version" before it creates the calls directory, so
  // version probes do not count, and a missing directory means that nothing ran.
  std::size_t call_count() const {
    std::error_code ec;
    if (!fs::exists(fake_dir() / "calls", ec)) return 0;
    // The empty braces become a default directory_iterator, which is the end of the range.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(fake_dir() / "calls"), {}));
  }

  // Splits the recorded arguments at the NUL the fake writes after each one, so spaces and
  // newlines inside an argument survive. For "run\0--no-sync\0" the first NUL is at 3, which
  // yields "run", and the next search starts at 4.
  std::vector<std::string> call_args(int call = 0) const {
    std::string raw = read_file(fake_dir() / "calls" / std::to_string(call) / "args");
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
      std::size_t end = raw.find('\0', start);
      args.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  // The text of every line of robot-actions.log after its time stamp.
  std::vector<std::string> action_lines() const {
    std::vector<std::string> out;
    // A line too short to hold a time stamp is kept whole, so that it shows up in a failed
    // comparison.
    for (const auto& line : read_lines(actions_log())) {
      // "YYYY-MM-DD HH:MM:SS.mmm " is 24 characters.
      out.push_back(line.size() > 24 ? line.substr(24) : line);
    }
    return out;
  }

  // Reads the rows in the order the runs started. A database that cannot be opened or queried
  // fails the test here and yields an empty list, so an expectation of no rows cannot pass
  // unnoticed on a broken read.
  std::vector<CommandLogRow> command_log() const {
    auto db = Connection::open(data_dir() / "halvex-studio.db");
    EXPECT_TRUE(db) << db.error();
    if (!db) return {};
    auto rows = (*db)->query_rows(
        R"(SELECT "command", "status", "completed_at" FROM "command_log" ORDER BY "started_at")",
        [](const Statement& s) -> std::expected<CommandLogRow, std::string> {
          auto command = s.get<std::string>("command");
          auto status = s.get<std::string>("status");
          // A NULL completed_at is a successful read without a value; the check below rejects the
          // row just when a read itself failed.
          auto completed = s.get<std::optional<std::string>>("completed_at");
          if (!command || !status || !completed) return std::unexpected(std::string("bad row"));
          return CommandLogRow{*command, *status, completed->has_value()};
        });
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<CommandLogRow>{};
  }
};

TEST_F(LibraryProgramTest, RobotCalibrationRunsTheLibraryProgramAndRecordsIt) {
  script_output("Moving joints\n\nDone   \n", "  warning: slow bus\n", 0);
  // The nickname goes in with spaces and two @ signs. The program must get the bare id "robot",
  // while the start line in the log keeps the text as it was sent.
  auto result = run("remote_auto_calibrate",
                    R"({"config":{"nickname":"  @@robot  ","robot_type":"tandrell","full_reset":true}})");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.reply, Json(nullptr));

  ASSERT_EQ(call_count(), 1u);
  EXPECT_EQ(call_args(), (std::vector<std::string>{"run", "--no-sync", "tandrell-calibrate", "--id=robot",
                                                   "--full-reset", "--yes"}));
  // The expected directory has its symbolic links resolved, so a temporary home behind a link
  // needs the resolved path here too.
  EXPECT_EQ(read_file(fake_dir() / "calls" / "0" / "cwd"), fs::canonical(checkout()).string() + "\n");
  // The environment's own bin directory must stand before the PATH that run() passed in, and
  // DISPLAY must be set although run() does not pass it.
  EXPECT_EQ(read_lines(fake_dir() / "calls" / "0" / "env"),
            (std::vector<std::string>{"VIRTUAL_ENV=" + (checkout() / ".venv").string(),
                                      "PATH=" + (checkout() / ".venv" / "bin").string() + ":" +
                                          (fake_dir() / "bin").string() + ":/usr/bin:/bin",
                                      "DISPLAY=:0"}));

  // The first line of a stream follows a colon and later ones a bar. Blank lines are dropped and
  // the ends trimmed, so "Moving joints\n\nDone   \n" gives two entries.
  EXPECT_EQ(action_lines(),
            (std::vector<std::string>{
                "[calibration] Remote auto calibrate started: nickname=  @@robot  , robot_type=tandrell, full_reset=true",
                "[calibration] Remote auto calibrate stdout: Moving joints",
                "[calibration] Remote auto calibrate stdout | Done",
                "[calibration] Remote auto calibrate stderr: warning: slow bus",
                "[calibration] Remote auto calibrate completed successfully"}));

  auto rows = command_log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, "uv run --no-sync tandrell-calibrate --id=robot --full-reset --yes");
  EXPECT_EQ(rows[0].status, "success");
  EXPECT_TRUE(rows[0].completed);
}

TEST_F(LibraryProgramTest, TeleoperatorCalibrationRunsWithTrimmedPorts) {
  script_output("", "", 0);
  // The \t inside the raw string is a JSON escape, so the right port arrives with a real tab at
  // its end.
  auto result = run("desktop_auto_calibrate_teleoperator",
                    R"({"config":{"nickname":" @desk ","teleop_type":" bi_tandrell_leader ",)"
                    R"("left_arm_port":" /dev/ttyL ","right_arm_port":"/dev/ttyR\t"}})");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // The nickname is checked and logged but is not among the program's arguments. With no output
  // scripted, the log holds just the start and the end line.
  EXPECT_EQ(call_args(), (std::vector<std::string>{"run", "--no-sync", "tandrell-teleop-calibrate",
                                                   "--left-arm-port=/dev/ttyL", "--right-arm-port=/dev/ttyR"}));
  EXPECT_EQ(action_lines(),
            (std::vector<std::string>{"[calibration] Desktop teleoperator calibration started: nickname=desk, "
                                      "teleop_type=bi_tandrell_leader, left_arm_port=/dev/ttyL, right_arm_port=/dev/ttyR",
                                      "[calibration] Desktop teleoperator calibrate completed successfully"}));
  auto rows = command_log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, "uv run --no-sync tandrell-teleop-calibrate --left-arm-port=/dev/ttyL --right-arm-port=/dev/ttyR");
  EXPECT_EQ(rows[0].status, "success");
}

// A run that failed, even behind a clean exit, is answered with the reason and its row says so.
TEST_F(LibraryProgramTest, FailedRunsAreRecognisedLoggedAndRecordedAsFailed) {
  struct Case {
    const char* name;
    std::string out, err;
    int exit_code;
    std::string message;
  };
  // The last two cases exit with 0 and are recognised by their output alone. For a failed exit the
  // reason is the stderr text, here preferred to "partial" on stdout, or the exit status when both
  // streams are empty. For a traceback it is the final line.
  const Case cases[] = {
      {"exit status with stderr", "partial\n", "Port /dev/ttyL busy\n", 2, "Calibration command failed: Port /dev/ttyL busy"},
      {"exit status without output", "", "", 3, "Calibration command failed: exit status 3"},
      {"unsupported device", "This device does NOT support auto-calibration\n", "", 0,
       "Calibration command reported that this device does not support auto-calibration."},
      {"python traceback", "",
       "Traceback (most recent call last):\n  File \"cal.py\", line 1\n    raise ValueError(\"x\")\n"
       "    ^^^^^\nValueError: offset out of range\n",
       0, "Calibration command reported a Python exception: ValueError: offset out of range"},
  };
  const char* commands[][2] = {
      {"remote_auto_calibrate", R"({"config":{"nickname":"bot","robot_type":"tandrell","full_reset":false}})"},
      {"desktop_auto_calibrate_teleoperator",
       R"({"config":{"nickname":"bot","teleop_type":"bi_tandrell_leader","left_arm_port":"L","right_arm_port":"R"}})"},
  };
  const char* labels[] = {"Remote auto calibrate", "Desktop teleoperator calibrate"};
  for (const auto& c : cases) {
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(std::string(c.name) + " / " + commands[k][0]);
      // Starts each round without the log and database of the one before; otherwise the row count
      // below would grow past 1.
      fs::remove_all(data_dir());
      script_output(c.out, c.err, c.exit_code);
      auto result = run(commands[k][0], commands[k][1]);
      EXPECT_EQ(result.exit_code, 1) << result.err;
      EXPECT_EQ(result.reply, Json(c.message));
      auto lines = action_lines();
      ASSERT_FALSE(lines.empty());
      // The label has to match the command of the same index k, since both commands write to the
      // same log.
      EXPECT_EQ(lines.back(), "[calibration] " + std::string(labels[k]) + " failed: " + c.message);
      auto rows = command_log();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].status, "failed");
      EXPECT_TRUE(rows[0].completed);
    }
  }
}

TEST_F(LibraryProgramTest, TeleoperatorRequestIsCheckedBeforeAnythingRuns) {
  struct Case {
    const char* config;
    const char* message;
  };
  // The order of the checks shows where several fields are bad: the first case has four blank
  // fields and is told about teleop_type, the third has two blank ports and is told about the left
  // one. The type is compared with its case, so capitals are refused.
  const Case cases[] = {
      {R"({"nickname":"","teleop_type":" ","left_arm_port":"","right_arm_port":""})", "teleop_type cannot be empty"},
      {R"({"nickname":"a","teleop_type":"BI_TANDRELL_LEADER","left_arm_port":"L","right_arm_port":"R"})",
       "Unsupported desktop teleoperator type: BI_TANDRELL_LEADER"},
      {R"({"nickname":"a","teleop_type":"bi_tandrell_leader","left_arm_port":"  ","right_arm_port":""})",
       "left_arm_port cannot be empty"},
      {R"({"nickname":"a","teleop_type":"bi_tandrell_leader","left_arm_port":"L","right_arm_port":"\n"})",
       "right_arm_port cannot be empty"},
      {R"({"nickname":" @@ ","teleop_type":"bi_tandrell_leader","left_arm_port":"L","right_arm_port":"R"})",
       "nickname cannot be empty"},
      {R"({"nickname":"a/../b","teleop_type":"bi_tandrell_leader","left_arm_port":"L","right_arm_port":"R"})",
       "Invalid nickname: path separators and null bytes are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto result = run("desktop_auto_calibrate_teleoperator", std::string(R"({"config":)") + c.config + "}");
    EXPECT_EQ(result.reply, Json(c.message));
  }
  // The robot run checks its id the same way: the library names its file after it.
  for (const char* nickname : {"../other", "@@..", "  "}) {
    SCOPED_TRACE(nickname);
    auto result = run("remote_auto_calibrate", std::string(R"({"config":{"nickname":)") + to_json_text(Json(nickname)) +
                                                   R"(,"robot_type":"tandrell","full_reset":false}})");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.reply.get<std::string>().find("nickname") != std::string::npos) << result.reply;
  }
  // Refusal comes before the start line, so neither a program call nor a log file may exist. The
  // empty row list still requires a readable command_log table.
  EXPECT_EQ(call_count(), 0u);
  EXPECT_FALSE(fs::exists(actions_log()));
  EXPECT_TRUE(command_log().empty());

  // A field absent from the config is reported by name in the raw output, which is why this looks
  // at out and not at the reply.
  auto missing = run("remote_auto_calibrate", R"({"config":{"nickname":"bot","robot_type":"tandrell"}})");
  EXPECT_NE(missing.out.find("missing field `full_reset`"), std::string::npos) << missing.out;
}

// Without the checkout there is no project root, and the runtime's error is the reply.
TEST_F(LibraryProgramTest, RuntimeErrorIsReportedAfterTheStartLine) {
  fs::remove_all(checkout());
  auto result = run("remote_auto_calibrate", R"({"config":{"nickname":"bot","robot_type":"so","full_reset":false}})");
  EXPECT_EQ(result.exit_code, 1);
  ASSERT_TRUE(result.reply.is_string()) << result.out;
  EXPECT_TRUE(result.reply.get<std::string>().starts_with("Project root not found. Expected modules/lerobot-halvex"))
      << result.reply;
  // The start line is written before the project root is looked up, and this failure adds no
  // closing line to the log.
  EXPECT_EQ(action_lines(), (std::vector<std::string>{"[calibration] Remote auto calibrate started: nickname=bot, "
                                                      "robot_type=so, full_reset=false"}));
  EXPECT_EQ(call_count(), 0u);
  EXPECT_TRUE(command_log().empty());
}

TEST_F(LibraryProgramTest, WithoutADatabaseNothingRuns) {
  // A plain file where the data directory belongs leaves no place for the database.
  write_file(data_dir(), "not a directory");
  for (const char* command : {"remote_auto_calibrate", "desktop_auto_calibrate_teleoperator"}) {
    // One config carries the fields of both commands, so the same text serves either of them.
    auto result = run(command, R"({"config":{"nickname":"bot","robot_type":"so","full_reset":false,)"
                               R"("teleop_type":"bi_tandrell_leader","left_arm_port":"L","right_arm_port":"R"}})");
    EXPECT_EQ(result.reply, Json("Database not initialized")) << command;
  }
  EXPECT_EQ(call_count(), 0u);
}

// Searches the command lines in /proc for the name the hanging fake gave itself. A zombie has
// already ended and does not count as running.
bool marked_process_running(const std::string& mark) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find("fake-uv-hang-" + mark) != std::string::npos) {
      std::string stat = read_file(entry.path() / "stat");
      // The state letter stands two characters after the parenthesis that closes the process name.
      // The last one is taken because a name may contain parentheses itself: in "42 (sleep) S" it
      // is at 9 and the state at 11.
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return true;
    }
  }
  return false;
}

// A child whose run cannot be recorded is stopped, not left running where no stop reaches it.
TEST_F(LibraryProgramTest, UnrecordedRunIsStopped) {
  // An ordinary command first creates the database, so that there is a command_log table to drop.
  // The inner block ends the test's own connection before the next command runs.
  ASSERT_EQ(run("read_config", R"({"nickname":"bot"})").exit_code, 0);
  {
    auto db = Connection::open(data_dir() / "halvex-studio.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute(R"(DROP TABLE "command_log")"));
  }
  // Makes the fake turn into a 30 second sleep under its marked name, long enough for a child that
  // was not stopped to be still there when the test looks.
  write_file(fake_dir() / "hang", "");
  auto result = run("remote_auto_calibrate", R"({"config":{"nickname":"bot","robot_type":"so","full_reset":false}})");
  EXPECT_EQ(result.exit_code, 1);
  ASSERT_TRUE(result.reply.is_string()) << result.out;
  EXPECT_TRUE(result.reply.get<std::string>().starts_with("Failed to add command log: ")) << result.reply;
  EXPECT_NE(result.err.find(result.reply.get<std::string>()), std::string::npos);

  // Give an unstopped child the time to reach its sleep, then look for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(marked_process_running(home.path().filename().string()));
}

TEST_F(LibraryProgramTest, SerialPortsComeFromTheProbeOutput) {
  // The second port has no suggestedArm and must come back with an explicit null. The stderr text
  // of a clean exit does not disturb the list.
  script_output(R"([{"port":"/dev/ttyACM0","motorIds":[7,8,9,10,11,12],"suggestedArm":"right","isComplete":true,"probeError":null},)"
                R"({"port":"/dev/ttyS0","motorIds":[],"isComplete":false,"probeError":"OSError"}])" "\n",
                "scanning\n", 0);
  auto result = run("desktop_list_serial_ports", "{}");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(to_json_text(result.reply),
            R"([{"port":"/dev/ttyACM0","motorIds":[7,8,9,10,11,12],"suggestedArm":"right","isComplete":true,"probeError":null},)"
            R"({"port":"/dev/ttyS0","motorIds":[],"suggestedArm":null,"isComplete":false,"probeError":"OSError"}])");
  auto args = call_args();
  // Stops the test here if the count is off, since the lines below index up to args[4].
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"run", "--no-sync", "python", "-c"}));
  EXPECT_TRUE(args[4].starts_with("\nimport json\n")) << args[4];
  EXPECT_NE(args[4].find("broadcast_ping(num_retry=1)"), std::string::npos);
  EXPECT_FALSE(fs::exists(actions_log()));

  struct Case {
    const char* name;
    std::string out, err;
    int exit_code;
    const char* message_start;
  };
  // Text before the list and JSON that is not a list both fail as unreadable, even with exit
  // status 0. After a failed exit stderr is preferred and stdout is the fallback, with its ends
  // trimmed.
  const Case failures[] = {
      {"noise before the list", "Found ports:\n[]\n", "", 0, "Failed to read serial port list: "},
      {"an object, not a list", R"({"port":"x"})", "", 0, "Failed to read serial port list: "},
      {"failed exit, stderr wins", "out", "ModuleNotFoundError: serial\n", 1,
       "Failed to list serial ports: ModuleNotFoundError: serial"},
      {"failed exit, stdout only", "  only stdout \n", "", 1, "Failed to list serial ports: only stdout"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    script_output(c.out, c.err, c.exit_code);
    auto failed = run("desktop_list_serial_ports", "{}");
    EXPECT_EQ(failed.exit_code, 1);
    ASSERT_TRUE(failed.reply.is_string()) << failed.out;
    EXPECT_TRUE(failed.reply.get<std::string>().starts_with(c.message_start)) << failed.reply;
    // A failed exit gives a message known in full. For an unreadable list just the start is
    // compared, as the rest is the detail of the read error.
    if (c.exit_code != 0) { EXPECT_EQ(failed.reply, Json(c.message_start)); }
  }
  // With both streams empty the message ends after the colon; unlike a calibration, the exit
  // status is not filled in.
  script_output("", "", 4);
  EXPECT_EQ(run("desktop_list_serial_ports", "{}").reply, Json("Failed to list serial ports: "));
  // Listing ports leaves no row, whether it succeeded or failed.
  EXPECT_TRUE(command_log().empty());
}

}  // namespace
}  // namespace studio::test_support
