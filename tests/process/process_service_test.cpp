#include "services/process/process_service.hpp"

#include <gtest/gtest.h>
#include <cerrno>
#include <signal.h>
#include <sys/wait.h>

#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "core/application.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "process_fixtures.hpp"
#include "shell/headless/headless_shell.hpp"

namespace studio {
namespace {

using namespace studio::test_support;
using namespace std::chrono_literals;

constexpr MonitorTiming kFast{std::chrono::milliseconds(150), std::chrono::milliseconds(40)};

struct Supervision : ::testing::Test {
  TempDir dir;
  HeadlessShell shell{dir.path()};
  Application app{shell};
  std::shared_ptr<Connection> db = DatabaseManager::open_in(dir / "data").value().connection();
  std::shared_ptr<ProcessMap> map = std::make_shared<ProcessMap>();

  std::shared_ptr<ChildProcess> spawn(const std::string& script_body) {
    static int n = 0;
    auto path = dir / ("child" + std::to_string(++n));
    write_script(path, "#!/bin/sh\n" + script_body);
    SpawnOptions options;
    options.argv = {path.string()};
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child) << child.error();
    return *child;
  }

  // Spawns a child, puts it in the map under `nickname` with a fresh row, and starts the
  // default monitor on it.
  std::shared_ptr<ManagedProcess> supervise(const std::string& nickname, const std::string& script_body,
                                            bool with_database = true) {
    auto entry = std::make_shared<ManagedProcess>();
    entry->child = spawn(script_body);
    auto row = CommandLogService::add_robot_command_log(std::nullopt, nickname, *db, "fake " + nickname);
    EXPECT_TRUE(row) << row.error();
    entry->command_log_id = row->id;
    {
      std::lock_guard lock(map->mutex);
      map->entries[nickname] = entry;
    }
    ProcessService::start_process_monitor_with_defaults(entry->child->pid(), app, map, entry->stop_flag, nickname,
                                                        "fake-process-shutdown",
                                                        Json{{"nickname", nickname}, {"message", "ended"}},
                                                        CommandLogService::run_row_closer(with_database ? db : nullptr, entry->command_log_id), kFast);
    return entry;
  }

  command_log::Model row(const std::string& id) { return CommandLogService::get_command_log(*db, id).value().value(); }

  bool in_map(const std::string& nickname) {
    std::lock_guard lock(map->mutex);
    return map->entries.count(nickname) == 1;
  }

  std::vector<RecordedEvent> events_named(const std::string& name) {
    std::vector<RecordedEvent> out;
    for (auto& e : shell.events())
      if (e.name == name) out.push_back(e);
    return out;
  }
};

TEST_F(Supervision, AChildThatEndsByItselfIsReportedRemovedAndItsRowClosed) {
  struct Case {
    const char* nickname;
    const char* script;
    std::string status;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error_message;
  };
  const Case cases[] = {
      {"clean", "exit 0\n", "success", std::nullopt, std::nullopt},
      {"failing", "exit 3\n", "failed", 3, "Process ended with exit status: 3"},
      {"killed", "kill -9 $$\n", "failed", std::nullopt, "Process ended with signal: 9 (SIGKILL)"},
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<ManagedProcess>> entries;
  for (const auto& c : cases) entries.push_back(supervise(c.nickname, c.script));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(eventually([&] { return row(*entries[i]->command_log_id).completed_at.has_value(); })) << c.nickname;
    auto closed = row(*entries[i]->command_log_id);
    EXPECT_EQ(closed.status, c.status) << c.nickname;
    EXPECT_EQ(closed.exit_code, c.exit_code) << c.nickname;
    EXPECT_EQ(closed.error_message, c.error_message) << c.nickname;
    EXPECT_FALSE(in_map(c.nickname)) << c.nickname;
  }
  // Not before the delay and one interval, and one event per child with sorted keys.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kFast.initial_delay + kFast.interval);
  auto events = events_named("fake-process-shutdown");
  ASSERT_EQ(events.size(), std::size(cases));
  std::vector<std::string> texts;
  for (auto& e : events) texts.push_back(to_json_text(e.payload));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"exit_code":null,"message":"ended","nickname":"clean"})",
                                             R"({"exit_code":null,"message":"ended","nickname":"failing"})",
                                             R"({"exit_code":null,"message":"ended","nickname":"killed"})"}));
}

TEST_F(Supervision, AChildStoppedByItsOwnerProducesNoEventAndOneClosing) {
  auto entry = supervise("stopped", "sleep 30\n");
  std::this_thread::sleep_for(kFast.initial_delay + kFast.interval * 2);
  ASSERT_TRUE(in_map("stopped"));

  // The owner's stop: flag, entry out, kill, close the row itself.
  entry->stop_flag->store(true);
  {
    std::lock_guard lock(map->mutex);
    map->entries.erase("stopped");
  }
  ASSERT_TRUE(ProcessService::kill_process_tree(entry->child->pid()));
  ASSERT_TRUE(entry->child->wait_for(5s));
  CommandLogService::close_run_row(db, *entry->command_log_id);
  ASSERT_TRUE(eventually([&] { return row(*entry->command_log_id).completed_at.has_value(); }));
  const auto first_close = row(*entry->command_log_id);
  EXPECT_EQ(first_close.status, "success");

  std::this_thread::sleep_for(kFast.interval * 5);
  EXPECT_TRUE(events_named("fake-process-shutdown").empty());
  EXPECT_EQ(write_json(row(*entry->command_log_id)), write_json(first_close));
}

TEST_F(Supervision, OnlyTheWatchedEntryIsRemoved) {
  auto first = supervise("shared", "sleep 0.05\n");
  // A new run takes the nickname before the monitor notices the old one is gone.
  auto second = std::make_shared<ManagedProcess>();
  second->child = spawn("sleep 30\n");
  {
    std::lock_guard lock(map->mutex);
    map->entries["shared"] = second;
  }
  ASSERT_TRUE(eventually([&] { return row(*first->command_log_id).completed_at.has_value(); }));
  {
    std::lock_guard lock(map->mutex);
    ASSERT_EQ(map->entries.count("shared"), 1u);
    EXPECT_EQ(map->entries["shared"], second);
  }
  second->child->signal_group(SIGKILL);
}

TEST_F(Supervision, WithoutADatabaseTheEntryStillGoes) {
  CapturedStream errors(2);
  auto entry = supervise("no-db", "exit 0\n", false);
  ASSERT_TRUE(eventually([&] { return !in_map("no-db"); }));
  ASSERT_TRUE(eventually([&] { return !events_named("fake-process-shutdown").empty(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(errors.finish(), "Failed to update command log: No database connection or command log ID\n");
  EXPECT_EQ(row(*entry->command_log_id).status, "running");
}

TEST_F(Supervision, PayloadsAreEmittedAsTheOwnerGaveThem) {
  struct Case {
    Json payload;
    std::string emitted;
  };
  const Case cases[] = {
      {Json("plain text"), R"("plain text")"},
      {Json::array({1, 2}), "[1,2]"},
      {Json{{"z", 1}, {"exit_code", 5}, {"a", {{"y", 1}, {"b", 2}}}}, R"({"a":{"y":1,"b":2},"exit_code":null,"z":1})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto child = spawn("exit 0\n");
    const std::string event = "payload-" + std::to_string(++n);
    ProcessService::start_process_monitor(child->pid(), app, std::make_shared<std::atomic<bool>>(false), event,
                                          c.payload, kFast);
    auto seen = shell.wait_for_event(event, 10s);
    ASSERT_TRUE(seen) << event;
    EXPECT_EQ(to_json_text(seen->payload), c.emitted);
  }
}

TEST_F(Supervision, StopFlagSilencesTheMonitorAndItsAction) {
  auto child = spawn("exit 0\n");
  auto stop = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> ran{false};
  ProcessService::start_process_monitor(child->pid(), app, stop, "silenced", Json::object(), kFast,
                                        [&ran] { ran = true; });
  std::this_thread::sleep_for(kFast.initial_delay + kFast.interval * 4);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(events_named("silenced").empty());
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
  EXPECT_EQ(count_own_zombies(), 0);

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
  std::string line;
  char c;
  while (::read(out->fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t sleeper = static_cast<pid_t>(std::stol(line));

  ASSERT_TRUE(ProcessService::kill_process_tree(child->pid()));
  ASSERT_TRUE(child->wait_for(5s));
  EXPECT_TRUE(eventually([&] { return !proc_info(sleeper); }));
}

TEST_F(Supervision, KillResults) {
  auto gone = spawn("exit 0\n");
  ASSERT_TRUE(gone->wait_for(5s));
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
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // Under load it may be stopped before it wrote its number: stopped all the same.
  const std::string pid = std::filesystem::exists(pid_file) ? read_file(pid_file) : "";
  if (!pid.empty() && pid.back() == '\n')
    EXPECT_TRUE(::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) << "the hung ps still runs";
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
  ASSERT_TRUE(reaped->wait_for(5s));
  auto running = spawn("sleep 30\n");
  pid_t foreign = ::fork();  // not started through ChildProcess: someone else's to us
  if (foreign == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  const std::uint32_t cases[] = {reaped->pid(), running->pid(), static_cast<std::uint32_t>(foreign), 999999u};
  for (auto pid : cases) EXPECT_TRUE(ProcessService::kill_process_tree(pid)) << pid;

  EXPECT_TRUE(running->wait_for(5s));
  int raw = 0;
  EXPECT_EQ(::waitpid(foreign, &raw, 0), foreign);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM);
  EXPECT_EQ(errors.finish(), "");
  EXPECT_FALSE(std::filesystem::exists(record)) << read_file(record);
}

TEST_F(Supervision, ClosingAnUnknownRowOnlyWritesALine) {
  CapturedStream errors(2);
  CommandLogService::close_run_row(db, "no-such-row");
  ASSERT_TRUE(eventually([&] { return !errors.peek().empty(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(errors.finish(), "Failed to update command log: RecordNotFound Error: Command log not found\n");
}

}  // namespace
}  // namespace studio
