// Dispatch of a trivial synchronous command (argument text parsed, argument read, reply
// encoded to text) and log-line throughput with rotation off and on.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/application.hpp"
#include "core/command_table.hpp"
#include "services/log/log_service.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/support.hpp"

namespace {

void BM_DispatchTrivialSyncCommand(benchmark::State& state) {
  studio::HeadlessShell shell(std::nullopt);
  studio::Application app(shell);
  // The handler adds one to the number given under "maxLines", so 41 gives 42; a missing argument
  // counts as 0 and gives 1.
  app.commands().sync("echo", [](std::optional<std::uint64_t> n) { return n.value_or(0) + 1; }, studio::arg<std::optional<std::uint64_t>>("maxLines"));
  const std::string args = R"({"maxLines":41})";
  std::string reply_text;
  for (auto _ : state) {
    // Parsed anew each time, both because parsing belongs to the measured cost and because
    // dispatch takes the value by move.
    auto parsed = studio::parse_json(args);
    studio::dispatch_command(app, "echo", std::move(*parsed), [&](studio::CommandResult r) {
      reply_text = r ? studio::to_json_text(*r) : studio::to_json_text(studio::Json(r.error()));
    });
    benchmark::DoNotOptimize(reply_text);
  }
}
BENCHMARK(BM_DispatchTrivialSyncCommand)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WriteLogLine(benchmark::State& state) {
  studio::test_support::TempDir dir;
  bool rotate = state.range(0) != 0;
  setenv("TANDRELL_LOG_MAX_FILES", rotate ? "5" : "0", 1);
  // Lines carry at least 80 bytes, so this limit is reached within about 13,107 lines and a long
  // run with rotation on crosses it repeatedly.
  setenv("TANDRELL_LOG_MAX_BYTES", "1048576", 1);
  auto file = dir / "bench.log";
  const std::string line(80, 'x');
  for (auto _ : state) studio::LogService::write_log_line(file, "bench", line);
  state.SetItemsProcessed(state.iterations());
  // The environment belongs to the whole process, so both settings are removed before another
  // benchmark runs.
  unsetenv("TANDRELL_LOG_MAX_FILES");
  unsetenv("TANDRELL_LOG_MAX_BYTES");
}
BENCHMARK(BM_WriteLogLine)->Arg(0)->Arg(1)->ArgNames({"rotation"});

}  // namespace
