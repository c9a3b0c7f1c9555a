// `get_battery_data` through the real program with a fake battery program at the path the
// program resolves (the fork's virtual environment under TANDRELL_PROJECT_ROOT).
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace studio {
namespace {

using namespace studio::test_support;

// Each test gets a temporary directory with a project root and a data directory side by side;
// invoke() runs the command as a separate process, which env() points at that root.
class BatteryCommandTest : public ::testing::Test {
 protected:
  std::filesystem::path fork() const { return dir_ / "root" / "modules" / "lerobot-halvex"; }
  void write_program(const std::string& script) { write_script(fork() / ".venv" / "bin" / "tandrell-battery", script); }
  std::vector<std::string> env() const { return {"TANDRELL_PROJECT_ROOT=" + (dir_ / "root").string()}; }

  ProcessOutput invoke() {
    return run_process({studio_invoke_path(), "--data-dir", (dir_ / "data").string(), "get_battery_data"}, env());
  }

  TempDir dir_;
};

TEST_F(BatteryCommandTest, RepliesWithTheReadingOrTheErrorText) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // nothing: no battery program
    int exit_code;
    // Empty when the text depends on the parser's wording; then only the start of the reply is
    // checked.
    std::string out;
  };
  const Case cases[] = {
      {"reading with defaults", "#!/bin/sh\necho '{\"state_of_charge\":64,\"voltage\":12.2,\"unknown\":true}'\n", 0,
       R"({"voltage":12.2,"current_a":0.0,"remaining_capacity_ah":0.0,"max_capacity_ah":0.0,"state_of_charge":64,)"
       R"("max_error":0,"error":null})"},
      {"program fails", "#!/bin/sh\necho 'i2c bus 1 not found' >&2\nexit 2\n", 1,
       R"("tandrell-battery failed: i2c bus 1 not found\n")"},
      {"log line before the reading", "#!/bin/sh\necho 'gauge ready'\necho '{\"voltage\":12.2,\"state_of_charge\":64}'\n",
       1, ""},
      {"no program", std::nullopt, 1,
       R"x("Failed to execute tandrell-battery: No such file or directory (os error 2)")x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program of the case before must go, or the last case would still find one to run. On the
    // first pass there is nothing to remove, which is no error.
    std::filesystem::remove(fork() / ".venv" / "bin" / "tandrell-battery");
    // The directories exist even without a program, so that case fails at starting the program and
    // not at finding the fork.
    std::filesystem::create_directories(fork() / ".venv" / "bin");
    if (c.script) write_program(*c.script);
    auto result = invoke();
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (!c.out.empty()) EXPECT_EQ(result.out, c.out + "\n");
    else EXPECT_EQ(result.out.rfind("\"Failed to parse battery data: ", 0), 0u) << result.out;
  }
}

TEST_F(BatteryCommandTest, ASecondCallWithinFiveSecondsGetsTheCachedReading) {
  // Two runs would print the same text, so only the line added to runs.log can tell a cached reply
  // from a second run.
  write_program("#!/bin/sh\necho run >> runs.log\necho '{\"voltage\":12.6,\"state_of_charge\":90}'\n");
  // Both commands go through one pipe to a single session process. The shell takes the first word
  // after the script as $0 and the next as $1, so paths with spaces stay whole.
  auto session = run_process({"/bin/sh", "-c", "printf 'get_battery_data\\nget_battery_data\\n' | \"$0\" --data-dir \"$1\"",
                              (std::filesystem::path(studio_invoke_path()).parent_path() / "studio-session").string(),
                              (dir_ / "data").string()},
                             env());
  ASSERT_EQ(session.exit_code, 0) << session.err;
  const std::string reply =
      R"(ok {"voltage":12.6,"current_a":0.0,"remaining_capacity_ah":0.0,"max_capacity_ah":0.0,"state_of_charge":90,)"
      R"("max_error":0,"error":null})";
  EXPECT_EQ(session.out, reply + "\n" + reply + "\n");
  EXPECT_EQ(read_lines(fork() / "runs.log").size(), 1u);
}

}  // namespace
}  // namespace studio
