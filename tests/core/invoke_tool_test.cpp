/*
 * Runs the command-line invoke program as a separate process and checks its standard output,
 * standard error and exit code. Each invocation is a fresh process, so what carries over from one
 * to the next within a test is what lies on disk under home_. Results and command errors are both
 * printed as one line of JSON on standard output.
 */
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessOutput;
using test_support::run_process;
using test_support::TempDir;

class InvokeTool : public ::testing::Test {
 protected:
  // The fixed options come first and the test's own arguments follow. Both TANDRELL variables are
  // set to empty so that values from the developer's environment do not steer the result.
  ProcessOutput invoke(std::vector<std::string> args) {
    std::vector<std::string> argv{test_support::studio_invoke_path(), "--data-dir", (home_ / "data").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {"HOME=" + home_.path().string(), "TANDRELL_APP_MODE=", "TANDRELL_PROJECT_ROOT="});
  }
  TempDir home_;
};

TEST_F(InvokeTool, ModeFollowsTheCommandLineAndStartupLinesGoToStandardError) {
  auto desktop = invoke({"get_app_mode"});
  EXPECT_EQ(desktop.exit_code, 0);
  EXPECT_EQ(desktop.out, "false\n");
  EXPECT_EQ(desktop.err.rfind("kiosk_detected=false\n", 0), 0u) << desktop.err;

  auto kiosk = invoke({"--kiosk", "get_app_mode"});
  EXPECT_EQ(kiosk.out, "true\n");
  EXPECT_EQ(kiosk.err.rfind("kiosk_detected=true\n", 0), 0u) << kiosk.err;
}

TEST_F(InvokeTool, FrontendLogRoundTripThroughTheDispatcher) {
  EXPECT_EQ(invoke({"write_frontend_log", R"({"level":"warn","message":"x"})"}).out, "null\n");
  fs::path log = home_ / "data" / "logs" / "frontend.log";
  auto lines = test_support::read_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" [frontend/warn] x")) << lines[0];

  // A maxLines of 0 still returns the one line present; it does not mean an empty tail.
  auto tail = invoke({"get_frontend_log_tail", R"({"maxLines":0})"});
  EXPECT_EQ(tail.exit_code, 0);
  EXPECT_EQ(tail.out, "[\"" + lines[0] + "\"]\n");

  // This command's key is spelled max_lines, unlike maxLines above.
  auto all = invoke({"get_log_tail_all", R"({"max_lines":1})"});
  EXPECT_EQ(all.out, "[\"" + lines[0] + "\"]\n");

  EXPECT_EQ(invoke({"get_log_dir"}).out, "\"" + (home_ / "data" / "logs").string() + "\"\n");
  test_support::write_file(home_ / "data" / "logs" / "frontend.log.1", "old");
  // The count is of files removed: frontend.log and the rotated frontend.log.1 written just
  // before.
  EXPECT_EQ(invoke({"clear_log_dir"}).out, "2\n");
  EXPECT_EQ(invoke({"get_frontend_log_tail"}).out, "[]\n");
}

// The \n in these raw strings is a JSON escape, so the command receives a real line break and has
// to write it back as a backslash and a letter. Three calls must therefore give exactly three
// lines, even when a message imitates a log entry.
TEST_F(InvokeTool, EachFrontendLogCallIsOneLine) {
  struct Case {
    const char* args;
    const char* ending;
  };
  const Case cases[] = {
      {R"({"level":"info","message":"a\n2026-01-01 [frontend/error] forged"})",
       " [frontend/info] a\\n2026-01-01 [frontend/error] forged"},
      {R"({"level":"warn\r\nx","message":"b\r"})", " [frontend/warn\\r\\nx] b\\r"},
      {R"({"level":" Odd Level ","message":""})", " [frontend/ Odd Level ] "},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke({"write_frontend_log", c.args}).out, "null\n") << c.args;
  auto lines = test_support::read_lines(home_ / "data" / "logs" / "frontend.log");
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(cases[i].ending)) << lines[i];
}

TEST_F(InvokeTool, ErrorsAndUnknownNames) {
  auto bad = invoke({"get_frontend_log_tail", R"({"maxLines":"ten"})"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out,
            "\"invalid args `maxLines` for command `get_frontend_log_tail`: invalid type: string \\\"ten\\\", expected "
            "u64\"\n");

  auto dir = invoke({"get_lerobot_halvex_dir"});
  EXPECT_EQ(dir.exit_code, 1);
  EXPECT_NE(dir.out.find("Project root not found. Expected modules/lerobot-halvex in one of: "), std::string::npos);

  fs::create_directories(home_ / "data" / "modules" / "lerobot-halvex");
  auto found = invoke({"get_lerobot_halvex_dir"});
  EXPECT_EQ(found.out, "\"" + (home_ / "data" / "modules" / "lerobot-halvex").string() + "\"\n");

  // Exit code 2 marks a name that is not a command, while 1 above marks a command that answered
  // with an error. Names are matched exactly, so case and a trailing space matter.
  EXPECT_EQ(invoke({"GET_APP_MODE"}).exit_code, 2);
  EXPECT_EQ(invoke({"get_app_mode "}).exit_code, 2);
}

}  // namespace
}  // namespace studio
