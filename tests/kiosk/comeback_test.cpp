// The product executable as a robot starts it, on a computer whose display is dead: the kiosk
// never gives up, it comes back after each end without a quit, after a pause that doubles with
// each death in a row, and says so on standard error and in its log, until it is told to stop;
// the desktop is started once.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include <fmt/format.h>

#include "support/bounded_wait.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

std::vector<std::string> robot_environment(const TempDir& home) {
  return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
          "XDG_CACHE_HOME=" + (home.path() / "cache").string(), "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
          "TANDRELL_LOCK_DIR=" + (home.path() / "locks").string()};
}

const char* product_path() {
  const char* product = std::getenv("STUDIO_PRODUCT");
  EXPECT_NE(product, nullptr) << "STUDIO_PRODUCT names the product executable (set by ctest)";
  return product;
}

// A robot whose display is dead, for as long as it lives.
struct DeadDisplay {
  ScopedEnv no_display{"DISPLAY", std::nullopt};
  ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv no_mode{"TANDRELL_APP_MODE", std::nullopt};
};

// The kiosk as the robot starts it.
SpawnOptions kiosk_options(const char* product, const TempDir& home) {
  SpawnOptions options;
  options.argv = {product, "--kiosk"};
  for (const auto& entry : robot_environment(home)) {
    const auto eq = entry.find('=');
    options.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return options;
}

// Tells the supervisor to stop: its end, with the rest of its standard error added to `seen`;
// nothing, and a failure, when it could not be told or did not end within the bound.
std::optional<ExitStatus> stop_supervisor(const ChildProcess& child, int err_fd, std::string& seen) {
  if (::kill(static_cast<pid_t>(child.pid()), SIGTERM) != 0) {
    ADD_FAILURE() << "cannot tell the supervisor to stop";
    return std::nullopt;
  }
  auto rest = read_to_end_within(err_fd, std::chrono::seconds(kProgramRunBound), "the supervisor's end");
  if (!rest) return std::nullopt;
  seen += *rest;
  return wait_for_end(child, std::chrono::seconds(kProgramRunBound), "the supervisor told to stop");
}

const std::string kDeath = "The studio ended without a quit (exit status 1); it starts again in ";

TEST(KioskComeback, ADeadDisplayBringsItBackAgainAndAgainWithGrowingPausesUntilItIsToldToStop) {
  const char* product = product_path();
  ASSERT_NE(product, nullptr);
  const DeadDisplay dead_display;
  TempDir home;
  SpawnOptions options = kiosk_options(product, home);
  // The test's shorter pauses: 20 ms for the first, doubled from there.
  options.env.emplace_back("TANDRELL_TEST_FIRST_COMEBACK_PAUSE_MS", "20");
  options.stdout_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto err = (*child)->take_stderr();
  ASSERT_TRUE(err);

  // Past the five comebacks the kiosk once stopped at.
  constexpr std::size_t kDeaths = 7;
  std::string seen;
  std::size_t deaths = 0;
  while (deaths < kDeaths) {
    auto line = read_line_within(err->fd.get(), std::chrono::seconds(kProgramRunBound),
                                 fmt::format("comeback line {} on standard error", deaths + 1));
    ASSERT_TRUE(line) << seen;
    seen += *line + "\n";
    if (line->find(kDeath) == std::string::npos) continue;
    ++deaths;
    EXPECT_NE(line->find(fmt::format("in {} ms, once what it ran is stopped (death {} in a row)", 20 << (deaths - 1), deaths)),
              std::string::npos)
        << *line;
  }
  const auto status = stop_supervisor(**child, err->fd.get(), seen);
  ASSERT_TRUE(status);
  // The studio that was told ends as it can (a dead display fails with 1), and the kiosk with it.
  EXPECT_TRUE(status->code == 128 + SIGTERM || status->code == 1) << seen;
  EXPECT_EQ(count_of(seen, "after coming back"), 0u) << seen;
  // Told while a studio ran, or while it was down between two.
  EXPECT_TRUE(seen.find("was told to stop") != std::string::npos) << seen;
  const std::string log = read_file(home.path() / "data" / "com.halvex.studio" / "logs" / "comeback.log");
  EXPECT_GE(count_of(log, kDeath), kDeaths) << log;
}

// /proc files of processes that may end while they are read: empty then.
std::string proc_text(const std::string& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return {};
  }
}

// In a comeback pause (the supervisor asleep with no studio: the dead studio's watcher has
// ended, the next studio is not started yet): the signals it blocks. Nothing while it is
// anywhere else.
std::optional<std::uint64_t> blocked_in_pause(pid_t supervisor) {
  auto pausing = [&] {
    const std::string stat = proc_text(fmt::format("/proc/{}/stat", supervisor));
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S') return false;
    // Its pause screen may be up (or have failed, with no display, and not been reaped yet):
    // only a studio counts.
    std::istringstream children(proc_text(fmt::format("/proc/{}/task/{}/children", supervisor, supervisor)));
    for (pid_t child = 0; children >> child;) {
      const std::string command = proc_text(fmt::format("/proc/{}/cmdline", child));
      const std::string child_stat = proc_text(fmt::format("/proc/{}/stat", child));
      const auto child_name_end = child_stat.rfind(')');
      const bool zombie = child_name_end != std::string::npos && child_name_end + 2 < child_stat.size() &&
                          child_stat[child_name_end + 2] == 'Z';
      if (!zombie && command.find("--halvex-comeback-pause") == std::string::npos) return false;
    }
    return true;
  };
  if (!pausing()) return std::nullopt;
  std::istringstream status(proc_text(fmt::format("/proc/{}/status", supervisor)));
  std::optional<std::uint64_t> blocked;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
  // Still in it: the mask read is the one it sleeps with.
  if (!pausing()) return std::nullopt;
  return blocked;
}

// A stop during a comeback pause ends the kiosk then, not once the pause is over: while the
// supervisor sleeps between two studios it blocks none of TERM, INT and HUP, and a TERM sent
// while it sleeps ends it.
TEST(KioskComeback, AStopDuringAComebackPauseIsHeardAtOnce) {
  const char* product = product_path();
  ASSERT_NE(product, nullptr);
  const DeadDisplay dead_display;
  TempDir home;
  SpawnOptions options = kiosk_options(product, home);
  // Pauses of 1 s, then 2 s: long enough to be looked at many times, short for a test.
  options.env.emplace_back("TANDRELL_TEST_FIRST_COMEBACK_PAUSE_MS", "1000");
  options.stdout_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto err = (*child)->take_stderr();
  ASSERT_TRUE(err);
  const pid_t supervisor = static_cast<pid_t>((*child)->pid());
  std::uint64_t stops = 0;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) stops |= std::uint64_t{1} << (signal_number - 1);

  std::string seen;
  auto next_death = [&](std::size_t deaths) {
    while (true) {
      auto line = read_line_within(err->fd.get(), std::chrono::seconds(kProgramRunBound),
                                   fmt::format("death {} on standard error", deaths));
      if (!line) return false;
      seen += *line + "\n";
      if (line->find(kDeath) != std::string::npos) return true;
    }
  };
  // Looks at the supervisor in its pauses `times` times; a failure at the first look that finds
  // a stop signal blocked.
  auto stops_open_in_pause = [&](std::size_t times) -> ::testing::AssertionResult {
    std::size_t looks = 0;
    std::optional<std::uint64_t> blocking;
    auto looked = wait_until(
        [&] {
          auto blocked = blocked_in_pause(supervisor);
          if (!blocked) return false;
          if (*blocked & stops) blocking = *blocked;
          return blocking || ++looks >= times;
        },
        std::chrono::seconds(kProgramRunBound), "the supervisor in its comeback pause");
    if (!looked) return looked;
    if (blocking) return ::testing::AssertionFailure() << fmt::format("it blocks {:#x} in its pause", *blocking);
    return ::testing::AssertionSuccess();
  };

  ASSERT_TRUE(next_death(1)) << seen;
  EXPECT_TRUE(stops_open_in_pause(10)) << seen;
  ASSERT_TRUE(next_death(2)) << seen;
  EXPECT_TRUE(stops_open_in_pause(1)) << seen;
  const auto status = stop_supervisor(**child, err->fd.get(), seen);
  ASSERT_TRUE(status);
  // Told while down, as a rule; a machine that stalled the test past the pause told it while
  // the next studio ran, which ends the kiosk all the same.
  EXPECT_TRUE(status->code == 128 + SIGTERM || status->code == 1) << seen;
  EXPECT_TRUE(seen.find("was told to stop") != std::string::npos) << seen;
}

TEST(KioskComeback, TheDesktopIsStartedOnce) {
  const char* product = product_path();
  ASSERT_NE(product, nullptr);
  const DeadDisplay dead_display;
  TempDir home;
  const auto run = run_process({product}, robot_environment(home));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(count_of(run.out, "kiosk_detected="), 1u) << run.out;
  EXPECT_EQ(count_of(run.err, "The studio ended"), 0u) << run.err;
}

}  // namespace
}  // namespace studio
