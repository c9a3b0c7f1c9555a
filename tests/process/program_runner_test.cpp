#include "services/process/program_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "process_fixtures.hpp"

namespace studio {
namespace {

using namespace studio::test_support;
using namespace std::chrono_literals;

TEST(ProgramRunner, DrainsBothStreamsOfAChattyChildWithoutBlocking) {
  TempDir dir;
  // 2 MiB on each stream, interleaved: far beyond a pipe's buffer, so a runner reading one
  // stream at a time would deadlock.
  write_script(dir / "chatty",
               "#!/bin/sh\nexec awk 'BEGIN { o = \"o\"; e = \"e\";\n"
               "  for (i = 0; i < 10; i++) { o = o o; e = e e }\n"
               "  for (i = 0; i < 2048; i++) { printf \"%s\", o; fflush(); printf \"%s\", e > \"/dev/stderr\"; "
               "fflush(\"/dev/stderr\") } }'\n");
  auto result = ProgramRunner::run({(dir / "chatty").string()}, 60s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->timed_out);
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->stdout_text, std::string(2048 * 1024, 'o'));
  EXPECT_EQ(result->stderr_text, std::string(2048 * 1024, 'e'));
}

TEST(ProgramRunner, TimeLimitKillsTheWholeGroupEvenWhenAGrandchildHoldsThePipes) {
  TempDir dir;
  write_script(dir / "hang", "#!/bin/sh\necho started\nsleep 30 &\nsleep 30\n");
  auto begin = std::chrono::steady_clock::now();
  auto result = ProgramRunner::run({(dir / "hang").string()}, 300ms);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->status.signal, SIGKILL);
  EXPECT_EQ(result->stdout_text, "started\n");
  // Without the kill this waits for the grandchild's 30 s.
  EXPECT_LT(took, 20s);
}

// The child prints and exits, leaving a helper that holds its output pipes and writes later.
// stop_at_exit takes what the child wrote by its end; by default the run waits for the pipes.
// The helper writes once the child has been reaped, or, where the run must not wait for it,
// only once the run is over (it then dies of the closed pipe), or its folder is gone.
TEST(ProgramRunner, StopAtExitDoesNotWaitForADescendantHoldingThePipes) {
  struct Case {
    bool stop_at_exit;
    std::string out;
  };
  for (const Case& c : {Case{true, "reading\n"}, Case{false, "reading\nlate\n"}}) {
    SCOPED_TRACE(c.stop_at_exit ? "stop at exit" : "wait for the pipes");
    TempDir dir;
    const std::string gate = c.stop_at_exit ? "[ ! -e '" + (dir / "run-over").string() + "' ] && [ -e '" +
                                                  (dir / "leaves-helper").string() + "' ]"
                                            : "[ -e /proc/$$ ]";
    write_script(dir / "leaves-helper",
                 "#!/bin/sh\necho reading\n(while " + gate + "; do sleep 0.02; done; echo late) &\nexit 0\n");
    RunOptions options;
    options.spawn.argv = {(dir / "leaves-helper").string()};
    options.timeout = kWaitBound;
    options.stop_at_exit = c.stop_at_exit;
    auto result = ProgramRunner::run(options);
    write_file(dir / "run-over", "");
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->timed_out);
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->stdout_text, c.out);
  }
}

TEST(ProgramRunner, InputReachesTheChildAndAnEarlyExitIsNoBrokenPipeForUs) {
  struct Case {
    const char* name;
    const char* script;
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {"echo", "#!/bin/sh\ncat\n", "line one\nline two\n", "line one\nline two\n"},
      {"large", "#!/bin/sh\nwc -c\n", std::string(3 << 20, 'x'), std::to_string(3 << 20) + "\n"},
      // Exits without reading a byte of its 8 MiB input.
      {"ignores", "#!/bin/sh\necho bye\n", std::string(8 << 20, 'x'), "bye\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_script(dir / c.name, c.script);
    RunOptions options;
    options.spawn.argv = {(dir / c.name).string()};
    options.input = c.input;
    options.timeout = 30s;
    auto result = ProgramRunner::run(options);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->stdout_text.substr(result->stdout_text.find_first_not_of(' ')), c.out) << c.name;
    EXPECT_TRUE(result->status.success()) << c.name;
  }
}

TEST(ProgramRunner, CaptureIsCappedButTheChildRunsToItsEnd) {
  RunOptions options;
  options.spawn.argv = {"head", "-c", "1000000", "/dev/zero"};
  options.max_capture_bytes = 1000;
  // A runner that stopped reading at the cap would leave the child blocked on a full pipe.
  options.timeout = 30s;
  auto result = ProgramRunner::run(options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->timed_out) << "timed out after 30 s waiting for head to write its million bytes";
  EXPECT_EQ(result->stdout_text.size(), 1000u);
  EXPECT_TRUE(result->status.success());
}

TEST(ProgramRunner, AMissingProgramIsAnErrorAndAFailingOneIsAResult) {
  auto missing = ProgramRunner::run({"studio-no-such-helper"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto failing = ProgramRunner::run({"false"});
  ASSERT_TRUE(failing) << failing.error();
  EXPECT_EQ(failing->status.code, 1);
  EXPECT_FALSE(failing->status.success());
}

}  // namespace
}  // namespace studio
