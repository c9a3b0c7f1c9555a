/*
 * Runs short shell scripts as children of a ManagedProcess and checks when watch_child reports
 * their end and when it stays silent. Each watch counts as a thread in the fixture's OwnedThreads,
 * so a count of 0 tells the tests that the watches are over. The callback gets an ExitStatus for a
 * child that ends by itself; stopping the process or closing the owner ends the watch without a
 * report.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/owned_threads.hpp"
#include "modules/control/services/session/supervised_session.hpp"
#include "support/bounded_wait.hpp"
#include "support/fake_uv.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

using namespace studio::test_support;
using namespace std::chrono_literals;

// The first test expects its watches to take at least 150 + 40 = 190 ms in all.
constexpr MonitorTiming kFast{150ms, 40ms};
// Long enough that only a wake, never the timing, can end a watch within a test.
constexpr MonitorTiming kSlow{30s, 30s};

struct ChildWatch : ::testing::Test {
  TempDir dir;
  OwnedThreads threads;

  std::shared_ptr<ManagedProcess> watched(const std::string& script_body) {
    auto process = std::make_shared<ManagedProcess>();
    process->child = spawn_quiet_script(dir.path(), script_body);
    return process;
  }
};

TEST_F(ChildWatch, AChildThatEndsByItselfIsReportedOnceWithItsStatus) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0\n", 0, std::nullopt}, {"exit 3\n", 3, std::nullopt}, {"kill -9 $$\n", std::nullopt, 9}};
  std::mutex mutex;
  std::vector<std::pair<std::size_t, ExitStatus>> reports;
  const auto started = std::chrono::steady_clock::now();
  // The index is copied because the loop changes it. Reports may come in another order than the
  // cases, so each carries its index.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    watch_child(threads, watched(cases[i].script), kFast, [&, i](const ExitStatus& status) {
      std::lock_guard lock(mutex);
      reports.emplace_back(i, status);
    });
  ASSERT_TRUE(eventually([&] { return threads.count() == 0; }, 30s));
  // Not before the delay and one interval.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kFast.initial_delay + kFast.interval);
  ASSERT_EQ(reports.size(), std::size(cases));
  for (const auto& [i, status] : reports) {
    EXPECT_EQ(status.code, cases[i].code) << cases[i].script;
    EXPECT_EQ(status.signal, cases[i].signal) << cases[i].script;
  }
}

TEST_F(ChildWatch, AStopEndsTheWatchAtOnceAndIsNoDeath) {
  std::atomic<int> deaths{0};
  auto stopped_alive = watched("sleep 30\n");
  auto stopped_dead = watched("exit 1\n");
  for (const auto& p : {stopped_alive, stopped_dead})
    watch_child(threads, p, kSlow, [&](const ExitStatus&) { ++deaths; });
  // This child has exited, but with 30 s timing its watch has not noticed yet: the stop must win
  // over an exit status that is already there.
  ASSERT_TRUE(stopped_dead->child->wait_for(kWaitBound));
  ASSERT_EQ(threads.count(), 2u);

  const auto asked = std::chrono::steady_clock::now();
  for (const auto& p : {stopped_alive, stopped_dead}) p->stop();
  ASSERT_TRUE(eventually([&] { return threads.count() == 0; }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);  // well short of the 30 s poll
  EXPECT_EQ(deaths.load(), 0);
  stopped_alive->child->signal_group(SIGKILL);
}

TEST_F(ChildWatch, ClosingTheOwnerEndsEveryWatchAtOnce) {
  std::atomic<int> deaths{0};
  auto running = watched("sleep 30\n");
  watch_child(threads, running, kSlow, [&](const ExitStatus&) { ++deaths; });
  const auto asked = std::chrono::steady_clock::now();
  threads.close();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);  // well short of the 30 s poll
  // Checked without polling: close() itself must not return before the watches have ended.
  EXPECT_EQ(threads.count(), 0u);
  EXPECT_EQ(deaths.load(), 0);
  running->child->signal_group(SIGKILL);
}

}  // namespace
}  // namespace studio
