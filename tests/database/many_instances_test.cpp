// Several programs on one data folder, through the developer tool: none starts without its
// database because another held it, and their reads and writes wait for each other.
#include <gtest/gtest.h>

#include <semaphore>
#include <thread>

#include "database/database_manager.hpp"
#include "database_fixtures.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;

test_support::ProcessOutput invoke(const test_support::TempDir& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv{test_support::studio_invoke_path(), "--data-dir", (home / "data").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, {"HOME=" + home.path().string()});
}

bool started_with_database(const test_support::ProcessOutput& run) {
  return run.err.find("Database manager added to app state") != std::string::npos &&
         run.err.find("Failed to initialize database") == std::string::npos;
}

TEST(ManyInstances, StartUpOnACurrentDatabaseReadsWhileAnotherProgramHoldsTheWriteLock) {
  test_support::TempDir home;
  ASSERT_EQ(invoke(home, {"--kiosk", "get_app_mode"}).exit_code, 0);

  // Held for the whole start-up below: a start that wanted to write would wait and then fail.
  auto holder = test_support::open_database(home / "data" / kDatabaseFileName);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE"));
  auto run = invoke(home, {"--kiosk", "get_all_robots"});
  EXPECT_TRUE(holder->execute("COMMIT"));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "[]\n");
  EXPECT_TRUE(started_with_database(run)) << run.err;
}

TEST(ManyInstances, TwoHundredOnOneFolderAllStartWithTheDatabaseAndEveryCommandSucceeds) {
  constexpr int kInstances = 200;
  // Two hundred programs at once on one loaded core would each wait minutes for the processor
  // alone, past any bound; this many at a time still race for the schema and the locks.
  constexpr int kAtOnce = 25;
  test_support::TempDir home;
  struct Outcome {
    test_support::ProcessOutput write, read;
  };
  std::vector<Outcome> outcomes(kInstances);
  std::counting_semaphore<kAtOnce> running(kAtOnce);
  {
    // Every instance starts on the same new data folder, so the first start-ups race for the
    // schema as well.
    std::vector<std::jthread> instances;
    for (int i = 0; i < kInstances; ++i)
      instances.emplace_back([&, i] {
        running.acquire();
        struct Release {
          std::counting_semaphore<kAtOnce>& slots;
          ~Release() { slots.release(); }
        } release{running};
        const std::string type = "type-" + std::to_string(i);
        outcomes[i].write = invoke(home, {"upsert_robot_template",
                                          R"({"robotType":")" + type + R"(","robotName":"Robot )" + type + R"("})"});
        outcomes[i].read = invoke(home, {"get_robot_by_id", "{\"id\":\"none\"}"});
      });
  }
  int failed = 0;
  for (int i = 0; i < kInstances && failed < 5; ++i) {
    for (const auto* run : {&outcomes[i].write, &outcomes[i].read}) {
      bool ok = run->exit_code == 0 && started_with_database(*run);
      EXPECT_TRUE(ok) << "instance " << i << " exit " << run->exit_code << "\n" << run->out << run->err;
      failed += ok ? 0 : 1;
    }
  }
  auto c = test_support::open_database(home / "data" / kDatabaseFileName);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->query_value<std::int64_t>("SELECT COUNT(*) FROM \"robot\" WHERE \"robot_type\" LIKE 'type-%'"),
            kInstances);
  EXPECT_EQ(*c->query_value<std::string>("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace studio
