#include "services/process/process_service.hpp"

#include <gtest/gtest.h>
#include <cerrno>
#include <signal.h>
#include <sys/wait.h>

#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "process_fixtures.hpp"

namespace studio {
namespace {

using namespace studio::test_support;
using namespace std::chrono_literals;

struct Supervision : ::testing::Test {
  TempDir dir;
  std::shared_ptr<Connection> db = DatabaseManager::open_in(dir / "data", Migrator::migrations()).value().connection();

  std::shared_ptr<ChildProcess> spawn(const std::string& script_body) { return spawn_quiet_script(dir.path(), script_body); }

  command_log::Model row(const std::string& id) { return CommandLogService::get_command_log(*db, id).value().value(); }
};

TEST_F(Supervision, ARunRowClosesWithHowItsChildEnded) {
  struct Case {
    std::optional<ExitStatus> ended;  // none: stopped by its owner
    std::string status;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error_message;
  };
  const Case cases[] = {
      {std::nullopt, "success", std::nullopt, std::nullopt},
      {ExitStatus{0, std::nullopt}, "success", std::nullopt, std::nullopt},
      {ExitStatus{3, std::nullopt}, "failed", 3, "Process ended with exit status: 3"},
      {ExitStatus{std::nullopt, 9}, "failed", std::nullopt, "Process ended with signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto added = CommandLogService::add_robot_command_log(std::nullopt, "r1", *db, "fake");
    ASSERT_TRUE(added) << added.error();
    CommandLogService::close_run_row(db, added->id, c.ended);
    ASSERT_TRUE(eventually([&] { return row(added->id).completed_at.has_value(); })) << c.status;
    auto closed = row(added->id);
    EXPECT_EQ(closed.status, c.status);
    EXPECT_EQ(closed.exit_code, c.exit_code);
    EXPECT_EQ(closed.error_message, c.error_message);
  }
}

TEST_F(Supervision, LivenessOfChildrenAndOfOtherProcesses) {
  auto running = spawn("sleep 30\n");
  EXPECT_TRUE(ProcessService::is_process_alive(running->pid()));
  EXPECT_TRUE(ProcessService::is_process_alive(static_cast<std::uint32_t>(::getpid())));

  // Our handle is gone when the child dies (the map entry was dropped): it is still reaped,
  // so it does not linger as a zombie that `ps` would list.
  const auto pid = running->pid();
  running.reset();
  ASSERT_TRUE(ProcessService::kill_process_tree(pid));
  EXPECT_TRUE(eventually([&] { return !ProcessService::is_process_alive(pid); }));
  // Dead reads as soon as the waiter saw the exit, a moment before it reaps.
  EXPECT_TRUE(eventually([] { return count_own_zombies() == 0; }));

  // Someone else's zombie is listed by `ps`, and so counts as alive.
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(eventually([&] { return proc_info(zombie) && proc_info(zombie)->state == 'Z'; }));
  EXPECT_TRUE(ProcessService::is_process_alive(static_cast<std::uint32_t>(zombie)));
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(ProcessService::is_process_alive(static_cast<std::uint32_t>(zombie)));
}

TEST_F(Supervision, KillingATreeReachesEveryProcessOfTheGroup) {
  // outer -> inner -> sleep: pkill -P reaches only inner, kill only outer.
  write_script(dir / "inner", "#!/bin/sh\nsleep 30 &\necho $!\nwait\n");
  write_script(dir / "outer", "#!/bin/sh\n'" + (dir / "inner").string() + "'\n");
  SpawnOptions options;
  options.argv = {(dir / "outer").string()};
  auto child = ChildProcess::spawn(options).value();
  auto out = child->take_stdout();
  auto line = read_line_within(out->fd.get(), kWaitBound, "the sleeper's pid");
  ASSERT_TRUE(line);
  const pid_t sleeper = static_cast<pid_t>(std::stol(*line));

  ASSERT_TRUE(ProcessService::kill_process_tree(child->pid()));
  ASSERT_TRUE(child->wait_for(kWaitBound));
  EXPECT_TRUE(eventually([&] { return !proc_info(sleeper); }));
}

TEST_F(Supervision, KillResults) {
  auto gone = spawn("exit 0\n");
  ASSERT_TRUE(gone->wait_for(kWaitBound));
  EXPECT_TRUE(ProcessService::kill_process_tree(gone->pid()));

  const std::pair<std::uint32_t, std::string> refused[] = {
      {0u, "Failed to kill process 0: Invalid argument (os error 22)"},
      {4294967295u, "Failed to kill process 4294967295: Invalid argument (os error 22)"},
  };
  for (const auto& [pid, error] : refused) {
    auto result = ProcessService::kill_process_tree(pid);
    ASSERT_FALSE(result) << pid;
    EXPECT_EQ(result.error(), error);
  }

  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(ProcessService::is_process_alive(static_cast<std::uint32_t>(::getpid())));  // no `ps`: gone
}

// A `ps` that never ends is stopped at the limit: its answer is no "alive", and the caller (a
// monitor, a stop) goes on.
TEST_F(Supervision, ALivenessToolThatNeverEndsIsStoppedAtItsLimit) {
  TempDir tools;
  const auto pid_file = tools / "ps.pid";
  write_script(tools / "ps", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProcessService::is_process_alive(static_cast<std::uint32_t>(::getpid()), 300ms));
  // Without the limit this waits for the tool's ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kWaitBound);
  // Under load it may be stopped before it wrote its number: stopped all the same.
  const std::string pid = std::filesystem::exists(pid_file) ? read_file(pid_file) : "";
  if (!pid.empty() && pid.back() == '\n') {
    EXPECT_TRUE(::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) << "the hung ps still runs";
  }
}

TEST_F(Supervision, KillingSignalsOnlyLiveProcessesAndRunsNoTool) {
  // `kill` and `pkill` stand-ins that record being run: signalling goes through pidfds, never
  // a tool that looks a pid up again after it may have been reused.
  TempDir tools;
  const auto record = tools / "ran";
  for (const char* tool : {"kill", "pkill"})
    write_script(tools / tool, "#!/bin/sh\necho \"$0 $*\" >> '" + record.string() + "'\n");
  ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
  CapturedStream errors(2);

  auto reaped = spawn("exit 0\n");
  ASSERT_TRUE(reaped->wait_for(kWaitBound));
  auto running = spawn("sleep 30\n");
  pid_t foreign = ::fork();  // not started through ChildProcess: someone else's to us
  if (foreign == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  const std::uint32_t cases[] = {reaped->pid(), running->pid(), static_cast<std::uint32_t>(foreign), 999999u};
  for (auto pid : cases) EXPECT_TRUE(ProcessService::kill_process_tree(pid)) << pid;

  EXPECT_TRUE(running->wait_for(kWaitBound));
  int raw = 0;
  EXPECT_EQ(::waitpid(foreign, &raw, 0), foreign);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM);
  EXPECT_EQ(errors.finish(), "");
  EXPECT_FALSE(std::filesystem::exists(record)) << read_file(record);
}

TEST_F(Supervision, ClosingAnUnknownRowOnlyWritesALine) {
  CapturedStream errors(2);
  CommandLogService::close_run_row(db, "no-such-row");
  // The whole line, not its first bytes.
  ASSERT_TRUE(eventually([&] { return errors.peek().ends_with('\n'); }));
  EXPECT_EQ(errors.finish(), "Failed to update command log: RecordNotFound Error: Command log not found\n");
}

}  // namespace
}  // namespace studio
