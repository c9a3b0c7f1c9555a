// The paged command-log list on 1,000,000 rows, beside the sqlite3 command-line shell running
// the same two statements (count, then one page) on the same file. The shell's own timer is
// read, so its start-up is not counted. The query plans are printed once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <regex>

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "services/process/program_runner.hpp"
#include "support/support.hpp"

namespace {

using namespace studio;

// The recursive SELECT in Fixture starts at 0 and goes on while i < kRows - 1, so i runs from 0 to
// 999,999 and yields exactly this many rows.
constexpr int kRows = 1000000;

struct Fixture {
  test_support::TempDir dir;
  // Declared after dir, so it is destroyed first and this hold on the connection is gone before
  // the temporary folder's destructor runs.
  std::shared_ptr<Connection> db;
  Fixture() {
    db = DatabaseManager::open_in(dir.path(), Migrator::migrations()).value().connection();
    // One transaction covers both inserts, so the million rows do not each pay for a commit. The
    // robot goes in first because every fourth log row refers to 'r1'.
    auto filled = db->transaction([&]() -> std::expected<void, std::string> {
      auto robot = db->execute(
          "INSERT INTO robot (id, name, robot_type, created_at, updated_at) VALUES ('r1', 'SO', 'so101', "
          "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
      if (!robot) return std::unexpected(robot.error());
      // Times one second apart; every tenth row running, every fourth with the template.
      auto rows = db->execute(fmt::format(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
          "INSERT INTO command_log (id, command, status, robot_id, started_at, completed_at, created_at, updated_at) "
          "SELECT printf('%036d', i), 'uv run lerobot teleoperate --robot.id=robot' || (i % 50), "
          "CASE WHEN i % 10 = 0 THEN 'running' ELSE 'success' END, CASE WHEN i % 4 = 0 THEN 'r1' END, "
          "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i, 'unixepoch'), "
          "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i + 5, 'unixepoch'), "
          "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i, 'unixepoch'), "
          "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i, 'unixepoch') FROM n",
          kRows - 1));
      if (!rows) return std::unexpected(rows.error());
      return {};
    });
    if (!filled) throw std::runtime_error(filled.error());
    (void)db->execute("ANALYZE");
  }
};

// Built on the first call and then shared by every scenario, so the rows are inserted once. Unless
// STUDIO_BENCH_NO_PLANS is set, that first call comes from print_plans, before main; otherwise it
// falls in a benchmark's setup, outside its timed loop.
Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Scenario {
  const char* name;
  CommandLogFilters filters;
  PaginationParameters page;
};

// The position in this list is the benchmark argument, so reordering it changes what each argument
// means. Against the fixture's rows, "running" fits 100,000; "robot7" occurs only where i % 50 is
// 7, which is 20,000 rows (robot17 does not contain it); the window spans i from 500,000 to
// 500,999. Page 5000 at 20 rows a page has 99,980 rows before it.
std::vector<Scenario> scenarios() {
  CommandLogFilters status;
  status.status = "running";
  CommandLogFilters command;
  command.command = "robot7";
  CommandLogFilters window;
  window.started_after = Timestamp::from_unix(1700000000 + 500000).value();
  window.started_before = Timestamp::from_unix(1700000000 + 500999).value();
  return {{"first page, no filter", {}, {1, 20}},
          {"page 5000, no filter", {}, {5000, 20}},
          {"status filter", status, {1, 20}},
          {"command filter", command, {1, 20}},
          {"started window", window, {1, 20}}};
}

// The statements as the service runs them, with the parameters written in as literals.
std::pair<std::string, std::string> literal_sql(const Scenario& s) {
  auto [where, params] = CommandLogService::command_log_filter_clause(s.filters);
  // Each value replaces the first '?' still left, so the parameters must come in placeholder order
  // and a value must not hold a '?' itself. std::get throws if a parameter is not text.
  for (const auto& p : params) {
    auto at = where.find('?');
    std::string text = std::get<std::string>(p);
    std::string quoted = "'";
    // A quote inside the value is doubled, as SQL literals need: it's becomes 'it''s'.
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'";
    where.replace(at, 1, quoted);
  }
  PageWindow w = page_window(s.page);
  // Both statements share one filter text, so it may name only columns that the count's single
  // table has.
  return {"SELECT COUNT(*) FROM \"command_log\" " + where,
          command_log_with_robot_select() + " " + where + " ORDER BY \"command_log\".\"started_at\" DESC" +
              fmt::format(" LIMIT {} OFFSET {}", w.limit, w.offset)};
}

void BM_ServicePage(benchmark::State& state) {
  auto& f = fixture();
  const auto s = scenarios()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  for (auto _ : state) {
    auto page = CommandLogService::get_command_logs_paginated(*f.db, s.filters, s.page);
    if (!page) state.SkipWithError(page.error().c_str());
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(page);
  }
}

// One shell run executes the two statements `repeat` times; the summed "Run Time: real"
// divided by the repeats is one page's time.
void BM_Sqlite3ShellPage(benchmark::State& state) {
  auto& f = fixture();
  const auto s = scenarios()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  auto [count_sql, rows_sql] = literal_sql(s);
  const int repeat = 20;
  std::string script = ".timer on\n";
  // With the timer on, the shell reports a time after each statement, so 20 repeats of two
  // statements give 40 readings.
  for (int i = 0; i < repeat; ++i) script += count_sql + ";\n" + rows_sql + ";\n";
  const std::regex timer("Run Time: real ([0-9.]+)");
  for (auto _ : state) {
    RunOptions options;
    options.spawn.argv = {"sqlite3", f.db->path().string()};
    options.input = script;
    auto out = ProgramRunner::run(options);
    if (!out || !out->status.success()) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
    double seconds = 0;
    for (std::sregex_iterator it(out->stdout_text.begin(), out->stdout_text.end(), timer), end; it != end; ++it)
      seconds += std::stod((*it)[1]);
    // Dividing by the repeats and not by the 40 readings keeps count and page together, as in
    // BM_ServicePage: a sum of 0.8 s becomes 0.04 s per page.
    state.SetIterationTime(seconds / repeat);
  }
}

void print_plans() {
  auto& f = fixture();
  for (const auto& s : scenarios()) {
    auto [count_sql, rows_sql] = literal_sql(s);
    auto out = ProgramRunner::run({"sqlite3", f.db->path().string(), "EXPLAIN QUERY PLAN " + count_sql + ";",
                                   "EXPLAIN QUERY PLAN " + rows_sql + ";"});
    // Standard error keeps the plans out of the figures when standard output is captured.
    std::cerr << "plan, " << s.name << ":\n" << (out ? out->stdout_text : out.error()) << "\n";
  }
}


void register_all() {
  for (int i = 0; i < static_cast<int>(scenarios().size()); ++i) {
    benchmark::RegisterBenchmark("BM_ServicePage", BM_ServicePage)->Arg(i)->Unit(benchmark::kMillisecond);
    // UseManualTime makes the library take the value from SetIterationTime; without it the shell's
    // start-up would be counted too.
    benchmark::RegisterBenchmark("BM_Sqlite3ShellPage", BM_Sqlite3ShellPage)
        ->Arg(i)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
  }
}

// The initialiser registers the benchmarks before main runs; the comma operator only supplies a
// value for the constant. It stands above kPlans, so registration also comes before the plans are
// printed.
const bool kRegistered = (register_all(), true);

}  // namespace

// Printed before the figures so the reader sees which indexes each statement uses.
static const bool kPlans = (std::getenv("STUDIO_BENCH_NO_PLANS") ? true : (print_plans(), true));
