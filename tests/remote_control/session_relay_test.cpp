/*
 * Runs short shell scripts as child processes and checks how the relay cuts their output into
 * events. The helper hands both output pipes to relay_command_events, gathers the kind and text
 * size of what arrives before Terminated, and returns that list. The test compares the list with
 * the sizes expected for each script.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/owned_threads.hpp"
#include "modules/control/services/session/session_registry.hpp"
#include "modules/control/services/session/supervised_session.hpp"
#include "services/process/child_process.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using Kind = CommandEvent::Kind;

constexpr std::size_t kMiB = 1024 * 1024;

// What a session's relay reports for a shell script's output, until the child's end.
std::vector<std::pair<Kind, std::size_t>> relayed_sizes(const std::string& script) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();

  std::mutex mutex;
  std::condition_variable ended;
  bool terminated = false;
  std::vector<std::pair<Kind, std::size_t>> seen;
  // Declared after the mutex, the condition variable and the list, so it is destroyed before them;
  // the callback uses them by reference.
  OwnedThreads threads;
  relay_command_events(threads, *child, std::move(*out), std::move(*err), std::chrono::milliseconds(1000),
                       [&](const CommandEvent& event) {
    std::lock_guard lock(mutex);
    if (event.kind == Kind::Terminated) {
      terminated = true;
      ended.notify_all();
    } else {
      seen.emplace_back(event.kind, event.text.size());
    }
    return true;
  });
  // Waiting releases the mutex for the callback, and the predicate covers a Terminated event that
  // came before the wait.
  std::unique_lock lock(mutex);
  EXPECT_TRUE(ended.wait_for(lock, 30s, [&] { return terminated; })) << script;
  return seen;
}

TEST(SessionRelay, LongLinesAreCutAtOneMebibyte) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::pair<Kind, std::size_t>> expected;
  };
  // Sizes leave out the line feed, so "next" counts 4. 2621440 bytes less two pieces of 1048576
  // leave 524288, which is kMiB / 2.
  const Case cases[] = {
      {"2.5 MiB without a line feed: two whole pieces and the rest",
       "head -c 2621440 /dev/zero | tr '\\0' x; echo", {{Kind::Stdout, kMiB}, {Kind::Stdout, kMiB}, {Kind::Stdout, kMiB / 2}}},
      // All of the line is read before its line feed comes: it is still one line, not a
      // piece and an empty line.
      {"exactly 1 MiB, its line feed a moment later",
       "head -c 1048576 /dev/zero | tr '\\0' x; sleep 0.3; echo; echo next", {{Kind::Stdout, kMiB}, {Kind::Stdout, 4}}},
      {"standard error is cut the same way", "head -c 1572864 /dev/zero | tr '\\0' y >&2",
       {{Kind::Stderr, kMiB}, {Kind::Stderr, kMiB / 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(relayed_sizes(c.script), c.expected) << c.what;
}

}  // namespace
}  // namespace studio
