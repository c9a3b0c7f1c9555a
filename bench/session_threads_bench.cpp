// Threads of quick session cycles: teleoperation started and stopped 1000 times against the
// fake uv, with the process's thread count sampled throughout; "peak_threads" is the figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/application.hpp"
#include "core/command_table.hpp"
#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "modules/control/controllers/remote_control/remote_control_commands.hpp"
#include "modules/control/services/remote_control/remote_session_registry.hpp"
#include "services/directory/directory_service.hpp"
#include "services/process/child_process.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/fake_uv.hpp"
#include "support/support.hpp"

namespace {

using namespace studio;
using namespace std::chrono_literals;

// The kernel writes the count as "Threads:", a tab and the number. substr(8) drops the label and
// stoi skips the tab, so a count of 12 returns 12. Without such a line the result is 0.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return 0;
}

// Turns the callback reply into a blocking call: the future waits until the command answers, on
// whatever thread that happens. The arguments must be valid JSON, since value() throws otherwise,
// and a second reply would make set_value throw.
CommandResult invoke(Application& app, const std::string& name, const std::string& args) {
  std::promise<CommandResult> reply;
  auto answered = reply.get_future();
  dispatch_command(app, name, parse_json(args).value(), [&](CommandResult r) { reply.set_value(std::move(r)); });
  return answered.get();
}

void BM_ThousandTeleopStartStopCycles(benchmark::State& state) {
  become_child_subreaper();
  studio::test_support::TempDir root;
  std::filesystem::create_directories(root / "project" / "modules" / "lerobot-halvex");
  std::filesystem::create_directories(root / "tmp");
  studio::test_support::ScopedEnv home("HOME", (root / "home").string());
  studio::test_support::ScopedEnv tmp("TMPDIR", (root / "tmp").string());
  DirectoryService::set_project_root_override(root / "project");
  // The fake uv goes under the same data folder that the shell is given below.
  studio::test_support::FakeUv uv(root / "data" / "bin", {.stdout_lines = {"connected"}});
  HeadlessShell shell(root / "data");
  auto teleop = init_managed_processes<RemoteTeleopProcess>();
  // No pause between runs, so the 1000 cycles follow each other as closely as they can.
  teleop->timings.restart_pause = 0ms;
  {
    Application app(shell);
    app.states().manage(std::make_shared<DatabaseManager>(DatabaseManager::open_in(root / "data", Migrator::migrations()).value()));
    app.states().manage(teleop);
    app.states().manage(init_managed_processes<RemoteRecordProcess>());
    register_remote_control_commands(app.commands());

    std::atomic<bool> sampling{true};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
      while (sampling) {
        // Only this thread writes peak, so the separate load and store lose no update. The sampler
        // counts itself, and a burst shorter than the 1 ms sleep can go unseen.
        peak = std::max(peak.load(), thread_count());
        std::this_thread::sleep_for(1ms);
      }
    });
    const std::string start = R"({"config":{"nickname":"Arm 1","remote_ip":"10.0.0.2","left_arm_port":"/dev/a",
      "right_arm_port":"/dev/b","keyboard":"kbd","fps":30}})";
    for (auto _ : state) {
      for (int i = 0; i < 1000; ++i) {
        // Each call waits for its reply, so a stop is sent only after its start was answered. Both
        // must carry the same nickname, "Arm 1".
        invoke(app, "start_remote_teleop", start);
        invoke(app, "stop_remote_teleop", R"({"nickname":"Arm 1"})");
      }
    }
    sampling = false;
    // Joined before the counters are read, so peak is final and the sampler is not part of
    // threads_at_end.
    sampler.join();
    state.counters["peak_threads"] = peak.load();
    state.counters["threads_at_end"] = thread_count();
    teleop->close();
  }
  // The override outlives this function while root does not, so it is moved off the project folder
  // to a path that is not created here.
  DirectoryService::set_project_root_override(root / "gone");
}
// One iteration is already 1000 cycles.
BENCHMARK(BM_ThousandTeleopStartStopCycles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
