// Throughput of the child output relay: a fake child prints 1,000,000 lines, each relayed as
// an event and into a rotating log file.
#include <benchmark/benchmark.h>

#include <atomic>

#include "core/application.hpp"
#include "services/log/child_output_logger.hpp"
#include "support/support.hpp"

namespace {

using namespace studio;

// Counts events instead of keeping them, so the figure is the relay's and not a recorder's.
class CountingShell : public Shell {
 public:
  void add_plugin(std::string_view) override {}
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return std::filesystem::path("/tmp"); }
  std::shared_ptr<ShellWindow> window(std::string_view) override { return nullptr; }
  // The payload must be a JSON string, since get_ref throws on any other type. Relaxed order is
  // enough for a counter that guards no other data.
  void emit_all(std::string_view, const Json& payload) override {
    bytes += payload.get_ref<const std::string&>().size();
    events.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> events{0};
  std::uint64_t bytes = 0;
};

void BM_RelayMillionLinesToEventAndRotatingFile(benchmark::State& state) {
  studio::test_support::TempDir dir;
  // At about 45 bytes a line the child prints some 45 MB, several times this 5,242,880-byte limit,
  // so rotation is part of the measured work.
  studio::test_support::ScopedEnv max_bytes("TANDRELL_LOG_MAX_BYTES", "5242880");
  studio::test_support::ScopedEnv max_files("TANDRELL_LOG_MAX_FILES", "5");
  const int lines = 1000000;
  // exec puts seq in the shell's place, so the process waited for below is the one that prints. %g
  // keeps six significant digits, so the last line reads 1e+06 instead of 1000000; the line count
  // stays the same.
  studio::test_support::write_script(dir / "fake-child",
                                "#!/bin/sh\nexec seq -f 'teleop step %g: follower arm position ok' 1 " +
                                    std::to_string(lines) + "\n");
  CountingShell shell;
  Application app(shell);
  for (auto _ : state) {
    shell.events = 0;
    SpawnOptions options;
    options.argv = {(dir / "fake-child").string()};
    auto child = ChildProcess::spawn(options);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    auto threads = LogService::start_relay(std::move((*child)->take_stdout()->fd), app,
                                           std::make_shared<std::atomic<bool>>(false),
                                           RelaySinks{"teleop", "teleop-log", dir / "logs" / "teleop.log", false, false});
    // The event count is final only once the relay has drained the pipe, so this wait has to come
    // before the check.
    threads->wait_for(std::chrono::minutes(5));
    (*child)->wait();
    if (shell.events != static_cast<std::uint64_t>(lines)) state.SkipWithError("lines were lost");
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
// Real time, because the work happens in the child and the relay threads, which the main thread's
// CPU time would miss.
BENCHMARK(BM_RelayMillionLinesToEventAndRotatingFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
