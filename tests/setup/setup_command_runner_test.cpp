/*
 * Runs small shell scripts through the setup service's command runner and checks the error text,
 * the progress log and the environment each child sees. The runner tests read the log from a
 * desktop setup record that is claimed around the call. The install tests put a fake `uv` in front
 * of the extras installer, which records its calls and fails on demand, so the retry rule can be
 * checked without a network.
 */
#include <gtest/gtest.h>

#include "core/application.hpp"
#include "services/setup/lerobot_extra_installer.hpp"
#include "services/setup/setup_command_runner.hpp"
#include "services/setup/setup_progress.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::read_lines;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_script;

// Runs `body` inside a claimed desktop record and returns the log lines it collected.
template <class F>
std::vector<std::string> logged_while(Application& app, F&& body) {
  // EXPECT and not ASSERT, since a fatal gtest assertion needs a function that returns void. The
  // log is copied while the record is still claimed, and the record is finished afterwards so that
  // the next call can begin its own.
  EXPECT_TRUE(LocalSetupService::begin_desktop_setup(app, "repair"));
  body();
  auto log = LocalSetupService::desktop_setup_progress(app).log;
  LocalSetupService::finish_desktop_setup(app, {});
  return log;
}

TEST(SetupCommandRunner, OutcomesAndTheirTexts) {
  TempDir dir;
  HeadlessShell shell{dir.path()};
  Application app{shell};
  std::string lines25;
  for (int i = 1; i <= 25; ++i) lines25 += "echo line" + std::to_string(i) + "\n";
  std::string last20;
  for (int i = 6; i <= 25; ++i) last20 += (i > 6 ? "\n" : "") + ("line" + std::to_string(i));
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // empty: success
    std::vector<std::string> log;
  };
  // A failed command reports its own output when it printed something and its exit status or
  // signal when it did not. An empty `log` means that the log is not compared. The first case also
  // shows that blanks at a line's end are dropped.
  const Case cases[] = {
      {"two lines and success", "echo one\necho 'two  '\nexit 0\n", "", {"$ job", "one", "two", "job completed"}},
      {"silent failure", "exit 3\n", "job failed with status: exit status: 3", {"$ job"}},
      {"last twenty lines of both streams", lines25 + "exit 1\n", "job failed: " + last20, {}},
      {"blank lines dropped, stderr kept", "printf '   \\n\\t\\n'\necho oops >&2\nexit 2\n", "job failed: oops",
       {"$ job", "oops"}},
      {"invalid UTF-8 decoded lossily", "printf 'bad \\377 byte\\n'\n", "", {"$ job", "bad \xEF\xBF\xBD byte", "job completed"}},
      // Far more than a pipe holds comes after the invalid byte: a reader that stopped there
      // would kill the child with SIGPIPE.
      {"read on past invalid UTF-8", "printf 'bad \\377 byte\\n'\nseq 1 20000 | sed 's/^/filler /'\necho after\nexit 4\n",
       "...filler 20000\nafter", {}},
      {"killed by a signal", "kill -9 $$\n", "job failed with status: signal: 9 (SIGKILL)", {"$ job"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(dir / "prog", "#!/bin/sh\n" + c.script);
    std::expected<void, std::string> result;
    auto log =
        logged_while(app, [&] { result = LocalSetupService::run_command(app, dir / "prog", {}, dir.path(), "job"); });
    // A leading `...` marks a long output of which the start and end are compared. The twenty
    // lines kept are `filler 19982` to `filler 20000` and then `after`, so the error begins with a
    // filler line and the invalid first line is gone.
    if (c.error.starts_with("...")) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with("job failed: filler ")) << result.error().substr(0, 200);
      EXPECT_TRUE(result.error().ends_with(c.error.substr(3))) << result.error().substr(0, 200);
      continue;
    }
    if (c.error.empty()) EXPECT_TRUE(result) << result.error();
    else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    if (!c.log.empty()) { EXPECT_EQ(log, c.log); }
  }
}

// With no program there is not even the `$ label` line in the log. The quote in the file name
// checks that the path is escaped in the message: `no"pe` is shown as `no\"pe`.
TEST(SetupCommandRunner, MissingProgramFailsBeforeAnythingIsLogged) {
  TempDir dir;
  HeadlessShell shell{dir.path()};
  Application app{shell};
  std::expected<void, std::string> result;
  auto log = logged_while(
      app, [&] { result = LocalSetupService::run_command(app, dir / "no\"pe", {}, dir.path(), "uv venv"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "uv venv executable not found at: \"" + (dir / "no\\\"pe").string() + "\"");
  EXPECT_TRUE(log.empty());
}

TEST(SetupCommandRunner, EnvironmentArgumentsAndWorkingDirectory) {
  TempDir dir;
  HeadlessShell shell{dir.path()};
  Application app{shell};
  fs::create_directories(dir / "work");
  // `printf` repeats its format for each argument, so `a b` and `c` become `a b|c|` and an
  // argument split at its blank would show. No line break follows, which puts the working
  // directory on the same line. The first `>` truncates the file, so each run leaves just its own
  // report.
  const std::string report =
      "#!/bin/sh\nprintf '%s|' \"$@\" > \"$REPORT\"\npwd >> \"$REPORT\"\n"
      "echo \"enc=${PYTHONIOENCODING-unset} utf8=${PYTHONUTF8-unset}\" >> \"$REPORT\"\n";
  write_script(dir / "bin" / "git", report);
  write_script(dir / "prog", report);
  // The fake `git` comes first in the search path, so a command looked up by name finds it ahead
  // of an installed one.
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  ScopedEnv out("REPORT", (dir / "report").string());
  // Both variables are taken out of the test's own environment, so a value in the report must have
  // come from the runner. Ordinary commands get the two Python settings and git commands do not.
  ScopedEnv enc("PYTHONIOENCODING", std::nullopt);
  ScopedEnv utf8("PYTHONUTF8", std::nullopt);

  ASSERT_TRUE(LocalSetupService::run_command(app, dir / "prog", {"a b", "c"}, dir / "work", "prog"));
  EXPECT_EQ(read_lines(dir / "report"),
            (std::vector<std::string>{"a b|c|" + (dir / "work").string(), "enc=utf-8 utf8=1"}));
  ASSERT_TRUE(LocalSetupService::run_git_command(app, {"fetch", "--tags", "origin"}, dir / "work", "git fetch tags"));
  EXPECT_EQ(read_lines(dir / "report"),
            (std::vector<std::string>{"fetch|--tags|origin|" + (dir / "work").string(), "enc=unset utf8=unset"}));
}

// A fake uv that records each run's arguments and fails as told by a file.
class ExtraInstall : public ::testing::Test {
 protected:
  // Each run appends two lines to `runs`, its arguments and its working directory, and then counts
  // the lines. The count is 2 after the first run and 4 after the second, and it names the file to
  // look for: with `fail.4` present, run 2 prints that text to stderr and exits with 1.
  void SetUp() override {
    write_script(dir_ / "uv",
                 "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "runs").string() + "'\npwd >> '" + (dir_ / "runs").string() +
                     "'\nn=$(wc -l < '" + (dir_ / "runs").string() + "')\n"
                     "f='" + (dir_ / "fail").string() + "'\n"
                     "if [ -f \"$f.$n\" ]; then cat \"$f.$n\" >&2; exit 1; fi\nexit 0\n");
    fs::create_directories(dir_ / "fork");
  }
  // Turns a run's number into the line count the script sees, so run 1 is `fail.2` and run 2 is
  // `fail.4`.
  void fail_run(int run, const std::string& text) { test_support::write_file(dir_ / ("fail." + std::to_string(run * 2)), text); }
  std::vector<std::string> runs() { return read_lines(dir_ / "runs"); }
  std::expected<void, std::string> install(const std::string& extras) {
    return LocalSetupService::install_lerobot_extra(app_, dir_ / "uv", dir_ / "fork", dir_ / "py", extras);
  }
  // The order matters: the shell is built from the folder's path and the application from the
  // shell, and members are initialised in the order of their declaration.
  TempDir dir_;
  HeadlessShell shell_{dir_.path()};
  Application app_{shell_};
};

TEST_F(ExtraInstall, EditableInstallWithTheExtras) {
  ASSERT_TRUE(install("tandrell-desktop"));
  // The second line is as important as the first: `-e .[...]` names the current directory, so the
  // install is right only when it runs inside the fork.
  EXPECT_EQ(runs(), (std::vector<std::string>{
                        "pip install --python " + (dir_ / "py").string() + " -e .[tandrell-desktop]",
                        (dir_ / "fork").string()}));
}

TEST_F(ExtraInstall, RetriesOnceWithoutCacheOnlyForALeftoverCheckout) {
  // The odd capitals show that the match ignores case. The `other failure` case shares the Git
  // line but lacks the one about the existing destination, and it must not cause a retry.
  const std::string collision =
      "Git operation FAILED\nDestination Path 'x' ALREADY exists and is not an empty directory";
  struct Case {
    const char* name;
    std::vector<std::string> failures;  // stderr of run 1, 2
    std::size_t runs;
    std::string error;  // empty: success
  };
  const std::string prefix = "Failed to install lerobot-halvex package `tandrell-desktop,xvla`: ";
  // When both attempts fail, the error carries the second one's output and label, and the
  // collision text is not repeated.
  const Case cases[] = {
      {"collision then success", {collision}, 2, ""},
      {"collision twice", {collision, "still broken"},
       2, prefix + "uv pip install tandrell-desktop,xvla (clean-cache retry) failed: still broken"},
      {"other failure", {"Git operation failed\nno space left"},
       1, prefix + "uv pip install tandrell-desktop,xvla failed: Git operation failed\nno space left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "runs");
    // All cases share one folder, so the records and failure files of the previous case are
    // removed. `fs::remove` just returns false for a file that is not there.
    for (int i = 1; i <= 2; ++i) fs::remove(dir_ / ("fail." + std::to_string(i * 2)));
    for (std::size_t i = 0; i < c.failures.size(); ++i) fail_run(static_cast<int>(i + 1), c.failures[i]);
    auto result = install("tandrell-desktop,xvla");
    if (c.error.empty()) EXPECT_TRUE(result) << result.error();
    else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    auto lines = runs();
    // Two lines per run. The check is fatal because `lines[2]`, the arguments of the second run,
    // exists only if there was one.
    ASSERT_EQ(lines.size(), c.runs * 2);
    if (c.runs == 2) {
      EXPECT_EQ(lines[2], "pip install --no-cache --python " + (dir_ / "py").string() + " -e .[tandrell-desktop,xvla]");
    }
  }
}

}  // namespace
}  // namespace studio
